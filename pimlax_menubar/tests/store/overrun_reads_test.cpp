#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "store/overrun_reads.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A read tool that answers with the home it was run for, once that home holds "release" and its
// environment's tag; it does not act on a request to stop, as a hung tool does not. A shell script,
// run as `bash -B script ...` in place of the interpreter: it ignores the request from its first
// line, however slowly the machine starts it.
constexpr const char* hangingRead = R"(trap '' TERM
while [ ! -e "$PIMLAX_DAILY_HOME/release$ZUNOR_READ_TAG" ]; do sleep 0.02; done
echo "read $PIMLAX_DAILY_HOME $ZUNOR_READ_TAG"
)";

struct OverrunHomes {
  support::TempDir dir;
  std::shared_ptr<store::OverrunReads> reads = std::make_shared<store::OverrunReads>();
  std::string script = dir.write("bundle/native-hip/read.sh", hangingRead).string();

  DailyCLI cli(const std::string& home) const {
    std::filesystem::create_directories(dir / home);
    return {"/bin/bash", script, (dir / home).string()};
  }
  Environment environment(const std::string& home, const std::string& tag = "") const {
    return {{"PIMLAX_DAILY_HOME", (dir / home).string()}, {"ZUNOR_READ_TAG", tag}};
  }
  CommandResult read(const std::string& home, double timeout, const std::string& tag = "") {
    return reads->run(cli(home), {"status", "--json"}, environment(home, tag), timeout, {});
  }
  void release(const std::string& home, const std::string& tag = "") const {
    dir.write(home + "/release" + tag, "");
  }
  bool noneWaiting() const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (reads->waiting() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return reads->waiting() == 0;
  }
};

// A run that outlived its deadline holds back the reads of that same run only: after a home switch
// that keeps the script and the words, the new home's read runs, and so does one whose environment
// differs; the old home's read still waits until its hung run ends.
TEST(OverrunReads, AHungRunHoldsOnlyTheReadsOfItsOwnHomeAndEnvironment) {
  OverrunHomes h;
  const CommandResult hung = h.read("old", 1);
  EXPECT_EQ(hung.code, -1) << hung.output;
  ASSERT_EQ(h.reads->waiting(), 1u);

  h.release("new");
  const CommandResult switched = h.read("new", 30);
  EXPECT_EQ(switched.code, 0) << switched.output;
  EXPECT_NE(switched.output.find("read " + (h.dir / "new").string()), std::string::npos) << switched.output;

  const CommandResult again = h.read("old", 30);
  EXPECT_EQ(again.code, -1);
  EXPECT_EQ(again.output, store::OverrunReads::waitingText);

  // The same home under another environment is another run too.
  h.release("old", "other");
  const CommandResult tagged = h.read("old", 30, "other");
  EXPECT_EQ(tagged.code, 0) << tagged.output;
  EXPECT_EQ(h.reads->waiting(), 1u);

  h.release("old");
  ASSERT_TRUE(h.noneWaiting());
  const CommandResult after = h.read("old", 30);
  EXPECT_EQ(after.code, 0) << after.output;
}

}  // namespace
