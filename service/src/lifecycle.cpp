#include "lifecycle.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>

namespace lifecycle {

ordered_json load(const std::filesystem::path& path) {
  // A directory opens on Linux but cannot be read; it counts as unreadable.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return nullptr;
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

}  // namespace lifecycle
