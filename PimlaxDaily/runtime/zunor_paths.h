#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/daily_error.h"
#include "runtime/environment.h"

// Where the data root and the daily home are. No instances.
namespace ZunorPaths {

// The data-root folders relative to the user's home folder; the older one
// wins when it exists.
inline constexpr std::string_view legacy = "Library/Application Support/Pimlax";
inline constexpr std::string_view current = "Library/Application Support/zuNOR";

// "ZUNOR_" + name, else "PIMLAX_" + name (empty values count as absent);
// both set to places that differ after standardisation is an error.
DailyResult<std::optional<std::string>> override(std::string_view name, const Environment& environment);

// <home>/<legacy> when it exists (file or folder), else <home>/<current>.
std::string defaultRoot(const std::string& home);

// The user's home folder: HOME when it is an absolute path, else the
// account's entry in the password database.
std::string accountHome();

// Removes "." and ".." components and doubled or trailing slashes, without
// resolving symbolic links.
std::string standardize(const std::string& path);

}  // namespace ZunorPaths
