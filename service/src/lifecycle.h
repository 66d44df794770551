#pragma once
// Lanes of the worker scripts, the small JSON loader every lifecycle reader
// shares, and the worker command lines built for a lane.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>

namespace lifecycle {

using ordered_json = nlohmann::ordered_json;

// The file's JSON value; null when it is missing, unreadable or not JSON.
// Optional inputs are read this way so that a broken file reads as absent.
ordered_json load(const std::filesystem::path& path);

}  // namespace lifecycle
