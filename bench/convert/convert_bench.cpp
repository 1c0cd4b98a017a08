// Conversion speed beside libyuv's ARGBToNV12 and a plain copy of the source, in one run.
//
// Besides the mean time per frame, best_ms is the fastest single frame, which is what the code
// costs when nothing else runs; compare the two for how busy the machine was.
//
// "hot": the same source frame every time, so it stays in the caches. "dram": a ring of frames
// far larger than the caches, one after the other, so every source byte comes from memory.
// The destination is one buffer, as in the media loop. "threads:1" is one kernel call on the
// calling thread; "threads:all" is BGRAToNV12 itself, spread over the processors.
//
// "appmask/": the application mask of a viewer limited to some applications, which the media
// loop runs on each new picture after the conversion: rebuilding the cell grid from a window
// stack (process names cached, as between the name cache's renewals) and painting the hidden
// cells of a 1080p NV12 picture black.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/paths.h"
#include "appmask/appmask.h"

namespace {

constexpr std::size_t ringBytes = std::size_t(1) << 30;

struct Frames {
  int width, height;
  std::size_t frameBytes;
  std::vector<std::uint8_t> ring;  // whole frames back to back
  int count;

  Frames(int w, int h) : width(w), height(h), frameBytes(std::size_t(w) * h * 4) {
    count = static_cast<int>((ringBytes + frameBytes - 1) / frameBytes);
    ring.resize(frameBytes * count);
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < ring.size(); i += 4) {
      std::uint32_t v = rng();
      std::memcpy(&ring[i], &v, 4);
    }
  }
  const std::uint8_t* frame(int i) const { return ring.data() + frameBytes * std::size_t(i % count); }
};

const Frames& frames(int w, int h) {
  static std::map<std::pair<int, int>, std::unique_ptr<Frames>> cache;
  auto& f = cache[{w, h}];
  if (!f) f = std::make_unique<Frames>(w, h);
  return *f;
}

enum Kind { ours, libyuvNV12, copy };

void run(benchmark::State& state, Kind kind, int w, int h, int scale, bool all, bool dram,
         convert::internal::RowPairsFn fn) {
  const Frames& f = frames(w, h);
  convert::Size out = convert::OutputSize(w, h, scale);
  std::vector<std::uint8_t> dst(kind == copy ? f.frameBytes : convert::NV12Bytes(out));
  int next = 0;
  double best = 1e30;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const std::uint8_t* src = f.frame(dram ? next++ : 0);
    switch (kind) {
      case ours:
        if (all) {
          convert::BGRAToNV12(dst, src, w * 4, w, h, scale);
        } else {
          convert::internal::ConvertWith(fn, dst, src, w * 4, w, h, scale);
        }
        break;
      case libyuvNV12:
        libyuv::ARGBToNV12(src, w * 4, dst.data(), w, dst.data() + std::size_t(w) * h, w, w, h);
        break;
      case copy:
        std::memcpy(dst.data(), src, f.frameBytes);
        break;
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // The fastest single frame: on a busy machine the one frame that ran undisturbed.
  state.counters["best_ms"] = best;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.frameBytes));
}

void add(const std::string& name, Kind kind, int w, int h, int scale, bool all, bool dram,
         convert::internal::RowPairsFn fn = nullptr) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [=](benchmark::State& s) { run(s, kind, w, h, scale, all, dram, fn); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(0.2)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true)
      // Other work on the machine only ever adds time: the fastest repetition is the best
      // estimate of the code's own cost, the median shows the spread.
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// A desktop of n overlapping windows of n / 2 applications, one of them allowed.
struct benchWindows : appmask::windowSystem {
  std::vector<appmask::topWindow> wins;
  explicit benchWindows(int n) {
    for (int i = 0; i < n; ++i) {
      appmask::topWindow w;
      w.handle = i + 1;
      w.left = 37 * i % 1200, w.top = 23 * i % 600;
      w.right = w.left + 300 + 13 * i % 500, w.bottom = w.top + 200 + 7 * i % 400;
      w.pid = 100 + i / 2;
      wins.push_back(w);
    }
  }
  void topLevelWindows(const std::function<bool(const appmask::topWindow&)>& fn) override {
    for (const auto& w : wins)
      if (!fn(w)) return;
  }
  std::optional<uint32_t> foregroundProcess() override { return 100; }
  std::string processName(uint32_t pid) override { return "app" + std::to_string(pid) + ".exe"; }
  bool hasOwner(uint64_t) override { return false; }
  std::string title(uint64_t) override { return "t"; }
};

void maskRebuild(benchmark::State& state, int windows) {
  auto t = appmask::maskClock::now();
  appmask::windowMask mask({"app103.exe"}, std::make_unique<benchWindows>(windows), [&] { return t; });
  for (auto _ : state) {
    t += std::chrono::milliseconds(250);  // every call rebuilds
    mask.refresh(0, 0, 1920, 1080);
  }
}

void maskApply(benchmark::State& state, int scale, bool allHidden) {
  auto t = appmask::maskClock::now();
  appmask::windowMask mask({allHidden ? "none.exe" : "app103.exe"}, std::make_unique<benchWindows>(20),
                           [&] { return t; });
  mask.refresh(0, 0, 1920, 1080);
  const convert::Size out = convert::OutputSize(1920, 1080, scale);
  std::vector<std::uint8_t> pic(convert::NV12Bytes(out), 100);
  double best = 1e30;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    mask.apply(pic, out.Width, out.Height, scale);
    benchmark::DoNotOptimize(pic.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["best_ms"] = best;
}

void addMask(const std::string& name, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(fn))
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->MinTime(0.2)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

}  // namespace

int main(int argc, char** argv) {
  auto paths = convert::internal::SupportedPaths();
  auto best = convert::internal::BestPath();
  std::fprintf(stderr, "the agent's kernel on this processor (measured at start): %s\n",
               convert::internal::BestPathName());
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    for (bool dram : {false, true}) {
      std::string where = dram ? "/dram" : "/hot";
      add("memcpy/" + size + where, copy, w, h, 1, false, dram);
      add("libyuv_ARGBToNV12/" + size + where, libyuvNV12, w, h, 1, false, dram);
      for (int scale : {1, 2}) {
        std::string sc = "/scale:" + std::to_string(scale);
        add("BGRAToNV12/" + size + sc + where + "/threads:1", ours, w, h, scale, false, dram, best);
        add("BGRAToNV12/" + size + sc + where + "/threads:all", ours, w, h, scale, true, dram);
      }
    }
  }
  // Every kernel on one thread, 1080p from the caches.
  for (const auto& p : paths) add(std::string("kernel/") + p.name + "/1920x1080/scale:1/hot", ours, 1920, 1080, 1, false, false, p.fn);

  // The application mask on a 1080p display.
  for (int n : {10, 50, 400}) addMask("appmask/rebuild/1920x1080/windows:" + std::to_string(n), [n](auto& s) { maskRebuild(s, n); });
  for (int scale : {1, 2}) {
    addMask("appmask/apply/1920x1080/scale:" + std::to_string(scale) + "/some-hidden",
            [scale](auto& s) { maskApply(s, scale, false); });
    addMask("appmask/apply/1920x1080/scale:" + std::to_string(scale) + "/all-hidden",
            [scale](auto& s) { maskApply(s, scale, true); });
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
