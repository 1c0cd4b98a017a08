#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "convert/paths.h"

namespace convert {
namespace internal {
namespace {

int processors() {
  static const int n = ProcessorCount();
  return n;
}
// Taken once, when the process starts (and still right for a caller that runs earlier).
[[maybe_unused]] const int kProcessorsAtStart = processors();

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spinning before sleeping saves the wake-up latency when frames come back to back; it lasts
// a small fraction of a frame.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Helper threads made once for the process and kept. The bands of a conversion are taken in
// order by whoever is free first, the caller included, so a helper that the system schedules
// late never holds the caller up by more than the band it has already taken. One conversion at
// a time uses the helpers; a concurrent caller converts on its own thread.
class Helpers {
 public:
  explicit Helpers(int count) {
    try {
      for (int i = 0; i < count; i++) std::thread(&Helpers::loop, this).detach();
    } catch (const std::system_error&) {
      // Fewer helpers only means that the callers take more bands themselves.
    }
  }

  // Runs bands [0, bands) of job, band k covering row pairs [k*chunk, min((k+1)*chunk, pairs)).
  // Returns false, having done nothing, when another conversion is using the helpers.
  bool Run(RowPairsFn fn, const Job& job, int chunk, int pairs, int bands) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    Task task{fn, job, chunk, pairs, bands, 0};
    {
      std::lock_guard lk(mu_);
      task.generation = ++generation_;
      task_ = task;
      remaining_.store(bands, std::memory_order_relaxed);
      next_.store(std::uint64_t(task.generation) << 32, std::memory_order_release);
      published_.store(task.generation, std::memory_order_release);
    }
    wake_.notify_all();
    work(task);
    auto until = std::chrono::steady_clock::now() + kSpinTime;
    while (remaining_.load(std::memory_order_acquire) != 0) {
      if (std::chrono::steady_clock::now() > until) {
        std::unique_lock lk(mu_);
        done_.wait(lk, [&] { return remaining_.load(std::memory_order_acquire) == 0; });
        break;
      }
      cpuRelax();
    }
    return true;
  }

 private:
  struct Task {
    RowPairsFn fn = nullptr;
    Job job;
    int chunk = 0, pairs = 0, bands = 0;
    std::uint32_t generation = 0;
  };

  // Takes and converts bands of task until none is left. A band is taken by counting up the
  // low half of next_, whose high half names the conversion, so a late helper holding an old
  // task takes nothing from a newer one.
  void work(const Task& task) {
    std::uint64_t v = next_.load(std::memory_order_acquire);
    for (;;) {
      if ((v >> 32) != task.generation || int(v & 0xFFFFFFFF) >= task.bands) return;
      if (!next_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) continue;
      int first = int(v & 0xFFFFFFFF) * task.chunk;
      int last = first + task.chunk < task.pairs ? first + task.chunk : task.pairs;
      task.fn(task.job, first, last);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lk(mu_);  // the caller may be between its check and its wait
        done_.notify_one();
      }
      v = next_.load(std::memory_order_acquire);
    }
  }

  void loop() {
    std::uint32_t seen = 0;
    for (;;) {
      auto until = std::chrono::steady_clock::now() + kSpinTime;
      while (published_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
        cpuRelax();
      }
      Task task;
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [&] { return generation_ != seen; });
        seen = generation_;
        task = task_;
      }
      work(task);
    }
  }

  std::mutex busy_;
  std::mutex mu_;  // guards generation_ and task_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint32_t generation_ = 0;
  Task task_;
  std::atomic<std::uint32_t> published_{0};  // generation_, for spinning without the lock
  std::atomic<std::uint64_t> next_{0};       // generation << 32 | next band
  std::atomic<int> remaining_{0};            // bands not yet finished
};

Helpers& helpers() {
  // Never destroyed: the threads live as long as the process.
  static Helpers* h = new Helpers(processors() - 1);
  return *h;
}

// Fills job from the arguments; false when nothing may be written.
bool prepare(Job& job, std::span<std::uint8_t> dst, const std::uint8_t* src, int stride, int width, int height,
             int scale) {
  Size out = OutputSize(width, height, scale);
  if (out.Height == 0 || out.Width == 0) return false;
  std::size_t need = NV12Bytes(out);
  if (dst.size() < need) return false;
  std::size_t lumaBytes = static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(out.Height);
  job.y = dst.data();
  job.uv = dst.data() + lumaBytes;
  job.src = src;
  job.stride = stride;
  job.width = out.Width;
  job.height = out.Height;
  job.scale = scale;
  return true;
}

}  // namespace

std::vector<Path> SupportedPaths() {
  std::vector<Path> paths{{"scalar", RowPairsScalar}};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) paths.push_back({"sse4.1", RowPairsSSE41});
  if (__builtin_cpu_supports("avx2")) {
    paths.push_back({"avx2", RowPairsAVX2});
    // AVX-VNNI: leaf 7, subleaf 1, EAX bit 4 (GCC 12 cannot be asked for it by name).
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0) {
      paths.push_back({"avxvnni", RowPairsAVXVNNI});
    }
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
      __builtin_cpu_supports("avx512vbmi")) {
    paths.push_back({"avx512", RowPairsAVX512});
  }
#endif
  return paths;
}

std::size_t FastestPath(const std::vector<double>& seconds) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < seconds.size(); i++)
    if (seconds[i] <= seconds[best]) best = i;
  return best;
}

std::vector<double> TimePaths(const std::vector<Path>& paths) {
  // A band of 1080p rows, at the sizes the encoder sees: large enough to show each kernel's
  // speed, small enough to stay in cache and to cost well under a millisecond in all.
  constexpr int W = 1920, H = 64, kRounds = 7;
  std::vector<std::uint8_t> src(static_cast<std::size_t>(W) * H * 4);
  for (std::size_t i = 0; i < src.size(); i++) src[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  std::vector<std::uint8_t> dst(static_cast<std::size_t>(W) * H * 3 / 2);
  Job job;
  prepare(job, dst, src.data(), W * 4, W, H, 1);
  std::vector<double> best(paths.size(), 1e9);
  for (const auto& p : paths) p.fn(job, 0, H / 2);  // warm the caches and the code
  for (int r = 0; r < kRounds; r++) {
    for (std::size_t i = 0; i < paths.size(); i++) {
      const auto t0 = std::chrono::steady_clock::now();
      paths[i].fn(job, 0, H / 2);
      best[i] = std::min(best[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  return best;
}

namespace {

struct Chosen {
  RowPairsFn fn;
  const char* name;
};

const Chosen& chosen() {
  static const Chosen c = [] {
    auto paths = SupportedPaths();
    // The plain code competes only when it is alone.
    if (paths.size() > 1) paths.erase(paths.begin());
    const Path& p = paths[FastestPath(TimePaths(paths))];
    return Chosen{p.fn, p.name};
  }();
  return c;
}

}  // namespace

RowPairsFn BestPath() { return chosen().fn; }
const char* BestPathName() { return chosen().name; }

void ConvertWith(RowPairsFn fn, std::span<std::uint8_t> dst, const std::uint8_t* src, int stride, int width,
                 int height, int scale) {
  Job job;
  if (!prepare(job, dst, src, stride, width, height, scale)) return;
  fn(job, 0, job.height / 2);
}

}  // namespace internal

Size OutputSize(int width, int height, int scale) {
  if ((scale != 1 && scale != 2) || width < 0 || height < 0) return {};
  return {(width / scale) & ~1, (height / scale) & ~1};
}

std::size_t NV12Bytes(Size size) {
  if (size.Width <= 0 || size.Height <= 0) return 0;
  return static_cast<std::size_t>(size.Width) * static_cast<std::size_t>(size.Height) * 3 / 2;
}

void BGRAToNV12(std::span<std::uint8_t> dst, const std::uint8_t* src, int stride, int width, int height,
                int scale) {
  using namespace internal;
  Job job;
  if (!prepare(job, dst, src, stride, width, height, scale)) return;
  RowPairsFn fn = BestPath();
  int pairs = job.height / 2;
  int workers = pairs < processors() ? pairs : processors();
  int chunk = (pairs + workers - 1) / workers;
  int bands = (pairs + chunk - 1) / chunk;
  if (bands > 1 && helpers().Run(fn, job, chunk, pairs, bands)) return;
  fn(job, 0, pairs);
}

}  // namespace convert
