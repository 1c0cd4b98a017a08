/*
 * Calls a function periodically on its own thread until it returns false or Stop ends the wait
 * early.
 */
#include "base/ticker.h"

#include <condition_variable>
#include <mutex>

#include "base/worker.h"

namespace base {

void Ticker::Start(std::chrono::milliseconds period, std::function<bool()> tick, const char* name) {
  Stop();
  // A stop request cannot be withdrawn, so a new run needs a new source.
  stop_ = std::stop_source();
  thread_ = std::thread([period, tick = std::move(tick), stop = stop_.get_token(), name] {
    NameThisThread(name);
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, period, [] { return false; });
      }
      if (stop.stop_requested() || !tick()) return;
    }
  });
}

void Ticker::Stop() {
  stop_.request_stop();
  if (!thread_.joinable()) return;
  // A tick may call Stop, and a thread cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    JoinElsewhere(std::move(thread_));
    return;
  }
  thread_.join();
}

}  // namespace base
