#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "../support/logs.h"
#include "service/supervise.h"

namespace service {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

// A fake terminal-services layer: the console session is a variable, processes are records
// the test ends at will.
struct fakeTerminal : terminal {
  struct procState {
    uint32_t session = 0;
    Clock::time_point started;
    bool running = true;
    uint32_t code = 0;
    int stops = 0;
  };
  uint32_t console = 1;
  int failStarts = 0;  // the next this many starts fail
  uint32_t nextPid = 100;
  std::map<uint32_t, std::shared_ptr<procState>> procs;
  std::vector<Clock::time_point> starts;
  std::atomic<int> startCount{0};  // read by other threads

  struct proc : sessionProc {
    std::shared_ptr<procState> st;
    proc(uint32_t pid, std::shared_ptr<procState> s) : sessionProc(pid, s->session, s->started), st(std::move(s)) {}
    bool exited() override { return !st->running; }
    uint32_t exitCode() override { return st->code; }
    void stop() override {
      st->stops++;
      st->running = false;
    }
  };

  uint32_t activeConsoleSession() override { return console; }
  base::Result<std::unique_ptr<sessionProc>> start(uint32_t session, Clock::time_point now) override {
    starts.push_back(now);
    startCount++;
    if (failStarts > 0) {
      failStarts--;
      return base::Fail("CreateProcessAsUser: Access is denied.");
    }
    auto st = std::make_shared<procState>(procState{.session = session, .started = now});
    const uint32_t pid = nextPid++;
    procs[pid] = st;
    return std::unique_ptr<sessionProc>(std::make_unique<proc>(pid, st));
  }
  // The process now held ends with code.
  static void end(const sessionProc* p, uint32_t code, fakeTerminal& t) {
    auto& st = *t.procs.at(p->pid());
    st.running = false;
    st.code = code;
  }
};

struct SupervisorTest : ::testing::Test {
  fakeTerminal t;
  supervisor s{t};
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::shared_ptr<testsupport::LogLines> logs = std::make_shared<testsupport::LogLines>();

  void SetUp() override { base::SetLogOutputs({logs}); }
  void TearDown() override { base::SetLogOutputs({}); }
  // One pass per second, as the loop makes them.
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      now += kPass;
      s.pass(now);
    }
  }
  // Passes until a new process is held; the time that took.
  Clock::duration untilRestart() {
    const Clock::time_point from = now;
    const size_t before = t.starts.size();
    for (int i = 0; i < 300 && t.starts.size() == before; ++i) passes(1);
    return now - from;
  }
};

TEST(Backoff, DoublesQuickFailuresUpToTwoMinutesAndResetsAfterALongRun) {
  const struct {
    seconds previous;
    Clock::duration ran;
    seconds want;
  } cases[] = {
      {2s, 1s, 4s},     {4s, 1s, 8s},      {64s, 29s, 120s}, {120s, 0s, 120s},
      {120s, 30s, 2s},  {8s, 5min, 2s},    {2s, 29999ms, 4s},
  };
  for (const auto& c : cases) EXPECT_EQ(nextDelay(c.previous, c.ran), c.want) << c.previous.count();
}

TEST_F(SupervisorTest, StartsAtOnceAndRestartsQuickFailuresWithGrowingDelays) {
  s.pass(now);
  ASSERT_NE(s.held(), nullptr);
  EXPECT_EQ(s.held()->session(), 1u);
  EXPECT_EQ(logs->CountLine("session process started in session 1 (pid 100)"), 1);

  // Each process exits one second after its start: 4, 8, 16, 32, 64, 120, 120 seconds.
  for (seconds want : {4s, 8s, 16s, 32s, 64s, 120s, 120s}) {
    SCOPED_TRACE(want.count());
    passes(1);
    fakeTerminal::end(s.held(), 1, t);
    passes(1);  // the pass that notices
    ASSERT_EQ(s.held(), nullptr);
    const Clock::duration took = untilRestart();
    ASSERT_NE(s.held(), nullptr);
    EXPECT_GE(took, want);
    EXPECT_LE(took, want + kPass);
  }
  EXPECT_EQ(logs->CountLine("session process exited (code 1)"), 7);

  // One that runs for five minutes is restarted after two seconds.
  passes(300);
  fakeTerminal::end(s.held(), 0, t);
  passes(1);
  const Clock::duration took = untilRestart();
  EXPECT_GE(took, 2s);
  EXPECT_LE(took, 3s);
}

TEST_F(SupervisorTest, ConsoleMoveStopsTheProcessAndStartsOneInTheSamePass) {
  s.pass(now);
  const uint32_t first = s.held()->pid();
  t.console = 2;
  passes(1);
  EXPECT_EQ(t.procs.at(first)->stops, 1);
  ASSERT_NE(s.held(), nullptr);
  EXPECT_EQ(s.held()->session(), 2u);
  EXPECT_EQ(logs->CountLine("console moved to session 2; restarting the session process"), 1);

  // Nobody at the console: the process is stopped as a move, and none is started.
  const uint32_t second = s.held()->pid();
  t.console = kNoSession;
  passes(5);
  EXPECT_EQ(t.procs.at(second)->stops, 1);
  EXPECT_EQ(s.held(), nullptr);
  EXPECT_EQ(t.starts.size(), 2u);
  EXPECT_EQ(logs->CountLine("console moved to session 4294967295; restarting the session process"), 1);

  // A console again (the sign-in screen of session 3): started in the next pass.
  t.console = 3;
  passes(1);
  ASSERT_NE(s.held(), nullptr);
  EXPECT_EQ(s.held()->session(), 3u);
}

TEST_F(SupervisorTest, AMoveKeepsTheBackoffOfAnEarlierExit) {
  s.pass(now);
  passes(1);
  fakeTerminal::end(s.held(), 1, t);
  passes(1);
  EXPECT_EQ(s.delay(), 4s);
  // The console moves while waiting: the delay still applies.
  t.console = 5;
  passes(1);
  EXPECT_EQ(s.held(), nullptr);
  const Clock::duration took = untilRestart();
  EXPECT_GE(took, 3s);
  EXPECT_EQ(s.held()->session(), 5u);
}

TEST_F(SupervisorTest, FailedStartRetriesAfterTenSecondsWithoutTouchingTheDelay) {
  t.failStarts = 2;
  s.pass(now);
  EXPECT_EQ(s.held(), nullptr);
  EXPECT_EQ(logs->CountLine("start session process in session 1: CreateProcessAsUser: Access is denied."), 1);
  Clock::duration took = untilRestart();
  EXPECT_GE(took, 10s);
  EXPECT_LE(took, 11s);
  took = untilRestart();
  EXPECT_GE(took, 10s);
  ASSERT_NE(s.held(), nullptr);
  EXPECT_EQ(s.delay(), kFirstDelay);
}

TEST_F(SupervisorTest, StopEndsTheHeldProcess) {
  s.pass(now);
  const uint32_t pid = s.held()->pid();
  s.stop();
  EXPECT_EQ(s.held(), nullptr);
  EXPECT_EQ(t.procs.at(pid)->stops, 1);
  s.stop();  // nothing held: nothing to do
}

TEST(SuperviseLoop, CancellationStopsTheProcess) {
  fakeTerminal t;
  base::Context ctx = base::Context().WithCancel();
  std::jthread loop([&] { superviseWith(ctx, t); });
  ASSERT_TRUE(testsupport::Eventually([&] { return t.startCount == 1; }));
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(t.procs.at(100)->stops, 1);
}

TEST(SessionArgs, ParentThenPassThrough) {
  app::options o;
  o.Server = app::kDefaultServer;
  o.Web = app::kDefaultWeb;
  EXPECT_EQ(sessionArgs(812, o), (std::vector<std::string>{"session", "-parent", "812"}));
  o.Name = "Desk";
  o.FPS = 15;
  o.Parent = 5;  // never handed on
  EXPECT_EQ(sessionArgs(812, o),
            (std::vector<std::string>{"session", "-parent", "812", "-name", "Desk", "-fps", "15"}));
}

}  // namespace
}  // namespace service
