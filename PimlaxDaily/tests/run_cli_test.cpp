#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <nlohmann/json.hpp>

#include "runtime/environment.h"
#include "runtime/run_cli.h"
#include "support/scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

DailyCLI child(std::optional<std::string> home = std::nullopt) {
  return DailyCLI{PIMLAX_PYTHON, PIMLAX_DAILY_FIXTURES "/child.py", std::move(home), false};
}

std::string readPid(const std::string& path) {
  std::ifstream in(path);
  std::string pid;
  in >> pid;
  return pid;
}

// A process that is gone, or reaped: neither running nor a zombie of ours.
bool goneWithin(const std::string& pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!fs::exists("/proc/" + pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RunCLI, MergesBothStreamsInOrder) {
  const auto result = runCLI(child(), {"interleave"}, {});
  EXPECT_EQ(result, (CommandResult{0, "out0\nerr0\nout1\nerr1\nout2\nerr2\n"}));
  EXPECT_EQ(runCLI(child(), {"stderr-only"}, {}), (CommandResult{0, "only on standard error\n"}));
}

TEST(RunCLI, PassesInterpreterFlagScriptAndArguments) {
  const auto result = runCLI(child(), {"argv", "two words", ""}, {});
  ASSERT_EQ(result.code, 0) << result.output;
  EXPECT_EQ(nlohmann::json::parse(result.output),
            nlohmann::json::array({PIMLAX_DAILY_FIXTURES "/child.py", "argv", "two words", ""}));
}

TEST(RunCLI, ReplacesInvalidUtf8) {
  EXPECT_EQ(runCLI(child(), {"invalid-utf8"}, {}).output, "a\uFFFDb\uFFFDc\u3042");
}

TEST(RunCLI, ReportsExitCodesAndSignalNumbers) {
  EXPECT_EQ(runCLI(child(), {"exit", "3"}, {}), (CommandResult{3, "leaving\n"}));
  EXPECT_EQ(runCLI(child(), {"signal", "9"}, {}).code, SIGKILL);
}

TEST(RunCLI, ReadsMoreThanThePipeHolds) {
  const auto result = runCLI(child(), {"much", "1000000"}, {}, 20.0);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.output.size(), 1000000u);
}

TEST(RunCLI, StartFailureIsMinusOneWithTheReason) {
  const auto result = runCLI(DailyCLI{"/nonexistent/python", "x.py", std::nullopt, false}, {}, {});
  EXPECT_EQ(result.code, -1);
  EXPECT_NE(result.output.find("No such file"), std::string::npos) << result.output;
  EXPECT_NE(result.output.back(), '\n');
}

TEST(RunCLI, ChildSeesAFixedPathAndTheRunnersHome) {
  // The value this process holds decides what "unchanged" means; both
  // states of the process are set here rather than inherited.
  for (const std::optional<std::string>& own :
       {std::optional<std::string>(), std::optional<std::string>("/own")}) {
    SCOPED_TRACE(own.value_or("no home in the process"));
    const support::ScopedEnv processHome{{"PIMLAX_DAILY_HOME", own}};
    Environment unchanged = {{"PATH", "/opt/evil"}, {"KEEP", "1"}};
    if (own) unchanged["PIMLAX_DAILY_HOME"] = *own;

    struct Case {
      const char* name;
      Environment given;
      std::optional<std::string> expectedHome;
    };
    Environment other = unchanged;
    other["PIMLAX_DAILY_HOME"] = "/somewhere/else";
    Environment removed = unchanged;
    removed.erase("PIMLAX_DAILY_HOME");
    std::vector<Case> cases = {{"unchanged", unchanged, "/the/home"}, {"another", other, "/somewhere/else"}};
    // Removing the key is a choice only when this process has one.
    if (own) cases.push_back({"removed", removed, std::nullopt});

    for (const Case& c : cases) {
      const auto result = runCLI(child("/the/home"), {"environment"}, c.given);
      ASSERT_EQ(result.code, 0) << result.output;
      const auto env = nlohmann::json::parse(result.output);
      EXPECT_EQ(env["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin") << c.name;
      EXPECT_EQ(env["KEEP"], "1") << c.name;
      EXPECT_FALSE(env.contains("HOME")) << "nothing is inherited";
      if (c.expectedHome) {
        EXPECT_EQ(env["PIMLAX_DAILY_HOME"], *c.expectedHome) << c.name;
      } else {
        EXPECT_FALSE(env.contains("PIMLAX_DAILY_HOME")) << c.name;
      }
    }
    // A runner without a home leaves the key as given.
    const auto env = nlohmann::json::parse(runCLI(child(), {"environment"}, other).output);
    EXPECT_EQ(env["PIMLAX_DAILY_HOME"], "/somewhere/else");
  }
}

// The one real wait of this suite (the time-out's own edge case).
TEST(RunCLI, TimeOutReturnsAtTheDeadlineAndLeavesNoZombie) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  // The deadline leaves a loaded machine time to start the child and write its pid; any return well
  // before the child's 30 s shows the deadline cut it.
  const auto result = runCLI(child(), {"sleep", dir / "pid", "30"}, {}, 4.9);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result,
            (CommandResult{-1, "no reply within 4 s (asked the reader to stop; its exit is not confirmed)"}));
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 20s);
  const std::string pid = readPid(dir / "pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(goneWithin(pid, 20s)) << "child " << pid << " still there (a zombie?)";
}

TEST(RunCLI, ChildThatClosesItsOutputButRunsOnTimesOut) {
  TempDir dir;
  const auto result = runCLI(child(), {"sleep", dir / "pid", "30", "close"}, {}, 2.5);
  EXPECT_EQ(result,
            (CommandResult{-1, "no reply within 2 s (asked the reader to stop; its exit is not confirmed)"}));
  const std::string pid = readPid(dir / "pid");
  ASSERT_FALSE(pid.empty()) << "the child did not start in time";
  EXPECT_TRUE(goneWithin(pid, 20s));
}

TEST(RunCLI, CancelHookStopsARunWithoutDeadline) {
  TempDir dir;
  // Cancelled once the child has shown that it runs.
  const auto result = runCLI(child(), {"sleep", dir / "pid", "30"}, {}, std::nullopt,
                             [&] { return !readPid(dir / "pid").empty(); });
  EXPECT_EQ(result, (CommandResult{-1, "cancelled"}));
  const std::string pid = readPid(dir / "pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(goneWithin(pid, 20s));
  // A hook that never fires leaves the run alone.
  EXPECT_EQ(runCLI(child(), {"exit", "0"}, {}, std::nullopt, [] { return false; }),
            (CommandResult{0, "leaving\n"}));
}

}  // namespace
