#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One row of the model list: a catalogue model, or a GGUF file the catalogue
// does not hold yet.
struct ModelRow {
  std::string id;  // the catalogue id, or "file:" and the GGUF path
  std::string title;
  std::string subtitle;
  bool registered = false;
  bool added = false;
  bool supported = true;
  std::optional<std::string> source;  // file rows only
  std::optional<std::string> path;    // file rows only
  std::optional<std::string> name;    // file rows only
  bool metal = false;
  bool configurationOnly = false;

  // The rows of the `models` command's output, one JSON object per line, in
  // line order. A line that cannot be read is left out; the rest still count.
  static std::vector<ModelRow> rows(std::string_view output);

  friend bool operator==(const ModelRow&, const ModelRow&) = default;
};

template <>
struct std::hash<ModelRow> {
  std::size_t operator()(const ModelRow& row) const noexcept;
};
