#pragma once
// A child process for tests, reaped by a thread of its own so that its exit
// is seen by kill(pid, 0) at once (no zombie lingers), and killed with its
// process group when the object goes away.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace support {

class ChildProcess {
 public:
  // Starts `argv` in a new process group. With `ready_line`, waits (at most
  // 10 s) until the child prints that line on its standard output.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& ready_line = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  bool exited() const { return exited_.load(); }
  // The raw wait status once exited.
  int status() const { return status_.load(); }
  // Waits until the child has exited; false when `limit` passed first.
  bool wait_exit(std::chrono::milliseconds limit) const;

 private:
  int pid_ = -1;
  int out_ = -1;
  std::atomic<bool> exited_{false};
  std::atomic<int> status_{0};
  std::thread reaper_;
};

}  // namespace support
