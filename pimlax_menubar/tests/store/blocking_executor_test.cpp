#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "store/blocking_executor.h"

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BlockingExecutor, BlockedJobsNeverHoldUpALaterOne) {
  store::BlockingExecutor executor;
  constexpr int jobs = 24;  // more than the cores of any runner
  std::mutex mutex;
  std::condition_variable all;
  int started = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < jobs; ++i) {
    executor.post([&](std::stop_token) {
      std::unique_lock lock(mutex);
      ++started;
      all.notify_all();
      // Each job blocks until every job has started: only a thread per job gets there.
      all.wait_for(lock, 2s, [&] { return started == jobs; });
      if (started == jobs) ++finished;
    });
  }
  EXPECT_TRUE(eventually([&] { return finished == jobs; }));
}

TEST(BlockingExecutor, IdleThreadsAreReusedAndEndAfterTheIdleLimit) {
  store::BlockingExecutor executor(100ms);
  std::atomic<int> runs = 0;
  executor.post([&](std::stop_token) { ++runs; });
  // Post again only once the thread waits again (or, on a slow machine, has already ended):
  // a post while it still finishes its job rightly starts a second one.
  ASSERT_TRUE(
      eventually([&] { return runs == 1 && (executor.idleCount() == 1 || executor.threadCount() == 0); }));
  executor.post([&](std::stop_token) { ++runs; });
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  EXPECT_EQ(executor.threadCount(), 1u);
  EXPECT_TRUE(eventually([&] { return executor.threadCount() == 0; }));
  executor.post([&](std::stop_token) { ++runs; });
  EXPECT_TRUE(eventually([&] { return runs == 3; }));
}

TEST(BlockingExecutor, StopRaisesTheTokenJoinsAndRefusesLaterJobs) {
  store::BlockingExecutor executor;
  std::atomic<bool> running = false, sawStop = false;
  executor.post([&](std::stop_token stop) {
    running = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    sawStop = true;
  });
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  auto began = std::chrono::steady_clock::now();
  executor.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // not a hang
  EXPECT_TRUE(sawStop);
  std::atomic<bool> ranLate = false;
  executor.post([&](std::stop_token) { ranLate = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ranLate);
  EXPECT_EQ(executor.threadCount(), 0u);
}

}  // namespace
