#pragma once
// The replay of the reservation journal into the reservations still held.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <vector>

namespace calibration_reservation {

using ordered_json = nlohmann::ordered_json;

// Replays the reservation journal's records and yields the reservations
// still held, ordered by id; the first record that does not fit the state
// built so far makes the whole journal unreadable.
result::Result<std::vector<ordered_json>> project(const std::vector<ordered_json>& records);

// The live reservations of `root` as an array, or {"error": text}. Takes no
// lock and writes nothing.
ordered_json status(const std::filesystem::path& root);

}  // namespace calibration_reservation
