// A serial worker: one thread of its owner's that runs posted tasks in order, so that slow
// work (a clipboard write, asking the system for its displays) never runs on a thread that
// must stay responsive (a network or data-channel thread).
//
// The queue is bounded and Post never blocks: a task that does not fit is refused. Stop ends
// the worker: queued tasks that have not started are dropped, the running one finishes, and
// the thread is joined, unless Stop runs on the worker itself; then the thread is joined by
// the destructor, or, when the destructor too runs on the worker (its owner was released by
// the worker's last task), by the process's joiner, never detached.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

class Worker {
 public:
  explicit Worker(size_t capacity = 64);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues fn; false when the queue is full or the worker has stopped. An urgent task (ending
  // the owner) is taken even when the queue is full.
  bool Post(std::function<void()> fn, bool urgent = false);
  // See above. Idempotent, any thread.
  void Stop();
  // As Stop, but a task still running is not waited for: the thread goes to the process's
  // joiner. For owners that end on threads which must not wait (network, HTTP).
  void StopSoon();
  // True on the worker's own thread.
  bool OnWorker() const;

 private:
  // What the thread shares with the worker; the thread keeps it alive, so that it may outlive
  // the worker (StopSoon, or a task that released the worker's owner).
  struct state {
    const size_t capacity;
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::function<void()>> tasks;
    bool stopped = false;
  };
  static void run(std::stop_token stop, std::shared_ptr<state> st);
  // Marks the worker stopped and drops queued tasks; false when it already was.
  bool halt();

  std::shared_ptr<state> st_;
  std::jthread thread_;
};

// Joins t on a thread of the process kept for that purpose: for a thread whose owner was
// released on that very thread, which cannot join itself. The joiner lives as long as the
// process.
void JoinElsewhere(std::jthread t);
void JoinElsewhere(std::thread t);
// Threads handed over and not joined yet.
size_t JoinPending();

// Names the calling thread as the system shows it (at most 15 characters; Linux only: the
// tests read the names from /proc).
void NameThisThread(const char* name);

}  // namespace base
