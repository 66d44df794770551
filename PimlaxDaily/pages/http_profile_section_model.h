#pragma once

#include <optional>
#include <string>
#include <string_view>

// The texts of the per-model HTTP-profile editor section for the current
// profile text: its error shows live below the editor.
namespace pages {

struct HTTPProfileSectionModel {
  std::string header;
  std::string versionSummary;
  std::optional<std::string> versionWarning;  // orange
  std::string disclosure;
  std::string help;
  std::string editorName;            // the editor's accessible name
  std::optional<std::string> error;  // red
  std::string insertExample;
  std::string clear;
  std::string footer;
  friend bool operator==(const HTTPProfileSectionModel&, const HTTPProfileSectionModel&) = default;
};

HTTPProfileSectionModel httpProfileSection(std::string_view text, std::string versionSummary,
                                           std::optional<bool> versionMatches);

}  // namespace pages
