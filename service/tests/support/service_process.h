#pragma once
// The real service binary started for a test: its standard error goes to a
// file the test can wait on; the process is ended and reaped when the object
// goes away. Also a free loopback TCP port chosen by the system.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

class ServiceProcess {
 public:
  // Runs ZUNOR_SERVICE_BIN with `args` (the mode word first). `env` entries
  // are set on top of the inherited environment; an empty value unsets.
  ServiceProcess(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 std::filesystem::path stderr_path);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string stderr_text() const;
  // True once standard error holds `text`; false at the deadline or when the
  // process ended first.
  bool wait_for_stderr(std::string_view text,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30));
  bool running();

 private:
  pid_t pid_ = -1;
  std::filesystem::path stderr_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released).
int free_tcp_port();

}  // namespace support
