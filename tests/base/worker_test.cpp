#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace base {
namespace {

// A latch the test opens.
struct latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Worker, RunsInOrderAndRefusesBeyondItsRoomUnlessUrgent) {
  Worker w(2);
  latch gate;
  std::promise<void> entered;
  std::mutex mu;
  std::vector<int> order;
  ASSERT_TRUE(w.Post([&] {
    entered.set_value();
    gate.wait();
  }));
  entered.get_future().wait();
  EXPECT_TRUE(w.Post([&] { std::lock_guard l(mu); order.push_back(1); }));
  EXPECT_TRUE(w.Post([&] { std::lock_guard l(mu); order.push_back(2); }));
  EXPECT_FALSE(w.Post([&] { std::lock_guard l(mu); order.push_back(9); }));  // full
  std::promise<void> last;
  EXPECT_TRUE(w.Post([&] { std::lock_guard l(mu); order.push_back(3); last.set_value(); }, /*urgent=*/true));
  gate.release();
  last.get_future().wait();
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Worker, StopDropsWhatHasNotStartedAndStopSoonDoesNotWait) {
  auto w = std::make_unique<Worker>();
  latch gate;
  std::promise<void> entered;
  std::atomic<bool> finished{false}, dropped{true};
  w->Post([&] {
    entered.set_value();
    gate.wait();
    finished = true;
  });
  w->Post([&] { dropped = false; });
  entered.get_future().wait();
  w->StopSoon();  // returns while the first task still waits
  EXPECT_FALSE(finished);
  EXPECT_FALSE(w->Post([] {}));
  w.reset();  // nor does destruction wait
  gate.release();
  // The task finishes on its own thread, which the process's joiner collects.
  while (!finished) std::this_thread::yield();
  EXPECT_TRUE(dropped);
}

TEST(Worker, ATaskMayReleaseItsOwnWorker) {
  struct owner {
    Worker w;
  };
  auto o = std::make_shared<owner>();
  std::promise<void> done;
  std::weak_ptr<owner> weak = o;
  o->w.Post([&o, &done] {
    o.reset();  // the last reference: the worker is destroyed on its own thread
    done.set_value();
  });
  done.get_future().wait();
  while (!weak.expired()) std::this_thread::yield();
  // Nothing to see but the sanitizers: no use of the destroyed worker, no thread left unjoined.
}

}  // namespace
}  // namespace base
