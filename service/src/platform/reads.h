#pragma once
// Bounded capture of short child processes: both output streams piped and
// read without blocking, under an absolute deadline and an 8 MiB budget over
// both streams. On any failure after the start the child's whole process
// group is killed and the child reaped, so no reader can stall the service,
// flood its memory or leave processes behind.

#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace reads {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Budget over standard output and standard error together; reaching it
// exactly is allowed.
inline constexpr std::size_t output_limit = 8u * 1024 * 1024;

// A prepared process description. The environment is the service's own
// (or empty after `env_clear`) with the listed changes applied in order.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool clear_env = false;
  // Set (value) or remove (nullopt), applied in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  std::optional<std::string> cwd;

  Command() = default;
  explicit Command(std::string program_path) : program(std::move(program_path)) {}
  Command& arg(std::string value);
  Command& env(std::string key, std::string value);
  Command& env_remove(std::string key);
  Command& env_clear();
  Command& current_dir(std::string dir);

  // The "KEY=value" list the child starts with.
  std::vector<std::string> environment() const;
  // The program as it will be executed: unchanged when it holds a "/",
  // otherwise looked up in the child's own PATH; nothing when not found.
  std::optional<std::string> resolved_program() const;
};

enum class ErrorKind { timed_out, other };

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;
};

// A value or the capture error; exceptions never leave this module.
template <class T>
using Result = result::Result<T, Error>;

struct Output {
  int status = 0;  // the raw wait status
  std::string out;
  std::string err;
};

// Standard streams for `spawn`; -1 leaves the stream to the null device
// (standard input) or inherited (standard output and error).
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `command` as the leader of a new process group when `new_group`
// holds. Returns the pid, or the system error text.
Result<int> spawn(const Command& command, const Stdio& stdio, bool new_group);

// Runs `command` to its end under `deadline`.
Result<Output> capture_until(const Command& command, Deadline deadline);
// `capture_until` with a deadline 20 seconds from now.
Result<Output> output(const Command& command);
// Standard output of a host tool that must exit with 0, as UTF-8 text. The
// deadline is never later than 5 seconds from now.
Result<std::string> host_text_until(const Command& command, Deadline deadline);

}  // namespace reads
