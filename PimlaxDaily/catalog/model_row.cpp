/*
 * Turns the runtime's line-by-line JSON into rows for the model list. Each line is parsed on its
 * own and becomes a catalogue row, a row for a GGUF file, or nothing. The two kinds share the
 * subtitle base and the supported flag, and differ in how id, title and path are filled. Titles
 * are made fit for display last, after the row is built.
 */
#include "catalog/model_row.h"

#include <nlohmann/json.hpp>

#include "catalog/record_hash.h"
#include "l10n/localized.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "records/texts.h"
#include "unicode/shown_names.h"

using nlohmann::json;
using records::flagAt;
using records::member;
using records::textAt;

namespace {

// The last component of a path; trailing slashes belong to no component.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A lone "/" would otherwise give an empty name, since the part after its slash is empty.
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  // "/a/b.gguf/" gives "b.gguf", and a name without a slash is returned whole. The view points
  // into the caller's text, which must outlive it.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Ignores the case of ASCII letters, so "x.GGUF" passes; a name without a dot does not.
bool hasGGUFExtension(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(fileName.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension == "gguf";
}

std::string withoutAll(std::string text, std::string_view piece) {
  // The search resumes where the piece was cut out. The piece must not be empty, or the loop would
  // find it at the same place forever.
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
    text.erase(at, piece.size());
  return text;
}

// Absent fields leave no gap: "qwen" and "Q4" without a byte count give "qwen · Q4".
std::string baseSubtitle(const json& entry) {
  std::vector<std::string> parts;
  if (auto arch = textAt(entry, "arch")) parts.push_back(std::move(*arch));
  if (auto quant = textAt(entry, "quant")) parts.push_back(std::move(*quant));
  if (const json* bytes = member(entry, "bytes")) {
    if (const auto value = records::number(*bytes)) parts.push_back(records::gib(*value));
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? " · " : "") + parts[i];
  return joined;
}

// One id is titled by the name of its GGUF file instead.
std::string registeredTitle(const std::string& id, const json& entry) {
  if (id != "qwen3.8-flash-next") return id;
  const auto gguf = textAt(entry, "gguf");
  if (!gguf) return id;
  const std::string_view file = lastComponent(*gguf);
  if (!hasGGUFExtension(file)) return id;
  // "/m/Foo-qwen4exp-v050.gguf" is titled "Foo".
  return withoutAll(std::string(file.substr(0, file.rfind('.'))), "-qwen4exp-v050");
}

std::optional<ModelRow> row(std::string_view line) {
  const json entry = records::parseOutsideJSON(line);
  if (!entry.is_object()) return std::nullopt;
  const std::string subtitle = baseSubtitle(entry);
  // Only an explicit false marks the model as unsupported; a missing flag counts as true.
  const bool supported = flagAt(entry, "supported").value_or(true);
  const auto backend = textAt(entry, "backend");
  if (backend == "external") return std::nullopt;

  const auto id = textAt(entry, "id");
  // An entry with these flags but no text id is not lost here: it falls through and can still
  // become a file row.
  if ((flagAt(entry, "servable").value_or(false) || flagAt(entry, "registered").value_or(false)) && id) {
    ModelRow r;
    r.id = *id;
    r.title = registeredTitle(*id, entry);
    r.subtitle = subtitle;
    if (backend == "metal") r.subtitle += l10n::L(" · Metal・画像");
    r.registered = true;
    r.added = flagAt(entry, "added").value_or(false);
    r.supported = supported;
    r.metal = backend == "metal";
    r.configurationOnly = flagAt(entry, "configuration_only").value_or(false);
    return r;
  }

  const auto gguf = textAt(entry, "gguf");
  if (!gguf) return std::nullopt;
  ModelRow r;
  r.name = textAt(entry, "name");
  r.title = r.name ? *r.name : std::string(lastComponent(*gguf));
  // A count too large for an integer reads as no count at all: one part.
  std::int64_t parts = 1;
  if (const json* value = member(entry, "parts")) parts = records::truncatedInteger(*value).value_or(1);
  const bool streaming = textAt(entry, "registration_route") == "streaming";
  // The prefix keeps a file row's id apart from a catalogue id of the same text.
  r.id = "file:" + *gguf;
  r.subtitle = subtitle;
  if (parts >= 2) {
    const std::string count = records::decimal(parts);
    r.subtitle += streaming ? l10n::L(" · %@分割", count) : l10n::L(" · %@分割（未対応）", count);
  }
  // Three parts without the streaming route give an unsupported row, with the route a supported
  // one. A count of 0 or below also needs the route, though it gets no label.
  r.supported = supported && (streaming || parts == 1);
  r.registered = false;
  r.added = false;
  r.source = textAt(entry, "source");
  r.path = *gguf;
  r.metal = false;
  r.configurationOnly = flagAt(entry, "configuration_only").value_or(false);
  return r;
}

}  // namespace

std::vector<ModelRow> ModelRow::rows(std::string_view output) {
  std::vector<ModelRow> out;
  while (!output.empty()) {
    const auto end = output.find('\n');
    // Without a final newline the end is npos, and substr then takes all that is left.
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.empty()) continue;
    if (auto r = row(line)) {
      // The title comes from a folder's file name or the catalogue: an override there would
      // reorder the row. The id, sent back to the service, stays as read.
      r->title = unicode::shownAsHeld(r->title);
      out.push_back(std::move(*r));
    }
  }
  return out;
}

std::size_t std::hash<ModelRow>::operator()(const ModelRow& row) const noexcept {
  return catalog::hashOf(row.id, row.title, row.subtitle, row.registered, row.added, row.supported,
                         row.source, row.path, row.name, row.metal, row.configurationOnly);
}
