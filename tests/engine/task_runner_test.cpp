#include "engine/task_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>

#include "support/patience.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;

// Tasks that wait for one another all finish: each has a thread of its own, so none waits for a free worker.
TEST(TaskRunner, TasksWaitingOnEachOtherAllFinish) {
  TaskRunner runner;
  constexpr int kTasks = 32;
  std::latch all_started(kTasks);
  std::atomic<int> done = 0;
  for (int i = 0; i < kTasks; ++i) {
    runner.spawn([&] {
      all_started.arrive_and_wait();
      ++done;
    });
  }
  ASSERT_TRUE(runner.wait_idle(test::kPatience));
  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(runner.live(), 0u);
}

TEST(TaskRunner, CountsLiveTasksAndWaitsForIdle) {
  TaskRunner runner;
  std::latch release(1);
  runner.spawn([&] { release.wait(); });
  EXPECT_EQ(runner.live(), 1u);
  EXPECT_FALSE(runner.wait_idle(20ms));
  release.count_down();
  EXPECT_TRUE(runner.wait_idle(test::kPatience));
  EXPECT_EQ(runner.live(), 0u);
  EXPECT_TRUE(runner.wait_idle(0ms));
}

TEST(TaskRunner, ThrowingTaskReachesTheHookAndNotTheProcess) {
  std::atomic<int> hooked = 0;
  std::string what;
  TaskRunner runner([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::runtime_error& err) {
      what = err.what();
    }
    ++hooked;
    throw std::logic_error("the hook fails too");
  });
  runner.spawn([] { throw std::runtime_error("boom"); });
  runner.spawn([] { throw 42; });  // not an exception class: the hook sees it, the rethrow escapes it
  ASSERT_TRUE(runner.wait_idle(test::kPatience));
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(what, "boom");

  TaskRunner silent;
  silent.spawn([] { throw std::runtime_error("dropped"); });
  EXPECT_TRUE(silent.wait_idle(test::kPatience));
}

}  // namespace
}  // namespace kestrin
