#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, SleepPassesOrEndsAtCancel) {
  Context ctx;
  EXPECT_TRUE(Sleep(ctx, 1ms));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Sleep(ctx, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(IsCancelled(ctx.Err()));
  EXPECT_FALSE(Sleep(ctx, 1ms));  // already cancelled
}

TEST(Context, ChildFollowsParentNotTheOtherWay) {
  Context parent;
  Context a = parent.WithCancel();
  Context b = parent.WithCancel();
  Context grandchild = a.WithCancel();
  b.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(a.Done());
  parent.Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(grandchild.Done());
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  Context parent;
  parent.Cancel();
  EXPECT_TRUE(parent.WithCancel().Done());
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// A cancel that races the waiter's wake-up: the waiter ends its wait (and the hook that wakes
// it) while the cancelling thread may still be running that hook. Each round must end at once;
// with MinGW's atomic-wait semaphores this hung within a few hundred rounds under Wine.
TEST(Context, CancelRacingAWaitNeverHangs) {
  for (int i = 0; i < 300; i++) {
    Context ctx;
    std::thread waiter([ctx] { Sleep(ctx, std::chrono::seconds(30)); });
    if (i % 3) std::this_thread::yield();
    ctx.Cancel();
    waiter.join();
  }
}

}  // namespace
}  // namespace base
