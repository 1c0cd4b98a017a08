/*
 * Drives agentService::Execute without the Windows service manager: fake tasks replace the real
 * ones, controls go in through a controlQueue, and the reported statuses are recorded. The runner
 * starts Execute on its own thread and waits until it is up; a test then sends a control or an
 * update signal and joins before comparing reports, result and counters. The last tests check the
 * queue and the command line builders alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "../support/logs.h"
#include "service/service.h"

namespace service {
namespace {

using testsupport::Eventually;

// Tasks that record what happened to them; the updater can be told to finish an update.
struct fakeTasks {
  std::atomic<int> started{0}, returned{0};
  std::atomic<int> scheduled{0};
  std::atomic<bool> updaterCancelled{false};
  std::mutex mu;
  std::function<void()> onUpdated;
  base::Status prepareResult;

  serviceTasks tasks() {
    serviceTasks t;
    auto waitForEnd = [this](const base::Context& ctx) {
      started++;
      // base::Sleep returns false once ctx is cancelled, which ends the loop; an hour that runs
      // out just starts another sleep.
      while (base::Sleep(ctx, std::chrono::hours(1))) {
      }
      returned++;
    };
    t.supervise = waitForEnd;
    t.sas = waitForEnd;
    t.updater = [this](const base::Context& ctx, std::function<void()> updated) {
      {
        std::lock_guard lock(mu);
        onUpdated = std::move(updated);
      }
      // Counted after onUpdated is stored: once started is 3, update() has a function to call.
      started++;
      while (base::Sleep(ctx, std::chrono::hours(1))) {
      }
      updaterCancelled = true;
      returned++;
    };
    t.prepare = [this] { return prepareResult; };
    t.scheduleStart = [this] {
      // Every task has returned before the restart is scheduled.
      EXPECT_EQ(returned.load(), 3);
      scheduled++;
    };
    return t;
  }
  void update() {
    std::lock_guard lock(mu);
    onUpdated();
  }
};

// Runs Execute on a thread of its own, recording the reports.
struct runner {
  fakeTasks fake;
  controlQueue q;
  std::mutex mu;
  std::vector<serviceStatus> reports;
  std::vector<int> returnedAtReport;
  exitCode result;
  // Declared last, so it is destroyed first and joins before the members its thread uses go away.
  std::jthread t;

  void start() {
    t = std::jthread([this] {
      agentService svc(app::options{}, fake.tasks());
      result = svc.Execute(q, [this](serviceStatus s) {
        std::lock_guard lock(mu);
        reports.push_back(s);
        returnedAtReport.push_back(fake.returned.load());
      });
    });
    // Both first reports and all three tasks are awaited; an earlier update() could call an empty
    // function, which throws.
    ASSERT_TRUE(Eventually([&] { return count() == 2 && fake.started == 3; }));
  }
  size_t count() {
    std::lock_guard lock(mu);
    return reports.size();
  }
};

// 5 is stop (1) plus shutdown (4), the controls accepted while running; the pending states accept
// none.
const serviceStatus kStart{kStartPending, 0}, kUp{kRunning, 5}, kStopping{kStopPending, 0};

TEST(Service, StopAndShutdownEndTheTasksThenReturnZero) {
  for (uint32_t cmd : {kControlStop, kControlShutdown}) {
    SCOPED_TRACE(cmd);
    testsupport::LogLines logs;
    // The empty deleter keeps the shared_ptr from deleting a LogLines on the stack; the outputs
    // are reset before it goes out of scope.
    auto out = std::shared_ptr<testsupport::LogLines>(&logs, [](auto*) {});
    base::SetLogOutputs({out});
    runner r;
    r.start();
    ASSERT_TRUE(r.q.Push({.Cmd = cmd, .Current = kUp}));
    r.t.join();
    EXPECT_EQ(r.reports, (std::vector<serviceStatus>{kStart, kUp, kStopping}));
    // Stop pending is reported before the tasks are told to end.
    EXPECT_EQ(r.returnedAtReport.back(), 0);
    EXPECT_EQ(r.fake.returned, 3);
    EXPECT_TRUE(r.fake.updaterCancelled);
    EXPECT_EQ(r.result, (exitCode{false, 0}));
    EXPECT_EQ(r.fake.scheduled, 0);
    EXPECT_EQ(logs.CountLine("service stopped"), 1);
    base::SetLogOutputs({});
  }
}

TEST(Service, InterrogateRepeatsTheStatusAndOtherControlsAreIgnored) {
  runner r;
  r.start();
  ASSERT_TRUE(r.q.Push({.Cmd = 2 /* pause */, .Current = kUp}));
  // 7 instead of kUp's 5 shows that the repeated status comes from the control's Current. Pause
  // and preshutdown add no report.
  ASSERT_TRUE(r.q.Push({.Cmd = kControlInterrogate, .Current = {kRunning, 7}}));
  ASSERT_TRUE(r.q.Push({.Cmd = 0x40 /* preshutdown */, .Current = kUp}));
  ASSERT_TRUE(Eventually([&] { return r.count() == 3; }));
  EXPECT_EQ(r.fake.returned, 0);
  ASSERT_TRUE(r.q.Push({.Cmd = kControlStop, .Current = kUp}));
  r.t.join();
  EXPECT_EQ(r.reports, (std::vector<serviceStatus>{kStart, kUp, {kRunning, 7}, kStopping}));
}

TEST(Service, FinishedUpdateStopsWithServiceSpecificCodeAndSchedulesTheStart) {
  testsupport::LogLines logs;
  base::SetLogOutputs({std::shared_ptr<testsupport::LogLines>(&logs, [](auto*) {})});
  runner r;
  r.start();
  r.fake.update();
  r.fake.update();  // a second signal before the first is taken is merged
  r.t.join();
  EXPECT_EQ(r.reports, (std::vector<serviceStatus>{kStart, kUp, kStopping}));
  // true marks the code as service-specific, here 1; a stop by control gives {false, 0}.
  EXPECT_EQ(r.result, (exitCode{true, 1}));
  EXPECT_EQ(r.fake.scheduled, 1);
  EXPECT_EQ(logs.CountLine("restarting to finish the update"), 1);
  base::SetLogOutputs({});
}

TEST(Service, DataFolderFailureIsLoggedAndTheTasksRunAllTheSame) {
  testsupport::LogLines logs;
  base::SetLogOutputs({std::shared_ptr<testsupport::LogLines>(&logs, [](auto*) {})});
  runner r;
  r.fake.prepareResult = base::Fail("mkdir C:\\ProgramData\\Kestrelvane: access denied");
  r.start();
  EXPECT_EQ(logs.CountLine("data folders: mkdir C:\\ProgramData\\Kestrelvane: access denied"), 1);
  r.q.Push({.Cmd = kControlStop});
  r.t.join();
  EXPECT_EQ(r.result, (exitCode{false, 0}));
  base::SetLogOutputs({});
}

TEST(ControlQueue, BoundedAndNeverBlocks) {
  controlQueue q;
  for (size_t i = 0; i < controlQueue::kCapacity; ++i) ASSERT_TRUE(q.Push({.Cmd = kControlInterrogate}));
  EXPECT_FALSE(q.Push({.Cmd = kControlStop}));
  // The update signal is its own slot: it still gets through.
  q.SignalUpdate();
  // The controls come out first, though the update was signalled while they waited; the call after
  // them returns it.
  for (size_t i = 0; i < controlQueue::kCapacity; ++i) EXPECT_FALSE(q.Next().update);
  EXPECT_TRUE(q.Next().update);
}

TEST(CommandLine, QuotesAsWindowsReadsIt) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe", "session", "-parent", "812"},
       "\"C:\\Program Files\\Kestrelvane\\kestrelvane-agent.exe\" session -parent 812"},
      {{"a.exe", "", "-name", "Anna's PC"}, "a.exe \"\" -name \"Anna's PC\""},
      {{"a.exe", "say \"hi\""}, "a.exe \"say \\\"hi\\\"\""},
      {{"a.exe", "C:\\dir with space\\"}, "a.exe \"C:\\dir with space\\\\\""},
      {{"a.exe", "C:\\plain\\"}, "a.exe C:\\plain\\"},
      {{"a.exe", "x\\\\\"y z"}, "a.exe \"x\\\\\\\\\\\"y z\""},
      {{"a.exe", "tab\there"}, "a.exe \"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(commandLine(c.args), c.want);
}

TEST(RestartCommand, PingsThenStartsTheService) {
  EXPECT_EQ(restartCommand("Kestrelvane"),
            (std::vector<std::string>{"cmd.exe", "/c", "ping -n 8 127.0.0.1 >nul & sc.exe start Kestrelvane"}));
  // The text after /c holds spaces, so it is quoted as one argument; cmd.exe runs what follows &
  // whatever ping returned.
  EXPECT_EQ(commandLine(restartCommand("Kestrelvane")),
            "cmd.exe /c \"ping -n 8 127.0.0.1 >nul & sc.exe start Kestrelvane\"");
}

}  // namespace
}  // namespace service
