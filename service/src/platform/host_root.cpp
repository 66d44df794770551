/*
 * Puts an environment-chosen root before absolute paths.
 */
#include "platform/host_root.h"

#include <cstdlib>
#include <string>

namespace host_root {

std::filesystem::path path(std::string_view absolute) {
  const char* root = std::getenv(variable);
  if (root == nullptr || *root == '\0') return std::filesystem::path(absolute);
  // Joined as strings because operator/ would discard the root before an absolute path.
  return std::filesystem::path(std::string(root) + std::string(absolute));
}

}  // namespace host_root
