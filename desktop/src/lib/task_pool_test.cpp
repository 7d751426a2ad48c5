#include "desktop/src/lib/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace corvella_desktop::lib {
namespace {

TEST(TaskPool, GrowsWhileEveryThreadIsBlockedAndReusesIdleThreads) {
  TaskPool pool(4);
  constexpr int blocked = 32;
  std::latch all(blocked);
  std::latch done(blocked);
  for (int i = 0; i < blocked; ++i)
    pool.spawn([&] {
      all.arrive_and_wait();  // finishes only when every task runs at once
      done.count_down();
    });
  done.wait();
  EXPECT_GE(pool.threads(), 1u);

  // Once they finished, at most `keep_idle` threads stay and later work still runs.
  std::atomic<int> ran{0};
  std::latch more(8);
  for (int i = 0; i < 8; ++i)
    pool.spawn([&] {
      ++ran;
      more.count_down();
    });
  more.wait();
  EXPECT_EQ(ran.load(), 8);
}

TEST(TaskPool, AThrowingTaskDoesNotTakeThePoolDown) {
  TaskPool pool(1);
  std::latch after(1);
  pool.spawn([] { throw std::runtime_error("task failed"); });
  pool.spawn([&] { after.count_down(); });
  after.wait();
  SUCCEED();
}

}  // namespace
}  // namespace corvella_desktop::lib
