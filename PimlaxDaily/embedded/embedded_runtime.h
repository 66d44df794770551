#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "embedded/daemon_process.h"
#include "runtime/expected.h"

// The runtime shipped inside the application ("runtime" in its resources
// folder): finding it, preparing a Mac-GPU-only daily home for it, and
// starting its service when nothing answers on the home's socket. Holds no
// state; every decision is taken again from the file system, so calling
// these every few seconds is safe.
namespace EmbeddedRuntime {

// A failure: a file-system or launch error ("POSIX", errno) or a failed
// init-metal ("EmbeddedRuntime", its exit status).
struct Error {
  std::string domain;
  int code = 0;
  std::string description;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = Expected<T, Error>;

// What a moved application's recorded runtime path ends with: the resources
// folder lies at share/pimlax_menubar beside the program's bin folder.
inline constexpr std::string_view bundledRuntimeSuffix = "/share/pimlax_menubar/runtime";

// The exact lane-owner seed: "llm" belongs to the application's own caller.
inline constexpr std::string_view ownersSeed = "{\n  \"llm\": \"operator\"\n}\n";

// The application's resources folder for the program at `programPath`.
std::string resourcesFolder(const std::string& programPath);

// The runtime folder inside the resources folder when it holds STAGE.json,
// serve-metal, python/bin/python3 and native-hip/pimlax_daily.py.
std::optional<std::string> locate(const std::optional<std::string>& resources);

// Prepares the home: a new one is made by the runtime's init-metal; an
// existing one is rebound and gets its owner seed. True when something was
// created or changed.
// `stopped`, polled while init-metal runs, ends the wait ("init-metal failed:
// cancelled"; the tool is asked to stop).
Result<bool> ensureInitialized(const std::string& runtime, const std::string& home,
                               const std::function<bool()>& stopped = {});

// Points a bound home's "bundle" at this runtime when the application was
// moved; true when config.json was rewritten.
Result<bool> rebindIfMoved(const std::string& runtime, const std::string& home);

// Creates daemon/owners.json with the seed when it is missing (never
// overwrites one); true when it was created.
Result<bool> ensureMetalOwnersIfMissing(const std::string& runtime, const std::string& home);

// Whether the home is a Mac-GPU-only home of this runtime.
bool homeUsesEmbeddedRuntime(const std::string& runtime, const std::string& home);

// Starts the runtime's serve-metal for a bound home whose socket does not
// answer "status", its output appended to daemon/embedded-daemon.log; the
// caller owns the returned process. With `stopped`, the status exchange ends
// once it answers true, and nothing is started then.
std::optional<DaemonProcess> launchDaemonIfNeeded(const std::string& runtime, const std::string& home,
                                                  const std::function<bool()>& stopped = {});

}  // namespace EmbeddedRuntime
