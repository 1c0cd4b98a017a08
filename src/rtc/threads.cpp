// The process-wide joiner of threads whose owner ended on them.
#include "rtc/threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace rtc {
namespace {

class Joiner {
 public:
  // Lives until the process ends: a connection may still end on its teardown thread while the
  // process exits, and must find the joiner then.
  static Joiner& Get() {
    static Joiner* joiner = new Joiner;
    return *joiner;
  }

  void Adopt(std::thread t) {
    if (!t.joinable()) return;
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(t));
    pending_++;
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  void Run() {
    NameThisThread("rtc-reaper");
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      std::thread t = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      t.join();
      lock.lock();
      pending_--;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::thread> queue_;
  size_t pending_ = 0;
  std::thread worker_;
};

}  // namespace

void Reaper::Adopt(std::thread t) { Joiner::Get().Adopt(std::move(t)); }

size_t Reaper::Pending() { return Joiner::Get().Pending(); }

}  // namespace rtc
