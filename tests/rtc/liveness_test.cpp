#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/liveness.h"

#include "base/ticker.h"
#include "base/worker.h"
#include "logs.h"

namespace {

using namespace std::chrono_literals;
using rtc::Liveness;
using rtc::State;

TEST(Liveness, Decisions) {
  const auto limit = 6000ms;
  struct Case {
    const char* name;
    Liveness::Facts facts;
    std::chrono::milliseconds silence;  // since the peer was last heard
    bool dtls_gone;
    const char* want;  // nullptr: nothing to report
    bool asks_dtls;    // whether the stack is asked about its transports
  } cases[] = {
      {"connected, heard just now", {.state = State::Connected}, 0ms, false, nullptr, true},
      {"connected, silent just under the limit", {.state = State::Connected}, limit - 1ms, false, nullptr, true},
      {"connected, silent for the limit", {.state = State::Connected}, limit, false, nullptr, true},
      {"connected, silent just over the limit", {.state = State::Connected}, limit + 1ms, false,
       "nothing received for 6001 ms", true},
      {"connected, DTLS closed", {.state = State::Connected}, 10ms, true, "the DTLS transport closed", true},
      {"connected, DTLS closed and silent", {.state = State::Connected}, limit + 1ms, true, "the DTLS transport closed",
       true},
      {"not yet connected, long silence", {.state = State::Connecting}, 10 * limit, true, nullptr, false},
      {"new", {.state = State::New}, 10 * limit, true, nullptr, false},
      {"disconnected by the stack", {.state = State::Disconnected}, 10 * limit, true, nullptr, false},
      {"already closed", {.closed = true, .state = State::Connected}, 10 * limit, true, nullptr, false},
      {"already reported", {.reported = true, .state = State::Connected}, 10 * limit, true, nullptr, false},
      {"stack error while connecting", {.state = State::Connecting, .stackError = "nicesrc0: socket gone"}, 0ms,
       false, "nicesrc0: socket gone", false},
      {"stack error after closing", {.closed = true, .state = State::Connected, .stackError = "x: y"}, 0ms, false,
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point(100h);
    Liveness live(limit, [&] { return now; });
    now += 1h;  // heard later than the start
    live.Heard();
    now += c.silence;
    int asked = 0;
    auto got = live.Check(c.facts, [&] {
      asked++;
      return c.dtls_gone;
    });
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(asked > 0, c.asks_dtls);
  }
}

TEST(Liveness, SilenceCountsFromTheStartUntilHeard) {
  auto now = std::chrono::steady_clock::time_point(1h);
  Liveness live(1000ms, [&] { return now; });
  Liveness::Facts connected{.state = State::Connected};
  auto no_dtls = [] { return false; };
  now += 999ms;
  EXPECT_FALSE(live.Check(connected, no_dtls).has_value());
  now += 2ms;
  EXPECT_EQ(live.Check(connected, no_dtls).value_or(""), "nothing received for 1001 ms");
  live.Heard();
  EXPECT_FALSE(live.Check(connected, no_dtls).has_value());
  now += 1000ms;
  EXPECT_FALSE(live.Check(connected, no_dtls).has_value());
  now += 1ms;
  EXPECT_TRUE(live.Check(connected, no_dtls).has_value());
}

TEST(Ticker, TicksUntilStoppedAndJoins) {
  std::atomic<int> ticks{0};
  base::Ticker ticker;
  ticker.Start(1ms, [&] {
    ticks++;
    return true;
  });
  EXPECT_TRUE(testsupport::Eventually([&] { return ticks.load() >= 3; }));
  ticker.Stop();
  int after = ticks.load();
  ticker.Stop();  // again: nothing
  EXPECT_EQ(ticks.load(), after);  // joined: no tick runs any more

  // A tick that answers false is the last.
  std::atomic<int> runs{0};
  base::Ticker once;
  once.Start(1ms, [&] { return ++runs < 2; });
  EXPECT_TRUE(testsupport::Eventually([&] { return runs.load() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 2);
}

TEST(Ticker, ReleasedFromItsOwnTick) {
  // As a connection released last inside a watchdog callback: the ticker ends on its thread.
  std::atomic<int> ticks{0};
  std::mutex mu;
  auto ticker = std::make_unique<base::Ticker>();
  {
    std::lock_guard lock(mu);  // the tick waits until Start has returned
    ticker->Start(1ms, [&] {
      ticks++;
      std::unique_ptr<base::Ticker> mine;
      std::lock_guard lock(mu);
      mine = std::move(ticker);
      return true;
    });  // mine is released after the lock, on the ticker's thread
  }
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return ticker == nullptr && base::JoinPending() == 0;
  }));
  EXPECT_EQ(ticks.load(), 1);
}

TEST(JoinElsewhere, JoinsThreadsHandedOverByThemselves) {
  // Each thread hands itself over, as a connection released last on its teardown thread does.
  constexpr int kThreads = 16;
  std::atomic<int> handed{0};
  std::vector<std::unique_ptr<std::thread>> owners(kThreads);
  std::mutex mu;
  for (int i = 0; i < kThreads; i++) {
    std::lock_guard lock(mu);
    owners[i] = std::make_unique<std::thread>([&, i] {
      std::unique_ptr<std::thread> self;
      {
        std::lock_guard lock(mu);
        self = std::move(owners[i]);
      }
      base::JoinElsewhere(std::move(*self));
      handed++;
    });
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return handed.load() == kThreads && base::JoinPending() == 0; }));
  std::lock_guard lock(mu);
  for (auto& o : owners) EXPECT_EQ(o, nullptr);
}

}  // namespace
