#include <gtest/gtest.h>

#include <atomic>

#include "base/tasks.h"
#include "support/assert_ok.h"

namespace tv {
namespace {

TEST(Tasks, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    Tasks tasks(background());
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(tasks.run("waiter", [&](const Ctx& ctx) {
                         ctx->wait();
                         ++ended;
                       }).ok());
    // Short tasks that end on their own are joined as later ones start.
    for (int i = 0; i < 5; ++i) ASSERT_OK(tasks.run("short", [&](const Ctx&) { ++ended; }));
    tasks.stop();
    EXPECT_EQ(ended.load(), 8);  // every task had returned when stop() did
    Error late = tasks.run("late", [&](const Ctx&) { ++ended; });
    EXPECT_EQ(late.message(), "start task late: tasks stopped");
    tasks.stop();  // again: nothing left
  }
  EXPECT_EQ(ended.load(), 8);
}

TEST(Tasks, TheParentsEndEndsTheTasks) {
  auto [parent, cancel] = withCancel(background());
  Tasks tasks(parent);
  Event done;
  ASSERT_TRUE(tasks.run("waiter", [&](const Ctx& ctx) {
                     ctx->wait();
                     done.set();
                   }).ok());
  cancel();
  EXPECT_TRUE(tasks.ctx()->done());
  tasks.stop();
  EXPECT_TRUE(done.isSet());
}

}  // namespace
}  // namespace tv
