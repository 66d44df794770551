/*
 * Reads and writes small test files in one call each; json_lines() is built on slurp(), so a file
 * that cannot be opened gives no lines rather than an error.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace support {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<nlohmann::ordered_json> json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::ordered_json::parse(line));
  return lines;
}

void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
  std::filesystem::create_directories(path.parent_path());
  // The unnamed stream is flushed and closed at the end of this statement, so the next reader sees
  // the text.
  std::ofstream(path, std::ios::trunc) << value.dump();
}

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace support
