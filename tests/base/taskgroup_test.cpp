#include "base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/worker.h"

namespace base {
namespace {

TEST(TaskGroup, RunsTasksAndJoinsThemAll) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; i++) EXPECT_TRUE(g.Spawn([&] { ++ran; }));
    g.Wait();
    EXPECT_EQ(ran, 8);
    EXPECT_FALSE(g.Spawn([&] { ++ran; }));  // closed
  }
  EXPECT_EQ(ran, 8);
}

TEST(TaskGroup, LimitRefusesMoreAndFinishedTasksMakeRoom) {
  TaskGroup g(2);
  std::promise<void> go;
  auto wait = go.get_future().share();
  EXPECT_TRUE(g.Spawn([wait] { wait.wait(); }));
  EXPECT_TRUE(g.Spawn([wait] { wait.wait(); }));
  EXPECT_FALSE(g.Spawn([] {}));
  EXPECT_EQ(g.Running(), 2u);
  go.set_value();
  for (int i = 0; i < 500 && g.Running() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_TRUE(g.Spawn([] {}));
}

// A task that does not end in time is handed to the process's joiner, never detached; those
// that end are joined.
TEST(TaskGroup, WaitForHandsOverWhatOverstays) {
  TaskGroup g;
  std::promise<void> go;
  auto wait = go.get_future().share();
  g.Spawn([] {});
  g.Spawn([wait] { wait.wait(); });
  EXPECT_EQ(g.WaitFor(std::chrono::milliseconds(100)), 1u);
  EXPECT_EQ(g.Running(), 0u);
  go.set_value();
  for (int i = 0; i < 500 && JoinPending() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(JoinPending(), 0u);
}

// The last task may release the group's owner: the group then ends on that task's thread.
TEST(TaskGroup, OwnerReleasedByItsOwnTask) {
  struct owner {
    TaskGroup g;
  };
  auto o = std::make_shared<owner>();
  std::promise<void> done;
  auto fut = done.get_future();
  o->g.Spawn([o = std::move(o), &done]() mutable {
    o.reset();  // the last reference: the group ends here, on its own task
    done.set_value();
  });
  fut.wait();
  for (int i = 0; i < 500 && JoinPending() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(JoinPending(), 0u);
}

}  // namespace
}  // namespace base
