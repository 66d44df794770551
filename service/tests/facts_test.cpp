/*
 * Checks the host observations in facts: boot identity, the operation that holds op.lock, log
 * tails, tool runs and text splitting. Temporary trees stand for the host: HostRootScope redirects
 * the host root through an environment variable, and HeldLock plays the working runtime by keeping
 * an flock. The final test uses the Python runtime itself and probes the lock while it serves and
 * stops. The variable belongs to the whole process, so a scope has to end before another test
 * reads the real host.
 */
#include "facts.h"

#include "host_root.h"
#include "reads.h"
#include "support/daily_home.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using nlohmann::ordered_json;

namespace {

// Points the host root at a temporary tree for the life of the object.
class HostRootScope {
 public:
  // The old value is copied before setenv, because the string that getenv points to may not
  // survive the change.
  explicit HostRootScope(const std::filesystem::path& root) {
    if (const char* old = std::getenv(host_root::variable)) previous_ = old;
    ::setenv(host_root::variable, root.c_str(), 1);
  }
  // An unset variable is not the same as an empty one, so it is removed again when there was
  // nothing to restore.
  ~HostRootScope() {
    if (previous_)
      ::setenv(host_root::variable, previous_->c_str(), 1);
    else
      ::unsetenv(host_root::variable);
  }

 private:
  std::optional<std::string> previous_;
};

// Holds an exclusive flock on a file through its own open file description,
// as the runtime does while it works.
class HeldLock {
 public:
  // An flock belongs to the open file description, so a probe that opens the file again conflicts
  // with this one even inside the same process. LOCK_NB turns a taken lock into locked() == false
  // where a plain LOCK_EX would hang.
  explicit HeldLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0) locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  // No copy of the descriptor is made here, so closing it also drops the lock.
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace

// The newline after the id is trimmed off, and a file with only white space counts as unavailable,
// not as an empty id.
TEST(Facts, BootIdentityFromTheKernelFile) {
  struct Case {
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
    // Declared after root and so destroyed first: the variable is restored before the tree is
    // deleted.
    HostRootScope scope(root.path());
    auto boot = facts::boot();
    ASSERT_EQ(boot.ok(), c.ok) << c.text;
    // Only the unreadable case names a path, and that path starts with the temporary root, so its
    // expected text is put together at run time.
    if (c.ok)
      EXPECT_EQ(boot.value(), c.text);
    else if (c.content)
      EXPECT_EQ(boot.error(), c.text);
    else
      EXPECT_EQ(boot.error(), root.path().string() + c.text);
  }
}

TEST(Facts, BootIdentityOfThisMachine) {
  auto boot = facts::boot();
  ASSERT_TRUE(boot.ok()) << boot.error();
  // The text form of a UUID has 32 hex digits and 4 hyphens, so a newline left on the end would
  // give 37.
  EXPECT_EQ(boot.value().size(), 36u);
}

// The name is the first word of op.lock and counts only while the lock is held: "stop 4242" gives
// null when unlocked and "stop" when held. A held file without a readable word still means busy,
// and is reported as "serve".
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
    std::optional<HeldLock> lock;
    if (c.content) {
      home.write("op.lock", *c.content);
      if (c.held) {
        lock.emplace(home / "op.lock");
        ASSERT_TRUE(lock->locked()) << c.name;
      }
    }
    EXPECT_EQ(facts::running_operation(home.path()), c.expected) << c.name;
    // The probe must not create op.lock where there was none, nor remove one that exists.
    EXPECT_EQ(std::filesystem::exists(home / "op.lock"), c.content.has_value()) << c.name;
  }
}

TEST(Facts, ProbingAFreeLockLeavesItFree) {
  support::TempDir home;
  home.write("op.lock", "serve\n");
  EXPECT_EQ(facts::running_operation(home.path()), nullptr);
  // HeldLock does not wait, so it would fail here if the probe had kept its own lock.
  HeldLock after(home / "op.lock");
  EXPECT_TRUE(after.locked());
}

TEST(Facts, LogTailKeepsTheLast8192Bytes) {
  support::TempDir dir;
  std::string big;
  for (int i = 0; i < 10000; ++i) big += static_cast<char>('a' + i % 26);
  EXPECT_EQ(facts::log_tail(dir.write("small.log", "abc")), "abc");
  // Of 10000 bytes the first 1808 are dropped. The letters repeat every 26 bytes, so a window that
  // is off by one shows up.
  EXPECT_EQ(facts::log_tail(dir.write("big.log", big)), big.substr(10000 - 8192));
  EXPECT_EQ(facts::log_tail(dir.write("empty.log", "")), "");
  EXPECT_EQ(facts::log_tail(dir.write("bad.log", "ok\xFFok")), "ok\xEF\xBF\xBDok");
  // A missing log gives nothing at all, which callers can tell from the empty text of an empty
  // log.
  EXPECT_EQ(facts::log_tail(dir / "missing.log"), std::nullopt);
}

TEST(Facts, RunUsesTheFixedToolPath) {
  // "sh" is found through the PATH that the runner sets.
  auto path = facts::run("sh", {"-c", "printf %s \"$PATH\""});
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), "/usr/bin:/bin:/usr/sbin:/sbin");

  // The text from stderr follows the exit status unchanged, with its newline.
  auto failed = facts::run("sh", {"-c", "echo nope >&2; exit 4"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "sh: host observation failed (exit status: 4): nope\n");

  auto missing = facts::run("/usr/bin/no-such-tool", {"list"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "/usr/bin/no-such-tool: No such file or directory (os error 2)");
}

TEST(Facts, BetweenAndTokens) {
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
  // The first opening mark wins, and the closing mark is looked for after it: "a (b) c (d)" gives
  // "b". An empty span gives an empty string, while a missing mark gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(facts::between(c.text, c.opening, c.closing), c.expected) << c.text;

  // U+00A0 and U+3000 separate tokens just as ASCII blanks do.
  EXPECT_EQ(facts::tokens(" 123\ttag\u00A0registry_id=0x1\u3000\n"),
            (std::vector<std::string>{"123", "tag", "registry_id=0x1"}));
  EXPECT_TRUE(facts::tokens(" \r\n").empty());
  EXPECT_EQ(facts::trim("\u2003 66 \n"), "66");
}

TEST(Facts, RunningOperationFollowsTheRuntimeAtWork) {
  support::TempDir dir;
  const auto home = support::make_daily_home(dir / "home");
  support::write_knobs(home, R"({"serve": {"delay": 2}, "stop": {"delay": 2}})");
  const auto tool = (support::runtime_dir() / "native-hip" / "pimlax_daily.py").string();

  for (std::string op : {"serve", "stop"}) {
    // The -B option keeps Python from writing bytecode files beside the runtime's sources.
    auto command = reads::Command("python3").arg("-B").arg(tool).arg(op).env("PIMLAX_DAILY_HOME", home.string());
    if (op == "serve") command.arg("demo-7b");
    std::atomic<bool> done = false;
    std::optional<reads::Result<reads::Output>> result;
    // The worker fills result before it sets done, and the test reads result only after join, so
    // no further lock is needed.
    std::thread worker([&] {
      result.emplace(reads::output(command));
      done = true;
    });
    // Probe the whole time the runtime works: the probe must never make it fail.
    std::set<std::string> seen;
    while (!done) {
      auto name = facts::running_operation(home);
      if (name.is_string()) seen.insert(name.get<std::string>());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.join();
    ASSERT_TRUE(result->ok()) << result->error().message;
    EXPECT_EQ(result->value().status, 0) << result->value().err;
    // Equality asks for two things: the probe saw this operation at least once, and it never
    // reported another name.
    EXPECT_EQ(seen, std::set<std::string>{op});
    EXPECT_EQ(facts::running_operation(home), nullptr);
  }
}
