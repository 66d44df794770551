#pragma once
// Starts the real pimlax-service binary for tests: to its end with its
// output captured, or in the background as a daemon that the test ends.
// The child gets only the environment the test gives it (plus PATH), so the
// developer's own data root is never touched.

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using Env = std::map<std::string, std::string>;

struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs the service with `args` and `env`, feeding `input` on standard input;
// killed after `deadline`.
RunResult run_service(const std::vector<std::string>& args, const Env& env, std::string_view input = {},
                      std::chrono::seconds deadline = std::chrono::seconds(60));

class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& args, const Env& env);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until the daemon's accept loop answers on `socket` (true), or the
  // process ends or the deadline passes (false).
  bool wait_for_socket(const std::filesystem::path& socket,
                       std::chrono::seconds deadline = std::chrono::seconds(30));
  // True once standard error holds `text`; false at the deadline or when the
  // process ended first.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  bool running();
  // Sends the signal and reaps the process.
  void kill(int sig);
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path err_file_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released).
int free_tcp_port();
// A blocking connection to 127.0.0.1:`port`, or -1.
int connect_tcp(int port);
// Sends `bytes` to 127.0.0.1:`port` and reads the whole response until the
// peer closes ("connect failed" when nothing listens).
std::string http_exchange(int port, std::string_view bytes);

}  // namespace support
