#pragma once
// Lanes of the worker scripts, the small JSON loader every lifecycle reader
// shares, and the worker command lines built for a lane.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reads {
struct Command;
}

namespace lifecycle {

using ordered_json = nlohmann::ordered_json;

// The file's JSON value; null when it is missing, unreadable or not JSON.
// Optional inputs are read this way so that a broken file reads as absent.
ordered_json load(const std::filesystem::path& path);

// One row of the fixed lane table. The name doubles as the lane's display
// text in messages.
struct Lane {
  std::string_view name;
  std::string_view config_file;   // in the daily home
  std::string_view script;        // in the bundle
  std::string_view session_file;  // in the lane's home
};

// "llm", "sd", "torch", in that order.
const std::array<Lane, 3>& lanes();
// The row for a lane name; anything else is no lane.
const Lane* lane(std::string_view name);

// 1 to 255 bytes of ASCII letters, digits, ".", "_" and "-", not starting
// with "-" (so a model name can never read as an option).
bool plain(std::string_view text);

// The lane's configured interpreter when it names an existing file by an
// absolute path, else the torch lane's system interpreter, else `fallback`.
std::string python(const std::filesystem::path& home, const Lane& lane, const std::string& fallback);

// What models.serve and the stop starter hand over.
struct LoadRequest {
  std::string_view op;  // "serve" or "stop"
  std::optional<std::string> model;
  std::optional<std::uint64_t> registry;
  bool psu_reattach = false;
  std::optional<std::string> configuration;
  bool common_api = false;
  std::optional<std::string> after_power_cycle;
};

// The worker argv (program path first), or the refusal text. Serving an llm
// model may run the native launcher's short "daily-plan" probe.
result::Result<std::vector<std::string>> argv_for_load(const std::filesystem::path& home, const Lane& lane,
                                                       const LoadRequest& request);

// The argv with "--registry-id" and the id added where the lane's script
// takes it; unchanged without an id or when the flag is already there.
std::vector<std::string> daily_selection_argv(const std::vector<std::string>& argv,
                                              std::optional<std::uint64_t> registry);

// Sets PIMLAX_REGISTRY_ID to the id's text, or removes it when none is given.
void selection_env(reads::Command& command, std::optional<std::uint64_t> registry);

struct OutputCopy;

// A started worker process. The service never signals it; its worker
// thread waits for it.
struct Child {
  int pid = -1;
  // Set when the service copies the worker's output into its log itself.
  std::shared_ptr<OutputCopy> output;
};

// Starts one long-running worker of the runtime bundle: output and error to
// `log` (created or truncated), standard input from the null device, the
// bundle root as working directory, the worker environment, and a process
// group of its own. A ".py" program runs under `interpreter` with "-B".
// With `copied`, the worker writes into a pipe that a copier process copies
// into the log and on to the service, which keeps the output's tail in
// memory: a log the disk refuses (a full disk) then still has its reason told
// by the operation. The copier outlives the service, so the output reaches
// the log whether or not the service lives; it ends when every writer of the
// pipe has closed it, so only for runs that leave nothing behind them
// writing to it.
result::Result<Child> spawn_for(const std::filesystem::path& home, const std::string& interpreter,
                                const std::vector<std::string>& command, const std::filesystem::path& log,
                                std::optional<std::uint64_t> registry, bool copied = false);

// Waits until the copy of `child`'s output has reached its end (every writer
// of the pipe closed it), for at most `limit`; at once for a child whose
// output is not copied.
void wait_for_output(const Child& child, std::chrono::milliseconds limit);

// The tail of what a worker wrote to `log`, kept in memory because the log
// could not take all of it, with the log's write error as a last line; none
// when the log took every byte or its output was not copied.
std::optional<std::string> kept_output(const std::filesystem::path& log);

// The first lane (llm, sd, torch) whose session records an active owner; no
// lane when none does; the read error of any session file otherwise.
result::Result<const Lane*> active_lane_for(const std::filesystem::path& home,
                                            std::optional<std::uint64_t> registry);

}  // namespace lifecycle
