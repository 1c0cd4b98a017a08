#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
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

// A cancellation that comes while the sleeper is still entering its wait must not be lost:
// the sleep would otherwise last its whole hour (and the test would time out). With MinGW's
// atomic-wait semaphores the cancelling thread's wake-up could also be lost for good.
TEST(Context, CancelWhileEnteringSleepIsNotLost) {
  for (int i = 0; i < 500; ++i) {
    Context ctx;
    std::atomic<bool> entering{false};
    std::jthread sleeper([&] {
      entering = true;
      EXPECT_FALSE(Sleep(ctx, std::chrono::hours(1)));
    });
    while (!entering) std::this_thread::yield();
    ctx.Cancel();
  }
}

}  // namespace
}  // namespace base
