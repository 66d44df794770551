/*
 * Picks the support root and the daily home from the environment, falling back to a folder under
 * HOME. Each lookup reads a pair of variables that differ only in prefix, and pick settles which
 * one counts. When both are usable they are compared as text, component by component, without
 * touching the disk, and a disagreement is returned as an error, not as the fallback.
 */
#include "store/zunor_paths.h"

#include "base/text.h"

#include <cstdlib>
#include <vector>

namespace zunor_paths {
namespace {

std::optional<std::string> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// Splits on '/' and drops empty parts, so "/a//b/./" gives the parts a and b, equal to "/a/b".
// "./a" keeps its dot and so differs from "a", and ".." is kept as an ordinary part. The parts are
// views into `path`, which must outlive the result.
Components components(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // A leading "." of a relative path is kept; every other one is noise.
    bool leading_dot = part == "." && !c.absolute && c.parts.empty() && start == 0;
    if (!part.empty() && (part != "." || leading_dot)) c.parts.push_back(part);
    start = end + 1;
  }
  return c;
}

result::Result<std::filesystem::path> resolve(std::string_view suffix, std::filesystem::path fallback) {
  const std::string s(suffix);
  auto picked = pick(variable("ZUNOR_" + s), variable("PIMLAX_" + s), suffix);
  if (!picked) return result::fail(picked.error());
  if (*picked) return **picked;
  return fallback;
}

}  // namespace

bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::filesystem::path home_root() {
  auto home_value = variable("HOME");
  std::string home = home_value && text::valid_utf8(*home_value) ? *home_value : std::string();
  const std::filesystem::path base = std::filesystem::path(home) / "Library/Application Support";
  const auto legacy = base / "Pimlax";
  std::error_code ec;
  // symlink_status does not follow the link, so even a dangling link at this path selects it.
  if (std::filesystem::exists(std::filesystem::symlink_status(legacy, ec))) return legacy;
  return base / "zuNOR";
}

result::Result<std::optional<std::filesystem::path>> pick(const std::optional<std::string>& first,
                                                          const std::optional<std::string>& second,
                                                          std::string_view suffix) {
  auto usable = [](const std::optional<std::string>& v) { return v && !v->empty() && text::valid_utf8(*v); };
  const bool has_first = usable(first), has_second = usable(second);
  using Picked = std::optional<std::filesystem::path>;
  if (!has_first && !has_second) return Picked{};
  if (has_first != has_second) return Picked{std::filesystem::path(has_first ? *first : *second)};
  // Two spellings of one directory are no conflict; the first is returned as written.
  if (same_components(*first, *second)) return Picked{std::filesystem::path(*first)};
  const std::string s(suffix);
  return result::fail("ZUNOR_" + s + " and PIMLAX_" + s + " name different directories");
}

result::Result<std::filesystem::path> support_root() { return resolve("ROOT", home_root()); }

// The fallback hangs off home_root(), not support_root(), so setting only a ROOT variable does not
// move the daily home.
result::Result<std::filesystem::path> daily_home() { return resolve("DAILY_HOME", home_root() / "daily"); }

}  // namespace zunor_paths
