#pragma once
// Where the service keeps its data: the support root (daemon directory,
// journal, pairings) and the daily home of the runtime. Both come from
// environment variables under two prefixes, else from the user's data folder.

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zunor_paths {

// HOME joined with "Library/Application Support/Pimlax" when that exists,
// else with "Library/Application Support/zuNOR".
std::filesystem::path home_root();

// The values of ZUNOR_<suffix> and PIMLAX_<suffix> (unset, empty or not
// UTF-8 count as unset). Both set must name the same directory.
result::Result<std::optional<std::filesystem::path>> pick(const std::optional<std::string>& first,
                                                          const std::optional<std::string>& second,
                                                          std::string_view suffix);

result::Result<std::filesystem::path> support_root();
result::Result<std::filesystem::path> daily_home();

// Whether two paths name the same directory component by component:
// repeated and trailing separators and inner "." make no difference, links
// are not resolved.
bool same_components(std::string_view a, std::string_view b);

}  // namespace zunor_paths
