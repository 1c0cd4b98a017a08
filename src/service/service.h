// The Windows service: three tasks on one cancellation context (session supervision, the
// Ctrl+Alt+Del server, the updater), the status reports the service control manager sees, and
// the stop after an update that makes Windows start the service again on the new file.
//
// agentService::Execute is portable: control requests come through a controlQueue and status
// reports go to a callback, so the life cycle is tested without a service control manager.
// The Win32 framework (service_win.cpp) feeds the queue from the control handler and turns the
// reports into SetServiceStatus calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "appbase/options.h"
#include "base/context.h"
#include "base/errors.h"

namespace service {

inline constexpr const char* kServiceName = "Kestrelvane";

// Service states and controls, with the service control manager's values.
enum : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};
enum : uint32_t {
  kControlStop = 1,
  kControlInterrogate = 4,
  kControlShutdown = 5,
};
enum : uint32_t {
  kAcceptStop = 1,
  kAcceptShutdown = 4,
};

struct serviceStatus {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  bool operator==(const serviceStatus&) const = default;
};

// One control request and the status the service had when it came.
struct changeRequest {
  uint32_t Cmd = 0;
  serviceStatus Current;
};

// What Execute returns: the final SERVICE_STOPPED report's exit codes.
struct exitCode {
  bool serviceSpecific = false;
  uint32_t code = 0;
  bool operator==(const exitCode&) const = default;
};

// Control requests to Execute, plus the update signal (room for one message). Push never
// blocks; requests beyond the bound are dropped (the manager repeats what matters).
class controlQueue {
 public:
  static constexpr size_t kCapacity = 16;
  bool Push(const changeRequest& r);
  // The update task's signal; a second one before it is taken is merged.
  void SignalUpdate();

  struct item {
    bool update = false;
    changeRequest req;
  };
  // Waits for the next item; the update signal comes before queued requests only when it
  // arrived first.
  item Next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<item> items_;
  bool updateQueued_ = false;
};

// The three tasks and the side effects of Execute, replaceable for tests.
struct serviceTasks {
  // Part of the supervisor: returns after stopping the session process once ctx ends.
  std::function<void(const base::Context&)> supervise;
  // The Ctrl+Alt+Del server: returns within about a second of ctx ending.
  std::function<void(const base::Context&)> sas;
  // The updater: returns on ctx's end without calling onUpdated, or calls it once after
  // installing an update and returns.
  std::function<void(const base::Context&, std::function<void()> onUpdated)> updater;
  // Prepares the data folders.
  std::function<base::Status()> prepare;
  // Starts the delayed restart command.
  std::function<void()> scheduleStart;
};

// The handler of the service "Kestrelvane".
class agentService {
 public:
  agentService(app::options o, serviceTasks tasks) : o_(std::move(o)), tasks_(std::move(tasks)) {}
  // Runs the service until a stop, a shutdown or a finished update; every status report goes
  // through report, in order, from this thread only.
  exitCode Execute(controlQueue& requests, const std::function<void(serviceStatus)>& report);

 private:
  app::options o_;
  serviceTasks tasks_;
};

// The delayed restart command: cmd.exe and its two arguments, for the service of that name.
std::vector<std::string> restartCommand(const std::string& serviceName);

// The Windows command line of the arguments, each quoted by the rules CommandLineToArgvW and
// the C runtime read back: an argument with no blank, tab, line feed, vertical tab or double
// quote is left as it is (an empty one becomes ""); otherwise it is put in double quotes,
// with backslashes doubled where they precede a double quote or the closing quote and
// double quotes escaped.
std::string commandLine(const std::vector<std::string>& args);

// The role "service" (Windows only): runs the service dispatcher for "Kestrelvane" with the
// real tasks when the service control manager started this process, else an error.
base::Status runService(const app::options& o);
// The same for a service of another name and other tasks (tests register their own service).
base::Status runServiceAs(const std::string& name, const app::options& o, serviceTasks tasks);
// The real tasks and side effects of the installed service.
serviceTasks defaultTasks(const app::options& o, const std::string& serviceName = kServiceName);
// Starts the delayed restart command for the named service; failures are ignored.
void scheduleServiceStart(const std::string& serviceName = kServiceName);

// The error of the role "service" when not started by the service control manager.
base::Error notAServiceError();

}  // namespace service
