// Session supervision: exactly one session process in the session attached to the physical
// console, restarted with a growing delay when it keeps failing, moved when the console moves
// to another session, stopped when the service stops.
//
// The decisions live in supervisor::pass, which takes the time and talks to the system through
// a terminal (the console session and process creation), so that tests drive it with a fake
// clock and a fake terminal. The Win32 terminal is supervise_win.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appbase/options.h"
#include "base/context.h"
#include "base/errors.h"

namespace service {

using Clock = std::chrono::steady_clock;

// No session is attached to the console.
inline constexpr uint32_t kNoSession = 0xFFFFFFFF;

inline constexpr std::chrono::seconds kFirstDelay{2};
inline constexpr std::chrono::seconds kMaxDelay{120};
inline constexpr std::chrono::seconds kLongRun{30};
inline constexpr std::chrono::seconds kStartRetry{10};
inline constexpr std::chrono::seconds kPass{1};
inline constexpr std::chrono::milliseconds kStopWait{5000};

// The service's handle on one session process. Destruction closes the handle.
class sessionProc {
 public:
  sessionProc(uint32_t pid, uint32_t session, Clock::time_point started)
      : pid_(pid), session_(session), started_(started) {}
  virtual ~sessionProc() = default;
  virtual bool exited() = 0;
  virtual uint32_t exitCode() = 0;
  // Terminates the process when it still runs and waits for it at most kStopWait.
  virtual void stop() = 0;

  uint32_t pid() const { return pid_; }
  uint32_t session() const { return session_; }
  Clock::time_point started() const { return started_; }

 private:
  uint32_t pid_;
  uint32_t session_;
  Clock::time_point started_;
};

// What the supervisor needs of the system.
class terminal {
 public:
  virtual ~terminal() = default;
  // The session attached to the console, or kNoSession.
  virtual uint32_t activeConsoleSession() = 0;
  // Starts the session process in that session; started is the time to record.
  virtual base::Result<std::unique_ptr<sessionProc>> start(uint32_t session, Clock::time_point started) = 0;
};

// The delay before the next start after a process that ran for ran: kFirstDelay after a long
// run, else twice the previous delay, at most kMaxDelay.
std::chrono::seconds nextDelay(std::chrono::seconds previous, Clock::duration ran);

class supervisor {
 public:
  explicit supervisor(terminal& t) : t_(t) {}
  // One pass at time now: notices an exit or a console move, starts a process when due.
  void pass(Clock::time_point now);
  // Stops and forgets the held process (cancellation).
  void stop();

  const sessionProc* held() const { return proc_.get(); }
  std::chrono::seconds delay() const { return delay_; }
  Clock::time_point earliest() const { return earliest_; }

 private:
  void forget();

  terminal& t_;
  std::unique_ptr<sessionProc> proc_;
  std::chrono::seconds delay_ = kFirstDelay;
  Clock::time_point earliest_{};  // the zero instant: the first start is immediate
};

// Starts the session process in the session (Windows only).
base::Result<std::unique_ptr<sessionProc>> startSessionProc(uint32_t session, const app::options& o,
                                                            Clock::time_point started);

// One pass per second until ctx ends, then the held process is stopped.
void superviseWith(const base::Context& ctx, terminal& t);
// The task of the service: superviseWith on the Win32 terminal (Windows only).
void superviseSession(const base::Context& ctx, const app::options& o);

// The session process's arguments after the executable path: "session", "-parent", the
// service's process id, then the pass-through options.
std::vector<std::string> sessionArgs(uint32_t servicePid, const app::options& o);

}  // namespace service
