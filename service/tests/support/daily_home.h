#pragma once
// Daily homes that drive the stand-in runtime (at ZUNOR_RUNTIME_DIR), built
// by the runtime's own make-home script so that tests and the demo agree on
// what a valid home holds.

#include <filesystem>
#include <string>
#include <vector>

namespace support {

// The stand-in runtime bundle root.
std::filesystem::path runtime_dir();

// Builds (or rebuilds) a daily home at `home`; `options` are make-home's
// ("--metal-only", "--model", "id:backend", "--knobs", "{...}"). Throws when
// the script fails, since no test can go on without its home.
std::filesystem::path make_daily_home(const std::filesystem::path& home,
                                      const std::vector<std::string>& options = {});

// Writes the stand-in's behaviour knobs (a JSON object text) into `home`.
void write_knobs(const std::filesystem::path& home, const std::string& json);

}  // namespace support
