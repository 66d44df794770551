/*
 * Builds a DailyCLI from what is on disk and derives the control socket that goes with it. locate
 * picks the daily home, reads its config.json, follows the "bundle" entry to the script and asks
 * bundledPython for an interpreter before it fills in the result. Each step returns at its first
 * failure with a DailyError, whose payload mostly is the path concerned. daemonSocket reads no
 * file: it works from the home and metalOnly that locate stored.
 */
#include "runtime/daily_cli.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "records/outside_json.h"
#include "runtime/small_file.h"
#include "runtime/zunor_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* defaultPython = "/usr/bin/python3";

// A missing, unreadable, oversized or malformed file and JSON that is not an object all give
// nullopt, so the caller can report only the path.
std::optional<nlohmann::json> readJsonObject(const std::string& path) {
  const auto text = readSmallRegularFile(path, largestHomeFile);
  if (!text) return std::nullopt;
  auto value = records::parseOutsideJSON(*text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Only the codes whose system text would mislead here are reworded; others, such as EISDIR for a
// folder, keep the strerror text.
std::string unreadableReason(int error) {
  if (error == EINVAL) return "not a regular file";
  if (error == EFBIG) return "larger than " + std::to_string(largestHomeFile / (1024 * 1024)) + " MiB";
  return std::strerror(error);
}

// The error_code overload makes a failed lookup count as false instead of throwing. Symbolic links
// are followed.
bool isReadableFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && access(path.c_str(), R_OK) == 0;
}

bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

// Symbolic links resolved as far as the path exists, then standardised.
std::string resolved(const fs::path& path) {
  // If resolving fails, as on a link loop, the path is standardised as given.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = path;
  return ZunorPaths::standardize(out.string());
}

}  // namespace

DailyResult<std::optional<std::string>> DailyCLI::bundledPython(const std::string& bundle) {
  const std::string stage = (fs::path(bundle) / "STAGE.json").string();
  std::error_code ec;
  // No STAGE.json is a success with an empty optional, which lets locate fall back to another
  // interpreter. Once the file exists, bad content is an error instead.
  if (!fs::exists(stage, ec)) return std::optional<std::string>();
  const auto object = readJsonObject(stage);
  if (!object) return DailyError::makeMissingConfig(stage);
  const auto it = object->find("bundled_python");
  if (it == object->end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return DailyError::makeMissingConfig(stage);
  const std::string value = it->get<std::string>();
  // An absolute value is refused before the join below, because fs::path's operator/ would drop
  // the bundle and keep only the value.
  if (value.empty() || value.front() == '/') return DailyError::makeMissingConfig(stage);

  // Root and candidate are resolved the same way, so a bundle reached through a link still matches
  // its own contents.
  const std::string root = resolved(bundle);
  const std::string candidate = resolved(fs::path(bundle) / value);
  // Both ".." in the value and a link inside the bundle that points out of it
  // end up outside the root here.
  const std::string prefix = root == "/" ? root : root + "/";
  // The slash in the prefix matters: with root /opt/b, /opt/b/bin/python3 passes but
  // /opt/b2/python3 does not.
  if (candidate.starts_with(prefix) && candidate.size() > prefix.size() && isExecutableFile(candidate)) {
    return std::optional<std::string>(candidate);
  }
  return DailyError::makeMissingConfig(candidate);
}

DailyResult<DailyCLI> DailyCLI::locate(const std::optional<std::string>& python,
                                       const Environment& environment) {
  // Two layers: the outer result fails when the override cannot be settled, while an empty inner
  // optional means none is set and the default home applies.
  auto overridden = ZunorPaths::override("DAILY_HOME", environment);
  if (!overridden) return overridden.error();
  const std::string home =
      overridden.value() ? *overridden.value()
                         : (fs::path(ZunorPaths::defaultRoot(ZunorPaths::accountHome())) / "daily").string();

  const std::string configPath = (fs::path(home) / "config.json").string();
  // A file that is there but cannot be read (a pipe, a link loop, far too large) is said as such:
  // the home is not missing, and setting up a new one would not mend it.
  int readError = 0;
  const auto configText = readSmallRegularFile(configPath, largestHomeFile, &readError);
  // ENOENT and ENOTDIR fall through and end as missingConfig below, as does text that is not a
  // JSON object.
  if (!configText && readError != ENOENT && readError != ENOTDIR)
    return DailyError::makeUnreadableConfig(configPath + ": " + unreadableReason(readError));
  std::optional<nlohmann::json> config;
  if (configText) {
    auto value = records::parseOutsideJSON(*configText);
    if (!value.is_discarded() && value.is_object()) config = std::move(value);
  }
  if (!config) return DailyError::makeMissingConfig(configPath);
  const auto bundle = config->find("bundle");
  if (bundle == config->end() || !bundle->is_string()) return DailyError::makeMissingConfig(configPath);

  const std::string bundlePath = bundle->get<std::string>();
  const std::string script = (fs::path(bundlePath) / "native-hip" / "pimlax_daily.py").string();
  if (!isReadableFile(script)) return DailyError::makeMissingConfig(script);

  auto bundled = bundledPython(bundlePath);
  if (!bundled) return bundled.error();
  // The bundle's own interpreter wins over the caller's, and the system one is the last resort.
  const std::string interpreter = bundled.value() ? *bundled.value() : python.value_or(defaultPython);

  const auto mode = config->find("execution_mode");
  // An absent, non-string or different mode simply gives false; it is not an error.
  const bool metalOnly =
      mode != config->end() && mode->is_string() && mode->get<std::string>() == "metal-only";
  return DailyCLI{interpreter, script, home, metalOnly};
}

std::optional<std::string> DailyCLI::daemonSocket() const {
  if (!home) return std::nullopt;
  // A Mac-GPU-only home always keeps its own daemon directory.
  if (metalOnly) return (fs::path(*home) / "daemon" / "control.sock").string();
  // The default home shares the daemon directory beside it: <root>/daily gives
  // <root>/daemon/control.sock, whereas a home /x gives /x/daemon/control.sock.
  const std::string root = ZunorPaths::defaultRoot(ZunorPaths::accountHome());
  if (ZunorPaths::standardize(*home) == ZunorPaths::standardize((fs::path(root) / "daily").string())) {
    return (fs::path(root) / "daemon" / "control.sock").string();
  }
  return (fs::path(*home) / "daemon" / "control.sock").string();
}
