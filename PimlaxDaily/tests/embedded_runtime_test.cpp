// The runtime inside the application, on copies of the stand-in runtime
// folder: finding it, making and rebinding a Mac-GPU-only home, seeding its
// lane owners, and starting serve-metal only when nothing answers.
#include <fstream>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/daemon_client.h"
#include "embedded/embedded_runtime.h"
#include "scripted_control_socket.h"
#include "support/fake_host.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Drives EmbeddedRuntime on a copied runtime folder and on homes made in a temporary directory.
// The fixture copies and locates the runtime; the tests then pass it, with a home, to the calls
// that initialise, rebind or launch. The home's config.json steers these calls through its
// execution mode and bundle path. A new home takes two ensureInitialized calls, the first to
// create it and the second to write owners.json, so the full service test makes both before it
// launches.
const fs::path standIn = PIMLAX_STANDIN_RUNTIME;

// The four entries of a runtime folder, copied from the stand-in where the
// folder lacks them.
void copyRuntimeInto(const fs::path& to) {
  fs::create_directories(to);
  for (const char* entry : {"STAGE.json", "serve-metal", "python", "native-hip"}) {
    // Without the existence check, copying onto a file already there would throw, since the
    // options neither skip nor overwrite.
    if (!fs::exists(to / entry)) fs::copy(standIn / entry, to / entry, fs::copy_options::recursive);
  }
  fs::remove_all(to / "native-hip/__pycache__");
}

// The mask drops the file type and keeps the permission bits. A failed stat gives 0, so a missing
// path cannot pass for 0600 or 0700.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string contents(const fs::path& path) { return support::slurp(path); }

// Rewriting an existing file keeps its permission bits, which the test that replaces python3 with
// its own script relies on.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Waits (at most `limit`) until `done` holds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the deadline, so it runs at least once, and a slow last check
  // can overrun the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Member order matters: dir comes first because the initialisers of standinLog and resources read
// its path.
class EmbeddedRuntimeTest : public ::testing::Test {
 protected:
  TempDir dir;
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", dir / "standin.log"}};
  fs::path resources = fs::path(dir.path()) / "app/share/pimlax_menubar";
  std::string runtime;

  void SetUp() override {
    copyRuntimeInto(resources / "runtime");
    // value() throws when nothing is located, which fails the test here instead of letting it go
    // on with an empty runtime path.
    runtime = EmbeddedRuntime::locate(resources.string()).value();
  }

  // A home bound to the runtime (or, with another mode or bundle, not).
  fs::path home(const std::string& name, const std::string& mode = "metal-only", std::string bundle = {}) {
    const fs::path at = fs::path(dir.path()) / name;
    // A default argument cannot name the member runtime, so an empty bundle stands for it.
    if (bundle.empty()) bundle = runtime;
    support::write_json(at / "config.json", {{"schema", 1}, {"execution_mode", mode}, {"bundle", bundle}});
    return at;
  }
};

TEST_F(EmbeddedRuntimeTest, LocateNeedsAllFourEntries) {
  EXPECT_EQ(runtime, (resources / "runtime").string());
  EXPECT_EQ(EmbeddedRuntime::locate(std::nullopt), std::nullopt);
  EXPECT_EQ(EmbeddedRuntime::locate((resources / ".." / "pimlax_menubar").string()), runtime)
      << "standardised";
  for (const char* entry :
       {"STAGE.json", "serve-metal", "python/bin/python3", "native-hip/pimlax_daily.py"}) {
    const fs::path moved = fs::path(dir.path()) / "aside";
    // The entry is moved aside and put back, so each round lacks exactly one of the four.
    fs::rename(resources / "runtime" / entry, moved);
    EXPECT_EQ(EmbeddedRuntime::locate(resources.string()), std::nullopt) << entry;
    fs::rename(moved, resources / "runtime" / entry);
  }
  EXPECT_EQ(EmbeddedRuntime::resourcesFolder("/opt/zunor/bin/pimlax_menubar"),
            "/opt/zunor/share/pimlax_menubar");
}

TEST_F(EmbeddedRuntimeTest, ANewHomeIsMadeByInitMetalThenSeededOnTheNextCall) {
  // The interpreter notes the environment it was given.
  writeText(resources / "runtime/python/bin/python3",
            "#!/bin/sh\nenv > \"$(dirname \"$0\")/given-env\"\nexec /usr/bin/python3 \"$@\"\n");
  // The first three must not reach the interpreter. PYTHONNOUSERSITE is unset here so that the
  // value 1 found later can only have come from the call under test.
  support::ScopedEnv leaking{{"PYTHONHOME", "/nowhere"},
                             {"PYTHONPATH", "/nowhere"},
                             {"PIMLAX_REGISTRY_ID", "0x0000000000000001"},
                             {"PYTHONNOUSERSITE", std::nullopt}};
  // Two missing levels above the home show that created parents also get mode 0700.
  const fs::path newHome = fs::path(dir.path()) / "missing/parent/home";

  const auto made = EmbeddedRuntime::ensureInitialized(runtime, newHome.string());
  ASSERT_TRUE(made.ok()) << made.error().description;
  EXPECT_TRUE(*made);
  EXPECT_EQ(modeOf(fs::path(dir.path()) / "missing"), 0700u);
  EXPECT_EQ(modeOf(newHome.parent_path()), 0700u);
  const std::string env = contents(resources / "runtime/python/bin/given-env");
  // The newline put before the text lets a whole-line search also match the first variable.
  // Searching for the bare name could hit the tail of a longer one.
  for (const char* given : {"\nPYTHONNOUSERSITE=1\n", "\nPYTHONDONTWRITEBYTECODE=1\n"}) {
    EXPECT_NE(("\n" + env).find(given), std::string::npos) << given;
  }
  EXPECT_NE(("\n" + env).find("\nPIMLAX_DAILY_HOME=" + newHome.string() + "\n"), std::string::npos);
  for (const char* removed : {"\nPYTHONHOME=", "\nPYTHONPATH=", "\nPIMLAX_REGISTRY_ID="}) {
    EXPECT_EQ(("\n" + env).find(removed), std::string::npos) << removed;
  }
  EXPECT_TRUE(EmbeddedRuntime::homeUsesEmbeddedRuntime(runtime, newHome.string()));
  // The first call stops short of the owners file; the next call finds a bound home without one
  // and writes it.
  EXPECT_FALSE(fs::exists(newHome / "daemon/owners.json"));

  const auto seeded = EmbeddedRuntime::ensureInitialized(runtime, newHome.string());
  ASSERT_TRUE(seeded.ok()) << seeded.error().description;
  EXPECT_TRUE(*seeded);
  EXPECT_EQ(contents(newHome / "daemon/owners.json"), "{\n  \"llm\": \"operator\"\n}\n");
  EXPECT_EQ(contents(newHome / "daemon/owners.json").size(), 24u);
  EXPECT_EQ(modeOf(newHome / "daemon/owners.json"), 0600u);
  EXPECT_EQ(modeOf(newHome / "daemon"), 0700u);

  // With the home bound and the owners present nothing is left to do, so the call succeeds with
  // false.
  const auto again = EmbeddedRuntime::ensureInitialized(runtime, newHome.string());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST_F(EmbeddedRuntimeTest, AFailedInitMetalLeavesNoEmptyHome) {
  // The raw literal leaves the escapes for the JSON reader to decode. The ideographic space,
  // no-break space and line separator around the message must be trimmed like ordinary blanks,
  // while the space inside "bad thing" stays.
  writeText(resources / "runtime/standin-knobs.json",
            R"({"init-metal": {"exit": 2, "message": "\n \u3000bad thing\u00a0\u2028 "}})");
  const fs::path newHome = fs::path(dir.path()) / "home";
  const auto failed = EmbeddedRuntime::ensureInitialized(runtime, newHome.string());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), (EmbeddedRuntime::Error{"EmbeddedRuntime", 2, "init-metal failed: bad thing"}));
  EXPECT_FALSE(fs::exists(newHome));
}

TEST_F(EmbeddedRuntimeTest, AnOwnerFileIsNeverReplaced) {
  const fs::path bound = home("bound");
  // The value is a list, unlike the string that seeding writes, so any rewrite would show in the
  // comparison below.
  writeText(bound / "daemon/owners.json", R"({"llm": ["codex"]})");
  const auto seeded = EmbeddedRuntime::ensureMetalOwnersIfMissing(runtime, bound.string());
  ASSERT_TRUE(seeded.ok());
  EXPECT_FALSE(*seeded);
  EXPECT_EQ(contents(bound / "daemon/owners.json"), R"({"llm": ["codex"]})");

  // A home in another mode is left alone by both calls. The folder is checked after each one, so a
  // stray daemon folder points to the call that made it.
  const fs::path native = home("native", "native");
  const auto untouched = EmbeddedRuntime::ensureInitialized(runtime, native.string());
  ASSERT_TRUE(untouched.ok());
  EXPECT_FALSE(*untouched);
  EXPECT_FALSE(fs::exists(native / "daemon"));
  EXPECT_FALSE(EmbeddedRuntime::launchDaemonIfNeeded(runtime, native.string()).has_value());
  EXPECT_FALSE(fs::exists(native / "daemon"));
}

struct RebindCase {
  const char* name;
  std::string mode;
  std::string bundle;  // "@R" stands for the runtime folder through a link
  bool rebound;
};
// Listed by its name, not its bytes.
void PrintTo(const RebindCase& c, std::ostream* out) { *out << c.name; }

// Each row gets a fresh fixture, with its own temporary directory and runtime copy.
class Rebind : public EmbeddedRuntimeTest, public ::testing::WithParamInterface<RebindCase> {};

TEST_P(Rebind, FollowsOnlyAMovedApplicationsRuntime) {
  const auto& c = GetParam();
  fs::create_directory_symlink(resources / "runtime", fs::path(dir.path()) / "link");
  // The link lies in the temporary directory, whose path is unknown when the table of cases is
  // built, so the marker is resolved here.
  const std::string bundle = c.bundle == "@R" ? (fs::path(dir.path()) / "link").string() : c.bundle;
  const fs::path at = fs::path(dir.path()) / "home";
  // The python entry is there to show that rebinding changes the bundle and carries the other keys
  // over.
  const json config = {
      {"schema", 1}, {"execution_mode", c.mode}, {"bundle", bundle}, {"python", "/x/python3"}};
  writeText(at / "config.json", config.dump());

  const auto got = EmbeddedRuntime::rebindIfMoved(runtime, at.string());
  ASSERT_TRUE(got.ok()) << got.error().description;
  EXPECT_EQ(*got, c.rebound);
  if (!c.rebound) {
    // The file was written in compact form, so even a rewrite with equal values but new layout
    // would fail here.
    EXPECT_EQ(contents(at / "config.json"), config.dump());
    return;
  }
  json expected = config;
  expected["bundle"] = runtime;
  EXPECT_EQ(contents(at / "config.json"), expected.dump(2)) << "pretty-printed, keys sorted";
  EXPECT_EQ(modeOf(at / "config.json"), 0600u);
  EXPECT_TRUE(EmbeddedRuntime::homeUsesEmbeddedRuntime(runtime, at.string()));
  // Nothing else may stay beside the config, such as a temporary file from replacing it.
  for (const auto& entry : fs::directory_iterator(at)) EXPECT_EQ(entry.path().filename(), "config.json");
}

// Of the metal-only rows, the old path ending in share/pimlax_menubar/runtime is followed and
// /opt/runtime is kept. A link that leads to the present runtime counts as already bound. The row
// names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    EmbeddedRuntime, Rebind,
    ::testing::Values(RebindCase{"MovedApplication", "metal-only", "/old/place/share/pimlax_menubar/runtime",
                                 true},
                      RebindCase{"RuntimeOutsideAnApplication", "metal-only", "/opt/runtime", false},
                      RebindCase{"NotMetalOnly", "native", "/old/place/share/pimlax_menubar/runtime", false},
                      RebindCase{"AlreadyHereThroughALink", "metal-only", "@R", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A config nested past the readers' bound is unreadable: left as it is,
// never written back (a pretty-printed deep value costs the square of its depth).
TEST_F(EmbeddedRuntimeTest, ADeepConfigIsNotRebound) {
  const fs::path at = fs::path(dir.path()) / "home";
  // Apart from the 20,000 nested arrays this is the moved-application case, so the depth alone
  // prevents the rebinding.
  const std::string text = R"({"schema":1,"execution_mode":"metal-only","bundle":)"
                           R"("/old/place/share/pimlax_menubar/runtime","extra":)" +
                           std::string(20'000, '[') + std::string(20'000, ']') + "}";
  writeText(at / "config.json", text);
  const auto got = EmbeddedRuntime::rebindIfMoved(runtime, at.string());
  ASSERT_TRUE(got.ok()) << got.error().description;
  EXPECT_FALSE(*got);
  EXPECT_EQ(contents(at / "config.json"), text);
}

TEST_F(EmbeddedRuntimeTest, ServeMetalStartsWhenNoSocketAnswersWithItsOutputAppended) {
  // Neither a service binary nor one on PATH: serve-metal only records.
  support::ScopedEnv noService{{"ZUNOR_SERVICE_BIN", std::nullopt}, {"PATH", "/usr/bin:/bin"}};
  const fs::path fresh = home("fresh");
  const fs::path used = home("used");
  // The earlier line shows whether a launch appends to the log or truncates it.
  writeText(used / "daemon/embedded-daemon.log", "earlier\n");

  for (const auto& at : {fresh, used}) {
    auto started = EmbeddedRuntime::launchDaemonIfNeeded(runtime, at.string());
    ASSERT_TRUE(started.has_value()) << at;
    const fs::path log = at / "daemon/embedded-daemon.log";
    // The launch returns before the child has necessarily written anything, so the log is polled.
    ASSERT_TRUE(eventually([&] { return contents(log).find("serve-metal: ") != std::string::npos; }))
        << contents(log);
    const std::string text = contents(log);
    const std::string earlier = at == used ? "earlier\n" : "";
    ASSERT_TRUE(text.starts_with(earlier + "serve-metal: ")) << text;
    // The prefix "serve-metal: " is 13 characters long. After the 8 bytes of "earlier" and its
    // newline, the JSON therefore starts at offset 21.
    const json recorded = json::parse(text.substr(earlier.size() + 13));
    EXPECT_EQ(recorded["argv"], json::array({at.string()}));
    // Modes are checked only where the launch created the folder and the log; in the used home
    // writeText made both, with default permissions.
    if (at == fresh) {
      EXPECT_EQ(modeOf(log), 0600u);
      EXPECT_EQ(modeOf(at / "daemon"), 0700u);
    }
    started->terminate();
    EXPECT_TRUE(started->wait(5s).has_value());
  }
}

TEST_F(EmbeddedRuntimeTest, AStoppedCallerStartsNothingBehindASilentSocket) {
  support::ScopedEnv noService{{"ZUNOR_SERVICE_BIN", std::nullopt}, {"PATH", "/usr/bin:/bin"}};
  const fs::path at = home("held");
  fs::create_directories(at / "daemon");
  // This socket accepts a connection but sends no reply, so a launch cannot tell at once whether a
  // service is there.
  ScriptedControlSocket silent(at / "daemon/control.sock", std::nullopt);
  const double began = DaemonClient::now();
  // The predicate turns true after 0.2 seconds. The launch must then give up without starting
  // anything, well inside the 5 seconds allowed below.
  auto started = EmbeddedRuntime::launchDaemonIfNeeded(runtime, at.string(),
                                                       [&] { return DaemonClient::now() - began > 0.2; });
  EXPECT_FALSE(started.has_value());
  EXPECT_LT(DaemonClient::now() - began, 5.0);
  EXPECT_FALSE(fs::exists(at / "daemon/embedded-daemon.log"));
  // A single connection shows that the launch did not try again on the silent socket.
  EXPECT_EQ(silent.connections(), 1);
}

TEST_F(EmbeddedRuntimeTest, ServeMetalRunsTheServiceOnTheHomesSocket) {
  support::FakeHost host;
  host.file("proc/sys/kernel/random/boot_id", "0b7c1d2e-0000-4000-8000-000000000001\n");
  support::ScopedEnv service{{"ZUNOR_SERVICE_BIN", ZUNOR_SERVICE_BIN},
                             {"ZUNOR_ROOT", dir / "root"},
                             {"ZUNOR_TMP_ROOT", dir / "tmp"}};
  fs::create_directories(fs::path(dir.path()) / "tmp");
  const fs::path at = fs::path(dir.path()) / "home";
  // The first call creates the home and the second seeds its owners file; one call alone would
  // leave the owners missing.
  ASSERT_TRUE(EmbeddedRuntime::ensureInitialized(runtime, at.string()).ok());
  ASSERT_TRUE(EmbeddedRuntime::ensureInitialized(runtime, at.string()).ok());

  auto started = EmbeddedRuntime::launchDaemonIfNeeded(runtime, at.string());
  ASSERT_TRUE(started.has_value());
  const DaemonClient client((at / "daemon/control.sock").string(), "operator", std::nullopt);
  // Keeps the latest refusal for the failure message, as the service may need several polls before
  // it answers.
  std::string last;
  EXPECT_TRUE(eventually([&] {
    const auto status = client.call("status", json::object());
    last = status.ok() ? "" : status.description();
    return status.ok();
  })) << last
      << "\n"
      << contents(at / "daemon/embedded-daemon.log");
  auto second = EmbeddedRuntime::launchDaemonIfNeeded(runtime, at.string());
  EXPECT_FALSE(second.has_value()) << "it answers now";
  // Should a second process have started after all, it is ended here so that it does not outlive
  // the test.
  if (second) second->terminate();
  started->terminate();
  EXPECT_TRUE(started->wait(5s).has_value());
}

TEST(EmbeddedRuntimeService, ASocketWhereTheServiceAnswersStartsNothing) {
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m({"--metal-only"}, support::ServingMachine::Socket::home);
  // The home's own bundle copy becomes a complete runtime folder.
  copyRuntimeInto(m.home / "bundle");
  const std::string runtime = (m.home / "bundle").string();
  // The binding has to hold first: a launch for an unbound home also returns nothing, and the next
  // check would then pass for the wrong reason.
  ASSERT_TRUE(EmbeddedRuntime::homeUsesEmbeddedRuntime(runtime, m.home.string()));
  EXPECT_FALSE(EmbeddedRuntime::launchDaemonIfNeeded(runtime, m.home.string()).has_value());
  EXPECT_FALSE(fs::exists(m.home / "daemon/embedded-daemon.log"));
}

}  // namespace
