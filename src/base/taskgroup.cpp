#include "base/taskgroup.h"

#include <condition_variable>

#include "base/worker.h"

namespace base {

struct TaskGroup::state {
  std::mutex mu;
  std::condition_variable cv;  // a task ended
};

TaskGroup::TaskGroup(size_t limit) : limit_(limit), st_(std::make_shared<state>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::reapLocked() {
  std::erase_if(threads_, [](entry& e) {
    if (!*e.done) return false;
    e.thread.join();  // its task has returned: the join does not wait
    return true;
  });
}

bool TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lock(st_->mu);
  if (closed_) return false;
  reapLocked();
  if (threads_.size() >= limit_) return false;
  auto done = std::make_shared<bool>(false);
  threads_.push_back(entry{std::jthread([st = st_, done, fn = std::move(fn)]() mutable {
                             fn();
                             // What the task held goes before it counts as done: releasing
                             // it may run its owner's destructor (and this group's) here.
                             fn = nullptr;
                             std::lock_guard l(st->mu);
                             *done = true;
                             st->cv.notify_all();
                           }),
                           done});
  return true;
}

void TaskGroup::Wait() {
  std::vector<entry> threads;
  {
    std::lock_guard lock(st_->mu);
    closed_ = true;
    threads.swap(threads_);
  }
  for (auto& e : threads) join(std::move(e.thread));
}

void TaskGroup::join(std::jthread t) {
  // A group released by its own last task cannot wait for that task's thread.
  if (t.get_id() == std::this_thread::get_id()) return JoinElsewhere(std::move(t));
  t.join();
}

size_t TaskGroup::WaitFor(std::chrono::milliseconds patience) {
  std::vector<entry> threads;
  {
    std::unique_lock lock(st_->mu);
    closed_ = true;
    st_->cv.wait_for(lock, patience, [&] {
      for (const auto& e : threads_)
        if (!*e.done) return false;
      return true;
    });
    threads.swap(threads_);
  }
  size_t handed = 0;
  for (auto& e : threads) {
    bool done;
    {
      std::lock_guard lock(st_->mu);
      done = *e.done;
    }
    if (done) {
      join(std::move(e.thread));
    } else {
      ++handed;
      JoinElsewhere(std::move(e.thread));
    }
  }
  return handed;
}

size_t TaskGroup::Running() {
  std::lock_guard lock(st_->mu);
  reapLocked();
  return threads_.size();
}

}  // namespace base
