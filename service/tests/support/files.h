#pragma once
// Small readers and writers of the files tests inspect: whole files, JSON
// lines (a journal as written), compact JSON, and an object's keys.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace support {

// The whole file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);
// Each non-empty line of the file parsed as JSON (throws on a broken line).
std::vector<nlohmann::ordered_json> json_lines(const std::filesystem::path& path);
// Writes `value` as compact JSON without a final line feed, creating parent
// directories.
void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);
// An object's keys in stored order.
std::vector<std::string> keys(const nlohmann::ordered_json& object);

}  // namespace support
