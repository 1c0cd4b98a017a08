/*
 * Runs the service's life cycle: Execute starts one thread per task, then handles queued items one
 * at a time until a stop, a shutdown or an update ends it. Other threads reach it only through
 * controlQueue, whose mutex guards both the items and the merge flag. Both ways out cancel the
 * shared context and join the threads before Execute returns, because those threads refer to its
 * locals.
 */
#include "service/service.h"

#include <atomic>
#include <thread>

#include "base/log.h"

namespace service {

bool controlQueue::Push(const changeRequest& r) {
  {
    std::lock_guard lock(mu_);
    // A waiting update signal counts toward this bound, but SignalUpdate does not check it: with
    // 16 requests queued, the update still goes in as the 17th item.
    if (items_.size() >= kCapacity) return false;
    items_.push_back(item{.update = false, .req = r});
  }
  cv_.notify_one();
  return true;
}

void controlQueue::SignalUpdate() {
  {
    std::lock_guard lock(mu_);
    if (updateQueued_) return;
    updateQueued_ = true;
    items_.push_back(item{.update = true});
  }
  cv_.notify_one();
}

controlQueue::item controlQueue::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty(); });
  item it = items_.front();
  items_.pop_front();
  // Cleared under the same lock as the removal, so a signal that comes after this is queued anew.
  if (it.update) updateQueued_ = false;
  return it;
}

exitCode agentService::Execute(controlQueue& requests, const std::function<void(serviceStatus)>& report) {
  report({.State = kStartPending});
  if (tasks_.prepare) {
    if (auto st = tasks_.prepare(); !st) base::Logf("data folders: %s", st.error().Message().c_str());
  }

  base::Context ctx = base::Context().WithCancel();
  // Each task's thread returns when its task does; joining all three is the countdown.
  std::vector<std::jthread> running;
  running.emplace_back([&] {
    if (tasks_.supervise) tasks_.supervise(ctx);
  });
  running.emplace_back([&] {
    if (tasks_.sas) tasks_.sas(ctx);
  });
  running.emplace_back([&] {
    if (tasks_.updater) tasks_.updater(ctx, [&requests] { requests.SignalUpdate(); });
  });
  // The pending stop is reported first because the joins can take seconds; the cancel must precede
  // them, or tasks that wait for ctx would never return.
  auto stopTasks = [&] {
    report({.State = kStopPending});
    ctx.Cancel();
    for (auto& t : running) t.join();
  };

  const serviceStatus up{.State = kRunning, .Accepts = kAcceptStop | kAcceptShutdown};
  report(up);
  for (;;) {
    const controlQueue::item it = requests.Next();
    if (it.update) {
      stopTasks();
      if (tasks_.scheduleStart) tasks_.scheduleStart();
      base::Log("restarting to finish the update");
      return {.serviceSpecific = true, .code = 1};
    }
    switch (it.req.Cmd) {
      case kControlStop:
      case kControlShutdown:
        stopTasks();
        base::Log("service stopped");
        return {};
      case kControlInterrogate:
        report(it.req.Current);
        break;
      default:
        break;
    }
  }
}

std::vector<std::string> restartCommand(const std::string& serviceName) {
  // Eight pings go out about a second apart, so the start comes some seven seconds later, leaving
  // this process time to end first.
  return {"cmd.exe", "/c", "ping -n 8 127.0.0.1 >nul & sc.exe start " + serviceName};
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(slashes * 2 + 1, '\\');
      } else {
        out.append(slashes, '\\');
      }
      slashes = 0;
      out += c;
    }
    // Backslashes before the closing quote are doubled.
    out.append(slashes * 2, '\\');
    out += '"';
  }
  return out;
}

base::Error notAServiceError() {
  return base::Error::New("\"service\" is started by Windows; to install Kestrelvane, run the downloaded file");
}

}  // namespace service
