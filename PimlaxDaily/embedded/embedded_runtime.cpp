/*
 * Prepares a daily home for the runtime shipped with the application and starts its service. A
 * missing home is created by running the runtime's own init-metal; an existing one has its bundle
 * path followed to a moved runtime and its owners file seeded. The launch first asks the control
 * socket whether a service already answers. The home's config.json links these steps: apart from
 * creating a home, they act only when it is a metal-only config whose bundle passes their check
 * against the given runtime.
 */
#include "embedded/embedded_runtime.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client/daemon_client.h"
#include "records/outside_json.h"
#include "runtime/child_process.h"
#include "runtime/environment.h"
#include "runtime/small_file.h"
#include "runtime/zunor_paths.h"
#include "unicode/blanks.h"
#include "unicode/utf8.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace EmbeddedRuntime {

namespace {

Error posixError(int number, const std::string& path) {
  return {"POSIX", number, path + ": " + std::strerror(number)};
}

// Each missing folder of `path` is created owner-only.
std::optional<Error> createFolders(const fs::path& path) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks upwards to the first folder that exists. With only /a present, /a/b/c collects c, then
  // b; the reversed loop below creates b before c.
  for (fs::path p = path; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so the walk would never end without this stop.
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the walk.
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return posixError(errno, it->string());
    // The process's file-creation mask may have taken bits away.
    if (chmod(it->c_str(), 0700) != 0) return posixError(errno, it->string());
  }
  return std::nullopt;
}

std::optional<json> readConfig(const std::string& home) {
  // A file that can't be read, isn't JSON or isn't an object gives the same absent result, and
  // callers then leave the home as it is.
  const auto text = readSmallRegularFile(fs::path(home) / "config.json", largestHomeFile);
  if (!text) return std::nullopt;
  json value = records::parseOutsideJSON(*text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The "bundle" text of a Mac-GPU-only config, or absent.
std::optional<std::string> metalOnlyBundle(const json& config) {
  const auto mode = config.find("execution_mode");
  if (mode == config.end() || !mode->is_string() || mode->get<std::string>() != "metal-only")
    return std::nullopt;
  const auto bundle = config.find("bundle");
  if (bundle == config.end() || !bundle->is_string()) return std::nullopt;
  return bundle->get<std::string>();
}

// Symbolic links resolved as far as the path exists.
std::string resolved(const std::string& path) {
  std::error_code ec;
  // Unlike a strict canonical path, this also accepts a path whose last parts don't exist, such as
  // the former place of a moved runtime. On an error the text is only standardized.
  fs::path out = fs::weakly_canonical(path, ec);
  return ZunorPaths::standardize(ec ? path : out.string());
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

// Starts `argv` with `env` and both output streams on `outputFd` (or this
// process's own when -1); none of this process's other descriptors (the
// control socket's connections, the application's files) go with it.
Spawned spawn(const std::vector<std::string>& argv, const Environment& env, int outputFd) {
  ChildSetup setup;
  setup.outputFd = outputFd;
  Spawned out;
  out.error = spawnChild(out.pid, argv, env, setup);
  return out;
}

bool isEmptyFolder(const fs::path& path) {
  std::error_code ec;
  // A missing path or a plain file gives false, so the cleanup after a failed init-metal removes
  // neither.
  return fs::is_directory(path, ec) && fs::is_empty(path, ec) && !ec;
}

Result<bool> initializeNewHome(const std::string& runtime, const std::string& home,
                               const std::function<bool()>& stopped) {
  const fs::path parent = fs::path(home).parent_path();
  std::error_code ec;
  // Only the parent is made here; the home itself is left to init-metal.
  if (!parent.empty() && !fs::exists(parent, ec)) {
    if (auto failed = createFolders(parent)) return *failed;
  }

  Environment env = processEnvironment();
  env["PIMLAX_DAILY_HOME"] = home;
  env["PYTHONNOUSERSITE"] = "1";
  env["PYTHONDONTWRITEBYTECODE"] = "1";
  // Either variable could make the bundled interpreter load modules from another Python
  // installation.
  env.erase("PYTHONHOME");
  env.erase("PYTHONPATH");
  env.erase("PIMLAX_REGISTRY_ID");

  const std::string python = (fs::path(runtime) / "python/bin/python3").string();
  RunLimits limits;
  limits.cancelled = stopped;
  int spawnError = 0;
  const CommandResult run =
      runChildBytes({python, "-B", (fs::path(runtime) / "native-hip/pimlax_daily.py").string(), "init-metal",
                     "--bundle", runtime},
                    env, limits, spawnError);
  // The interpreter couldn't be started at all, so there is no exit code or output to report.
  if (spawnError != 0) return posixError(spawnError, python);
  const int code = run.code;
  const std::string& bytes = run.output;
  if (code == 0) return true;  // the owner seed follows on the next call, which finds the home

  // Output that is not UTF-8 counts as none.
  const std::string output = unicode::decodeUtf8Lossy(bytes) == bytes ? bytes : std::string();
  // A failed init-metal leaves no empty home behind.
  if (!fs::exists(fs::path(home) / "config.json", ec) && isEmptyFolder(home)) fs::remove(home, ec);
  return Error{"EmbeddedRuntime", code, "init-metal failed: " + std::string(unicode::trimWhiteSpace(output))};
}

}  // namespace

std::string resourcesFolder(const std::string& programPath) {
  // Goes by the path's text alone: /opt/x/bin/app gives /opt/x/share/pimlax_menubar.
  return (fs::path(programPath).parent_path().parent_path() / "share" / "pimlax_menubar").string();
}

std::optional<std::string> locate(const std::optional<std::string>& resources) {
  if (!resources) return std::nullopt;
  const fs::path runtime = fs::path(*resources) / "runtime";
  // All four entries must exist, so a partly copied runtime counts as none.
  for (const char* entry :
       {"STAGE.json", "serve-metal", "python/bin/python3", "native-hip/pimlax_daily.py"}) {
    std::error_code ec;
    if (!fs::exists(runtime / entry, ec)) return std::nullopt;
  }
  return ZunorPaths::standardize(runtime.string());
}

Result<bool> ensureInitialized(const std::string& runtime, const std::string& home,
                               const std::function<bool()>& stopped) {
  std::error_code ec;
  if (!fs::exists(home, ec)) return initializeNewHome(runtime, home, stopped);
  // Rebinding comes first because the owners step acts only on a home whose bundle already names
  // this runtime. In the other order, a moved runtime's home would get no seed in this call.
  const auto changed = rebindIfMoved(runtime, home);
  if (!changed) return changed;
  const auto owners = ensureMetalOwnersIfMissing(runtime, home);
  if (!owners) return owners;
  // True when either step wrote something, false when the home was already in order.
  return *changed || *owners;
}

Result<bool> rebindIfMoved(const std::string& runtime, const std::string& home) {
  auto config = readConfig(home);
  if (!config) return false;
  const auto bundle = metalOnlyBundle(*config);
  if (!bundle) return false;
  const std::string current = resolved(runtime);
  // Both sides are resolved, so a bundle reached through a symbolic link doesn't count as moved.
  if (resolved(*bundle) == current) return false;
  // Only a runtime that lay inside an application is followed to its new
  // place; one installed on its own is never rebound.
  if (!bundle->ends_with(bundledRuntimeSuffix)) return false;

  (*config)["bundle"] = current;
  std::string text;
  try {
    // Throws when a string in the config isn't valid UTF-8; the file on disk is still untouched
    // then.
    text = config->dump(2);  // keys sorted
  } catch (const json::exception& e) {
    return Error{"JSON", e.id, e.what()};
  }

  // Lies in the home itself because a rename replaces the target in one step only within one file
  // system. The pid keeps two processes from writing the same temporary file.
  const std::string temporary =
      (fs::path(home) / (".config.json.rebind." + std::to_string(getpid()))).string();
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return posixError(errno, temporary);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      const int err = n < 0 ? errno : EIO;
      close(fd);
      return posixError(err, temporary);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave config.json naming an
  // incomplete file. The mode is set again since open applies it only to a file it creates.
  if (fsync(fd) != 0 || fchmod(fd, 0600) != 0) {
    const int err = errno;
    close(fd);
    return posixError(err, temporary);
  }
  close(fd);
  const std::string target = (fs::path(home) / "config.json").string();
  if (rename(temporary.c_str(), target.c_str()) != 0) return posixError(errno, target);
  return true;
}

Result<bool> ensureMetalOwnersIfMissing(const std::string& runtime, const std::string& home) {
  if (!homeUsesEmbeddedRuntime(runtime, home)) return false;
  const fs::path daemon = fs::path(home) / "daemon";
  const std::string owners = (daemon / "owners.json").string();
  std::error_code ec;
  if (fs::exists(owners, ec)) return false;
  if (!fs::exists(daemon, ec)) {
    if (auto failed = createFolders(daemon)) return *failed;
  }
  // Create-only: a file someone else made in the meantime stays theirs.
  const int fd = open(owners.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Losing the race to another creator is no failure: the owners file exists, and this call
    // changed nothing.
    if (errno == EEXIST) return false;
    return posixError(errno, owners);
  }
  const ssize_t n = write(fd, ownersSeed.data(), ownersSeed.size());
  // A short write leaves errno unset and is reported as EIO.
  const int writeError = n < 0 ? errno : (static_cast<std::size_t>(n) != ownersSeed.size() ? EIO : 0);
  const int modeError = fchmod(fd, 0600) != 0 ? errno : 0;
  close(fd);
  if (writeError != 0) return posixError(writeError, owners);
  if (modeError != 0) return posixError(modeError, owners);
  return true;
}

bool homeUsesEmbeddedRuntime(const std::string& runtime, const std::string& home) {
  const auto config = readConfig(home);
  if (!config) return false;
  const auto bundle = metalOnlyBundle(*config);
  // Without a metal-only bundle this is false, which also keeps the owners seed and the launch
  // away from such a home.
  return bundle && resolved(*bundle) == resolved(runtime);
}

std::optional<DaemonProcess> launchDaemonIfNeeded(const std::string& runtime, const std::string& home,
                                                  const std::function<bool()>& stopped) {
  if (!homeUsesEmbeddedRuntime(runtime, home)) return std::nullopt;
  const fs::path daemon = fs::path(home) / "daemon";
  const DaemonClient probe((daemon / "control.sock").string(), "operator", std::nullopt);
  // A successful status call means a service already answers for this home, so no second one is
  // started.
  if (probe.call("status", json::object(), std::nullopt, std::nullopt, std::nullopt, stopped))
    return std::nullopt;
  // A caller that is going away would own a process nobody ends.
  if (stopped && stopped()) return std::nullopt;

  (void)createFolders(daemon);
  const std::string log = (daemon / "embedded-daemon.log").string();
  std::error_code ec;
  if (!fs::exists(log, ec)) {
    // O_EXCL leaves alone a log that appeared since the check; the descriptor serves only to
    // create the file with its mode.
    const int created = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created >= 0) {
      (void)fchmod(created, 0600);
      close(created);
    }
  }
  // Appended to, so earlier runs' output stays; without the log the process
  // keeps the application's own streams. What it writes from the log's end
  // on is its own: why it ended, when it ends at once.
  const int logFd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  struct stat before {};
  // The size is taken before the start, so nothing the new process writes can fall before it. With
  // 1200 bytes in the log, its own output is read from offset 1200.
  const bool logged = logFd >= 0 && fstat(logFd, &before) == 0;
  const auto started =
      spawn({(fs::path(runtime) / "serve-metal").string(), home}, processEnvironment(), logFd);
  // The child has its own copy of the descriptor; this one would otherwise stay open in the
  // application.
  if (logFd >= 0) close(logFd);
  // The caller gets the same absent result for a failed start as for a service that was already
  // running.
  if (started.error != 0) return std::nullopt;
  // Without a known starting size the handle gets no log, so it has no last line to report later.
  if (!logged) return DaemonProcess(started.pid);
  return DaemonProcess(started.pid, log, static_cast<std::uintmax_t>(before.st_size));
}

}  // namespace EmbeddedRuntime
