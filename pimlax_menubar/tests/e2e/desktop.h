#pragma once

// What an end-to-end run stands on: an X display of its own (Xvfb, its number chosen by the
// server, so that parallel runs never share one), the real application started on it, and
// xdotool to press its keys and read its windows.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Environment = std::map<std::string, std::string>;

// A program's exit code and standard output, or -1 when it did not start or end in time.
struct Ran {
  int code = -1;
  std::string out;
};

// Runs `argv` to its end with exactly `environment` (PATH added when missing); killed after
// `limit`.
Ran run(const std::vector<std::string>& argv, const Environment& environment,
        std::chrono::milliseconds limit = std::chrono::seconds(10));

// A started program, its output in a file; ended (SIGTERM, then SIGKILL) with the object.
class Process {
 public:
  // `keep`: a descriptor the program inherits.
  Process(const std::vector<std::string>& argv, const Environment& environment,
          const std::filesystem::path& output, int keep = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the end; its exit code, or -1 (a signal, or still running at `limit`).
  int wait(std::chrono::milliseconds limit);
  void signal(int number);
  // SIGTERM, and SIGKILL when it has not ended within `grace`.
  void end(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Xvfb with one 1600 by 1000, 24-bit screen.
class XServer {
 public:
  explicit XServer(const std::filesystem::path& log);
  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::optional<Process> server_;
};

// xdotool on one display.
class Keyboard {
 public:
  explicit Keyboard(std::string display) : display_(std::move(display)) {}

  // Runs xdotool with `arguments`; its output.
  Ran xdotool(const std::vector<std::string>& arguments) const;
  // Key names as xdotool's `key` takes them ("alt+f", "Down", "Return"), sent to the window that
  // has the input focus.
  bool press(const std::vector<std::string>& keys) const;
  // The mapped windows of process `pid` (top-level windows and open menus alike).
  std::vector<std::string> windows(pid_t pid) const;
  // The mapped windows of `pid` whose name matches `name` (a regular expression).
  std::vector<std::string> windows(pid_t pid, const std::string& name) const;
  // Gives `window` the input focus.
  bool focus(const std::string& window) const;
  // The window that holds the input focus.
  std::string focused() const;
  // The root window's id.
  std::string root() const;
  // The mapped top-level windows of the display from the bottom of the stack to its top.
  std::vector<std::string> stacking() const;

 private:
  std::string display_;
};

// Whether `done` holds within `limit`, looking every 20 ms.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace e2e
