/*
 * Checks what the service reads from the host: boot identity, the operation that holds op.lock,
 * log tails, tool output, process state and the combined machine observation. The simple probes
 * run against temporary files, locks and child processes. The machine tests share a fixture that
 * builds a fake host and a private temporary root, then call facts::observe with a profile, an
 * active session and an optional selected GPU id. Without an id observe reports in its legacy
 * form; with one it looks at the markers and driver of that GPU. Because environment variables
 * redirect the roots, the objects that set them must outlive the calls they serve.
 */
#include "observe/facts.h"

#include "base/text.h"
#include "platform/host_root.h"
#include "platform/reads.h"
#include "support/daily_home.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

using nlohmann::ordered_json;

namespace {

// Points the host root at a temporary tree for the life of the object.
class HostRootScope {
 public:
  // Copies the old value into a string before setting the new one, because setenv may invalidate
  // the pointer that getenv returned.
  explicit HostRootScope(const std::filesystem::path& root) {
    if (const char* old = std::getenv(host_root::variable)) previous_ = old;
    ::setenv(host_root::variable, root.c_str(), 1);
  }
  // Puts back the earlier value, or removes the variable if it was not set before, so later tests
  // see the environment they started with.
  ~HostRootScope() {
    if (previous_)
      ::setenv(host_root::variable, previous_->c_str(), 1);
    else
      ::unsetenv(host_root::variable);
  }

 private:
  // Empty means the variable was unset, which is different from being set to an empty text.
  std::optional<std::string> previous_;
};

// Holds an exclusive flock on a file through its own open file description,
// as the runtime does while it works.
class HeldLock {
 public:
  // LOCK_NB makes a lock that is already taken show up as locked() == false instead of blocking
  // the test. Opening for reading is enough, as flock does not need write access.
  explicit HeldLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0) locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  // Closing the descriptor releases the lock, since no other descriptor shares this open file
  // description. O_CLOEXEC keeps a program started meanwhile from inheriting it and prolonging the
  // lock.
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  // Stays false when either the open or the flock fails, so a test should check locked() before
  // relying on the lock.
  bool locked_ = false;
};

}  // namespace

TEST(Facts, BootIdentityFromTheKernelFile) {
  struct Case {
    // No value means that the file is not created at all, which must give the system's error text
    // and not the message for blank content.
    std::optional<std::string> content;
    bool ok;
    std::string text;
  } cases[] = {
      {"0f5e3c9a-6c1b-4b59-9a51-7f3ad1c2e8d4\n", true, "0f5e3c9a-6c1b-4b59-9a51-7f3ad1c2e8d4"},
      {"  \t\n", false, "boot identity unavailable"},
      {"", false, "boot identity unavailable"},
      {std::nullopt, false, "/proc/sys/kernel/random/boot_id: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    support::TempDir root;
    if (c.content) root.write("proc/sys/kernel/random/boot_id", *c.content, 0444);
    // Declared after the directory, so the variable is restored before the tree it points to is
    // removed.
    HostRootScope scope(root.path());
    auto boot = facts::boot();
    ASSERT_EQ(boot.ok(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(boot.value(), c.text);
    else if (c.content)
      EXPECT_EQ(boot.error(), c.text);
    else
      EXPECT_EQ(boot.error(), "sysctl: " + root.path().string() + c.text);
  }
}

// Without a HostRootScope this reads the real kernel file. A UUID in text form has 32 hex digits
// and 4 hyphens, hence 36 characters with the line end removed.
TEST(Facts, BootIdentityOfThisMachine) {
  auto boot = facts::boot();
  ASSERT_TRUE(boot.ok()) << boot.error();
  EXPECT_EQ(boot.value().size(), 36u);
}

// The lock decides whether something runs, and the text only names it: "stop 4242" without a lock
// gives null. For a held lock the first word is the name, so "\n  torch-run\tmodel" gives
// "torch-run", while empty, blank or non-text content falls back to "serve".
TEST(Facts, RunningOperationNamesTheHolderOfTheLock) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no op.lock at all
    bool held;
    ordered_json expected;
  } cases[] = {
      {"no lock file", std::nullopt, false, nullptr},
      {"unlocked file", "stop 4242\n", false, nullptr},
      {"held, empty", "", true, "serve"},
      {"held, blank", " \n\t", true, "serve"},
      {"held by stop", "stop 4242\n", true, "stop"},
      {"held by a torch run", "\n  torch-run\tmodel", true, "torch-run"},
      {"held, not text", "\xFF\xFE", true, "serve"},
  };
  for (const auto& c : cases) {
    support::TempDir home;
    // Declared after the directory so that the lock is released before the directory goes away. It
    // stays empty for the rows where nobody holds the lock.
    std::optional<HeldLock> lock;
    if (c.content) {
      home.write("op.lock", *c.content);
      if (c.held) {
        lock.emplace(home / "op.lock");
        ASSERT_TRUE(lock->locked()) << c.name;
      }
    }
    EXPECT_EQ(facts::running_operation(home.path()), c.expected) << c.name;
    // The probe must not create the lock file: in the first row it has to be absent afterwards as
    // well.
    EXPECT_EQ(std::filesystem::exists(home / "op.lock"), c.content.has_value()) << c.name;
  }
}

// A FIFO planted at op.lock must not stall the status, which probes the lock
// while the daemon holds its own.
TEST(Facts, FifoAtTheLockNamesNoOperationWithoutBlocking) {
  support::TempDir home;
  // Nobody opens the other end, so a plain blocking open of this FIFO for reading would wait
  // forever and hang the test.
  ASSERT_EQ(::mkfifo((home / "op.lock").c_str(), 0600), 0);
  EXPECT_EQ(facts::running_operation(home.path()), nullptr);
}

// A probe that takes the lock to test it must give it back before returning. If it did not, the
// non-blocking flock in HeldLock would fail here.
TEST(Facts, ProbingAFreeLockLeavesItFree) {
  support::TempDir home;
  home.write("op.lock", "serve\n");
  EXPECT_EQ(facts::running_operation(home.path()), nullptr);
  HeldLock after(home / "op.lock");
  EXPECT_TRUE(after.locked());
}

TEST(Facts, LogTailKeepsTheLast8192Bytes) {
  support::TempDir dir;
  std::string big;
  // The repeating alphabet makes positions distinguishable. The kept part starts at offset 10000 -
  // 8192 = 1808, where the letter is 'o' because 1808 % 26 is 14, so returning the first 8192
  // bytes instead would not match.
  for (int i = 0; i < 10000; ++i) big += static_cast<char>('a' + i % 26);
  EXPECT_EQ(facts::log_tail(dir.write("small.log", "abc")), "abc");
  EXPECT_EQ(facts::log_tail(dir.write("big.log", big)), big.substr(10000 - 8192));
  EXPECT_EQ(facts::log_tail(dir.write("empty.log", "")), "");
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, written here as its three
  // bytes, so the tail can be put into JSON.
  EXPECT_EQ(facts::log_tail(dir.write("bad.log", "ok\xFFok")), "ok\xEF\xBF\xBDok");
  // A missing log gives no value, while an empty log gives an empty text.
  EXPECT_EQ(facts::log_tail(dir / "missing.log"), std::nullopt);
}

TEST(Facts, RunUsesTheFixedToolPath) {
  // "sh" is found through the PATH that the runner sets.
  auto path = facts::run("sh", {"-c", "printf %s \"$PATH\""});
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), "/usr/bin:/bin:/usr/sbin:/sbin");

  // A tool that fails reports its exit status together with its standard error, whose final
  // newline is kept.
  auto failed = facts::run("sh", {"-c", "echo nope >&2; exit 4"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "sh: host observation failed (exit status: 4): nope\n");

  // A program that cannot be started gives the system error after its name, without the wording
  // used for a tool that ran and failed.
  auto missing = facts::run("/usr/bin/no-such-tool", {"list"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "/usr/bin/no-such-tool: No such file or directory (os error 2)");
}

// The search for the closing text starts behind the opening one. In the CDHash row the closing
// quote is also the first character of the input, yet the result is "abc". Nothing between the two
// marks gives an empty text, while a missing mark gives no value.
TEST(Facts, BetweenTakesTheFirstEnclosedText) {
  struct Case {
    const char* text;
    const char* opening;
    const char* closing;
    std::optional<std::string> expected;
  } cases[] = {
      {"com.x.Driver (1.2/34)", " (", "/", "1.2"},
      {"a (b) c (d)", "(", ")", "b"},
      {"\"IOUserServerCDHash\" = \"abc\"", "\"IOUserServerCDHash\" = \"", "\"", "abc"},
      {"open only (", "(", ")", std::nullopt},
      {"no opening", "(", ")", std::nullopt},
      {"()", "(", ")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(facts::between(c.text, c.opening, c.closing), c.expected) << c.text;
}

// Runs the daily tool for real and polls its lock meanwhile. This covers both directions: the
// probe must see the name that the tool writes, and the tool must still exit with 0 although the
// probe keeps touching its lock.
TEST(Facts, RunningOperationFollowsTheRuntimeAtWork) {
  support::TempDir dir;
  const auto home = support::make_daily_home(dir / "home");
  // The delays keep each operation at work long enough for the 20 ms polling below to catch it.
  support::write_knobs(home, R"({"serve": {"delay": 2}, "stop": {"delay": 2}})");
  const auto tool = (support::runtime_dir() / "native-hip" / "pimlax_daily.py").string();

  for (std::string op : {"serve", "stop"}) {
    auto command =
        reads::Command("python3").arg("-B").arg(tool).arg(op).env("PIMLAX_DAILY_HOME", home.string());
    if (op == "serve") command.arg("demo-7b");
    // Set by the worker after the result is stored, and atomic because the polling loop reads it
    // from the test's thread.
    std::atomic<bool> done = false;
    std::optional<reads::Result<reads::Output>> result;
    std::thread worker([&] {
      result.emplace(reads::output(command));
      done = true;
    });
    // Probe the whole time the runtime works: the probe must never make it fail.
    std::set<std::string> seen;
    while (!done) {
      auto name = facts::running_operation(home);
      // Null is expected before the tool takes the lock and after it lets go, so those polls are
      // ignored.
      if (name.is_string()) seen.insert(name.get<std::string>());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Join comes before the assertions: they may leave the test early, and destroying a thread
    // that is still joinable would terminate the program. It also makes reading the result free of
    // races.
    worker.join();
    ASSERT_TRUE(result->ok()) << result->error().message;
    EXPECT_EQ(result->value().status, 0) << result->value().err;
    // Comparing the whole set fails both when the operation was never seen and when another name
    // appeared, such as the fallback "serve" during a stop.
    EXPECT_EQ(seen, std::set<std::string>{op});
    EXPECT_EQ(facts::running_operation(home), nullptr);
  }
}

// ---- the machine observation ----

#include "platform/device_identity.h"
#include "platform/host_registry.h"
#include "support/fake_host.h"
#include "support/fake_servers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A private /tmp and a machine with one R9700 driven by the GPU driver.
class Observe : public ::testing::Test {
 protected:
  support::FakeHost host;
  support::TempDir tmp;
  // Members are built in declaration order, so this has to follow tmp, whose path it uses. It
  // redirects the marker and socket lookups away from the real temporary directory.
  support::ScopedEnv env{{facts::tmp_root_variable, tmp.path().string()}};
  // Used both as the loaded module's source version and as the hash that the profile expects, so
  // the driver facts match unless a test changes one side.
  static constexpr const char* srcversion = "5C1B2D3E4F5A6B7C8D9E0F1A";

  Observe() {
    host.r9700("0000:03:00.0");
    host.bind("0000:03:00.0", "amdgpu");
    host.render_node("0000:03:00.0", "renderD128");
    host.module("amdgpu", srcversion);
  }

  // Markers are reported under their full path, which differs from run to run, so the expected
  // keys have to be built here.
  std::string key(std::string_view name) const { return (tmp / name).string(); }
  // The expected driver as a daily configuration would state it. Tests erase or replace one entry
  // to turn "ok" false.
  ordered_json profile() const {
    return {{"dext_version", host_registry::driver.build_version}, {"dext_cdhash", srcversion}};
  }
  // Asks the registry for the id instead of assuming a number. The fixture has one GPU, so the
  // first provider is the right one; at() throws if the scan found none.
  std::uint64_t gpu_id() const {
    auto registry = host_registry::registry();
    auto scan = device_identity::scan_bindings(*registry);
    return scan->providers.at(0).registry_id;
  }
  // This text is not an owner's "pid tag" line. The legacy observation recognises it and reports
  // compatibility_guard with no pid and no tag.
  void guard() const { tmp.write("pemkora-gpu.lock", device_identity::compatibility_guard_text, 0600); }
};

}  // namespace

// Passing no selected id asks for the legacy markers. Their text is "pid tag ...": the first two
// words are kept and the rest is dropped, so " owner-tag more" yields "owner-tag".
TEST_F(Observe, LegacyMarkersAndGuard) {
  guard();
  // The test's own pid is certain to be running, which gives a predictable "alive": true.
  tmp.write("pemkora-tinygrad-quarantine", std::to_string(::getpid()) + " owner-tag more\n", 0644);
  auto seen = facts::observe(profile(), nullptr, std::nullopt);
  // The dumps are compared as text so that the order of the keys counts too, which ordered_json
  // preserves.
  EXPECT_EQ(
      seen.markers.dump(),
      ordered_json({{key("pemkora-gpu.lock"),
                     {{"pid", nullptr}, {"tag", nullptr}, {"alive", false}, {"compatibility_guard", true}}},
                    {key("pemkora-tinygrad-quarantine"),
                     {{"pid", ::getpid()}, {"tag", "owner-tag"}, {"alive", true}}}})
          .dump());

  // The pid may have one sign: "+1" is 1 and "-5" is -5, but "+-5" is no number and gives null.
  // Zero and negative numbers are reported yet not alive, as for kill() they address process
  // groups and not a single process.
  struct Case {
    const char* text;
    ordered_json pid;
    ordered_json tag;
    bool alive;
  } cases[] = {
      {"0 t", 0, "t", false},         {"-5 t", -5, "t", false},
      {"+1", 1, nullptr, true},  // another user's process counts as alive
      {"abc t", nullptr, "t", false}, {"+-5 t", nullptr, "t", false},
      {"", nullptr, nullptr, false},
  };
  std::filesystem::remove(tmp / "pemkora-gpu.lock");
  for (const auto& c : cases) {
    tmp.write("pemkora-gpu.lock", c.text, 0644);
    const auto entry = facts::observe(profile(), nullptr, std::nullopt).markers[key("pemkora-gpu.lock")];
    EXPECT_EQ(entry.dump(), ordered_json({{"pid", c.pid}, {"tag", c.tag}, {"alive", c.alive}}).dump())
        << c.text;
  }
}

TEST_F(Observe, LegacyMarkersThatCannotBeTrustedAreSkipped) {
  // A FIFO would block a plain open; links, directories and big files are
  // not markers either.
  ASSERT_EQ(::mkfifo((tmp / "pemkora-gpu.lock").c_str(), 0666), 0);
  // The target holds a well-formed marker line, so if the link were followed an entry would appear
  // and the check for "{}" would fail.
  tmp.write("elsewhere", "42 tag\n");
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "pemkora-tinygrad-quarantine");
  const auto start = std::chrono::steady_clock::now();
  auto seen = facts::observe(profile(), nullptr, std::nullopt);
  // Guards against a wait with a time limit inside observe; a wait without one would hang the test
  // before this line.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(seen.markers.dump(), "{}");

  std::filesystem::remove(tmp / "pemkora-gpu.lock");
  std::filesystem::remove(tmp / "pemkora-tinygrad-quarantine");
  // 2 + 1100 = 1102 bytes, which is over the limit of 1024 that the exact-size case below pins
  // down.
  tmp.write("pemkora-gpu.lock", "7 " + std::string(1100, 'x'), 0644);
  std::filesystem::create_directory(tmp / "pemkora-tinygrad-quarantine");
  EXPECT_EQ(facts::observe(profile(), nullptr, std::nullopt).markers.dump(), "{}");

  tmp.write("pemkora-gpu.lock", "7 " + std::string(1022, 'x'), 0644);  // exactly 1024 bytes
  EXPECT_EQ(facts::observe(profile(), nullptr, std::nullopt).markers.size(), 1u);
  // Short enough, but not valid UTF-8: the whole marker is left out, unlike a log tail, where bad
  // bytes are replaced.
  tmp.write("pemkora-gpu.lock", "7 \xff", 0644);
  EXPECT_EQ(facts::observe(profile(), nullptr, std::nullopt).markers.dump(), "{}");
}

// With a selected id the files are named after it in 16 hex digits, here 0000000000001234, and
// entries carry an "invalid" flag. The first file passes. The second differs in its mode, 0644
// instead of 0600, and none of its content is reported. The third is readable, but its presence
// under the old shared name is itself reported as invalid.
TEST_F(Observe, SelectedOwnershipMarkers) {
  const std::uint64_t id = 0x1234;
  const std::string hex = text::hex16(id);
  guard();  // present, but not a marker for a selected provider
  tmp.write("pimlax-device.lock." + hex, "123 t1 registry_id=0x" + hex + "\n", 0600);
  tmp.write("pimlax-device-quarantine." + hex, "123 t1 registry_id=0x" + hex + "\n", 0644);
  tmp.write("pemkora-tinygrad-quarantine", "123 t1 registry_id=0x" + hex + "\n", 0600);
  auto seen = facts::observe(profile(), nullptr, id);
  const ordered_json unreadable = {{"pid", nullptr}, {"tag", nullptr}, {"alive", false}, {"invalid", true}};
  EXPECT_EQ(seen.markers.dump(),
            ordered_json({{key("pimlax-device.lock." + hex),
                           {{"pid", 123}, {"tag", "t1"}, {"alive", false}, {"invalid", false}}},
                          {key("pimlax-device-quarantine." + hex), unreadable},
                          {key("pemkora-tinygrad-quarantine"),
                           {{"pid", 123}, {"tag", "t1"}, {"alive", false}, {"invalid", true}}}})
                .dump());

  // The same marker text under another selected id is not its marker.
  const std::string other = text::hex16(0x99);
  // File name and selected id agree on 0x99, but the text still names 0x1234, so the marker has to
  // be flagged.
  tmp.write("pimlax-device.lock." + other, "123 t1 registry_id=0x" + hex + "\n", 0600);
  EXPECT_EQ(facts::observe(profile(), nullptr, 0x99).markers[key("pimlax-device.lock." + other)]["invalid"],
            true);
}

TEST_F(Observe, LegacyDriverAndGpuFacts) {
  auto seen = facts::observe(profile(), nullptr, std::nullopt);
  // The registry picks this id, so the test checks its type and then copies it into the expected
  // object; the rest is compared exactly.
  ASSERT_TRUE(seen.dext["registry_id"].is_string());
  EXPECT_EQ(seen.dext.dump(), ordered_json({{"active", true},
                                            {"version", host_registry::driver.build_version},
                                            {"cdhash", srcversion},
                                            {"registry_id", seen.dext["registry_id"]},
                                            {"ok", true}})
                                  .dump());
  EXPECT_EQ(
      seen.gpu.dump(),
      R"({"name":"AMD Radeon AI PRO R9700","pci":"1002:7551","link":"PCIe Gen4 x16","thunderbolt":false})");
  EXPECT_FALSE(seen.api_up);
  EXPECT_TRUE(seen.owner.is_null());

  // A profile that lacks an expected value must not count as a match, even though the driver
  // itself is unchanged.
  auto no_hash = profile();
  no_hash.erase("dext_cdhash");
  EXPECT_EQ(facts::observe(no_hash, nullptr, std::nullopt).dext["ok"], false);
  auto float_version = profile();
  float_version["dext_version"] = 1.0;
  EXPECT_EQ(facts::observe(float_version, nullptr, std::nullopt).dext["ok"], false);
}

// With the device directory gone the GPU scan fails. The observation still returns, with a null
// GPU and the reason in the driver facts, so the status can show it.
TEST_F(Observe, LegacyPciFailureReplacesTheDriverFacts) {
  std::filesystem::remove_all(host.root() / "sys/bus/pci/devices");
  auto seen = facts::observe(profile(), nullptr, std::nullopt);
  EXPECT_TRUE(seen.gpu.is_null());
  EXPECT_EQ(seen.dext["ok"], false);
  EXPECT_TRUE(seen.dext["provider_registry_id"].is_null());
  EXPECT_TRUE(seen.dext["error"].get<std::string>().starts_with("ioreg: ")) << seen.dext;
}

TEST_F(Observe, SelectedDriverFactsAndTheirFailure) {
  const auto id = gpu_id();
  auto seen = facts::observe(profile(), nullptr, id);
  EXPECT_EQ(seen.gpu["registry_id"], "0x" + text::hex16(id));
  EXPECT_EQ(seen.dext["provider_registry_id"], "0x" + text::hex16(id));

  // No device has this id. The driver facts stay complete, with nulls, and repeat the requested id
  // in the form 0x plus 16 digits.
  seen = facts::observe(profile(), nullptr, 0x77);
  EXPECT_TRUE(seen.gpu.is_null());
  EXPECT_EQ(seen.dext.dump(),
            ordered_json({{"active", false},
                          {"version", nullptr},
                          {"cdhash", nullptr},
                          {"registry_id", nullptr},
                          {"provider_registry_id", "0x0000000000000077"},
                          {"ok", false},
                          {"error", "selected physical GPU is absent or ambiguous in IORegistry"}})
                .dump());
}

// The second broker sits where the scan for owners would look, and the marker tag and evidence
// root that a scan needs are present. Naming a socket in the active session must still keep the
// scan from happening.
TEST_F(Observe, ActiveSocketIsProbedAlone) {
  support::FakeBroker session(tmp / "session.sock", {.chunks = {R"({"state": "ready"})"
                                                                "\n"}});
  support::FakeBroker scanned(tmp / "pmx-a/control.sock", {.chunks = {R"({"state": "other"})"
                                                                      "\n"}});
  tmp.write("pemkora-gpu.lock", "1 tag\n", 0644);
  auto seen = facts::observe({{"evidence_root", "/ev"}}, {{"socket", session.path().string()}}, std::nullopt);
  EXPECT_EQ(seen.owner["state"], "ready");
  EXPECT_EQ(scanned.connections(), 0);
}

// An owner is accepted when its events_path equals evidence root + "/evidence/" + tag +
// "/native.stdout", here with "/ev" and "tag1". Both brokers give the matching reply, so the
// directory name decides: the "pmx-" prefix is case-sensitive and may have nothing after it.
TEST_F(Observe, OwnerFoundThroughTheMarkersTag) {
  const std::string events = "/ev/evidence/tag1/native.stdout";
  const std::string reply = R"({"state": "busy", "events_path": ")" + events + "\"}\n";
  support::FakeBroker upper(tmp / "PMX-x/control.sock", {.chunks = {reply}});
  support::FakeBroker bare(tmp / "pmx-/control.sock", {.chunks = {reply}});
  tmp.write("pemkora-gpu.lock", "1 tag1\n", 0644);
  auto seen = facts::observe({{"evidence_root", "/ev"}}, nullptr, std::nullopt);
  EXPECT_EQ(seen.owner["state"], "busy");
  EXPECT_EQ(upper.connections(), 0);
  EXPECT_EQ(bare.connections(), 1);

  // Without a tag or an evidence root nobody is asked.
  EXPECT_TRUE(facts::observe(ordered_json::object(), nullptr, std::nullopt).owner.is_null());
  tmp.write("pemkora-gpu.lock", "1\n", 0644);
  EXPECT_TRUE(facts::observe({{"evidence_root", "/ev"}}, nullptr, std::nullopt).owner.is_null());
  // Still the one connection from the first observation, so the two calls above returned null
  // without contacting the broker.
  EXPECT_EQ(bare.connections(), 1);
}

TEST_F(Observe, OwnerSocketsOfAnotherUserAreNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const std::string reply = R"({"state": "busy", "events_path": "/ev/evidence/tag1/native.stdout"})"
                            "\n";
  tmp.write("pemkora-gpu.lock", "1 tag1\n", 0644);
  // Three candidates, each wrong in one way: the directory has another owner, the socket has
  // another owner, or the directory is reached through a symbolic link. All of them would give a
  // matching reply if asked.
  support::FakeBroker foreign_dir(tmp / "pmx-dir/control.sock", {.chunks = {reply}});
  ASSERT_EQ(::chown((tmp / "pmx-dir").c_str(), 65534, 65534), 0);
  support::FakeBroker foreign_socket(tmp / "pmx-sock/control.sock", {.chunks = {reply}});
  ASSERT_EQ(::lchown((tmp / "pmx-sock/control.sock").c_str(), 65534, 65534), 0);
  std::filesystem::create_directory(tmp / "real");
  support::FakeBroker linked(tmp / "real/control.sock", {.chunks = {reply}});
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "pmx-link");

  EXPECT_TRUE(facts::observe({{"evidence_root", "/ev"}}, nullptr, std::nullopt).owner.is_null());
  // Counting connections shows that the candidates are dropped before connecting, not after
  // reading their reply.
  EXPECT_EQ(foreign_dir.connections() + foreign_socket.connections() + linked.connections(), 0);

  // Handing the directory back makes the same broker acceptable, which shows that ownership was
  // what ruled it out.
  ASSERT_EQ(::chown((tmp / "pmx-dir").c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_EQ(facts::observe({{"evidence_root", "/ev"}}, nullptr, std::nullopt).owner["state"], "busy");
}

TEST_F(Observe, ApiProbes) {
  // One reply serves both kinds of check: "id" is compared with a plain session's model name, and
  // "model" and "runtime" with the details of a shared session.
  support::FakeHttp server(
      "HTTP/1.1 200 OK\r\n\r\n{\"data\": [{\"id\": \"m\", \"model\": {\"k\": 1}, "
      "\"runtime\": {\"tag\": \"t\", \"boot\": \"b\", \"registry_id\": \"0x1\"}}]}");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  const std::int64_t self = ::getpid();
  EXPECT_TRUE(
      facts::observe(profile(), {{"model", "m"}, {"url", url}, {"http_pid", self}}, std::nullopt).api_up);
  // Without a URL there is nothing to probe, and the next check shows that a server which answers
  // but does not list the model is not up either.
  EXPECT_FALSE(facts::observe(profile(), {{"model", "m"}, {"http_pid", self}}, std::nullopt).api_up);
  EXPECT_FALSE(
      facts::observe(profile(), {{"model", "x"}, {"url", url}, {"http_pid", self}}, std::nullopt).api_up);

  // A shared API is checked against the session itself.
  ordered_json shared = {{"shared_api", true}, {"model", {{"k", 1}}},  {"tag", "t"},
                         {"boot", "b"},        {"registry_id", "0x1"}, {"configuration", {{"name", "cfg"}}},
                         {"url", url},         {"http_pid", self}};
  EXPECT_TRUE(facts::observe(profile(), shared, std::nullopt).api_up);
  auto other_tag = shared;
  other_tag["tag"] = "u";
  EXPECT_FALSE(facts::observe(profile(), other_tag, std::nullopt).api_up);

  // A native HTTP front that does not answer ends the check before the API.
  const int before = server.connections();
  auto native = shared;
  native["native_http"] = true;
  native["internal_url"] = "http://127.0.0.1:1";
  native["owner_pid"] = self;
  EXPECT_FALSE(facts::observe(profile(), native, std::nullopt).api_up);
  EXPECT_EQ(server.connections(), before);
}

#include <sys/wait.h>
#include <csignal>

TEST(FactsProcessStat, StateAndStartTimeEvenWithParenthesesInTheName) {
  support::TempDir dir;
  // The command name sits in parentheses and may hold ") " itself.
  const auto odd = dir.path() / "a) (b";
  std::filesystem::create_symlink("/bin/sleep", odd);
  reads::Command sleeper(odd.string());
  sleeper.arg("30");
  auto started = reads::spawn(sleeper, reads::Stdio{}, true);
  ASSERT_TRUE(started) << started.error().message;
  const int pid = started.value();

  auto own = facts::process_stat(::getpid());
  ASSERT_TRUE(own);
  auto running = facts::process_stat(pid);
  ASSERT_TRUE(running);
  EXPECT_NE(running->state, 'Z');
  // Equality is allowed because start times are counted in clock ticks, and both processes may
  // start within the same one.
  EXPECT_GE(running->start_time, own->start_time);

  ::kill(pid, SIGKILL);
  // Not reaped yet: a zombie, with the same start time.
  for (int i = 0; i < 200; ++i) {
    // The kill takes effect some time after the call returns, so the state is polled for up to 200
    // * 10 ms, about 2 seconds.
    auto now = facts::process_stat(pid);
    if (now && now->state == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto zombie = facts::process_stat(pid);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  // An unchanged start time lets a pid and its start time together identify a process, even after
  // it has died.
  EXPECT_EQ(zombie->start_time, running->start_time);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Reaping removes the process entry, so there is nothing left to read. Zero and negative numbers
  // give no value either.
  EXPECT_FALSE(facts::process_stat(pid));
  EXPECT_FALSE(facts::process_stat(0));
  EXPECT_FALSE(facts::process_stat(-1));
}
