#pragma once
// Retiring the resident broker of an owner that a warm reload took over:
// only an unloaded, childless broker found by its exact command line is
// interrupted, then terminated if it lingers, and only a confirmed exit is
// recorded.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct SharedDaemon;

namespace retirement {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr std::chrono::seconds RETIRE_BUDGET{10};
inline constexpr std::chrono::milliseconds EXIT_POLL{100};

// True when the process is gone (or the pid is not positive); waits at most
// the exit-wait limit (3 s), probing every 100 ms.
bool exited_until(std::int64_t pid, Deadline deadline);

// The broker behind `socket` answers that it has unloaded.
bool retire_until(const std::filesystem::path& socket, Deadline deadline);

// Whether a process-list command is the broker serving `state_dir`.
bool broker_command(std::string_view command, std::string_view state_dir);

struct Retirement {
  bool retired = false;
  std::int64_t pid = 0;  // the broker found, 0 when none
};

// Finds and ends the broker of the owner whose control socket was `source_socket`.
Retirement retire_broker(const std::filesystem::path& source_socket);

// Runs `retire_broker` off the request path and hands a retirement to
// `record`; nothing is recorded when the broker stays.
void start_retire_thread(std::string source_socket, std::function<void(const Retirement&)> record);

// The retire thread of a finished warm reload: a retirement is journalled as
// "broker-retired" with the source tag and the pid, under the daemon mutex
// (taken only for that append; a failed append goes to the log).
void start_retire_thread(std::shared_ptr<SharedDaemon> daemon, std::string source_socket,
                         const nlohmann::ordered_json& source_tag);

}  // namespace retirement
