// What queueing costs the caller (a data-channel thread), and how fast the worker gets events
// into an X server through XTest.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "input/input.h"
#include "xvfb.h"

namespace {

// Accepts everything at once, so the queue drains as fast as the worker runs.
class nullBackend : public input::Backend {
 public:
  base::Result<bool> Follow() override { return false; }
  base::Status Send(const input::event&) override { return {}; }
  int Metric(int index) override { return index == input::kVirtualWidth ? 1920 : index == input::kVirtualHeight ? 1080 : 0; }
  std::string BlockedWarning(const base::Error&) override { return {}; }
};

// Caller-side cost of one Move (clamp, map, queue).
void BM_Move(benchmark::State& state) {
  auto inj = input::Injector::New(std::make_unique<nullBackend>());
  inj->SetTarget(0, 0, 1920, 1080);
  double x = 0;
  for (auto _ : state) {
    inj->Move(x, 0.5);
    x = x > 1 ? 0 : x + 0.001;
  }
}
BENCHMARK(BM_Move);

// Caller-side cost of a key press and release (map lookup, held set, two queued events).
void BM_KeyPressRelease(benchmark::State& state) {
  auto inj = input::Injector::New(std::make_unique<nullBackend>());
  for (auto _ : state) {
    inj->Key("KeyA", true);
    inj->Key("KeyA", false);
  }
}
BENCHMARK(BM_KeyPressRelease);

// Moves through XTest into a private Xvfb, measured until the worker has drained the queue.
void BM_XTestMoves(benchmark::State& state) {
  testsupport::Xvfb x(1280, 720);
  int64_t n = 0;
  for (auto _ : state) {
    auto inj = input::Injector::New(input::BackendOptions{.display = x.name()});
    if (!inj) {
      state.SkipWithError(inj.error().Message().c_str());
      return;
    }
    (*inj)->SetTarget(0, 0, 1280, 720);
    for (int i = 0; i < 1000; ++i) (*inj)->Move(i / 1000.0, 0.5);
    inj->reset();  // waits for the worker to send all of them
    n += 1000;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_XTestMoves)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
