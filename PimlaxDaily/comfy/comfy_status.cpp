/*
 * Reads a JSON status text into a ComfyStatus, checking the required server fields and the install
 * list before filling the result. It also decides whether an install's version reaches a minimum,
 * using a comparison that treats digit runs as numbers, and hashes an install by combining its
 * fields.
 */
#include "comfy/comfy_status.h"

#include <nlohmann/json.hpp>

#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"

using nlohmann::json;
using records::flagAt;
using records::textAt;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives none when a required text is absent; the caller then skips this entry and keeps the
// others.
std::optional<ComfyStatus::Install> install(const json& object) {
  auto name = textAt(object, "name");
  auto customNodes = textAt(object, "custom_nodes");
  auto node = textAt(object, "node");
  if (!name || !customNodes || !node) return std::nullopt;
  return ComfyStatus::Install{std::move(*name),         std::move(*customNodes),
                              std::move(*node),         textAt(object, "version"),
                              textAt(object, "target"), flagAt(object, "dedicated").value_or(false)};
}

// The digit run at `at` without its leading zeros; `at` moves past it.
std::string_view digitRun(std::string_view s, std::size_t& at) {
  while (at < s.size() && s[at] == '0') ++at;
  // Zeros are already skipped, so "007" gives "7", and "0" gives an empty run, which orders below
  // other numbers.
  const std::size_t start = at;
  while (at < s.size() && isDigit(s[at])) ++at;
  return s.substr(start, at - start);
}

// Negative, zero or positive as `a` orders before, with or after `b`.
int compareVersions(std::string_view a, std::string_view b) {
  // Both indexes move past a whole digit run at once, or past one byte each otherwise.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      const std::string_view x = digitRun(a, i);
      const std::string_view y = digitRun(b, j);
      // Without leading zeros the longer run is the larger number, so "1.10" orders after "1.9"
      // and no conversion can overflow. Runs of equal length order as text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c;
      continue;
    }
    // UTF-8's byte order is the order of the scalar values it encodes.
    const auto x = static_cast<unsigned char>(a[i++]);
    const auto y = static_cast<unsigned char>(b[j++]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When all compared parts match, the text with something left orders later: "1.2" comes before
  // "1.2.0".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool ComfyStatus::Install::supported(std::string_view min) const {
  // An install without a version is never supported, whatever the minimum.
  return version && compareVersions(*version, min) >= 0;
}

std::optional<ComfyStatus> ComfyStatus::decode(std::string_view input) {
  const json root = records::parseOutsideJSON(input);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto server = root.find("server");
  const auto installs = root.find("installs");
  if (server == root.end() || !server->is_object() || installs == root.end() || !installs->is_array())
    return std::nullopt;
  auto url = textAt(*server, "url");
  const auto port = server->find("port");
  // A number beyond the 64-bit range counts as no number, as a string does.
  const auto number = port == server->end() ? std::nullopt : records::truncatedInteger(*port);
  if (!url || !number || *number < 1 || *number > 65535) return std::nullopt;

  ComfyStatus out;
  for (const auto& element : *installs) {
    // An element that is not an object rejects the whole text, unlike an object with missing
    // fields, which is only skipped.
    if (!element.is_object()) return std::nullopt;
    if (auto found = install(element)) out.installs.push_back(std::move(*found));
  }
  if (auto min = textAt(root, "min_version")) out.minVersion = std::move(*min);
  // An absent "takeover" also compares unequal, so only the exact text "dedicated-only" turns this
  // off.
  out.takeoverEverywhere = textAt(root, "takeover") != "dedicated-only";
  out.serverURL = std::move(*url);
  out.serverRunning = flagAt(*server, "running").value_or(false);
  out.port = *number;
  out.launcher = textAt(*server, "launcher");
  out.sdBundle = textAt(root, "sd_bundle");
  return out;
}

std::size_t std::hash<ComfyStatus::Install>::operator()(const ComfyStatus::Install& install) const noexcept {
  const std::hash<std::string> strings;
  const std::hash<std::optional<std::string>> optionals;
  std::size_t h = strings(install.name);
  for (const std::size_t part :
       {strings(install.customNodes), strings(install.node), optionals(install.version),
        optionals(install.target), std::hash<bool>()(install.dedicated)})
    h = h * 1099511628211u ^ part;
  return h;
}
