#pragma once
// The GPUs a calibration run or a serve will touch, from saved
// configurations, settings, placements and the device registry.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calibration_reservation {

using ordered_json = nlohmann::ordered_json;

// The device ids of an execution placement ("gpu_placement") sorted by their
// bytes; none for null or {}; the refusal when the placement is malformed.
result::Result<std::optional<std::vector<std::string>>> placement_devices(const ordered_json& placement);

// Every GPU a calibration run (`calibration`) or an llm serve of `model`
// will touch, sorted and distinct: from the saved configuration named by the
// worker command's "--configuration", else the model's settings, else the
// selected provider and the model's placement record. `registry_text` is the
// live device registry, `registry_id` the selected provider.
result::Result<std::vector<std::string>> targets(const std::filesystem::path& model_home,
                                                 const std::string& model,
                                                 const std::vector<std::string>& command,
                                                 std::optional<std::uint64_t> registry_id,
                                                 std::string_view registry_text, bool calibration);

}  // namespace calibration_reservation
