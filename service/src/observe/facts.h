#pragma once
// Facts about the machine and the runtime's workers: the boot identity, the
// operation that holds a home's "op.lock", the tail of a log, the runner of
// host tools, and the small text helpers their parsers share; and the one
// look at the machine that the status of a lane is computed from.

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace facts {

using ordered_json = nlohmann::ordered_json;

// What one look at the machine found for a lane.
struct Observation {
  ordered_json dext = ordered_json::object();     // driver-extension facts
  ordered_json gpu;                               // the GPU, null when none was found
  ordered_json markers = ordered_json::object();  // marker path -> entry, in examined order
  ordered_json owner;                             // the owner broker's reply, or null
  bool api_up = false;                            // the lane's model API answered as expected
};

// Where GPU ownership markers and owner state directories lie: "/tmp", or
// ZUNOR_TMP_ROOT when set (tests and the demo use a private directory).
inline constexpr const char* tmp_root_variable = "ZUNOR_TMP_ROOT";
std::filesystem::path tmp_root();

// One look at the machine for a lane: its ownership markers, the owner
// broker that answers for them, the driver and GPU facts, and whether the
// lane's model API answers as its session says. `profile` is the host
// profile, `active` the lane session's "active" (null when free), and
// `registry_id` the selected GPU provider (none in the single-board
// layout). Never fails: failures show in the returned facts.
Observation observe(const ordered_json& profile, const ordered_json& active,
                    std::optional<std::uint64_t> registry_id);

// The boot identity. On Linux the kernel's boot_id, read directly (its
// /proc is looked up under ZUNOR_HOST_ROOT when that is set).
result::Result<std::string> boot();

// What the kernel says of a process by its id: its state letter and its
// start time in clock ticks after boot, from /proc/PID/stat. Nothing when
// no such process exists or the file cannot be read. A pid is reused once
// its process is gone; the start time tells the new process from the old.
struct ProcessStat {
  char state = '?';
  std::uint64_t start_time = 0;
};
std::optional<ProcessStat> process_stat(std::int64_t pid);

// The name of the operation that holds "op.lock" in `home` as a JSON
// string, or null when no file is there or nobody holds its lock. The probe
// never waits for the lock and never creates the file.
nlohmann::ordered_json running_operation(const std::filesystem::path& home);

// The last 8192 bytes of a file as text (invalid UTF-8 replaced); nothing
// when the file cannot be read.
std::optional<std::string> log_tail(const std::filesystem::path& path);

// Standard output of a host tool run with PATH "/usr/bin:/bin:/usr/sbin:/sbin"
// (everything else inherited) under a 5-second deadline; on failure
// "{program}: {error}".
result::Result<std::string> run(const std::string& program, const std::vector<std::string>& args);

// What lies between the first `opening` and the next `closing` after it.
std::optional<std::string> between(std::string_view text, std::string_view opening, std::string_view closing);

}  // namespace facts
