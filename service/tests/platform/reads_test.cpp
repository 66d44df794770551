/*
 * Runs real child processes through the read adapter and checks its output budget, its deadlines,
 * its error texts and the environment it hands on. Most commands are small shell scripts that
 * provoke one situation each, such as a full pipe, a leftover grandchild or a death by signal.
 * Scripts that start background processes write the pid to a file, which read_pid waits for and
 * process_gone then watches. The last test runs the daily runtime's status command the way the
 * service does.
 */
#include "platform/reads.h"

#include "base/text.h"
#include "platform/timing.h"
#include "support/daily_home.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The script travels as a single argument, so its quoting is interpreted by the shell alone.
reads::Command sh(const std::string& script) { return reads::Command("/bin/sh").arg("-c").arg(script); }

// The adapter takes a point in time, not a duration, so the clock starts when this is called.
reads::Deadline deadline_in(std::chrono::milliseconds ms) { return reads::Clock::now() + ms; }

using support::slurp;

// Gone means no such process, or a zombie that only waits for its reaper.
bool process_gone(pid_t pid) {
  // Polls for up to 200 times 50 ms, about 10 seconds, because a killed process disappears only
  // some time after the signal.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists.
    if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The command name stands in parentheses and may itself contain spaces or parentheses, so
      // the search is for the last one. In "12 (sh) Z 1" the state letter is two characters after
      // it.
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Reads the pid a script wrote, waiting until the file is complete.
pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::string text = slurp(file);
    // The final newline marks a complete write; without that check a half-written 1234 could be
    // taken for pid 12.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(25ms);
  }
  // The callers assert that the pid is above 0, which keeps -1 from reaching kill, where it would
  // address many processes at once.
  return -1;
}

}  // namespace

TEST(Reads, ExactBudgetOverBothStreamsIsAccepted) {
  // Half on each stream, standard error first: neither may block the other.
  const std::string half = std::to_string(reads::output_limit / 2);
  // A reader that drained standard output to its end first would hang as soon as the standard
  // error pipe filled up, because the script would never get to its second command.
  auto result = reads::output(sh("head -c " + half + " /dev/zero >&2; head -c " + half + " /dev/zero"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->out.size(), reads::output_limit / 2);
  EXPECT_EQ(result->err.size(), reads::output_limit / 2);
  EXPECT_TRUE(WIFEXITED(result->status));
  EXPECT_EQ(WEXITSTATUS(result->status), 0);
}

TEST(Reads, OneByteOverBudgetFailsAndKillsTheGroup) {
  support::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  const std::string half = std::to_string(reads::output_limit / 2);
  // The background sleep gives up all three streams, so it does not hold the pipes open. The two
  // halves use up the budget and the printf adds the byte too many. The final sleep keeps the
  // shell alive, so the call can return promptly only by acting on the limit.
  auto result = reads::output(sh("sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file.string() +
                                 "'; head -c " + half + " /dev/zero; head -c " + half +
                                 " /dev/zero >&2; printf x; sleep 1000"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, reads::ErrorKind::other);
  EXPECT_EQ(result.error().message, "read adapter output exceeds limit");
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  // The grandchild is not the adapter's own child, so it ends only if the kill reaches the whole
  // group.
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(Reads, PassedDeadlineStartsNothing) {
  support::TempDir dir;
  const auto marker = dir.path() / "started";
  auto result = reads::capture_until(sh("touch '" + marker.string() + "'"), reads::Clock::now() - 1ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, reads::ErrorKind::timed_out);
  EXPECT_EQ(result.error().message, "read adapter deadline exceeded before spawn");
  // Gives a wrongly started child time to create the marker before its absence is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(marker));
}

// A pipe reports its end only when the last writer closes it, so the child's exit alone does not
// finish the read. The deadline has to end the wait and also reach the process left behind.
TEST(Reads, DeadlineKillsChildAndTheGrandchildHoldingThePipe) {
  support::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  // The child exits at once; its grandchild keeps standard output open.
  auto result = reads::capture_until(sh("sleep 1000 & echo $! > '" + pid_file.string() + "'; exit 0"),
                                     deadline_in(500ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, reads::ErrorKind::timed_out);
  // Differs from the message for a deadline that passed before the start, so the two cases can be
  // told apart.
  EXPECT_EQ(result.error().message, "read adapter deadline exceeded");
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

// A non-zero exit or a death by signal still counts as a successful capture; only the status tells
// them apart. In the scripts $$ is the shell's own pid, so the shell kills itself.
TEST(Reads, ExitStatusesAreCapturedAndNamed) {
  struct Case {
    const char* script;
    const char* text;
  } cases[] = {
      {"exit 0", "exit status: 0"},
      {"echo oops >&2; exit 3", "exit status: 3"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto result = reads::output(sh(c.script));
    ASSERT_TRUE(result.ok()) << c.script << ": " << result.error().message;
    EXPECT_EQ(text::exit_status_text(result->status), c.text) << c.script;
  }
}

// Standard output is held to strict UTF-8 and refused with the offset of the bad byte, 4 after
// "bad ". Standard error only feeds a message, so its bad bytes are replaced instead. On failure
// the captured output is dropped, as "out" in the second row shows.
TEST(Reads, HostTextNeedsCleanExitAndUtf8) {
  struct Case {
    const char* script;
    bool ok;
    std::string text;  // output, or the error message
  } cases[] = {
      {"printf 'a\\nb\\n'", true, "a\nb\n"},
      {"printf 'out'; printf 'no such thing' >&2; exit 1", false,
       "host observation failed (exit status: 1): no such thing"},
      {"kill -KILL $$", false, "host observation failed (signal: 9 (SIGKILL)): "},
      {"printf 'bad \\377 byte'", false, "invalid utf-8 sequence of 1 bytes from index 4"},
      {"printf '\\377' >&2; exit 2", false, "host observation failed (exit status: 2): \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto result = reads::host_text_until(sh(c.script), deadline_in(20s));
    // Stops the test on a mismatch, before value() or error() is read from a result that holds the
    // other one.
    ASSERT_EQ(result.ok(), c.ok) << c.script;
    if (c.ok)
      EXPECT_EQ(result.value(), c.text);
    else
      EXPECT_EQ(result.error().message, c.text) << c.script;
  }
}

// tr turns 5000 zero bytes into as many letters, so 904 of them must be cut from the message.
TEST(Reads, HostTextKeepsOnlyTheFirst4096CharactersOfStandardError) {
  auto result =
      reads::host_text_until(sh("head -c 5000 /dev/zero | tr '\\0' 'e' >&2; exit 1"), deadline_in(20s));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "host observation failed (exit status: 1): " + std::string(4096, 'e'));
}

// The product's cap is 5 s; a shorter one shows the same thing.
TEST(Reads, HostTextNeverWaitsBeyondItsLimit) {
  // The caller's deadline is an hour away, so the shorter limit for host tools must be the one
  // that ends the call.
  const timing::ScopedLimit cap(timing::Limit::host_tool, 500ms);
  const auto start = reads::Clock::now();
  auto result = reads::host_text_until(sh("sleep 60"), deadline_in(3600s));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "read adapter deadline exceeded");
  // Deliberately loose for slow machines, yet well below the 60 seconds the script would take.
  EXPECT_LT(reads::Clock::now() - start, 30s);
}

// A program that cannot be executed is reported as an error of the call, not as a child that ran
// and exited with some status.
TEST(Reads, StartFailureIsTheSystemError) {
  auto result = reads::output(reads::Command("/nonexistent/tool"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, reads::ErrorKind::other);
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

TEST(Reads, ClearedEnvironmentAndWorkingDirectory) {
  support::TempDir dir;
  // The program is found through the child's PATH, not the service's.
  auto cmd = reads::Command("env").env_clear().env("PATH", "/usr/bin:/bin").env("LC_ALL", "C");
  auto env = reads::output(cmd);
  ASSERT_TRUE(env.ok()) << env.error().message;
  // The full text is compared, so an inherited variable would fail the test, as would a change in
  // the order in which they were set.
  EXPECT_EQ(env->out, "PATH=/usr/bin:/bin\nLC_ALL=C\n");

  ::setenv("READS_TEST_INHERITED", "yes", 1);
  // The three parts show an inherited variable, one set and then removed again, and the child's
  // working directory. The removal comes after the set and must win, which leaves nothing between
  // the slashes.
  auto changed = reads::output(sh("echo \"$READS_TEST_INHERITED/$READS_TEST_GONE/$PWD\"")
                                   .env("READS_TEST_GONE", "set")
                                   .env_remove("READS_TEST_GONE")
                                   .current_dir(dir.path().string()));
  ::unsetenv("READS_TEST_INHERITED");
  // Checked only after the variable is unset, because a failing ASSERT leaves the test at once and
  // would leak it into later tests.
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(changed->out, "yes//" + dir.path().string() + "\n");
}

TEST(Reads, RuntimeStatusIsCapturedAsTheServiceRunsIt) {
  support::TempDir dir;
  const auto home = support::make_daily_home(dir / "home");
  const auto tool = (support::runtime_dir() / "native-hip" / "pimlax_daily.py").string();
  struct Case {
    const char* knobs;
    // The runtime also exits with 3 while loading, so the adapter must deliver the output of a
    // non-zero exit too.
    int exit;
    const char* health;
  } cases[] = {
      {"{}", 0, "stopped"},
      {R"({"status": {"health": "loading", "problems": ["warming up"]}})", 3, "loading"},
  };
  for (const auto& c : cases) {
    // Rewritten for each row, since both runs share one home directory.
    support::write_knobs(home, c.knobs);
    // The -B option keeps Python from writing bytecode files next to the runtime's sources.
    auto command = reads::Command("python3")
                       .arg("-B")
                       .arg(tool)
                       .arg("status")
                       .arg("--json")
                       .env("PIMLAX_DAILY_HOME", home.string())
                       .env("ZUNOR_DAILY_HOME", home.string())
                       .env("PIMLAX_STANDIN_LOG", (home / "standin.log").string())
                       .env_remove("PIMLAX_REGISTRY_ID")
                       .env("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
    auto result = reads::output(command);
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_TRUE(WIFEXITED(result->status));
    EXPECT_EQ(WEXITSTATUS(result->status), c.exit) << result->err;
    // Only standard output is parsed, so a stray log line mixed into it would break the parse.
    auto doc = nlohmann::ordered_json::parse(result->out);
    EXPECT_EQ(doc["health"], c.health);
    EXPECT_TRUE(doc["problems"].is_array());
    // The runtime logs how it was started into the log it is given, not among its answer.
    std::ifstream in(home / "standin.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("\"PIMLAX_DAILY_HOME\": \"" + home.string() + "\""), std::string::npos);
    EXPECT_EQ(result->err.find("pimlax-standin"), std::string::npos) << result->err;
  }
}
