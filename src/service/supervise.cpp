/*
 * Keeps a session process on the console by polling: superviseWith calls pass, sleeps, and stops
 * the held process once the sleep reports the end of ctx. Nothing here locks, so a supervisor
 * belongs to one thread.
 */
#include "service/supervise.h"

#include <algorithm>

#include "base/log.h"

namespace service {

std::chrono::seconds nextDelay(std::chrono::seconds previous, Clock::duration ran) {
  if (ran >= kLongRun) return kFirstDelay;
  return std::min(previous * 2, std::chrono::seconds(kMaxDelay));
}

void supervisor::forget() { proc_.reset(); }

void supervisor::pass(Clock::time_point now) {
  const uint32_t console = t_.activeConsoleSession();
  if (proc_) {
    if (proc_->exited()) {
      base::Logf("session process exited (code %u)", proc_->exitCode());
      // Short runs from the initial 2 seconds give waits of 4, 8, 16, 32, 64 and then 120.
      delay_ = nextDelay(delay_, now - proc_->started());
      earliest_ = now + delay_;
      forget();
    } else if (console != proc_->session()) {
      base::Logf("console moved to session %u; restarting the session process", console);
      // earliest_ stays as it was, so the start below can follow in this same pass.
      proc_->stop();
      forget();
    }
  }
  if (!proc_ && console != kNoSession && now > earliest_) {
    auto p = t_.start(console, now);
    if (!p) {
      base::Logf("start session process in session %u: %s", console, p.error().Message().c_str());
      // A failed start leaves delay_ alone; only processes that ran and exited change it.
      earliest_ = now + kStartRetry;
    } else {
      proc_ = std::move(*p);
      base::Logf("session process started in session %u (pid %u)", console, proc_->pid());
    }
  }
}

void supervisor::stop() {
  if (!proc_) return;
  proc_->stop();
  forget();
}

void superviseWith(const base::Context& ctx, terminal& t) {
  supervisor s(t);
  for (;;) {
    s.pass(Clock::now());
    if (!base::Sleep(ctx, kPass)) break;
  }
  s.stop();
}

std::vector<std::string> sessionArgs(uint32_t servicePid, const app::options& o) {
  std::vector<std::string> args{"session", "-parent", std::to_string(servicePid)};
  for (auto& a : o.passthrough()) args.push_back(a);
  return args;
}

}  // namespace service
