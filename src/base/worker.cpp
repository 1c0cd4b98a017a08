#include "base/worker.h"

#include <vector>

namespace base {

Worker::Worker(size_t capacity) : st_(std::make_shared<state>(capacity)) {
  thread_ = std::jthread([st = st_](std::stop_token stop) { run(stop, st); });
}

Worker::~Worker() {
  Stop();
  if (!thread_.joinable()) return;
  if (OnWorker()) {
    JoinElsewhere(std::move(thread_));
  } else {
    thread_.join();
  }
}

bool Worker::Post(std::function<void()> fn, bool urgent) {
  std::lock_guard lock(st_->mu);
  if (st_->stopped || (!urgent && st_->tasks.size() >= st_->capacity)) return false;
  st_->tasks.push_back(std::move(fn));
  st_->cv.notify_one();
  return true;
}

void Worker::Stop() {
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
      if (stop.stop_requested() || st->tasks.empty()) return;
      task = std::move(st->tasks.front());
      st->tasks.pop_front();
    }
    task();  // may destroy the Worker; only st is used after it
  }
}

namespace {

// Joins what it is given, one thread after another, on a thread of its own.
class Joiner {
 public:
  void Add(std::jthread t) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(t));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    cv_.notify_one();
  }
  ~Joiner() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::vector<std::jthread> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [this] { return !pending_.empty(); });
        batch.swap(pending_);
        if (batch.empty() && stop.stop_requested()) return;
      }
      for (auto& t : batch)
        if (t.joinable()) t.join();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::jthread> pending_;
  std::jthread thread_;
};

}  // namespace

void JoinElsewhere(std::jthread t) {
  static Joiner joiner;
  joiner.Add(std::move(t));
}

}  // namespace base
