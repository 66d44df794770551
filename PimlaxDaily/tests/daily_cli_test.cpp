/*
 * Checks how DailyCLI::locate turns an environment and the settings files of a daily home into a
 * runnable command, and which error it gives when it cannot. The table-driven part lays out a home
 * and a bundle in a temporary directory, writes one case's texts there, and compares the whole
 * result or the whole error. The plain tests after it cover settings that cannot be read,
 * overrides that disagree, the home used without an override, and the daemon socket derived from a
 * home.
 */
#include <gtest/gtest.h>
#include <ostream>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "language_scope.h"
#include "runtime/daily_cli.h"
#include "runtime/zunor_paths.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// "@D@" in a case's texts stands for the test's directory, which holds
// home/ (the daily home), bundle/ (with native-hip/pimlax_daily.py unless the
// case says otherwise, and an executable bin/python3), an executable
// outside/python and bundle/bin/escape, a link to it.
struct LocateCase {
  // Also the suffix of the generated test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  std::optional<std::string> config;  // absent: no config.json
  std::optional<std::string> stage;   // absent: no STAGE.json
  bool script = true;
  // The interpreter the caller hands to locate. It replaces /usr/bin/python3 but gives way to a
  // bundled_python named in STAGE.json.
  std::optional<std::string> fallback;
  // Either the runner's interpreter and Metal-only flag, or the missing path.
  std::string python;
  bool metalOnly = false;
  // Decides which half of the test runs: empty expects a runner, anything else a missing-config
  // error with this path.
  std::string missing;
};
// Listed by its name, not its bytes.
void PrintTo(const LocateCase& c, std::ostream* out) { *out << c.name; }

std::string fill(std::string text, const std::string& dir) {
  // The search resumes behind the inserted directory, so the loop ends even if that directory's
  // own name contained "@D@".
  for (auto at = text.find("@D@"); at != std::string::npos; at = text.find("@D@", at + dir.size())) {
    text.replace(at, 3, dir);
  }
  return text;
}

class Locate : public testing::TestWithParam<LocateCase> {
 protected:
  void SetUp() override {
    // Resolved before it goes into any expected text, because locate reports a link by its target.
    // A temporary directory that is itself reached through a link would otherwise differ from the
    // path in the error.
    dir = fs::canonical(tmp.path()).string();
    fs::create_directories(dir + "/home");
    const auto exec = [](const std::string& path) {
      fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    };
    exec(tmp.write("bundle/bin/python3", "#!/bin/sh\n"));
    exec(tmp.write("outside/python", "#!/bin/sh\n"));
    // The target is relative to the link's own folder: two steps up from bundle/bin is the test's
    // directory. The writes above must come first, as they create bundle/bin.
    fs::create_symlink("../../outside/python", dir + "/bundle/bin/escape");
  }

  TempDir tmp;
  std::string dir;
};

TEST_P(Locate, BuildsTheRunnerOrNamesWhatIsMissing) {
  const LocateCase& c = GetParam();
  if (c.config) tmp.write("home/config.json", fill(*c.config, dir));
  if (c.stage) tmp.write("bundle/STAGE.json", *c.stage);
  if (c.script) tmp.write("bundle/native-hip/pimlax_daily.py", "print('tool')\n");

  const auto result =
      DailyCLI::locate(c.fallback, {{"PIMLAX_DAILY_HOME", dir + "/home"}, {"HOME", "/nowhere"}});
  if (!c.missing.empty()) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DailyError::makeMissingConfig(fill(c.missing, dir)));
    return;
  }
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(*result, (DailyCLI{fill(c.python, dir), dir + "/bundle/native-hip/pimlax_daily.py", dir + "/home",
                               c.metalOnly}));
}

const std::string bundleConfig = R"({"bundle": "@D@/bundle"})";

// The arguments follow LocateCase's field order. A bad config.json is reported as itself, a
// bundled_python that is absolute, empty or not text as STAGE.json, and an interpreter that is
// missing or outside the bundle as its resolved path. For "../outside/python" that is
// @D@/outside/python, which exists and is executable, so it is refused for its place alone.
INSTANTIATE_TEST_SUITE_P(
    Homes, Locate,
    testing::Values(
        LocateCase{"DefaultInterpreter", bundleConfig, std::nullopt, true, std::nullopt, "/usr/bin/python3",
                   false, ""},
        LocateCase{"CallersInterpreter", bundleConfig, std::nullopt, true, "/opt/py", "/opt/py", false, ""},
        LocateCase{"NullBundledPython", bundleConfig, R"({"bundled_python": null})", true, "/opt/py",
                   "/opt/py", false, ""},
        LocateCase{"BundledPython", bundleConfig, R"({"bundled_python": "bin/python3"})", true, "/opt/py",
                   "@D@/bundle/bin/python3", false, ""},
        LocateCase{"MetalOnly", R"({"bundle": "@D@/bundle", "execution_mode": "metal-only"})", std::nullopt,
                   true, std::nullopt, "/usr/bin/python3", true, ""},
        LocateCase{"MetalOnlyIsExact", R"({"bundle": "@D@/bundle", "execution_mode": "Metal-Only"})",
                   std::nullopt, true, std::nullopt, "/usr/bin/python3", false, ""},
        LocateCase{"NoConfig", std::nullopt, std::nullopt, true, std::nullopt, "", false,
                   "@D@/home/config.json"},
        LocateCase{"ConfigNotJson", "{bundle", std::nullopt, true, std::nullopt, "", false,
                   "@D@/home/config.json"},
        LocateCase{"ConfigNotObject", R"(["@D@/bundle"])", std::nullopt, true, std::nullopt, "", false,
                   "@D@/home/config.json"},
        LocateCase{"NoBundle", R"({"execution_mode": "metal-only"})", std::nullopt, true, std::nullopt, "",
                   false, "@D@/home/config.json"},
        LocateCase{"BundleNotText", R"({"bundle": 7})", std::nullopt, true, std::nullopt, "", false,
                   "@D@/home/config.json"},
        LocateCase{"NoScript", bundleConfig, std::nullopt, false, std::nullopt, "", false,
                   "@D@/bundle/native-hip/pimlax_daily.py"},
        LocateCase{"StageNotJson", bundleConfig, "nope", true, std::nullopt, "", false,
                   "@D@/bundle/STAGE.json"},
        LocateCase{"AbsoluteBundledPython", bundleConfig, R"({"bundled_python": "/usr/bin/python3"})", true,
                   std::nullopt, "", false, "@D@/bundle/STAGE.json"},
        LocateCase{"EmptyBundledPython", bundleConfig, R"({"bundled_python": ""})", true, std::nullopt, "",
                   false, "@D@/bundle/STAGE.json"},
        LocateCase{"BundledPythonNotText", bundleConfig, R"({"bundled_python": 3})", true, std::nullopt, "",
                   false, "@D@/bundle/STAGE.json"},
        LocateCase{"ClimbsOutOfTheBundle", bundleConfig, R"({"bundled_python": "../outside/python"})", true,
                   std::nullopt, "", false, "@D@/outside/python"},
        LocateCase{"LinkPointsOutOfTheBundle", bundleConfig, R"({"bundled_python": "bin/escape"})", true,
                   std::nullopt, "", false, "@D@/outside/python"},
        LocateCase{"BundledPythonMissing", bundleConfig, R"({"bundled_python": "bin/none"})", true,
                   std::nullopt, "", false, "@D@/bundle/bin/none"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A settings file that is there but cannot be read is said with the reason, never as a missing set-up.
TEST(DailyCLI, AnUnreadableConfigIsNotAMissingOne) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  // Opening a pipe for reading can block until a writer comes, so it has to be turned down by its
  // type. The link names itself, which makes resolving it fail with ELOOP. The 5 MiB of spaces
  // exceed the 4 MiB limit.
  const Case cases[] = {
      {"a pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link loop", [](const std::string& path) { fs::create_symlink(path, path); }, std::strerror(ELOOP)},
      {"far too large",
       [](const std::string& path) { std::ofstream(path) << std::string(5 * 1024 * 1024, ' '); },
       "larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since mkfifo and create_symlink fail on a path that exists.
    TempDir home;
    const std::string config = home / "config.json";
    c.make(config);
    const auto result = DailyCLI::locate(std::nullopt, {{"ZUNOR_DAILY_HOME", home.path()}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DailyError::makeUnreadableConfig(config + ": " + c.reason));
  }
  LanguageScope scope("en");
  EXPECT_EQ(DailyError::makeUnreadableConfig("/h/config.json: x").description(),
            "Cannot read zuNOR's settings file: /h/config.json: x");
}

// Both variables name the same home, so different values are an error and neither wins. The error
// carries the part of the name they share.
TEST(DailyCLI, ConflictingOverridesStopLocate) {
  const auto result =
      DailyCLI::locate(std::nullopt, {{"ZUNOR_DAILY_HOME", "/a/b"}, {"PIMLAX_DAILY_HOME", "/a/c"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DailyError::makeConflictingOverride("DAILY_HOME"));
}

// Without an override the home is under the user's data root; the locating environment's HOME is
// not read (the process's is, through the user's home folder).
TEST(DailyCLI, LocateWithoutOverrideUsesTheAccountsDataRoot) {
  const std::string config = ZunorPaths::defaultRoot(ZunorPaths::accountHome()) + "/daily/config.json";
  // The assertion below needs this file to be absent; an account that has one would get another
  // answer.
  if (fs::exists(config)) GTEST_SKIP() << "this account has a daily home";
  TempDir fakeHome;
  // A decoy: had locate followed the HOME it was given, it would have found this config and gone
  // on to the bundle /b instead of naming the account's config.json. The empty ZUNOR_DAILY_HOME
  // counts as no override.
  fakeHome.write("Library/Application Support/zuNOR/daily/config.json", R"({"bundle": "/b"})");
  const auto result = DailyCLI::locate(std::nullopt, {{"HOME", fakeHome.path()}, {"ZUNOR_DAILY_HOME", ""}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DailyError::makeMissingConfig(config));
}

// A home of its own keeps the socket inside it, under daemon/. The account's standard home,
// root/daily, uses the daemon folder beside it instead, unless the runner is Metal-only. "/./" and
// a trailing slash make no difference, so root/./daily/ is still the standard home. Without a home
// there is no socket.
TEST(DailyCLI, DaemonSocketBelongsToTheHome) {
  const std::string root = ZunorPaths::defaultRoot(ZunorPaths::accountHome());
  const auto socket = [](std::optional<std::string> home, bool metalOnly) {
    return DailyCLI{"/usr/bin/python3", "/b/native-hip/pimlax_daily.py", std::move(home), metalOnly}
        .daemonSocket();
  };
  EXPECT_EQ(socket(std::nullopt, false), std::nullopt);
  EXPECT_EQ(socket("/x/home", false), "/x/home/daemon/control.sock");
  EXPECT_EQ(socket("/x/home", true), "/x/home/daemon/control.sock");
  EXPECT_EQ(socket(root + "/daily", false), root + "/daemon/control.sock");
  EXPECT_EQ(socket(root + "/./daily/", false), root + "/daemon/control.sock");
  EXPECT_EQ(socket(root + "/daily", true), root + "/daily/daemon/control.sock");
}

}  // namespace
