/*
 * Runs posted tasks one by one on a thread, and joins threads whose owners cannot wait for them.
 * Queue, mutex and stop flag sit in a state that the thread co-owns, so its loop can outlast the
 * Worker. Each way of ending passes through halt first; then the thread is joined directly or
 * moved to a single process-wide joiner, which joins in order of arrival.
 */
#include "base/worker.h"

#include <variant>
#include <vector>

namespace base {

Worker::Worker(size_t capacity) : st_(std::make_shared<state>(capacity)) {
  thread_ = std::jthread([st = st_](std::stop_token stop) { run(stop, st); });
}

Worker::~Worker() {
  Stop();
  if (!thread_.joinable()) return;
  // A thread cannot join itself, and the jthread's own destructor would try to, so the handle must
  // be moved away.
  if (OnWorker()) {
    JoinElsewhere(std::move(thread_));
  } else {
    thread_.join();
  }
}

bool Worker::Post(std::function<void()> fn, bool urgent) {
  std::lock_guard lock(st_->mu);
  // Urgent skips only the capacity test; a stopped worker refuses it too.
  if (st_->stopped || (!urgent && st_->tasks.size() >= st_->capacity)) return false;
  st_->tasks.push_back(std::move(fn));
  st_->cv.notify_one();
  return true;
}

void Worker::Stop() {
  // Only the call that did the halting joins; a repeated one returns without waiting.
  if (halt() && !OnWorker() && thread_.joinable()) thread_.join();
}

void Worker::StopSoon() {
  if (halt() && !OnWorker() && thread_.joinable()) JoinElsewhere(std::move(thread_));
}

bool Worker::halt() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopped) return false;
    st_->stopped = true;
    // Destroying a task may run code that calls Post or Stop, which would deadlock on mu if it
    // were still held.
    dropped.swap(st_->tasks);
  }
  thread_.request_stop();
  st_->cv.notify_all();
  return true;  // what the dropped tasks held is released here, outside the lock
}

bool Worker::OnWorker() const { return thread_.get_id() == std::this_thread::get_id(); }

void Worker::run(std::stop_token stop, std::shared_ptr<state> st) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, stop, [&] { return !st->tasks.empty(); });
      // A stop request also ends the wait, possibly with an empty queue, so this check must
      // precede front().
      if (stop.stop_requested() || st->tasks.empty()) return;
      task = std::move(st->tasks.front());
      st->tasks.pop_front();
    }
    task();  // may destroy the Worker; only st is used after it
  }
}

namespace {

// Lives until the process ends (never destroyed): a thread may still end while the process
// exits, and must find the joiner then.
class Joiner {
 public:
  static Joiner& Get() {
    static Joiner* joiner = new Joiner;
    return *joiner;
  }

  void Add(std::variant<std::thread, std::jthread> t) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(t));
    pending_++;
    // The joiner's thread starts with the first handover; holding mu_ ensures that only one is
    // started.
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    cv_.notify_all();
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  void run() {
    NameThisThread("joiner");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto t = std::move(queue_.front());
      queue_.pop_front();
      // A join can take long; unlocked, Add and Pending stay usable meanwhile.
      lock.unlock();
      std::visit([](auto& th) {
        if (th.joinable()) th.join();
      }, t);
      lock.lock();
      // Lowered only after the join, so Pending still counts a thread that has left the queue but
      // is being joined.
      pending_--;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<std::thread, std::jthread>> queue_;
  size_t pending_ = 0;
  std::thread worker_;
};

}  // namespace

void JoinElsewhere(std::jthread t) {
  if (t.joinable()) Joiner::Get().Add(std::move(t));
}

void JoinElsewhere(std::thread t) {
  if (t.joinable()) Joiner::Get().Add(std::move(t));
}

size_t JoinPending() { return Joiner::Get().Pending(); }

}  // namespace base
