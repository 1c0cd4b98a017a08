// A group of threads of one owner: each task runs on a thread of its own, and the group joins
// them all. Finished threads are joined as new ones start, so a long-lived owner does not
// collect them; Wait joins the rest. No thread of the group is ever detached.
//
// A task that outlives Wait's patience (WaitFor) goes to the process's joiner (JoinElsewhere):
// for tasks that wait on something the owner cannot interrupt at once (a question on screen),
// whose owner must not hang while stopping.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class TaskGroup {
 public:
  // At most limit tasks run at once; Spawn refuses more.
  explicit TaskGroup(size_t limit = std::numeric_limits<size_t>::max());
  // Wait.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; false once the group is closed or when limit tasks run.
  bool Spawn(std::function<void()> fn);
  // Closes the group and joins every thread. Never from a task of the group.
  void Wait();
  // Closes the group, joins the threads that end within patience and hands the others to the
  // process's joiner; returns how many were handed over.
  size_t WaitFor(std::chrono::milliseconds patience);
  // Tasks still running.
  size_t Running();

 private:
  struct state;
  struct entry {
    std::jthread thread;
    std::shared_ptr<bool> done;  // guarded by state's mutex
  };
  // Joins finished threads; under the state's mutex.
  void reapLocked();
  static void join(std::jthread t);

  const size_t limit_;
  std::shared_ptr<state> st_;
  std::vector<entry> threads_;  // guarded by st_->mu
  bool closed_ = false;         // guarded by st_->mu
};

}  // namespace base
