// Cost of Next on a 1920x1080 X screen: nothing changed (no copy), one pixel changed (a whole
// new image through shared memory), and a memcpy of one frame for scale.
#include "capture/x11.h"

#include <benchmark/benchmark.h>

#include <cstring>

#include "xvfb.h"

#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

// Holds one X server with two separate connections to it, one for drawing and one for capture. A
// failed open leaves cap or painter null, so each benchmark checks what it uses first.
struct Screen {
  testsupport::Xvfb x{1920, 1080};
  ::Display* painter = XOpenDisplay(x.name().c_str());
  std::unique_ptr<capture::Capturer> cap;
  Screen() {
    auto c = capture::x11::Open(x.name(), "");
    if (c) cap = std::move(*c);
  }
  // The body runs before the members are destroyed, so both connections are closed while x still
  // exists.
  ~Screen() {
    if (cap) cap->Close();
    if (painter) XCloseDisplay(painter);
  }
};

void BM_NextStill(benchmark::State& state) {
  Screen s;
  // Takes the first picture before timing starts, so the loop can treat a further image as an
  // error.
  if (!s.cap || !s.cap->Next(1s)) return state.SkipWithError("no capturer");
  for (auto _ : state) {
    auto got = s.cap->Next(0ms);
    if (!got || *got) return state.SkipWithError("unexpected image");
  }
}
BENCHMARK(BM_NextStill);

void BM_NextChanged(benchmark::State& state) {
  Screen s;
  if (!s.cap || !s.painter || !s.cap->Next(1s)) return state.SkipWithError("no capturer");
  Window root = DefaultRootWindow(s.painter);
  GC gc = XCreateGC(s.painter, root, 0, nullptr);
  unsigned long colour = 0;
  for (auto _ : state) {
    // Successive values differ even where the mask wraps from 0xffffff to 0, so each draw changes
    // the pixel.
    XSetForeground(s.painter, gc, ++colour & 0xffffff);
    XDrawPoint(s.painter, root, gc, 5, 5);
    // Waits until the server has handled the draw; this round trip is part of the measured time.
    XSync(s.painter, False);
    auto got = s.cap->Next(1s);
    if (!got || !*got) return state.SkipWithError("no new image");
  }
  XFreeGC(s.painter, gc);
  // Counts the whole frame, 8294400 bytes, though one pixel changed.
  state.SetBytesProcessed(state.iterations() * 1920 * 1080 * 4);
}
BENCHMARK(BM_NextChanged)->Unit(benchmark::kMillisecond);

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> a(1920 * 1080 * 4, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
