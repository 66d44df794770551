#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace store {

// Runs jobs that block (tool runs without a deadline, operation polling,
// sleeps) each on a thread of its own: a thread starts whenever no idle one
// waits, so a blocked job never holds up another. Idle threads end after the
// idle limit. Stopping raises the stop token every job is given, drops the
// jobs that have not started and joins every thread.
class BlockingExecutor {
 public:
  using Job = std::function<void(std::stop_token)>;

  explicit BlockingExecutor(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
  ~BlockingExecutor();
  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;

  // Ignored once stopped.
  void post(Job job);
  // Raises the stop token and joins every thread; the jobs must honour it.
  void stop();
  std::stop_token token() const { return stop_.get_token(); }
  // Threads alive now, busy or idle.
  std::size_t threadCount() const;
  // Threads waiting for a job now.
  std::size_t idleCount() const;

 private:
  void work();
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idleLimit_;
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace store
