#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "convert/paths.h"

namespace convert {
namespace internal {
namespace {

// Taken once, when the process starts.
const int processors = ProcessorCount();

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spinning before sleeping saves the wake-up latency when frames come back to back; it lasts
// a small fraction of a frame.
constexpr auto spinTime = std::chrono::microseconds(50);

// Helper threads made once for the process and kept: the caller of a conversion works on the
// first band itself and the helpers on the others. One conversion at a time uses them; a
// concurrent caller converts on its own thread.
class Helpers {
 public:
  explicit Helpers(int count) {
    for (int i = 1; i <= count; i++) {
      std::thread(&Helpers::loop, this, i).detach();
    }
  }

  // Runs bands [0, bands) of job, band k covering row pairs [k*chunk, min((k+1)*chunk, pairs)).
  // Returns false, having done nothing, when another conversion is using the helpers.
  bool Run(RowPairsFn fn, const Job& job, int chunk, int pairs, int bands) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    {
      std::lock_guard lk(mu_);
      task_ = {fn, job, chunk, pairs, bands};
      pending_.store(bands - 1, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    fn(job, 0, chunk < pairs ? chunk : pairs);
    auto until = std::chrono::steady_clock::now() + spinTime;
    while (pending_.load(std::memory_order_acquire) != 0) {
      if (std::chrono::steady_clock::now() > until) {
        std::unique_lock lk(mu_);
        done_.wait(lk, [&] { return pending_.load(std::memory_order_acquire) == 0; });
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
  };

  void loop(int index) {
    std::uint64_t seen = 0;
    for (;;) {
      auto until = std::chrono::steady_clock::now() + spinTime;
      while (generation_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
        cpuRelax();
      }
      Task task;
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
        seen = generation_.load(std::memory_order_relaxed);
        task = task_;
      }
      if (index >= task.bands) continue;
      int first = index * task.chunk;
      int last = first + task.chunk < task.pairs ? first + task.chunk : task.pairs;
      task.fn(task.job, first, last);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lk(mu_);  // the caller may be between its check and its wait
        done_.notify_one();
      }
    }
  }

  std::mutex busy_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> pending_{0};
  Task task_;
};

Helpers& helpers() {
  // Never destroyed: the threads live as long as the process.
  static Helpers* h = new Helpers(processors - 1);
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
  if (__builtin_cpu_supports("avx2")) paths.push_back({"avx2", RowPairsAVX2});
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
      __builtin_cpu_supports("avx512vbmi")) {
    paths.push_back({"avx512", RowPairsAVX512});
  }
#endif
  return paths;
}

RowPairsFn BestPath() {
  static const RowPairsFn best = SupportedPaths().back().fn;
  return best;
}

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
  int workers = pairs < processors ? pairs : processors;
  int chunk = (pairs + workers - 1) / workers;
  int bands = (pairs + chunk - 1) / chunk;
  if (bands > 1 && helpers().Run(fn, job, chunk, pairs, bands)) return;
  fn(job, 0, pairs);
}

}  // namespace convert
