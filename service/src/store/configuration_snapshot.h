#pragma once
// What a Metal load is to run, frozen into one object before the runtime
// tool is asked to start it: a saved configuration, the model's own oMLX
// settings, or a candidate-only oMLX diagnostic.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace configuration_snapshot {

// Succeeds when the name is valid, else fails with "invalid configuration name".
result::Status check_configuration_name(const std::string& name);

// Null without a name, else {"name", "model", "settings", "gpus"[, "id"]}.
result::Result<nlohmann::ordered_json> configuration_snapshot_from_store(
    const nlohmann::ordered_json& store, const std::optional<std::string>& name, const std::string& model,
    const nlohmann::ordered_json& settings);

// No snapshot when the model's load is not an oMLX one.
result::Result<std::optional<nlohmann::ordered_json>> metal_load_snapshot(
    const std::filesystem::path& home, const std::optional<std::string>& name, const std::string& model);

result::Result<nlohmann::ordered_json> metal_diagnostic_snapshot(const std::filesystem::path& home,
                                                                 const std::string& diagnostic,
                                                                 const std::string& model);

// Whole characters (Unicode scalar values) of valid UTF-8 text.
std::size_t character_count(const std::string& text);
// Unicode White_Space at either end of the text.
bool padded_with_white_space(const std::string& text);

}  // namespace configuration_snapshot
