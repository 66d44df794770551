#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A model folder known to the runtime (`folders --json`).
struct ModelFolder {
  std::string name;
  std::string path;
  bool enabled = false;
  bool preset = false;
  bool exists = false;

  // The folders of the output, in order; empty unless the output is an array
  // of objects only. An entry without a text name and path is skipped.
  static std::vector<ModelFolder> parse(std::string_view output);

  // The first folder that a permission failure in `message` lies inside: the
  // message says "Operation not permitted" and holds the folder's path
  // followed by "/".
  static std::optional<ModelFolder> denied(std::string_view message, const std::vector<ModelFolder>& folders);

  friend bool operator==(const ModelFolder&, const ModelFolder&) = default;
};

template <>
struct std::hash<ModelFolder> {
  std::size_t operator()(const ModelFolder& folder) const noexcept;
};
