/*
 * Runs blocking jobs on threads started on demand and reused while idle. Posting queues a job,
 * then wakes a waiting thread or starts one; a thread that idles out leaves its id for a later
 * post to join. One mutex guards the queue, threads and counts, and is released while a job runs
 * or a thread is joined.
 */
#include "store/blocking_executor.h"

#include <algorithm>

namespace store {

BlockingExecutor::BlockingExecutor(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}

BlockingExecutor::~BlockingExecutor() { stop(); }

void BlockingExecutor::post(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  joinFinished(lock);
  queue_.push_back(std::move(job));
  // Every queued job needs a waiting thread of its own; a woken thread only
  // stops counting as idle once it runs, so compare with the whole queue.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
  } else {
    // One idle thread with two jobs queued is one short, so another starts.
    threads_.emplace_back([this] { work(); });
  }
}

void BlockingExecutor::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woken = wake_.wait_for(lock, idleLimit_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    // False only if the queue is still empty at the limit; a job that arrives just then is taken.
    if (!woken) {
      finished_.push_back(std::this_thread::get_id());
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job(stop_.get_token());
    // Destroys the job's captures while unlocked; a destructor that posts would otherwise
    // deadlock.
    job = nullptr;
    lock.lock();
  }
}

void BlockingExecutor::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> ending;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
      ending.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  finished_.clear();
  // These threads have left their loop; joining only waits for their return.
  lock.unlock();
  for (auto& thread : ending) thread.join();
  lock.lock();
}

void BlockingExecutor::stop() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    stop_.request_stop();
    queue_.clear();
    // Moved out so that the joins run without the mutex, which waiting threads need to wake and
    // leave.
    threads = std::move(threads_);
    threads_.clear();
    finished_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

std::size_t BlockingExecutor::threadCount() const {
  std::lock_guard lock(mutex_);
  // A thread that idled out stays listed until joined, so it is subtracted.
  return threads_.size() - finished_.size();
}

std::size_t BlockingExecutor::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace store
