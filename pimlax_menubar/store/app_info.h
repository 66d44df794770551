#pragma once

#include <optional>
#include <string>

namespace store {

// The application's small key-value file "info.json" in its resources folder.
// Read on every lookup: a missing folder, file or key, or a value that is not
// a string, means none.
std::optional<std::string> appInfoText(const std::optional<std::string>& resources, const std::string& key);

}  // namespace store
