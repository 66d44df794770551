/*
 * Finds folders from environment variables, the file system and the password database. Override
 * lookup compares two spellings of one variable, and only there does path clean-up matter; the
 * root and home lookups return plain text for the caller to combine.
 */
#include "runtime/zunor_paths.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ZunorPaths {

namespace {

std::optional<std::string> nonEmpty(const Environment& environment, const std::string& name) {
  const auto it = environment.find(name);
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

DailyResult<std::optional<std::string>> override(std::string_view name, const Environment& environment) {
  const auto zunor = nonEmpty(environment, "ZUNOR_" + std::string(name));
  const auto pimlax = nonEmpty(environment, "PIMLAX_" + std::string(name));
  // Both values are compared cleaned: "/a/b/" and "/a/./b" agree, yet the returned value is the
  // raw one, the ZUNOR_ spelling first.
  if (zunor && pimlax && standardize(*zunor) != standardize(*pimlax)) {
    return DailyError::makeConflictingOverride(std::string(name));
  }
  return zunor ? zunor : pimlax;
}

std::string defaultRoot(const std::string& home) {
  const fs::path legacyRoot = fs::path(home) / legacy;
  std::error_code ec;
  // With `ec` a failed look throws nothing and counts as not existing, so the newer folder is
  // chosen.
  if (fs::exists(legacyRoot, ec)) return legacyRoot.string();
  return (fs::path(home) / current).string();
}

std::string accountHome() {
  // HOME when it names a folder by an absolute path, as every other program here takes it.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry also returns 0, so `found` must be checked too. pw_dir points into `buffer`;
  // the returned string copies it before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string standardize(const std::string& path) {
  if (path.empty()) return path;
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace ZunorPaths
