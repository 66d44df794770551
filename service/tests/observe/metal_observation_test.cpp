#include "observe/metal_observation.h"

#include "support/daily_home.h"
#include "support/moved_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace mo = metal_observation;
using nlohmann::ordered_json;
using support::TempDir;

namespace {

// The cache compares this as text, not as a resolved file, so tests that expect a cached report
// must pass the same spelling.
const std::string kPython = "/usr/bin/python3";

// The defaults form a report that is accepted with exit code 0. Callers vary health and problems,
// and change other fields on the returned object.
ordered_json report(const char* health = "stopped", ordered_json problems = ordered_json::array()) {
  return {{"health", health},   {"execution_mode", "metal-only"},
          {"backend", "metal"}, {"problems", problems},
          {"owner", nullptr},   {"host", "h"}};
}

// A Metal-only daily home whose status command is the fixture script.
struct MetalHome {
  TempDir dir;
  ordered_json config = {{"schema", 1},
                         {"bundle", std::string(ZUNOR_FIXTURES_DIR) + "/metal-status-bundle"},
                         {"execution_mode", "metal-only"}};

  MetalHome() { reply(report()); }
  // Sets what the fixture script prints and its exit code for the following runs. The constructor
  // calls it, so a new home has a valid answer at once.
  void reply(const ordered_json& value, int exit_code = 0) const {
    dir.write("reply.txt", value.dump());
    dir.write("exit.txt", std::to_string(exit_code));
  }
  // Before the first run the log does not exist; the stream then fails to open and the result is
  // empty, which means no runs.
  std::vector<ordered_json> runs() const {
    std::vector<ordered_json> out;
    std::ifstream in(dir / "runs.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(ordered_json::parse(line));
    return out;
  }
  // Keeps home, configuration and interpreter the same, so repeated calls share one cache key.
  // With bypass set the cache is neither read nor filled.
  result::Result<ordered_json> observe(mo::Cache& cache, bool bypass = false) const {
    return cache.observe(dir.path(), config, kPython, bypass);
  }
};

}  // namespace

TEST(MetalObservation, RunsTheStatusCommandWithItsEnvironment) {
  MetalHome home;
  ::setenv("PIMLAX_REGISTRY_ID", "0x1", 1);
  // The variable set above must not reach the status command; the fixture logs null for it below.
  // It is removed again before the first assertion, so a failure here cannot leave it set for
  // other tests.
  mo::Cache cache;
  auto value = home.observe(cache);
  ::unsetenv("PIMLAX_REGISTRY_ID");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, report());
  auto runs = home.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"],
            (ordered_json{std::string(ZUNOR_FIXTURES_DIR) + "/metal-status-bundle/native-hip/pimlax_daily.py",
                          "status", "--json"}));
  // The command must run with bytecode writing turned off, so that observing does not leave files
  // in the bundle.
  EXPECT_EQ(runs[0]["bytecode_off"], true);
  EXPECT_EQ(runs[0]["env"], (ordered_json{{"PIMLAX_DAILY_HOME", home.dir.path().string()},
                                          {"ZUNOR_DAILY_HOME", home.dir.path().string()},
                                          {"PIMLAX_REGISTRY_ID", nullptr},
                                          {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}));
}

TEST(MetalObservation, KeepsAReportForLessThanThreeSecondsPerKey) {
  // Each observation runs the status command, which takes a second or more on
  // a loaded machine: only the moves below count.
  support::MovedClock clock(support::MovedClock::Real::stops);
  MetalHome home;
  mo::Cache cache;
  ASSERT_TRUE(home.observe(cache));
  ASSERT_TRUE(home.observe(cache));
  EXPECT_EQ(home.runs().size(), 1u);

  // Another interpreter text or configuration is another key.
  ASSERT_TRUE(cache.observe(home.dir.path(), home.config, "/usr/bin/../bin/python3", false));
  EXPECT_EQ(home.runs().size(), 2u);
  // The added entry changes nothing about the command that is run, but the configuration as a
  // whole is part of the key.
  ordered_json other = home.config;
  other["python"] = "/x";
  ASSERT_TRUE(cache.observe(home.dir.path(), other, kPython, false));
  EXPECT_EQ(home.runs().size(), 3u);

  // An operation in flight neither uses nor fills the cache; it runs each time.
  ASSERT_TRUE(home.observe(cache, true));
  ASSERT_TRUE(home.observe(cache, true));
  EXPECT_EQ(home.runs().size(), 5u);
  // A bypass also drops what was stored before, so the next normal call has to run the command
  // again: five runs become six.
  EXPECT_TRUE(cache.empty());
  ASSERT_TRUE(home.observe(cache));
  EXPECT_EQ(home.runs().size(), 6u);

  cache.clear();
  ASSERT_TRUE(home.observe(cache));
  EXPECT_EQ(home.runs().size(), 7u);

  // After 2000 ms the report is still reused and the count stays at 7. The next move brings its
  // age to 3100 ms, past the limit of 3 seconds, and the command runs for the eighth time.
  clock.move(std::chrono::milliseconds(2000));
  ASSERT_TRUE(home.observe(cache));
  EXPECT_EQ(home.runs().size(), 7u);
  clock.move(std::chrono::milliseconds(1100));
  ASSERT_TRUE(home.observe(cache));
  EXPECT_EQ(home.runs().size(), 8u);
}

// Exit code 3 is allowed for a report that admits trouble, such as "loading", but not together
// with "healthy" or "stopped". Exit code 1 fails with the command's standard error, in which the
// bad byte becomes U+FFFD. With exit code 0 the report's own fields are still checked.
TEST(MetalObservation, RefusesFailedOrMalformedReports) {
  struct Case {
    const char* name;
    std::string reply;
    int exit_code;
    const char* stderr_text;
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {"exit 3 while loading", report("loading", {"slow"}).dump(), 3, "", ""},
      {"exit 3 claiming healthy", report("healthy").dump(), 3, "", "failed Metal observation claims success"},
      {"exit 3 claiming stopped", report("stopped").dump(), 3, "", "failed Metal observation claims success"},
      {"exit 1", report().dump(), 1, "boom\xff\n", "Metal observation failed: boom\xef\xbf\xbd\n"},
      {"not JSON", "nope", 0, "", "syntax error"},
      {"owner present",
       [] {
         auto r = report();
         r["owner"] = {{"pid", 1}};
         return r.dump();
       }(),
       0, "", "invalid Metal-only observation"},
      {"problem not text", report("busy", {1}).dump(), 0, "", "invalid Metal-only observation"},
      {"degraded", report("degraded").dump(), 0, "", "invalid Metal-only observation"},
      {"native mode",
       [] {
         auto r = report();
         r["execution_mode"] = "native";
         return r.dump();
       }(),
       0, "", "invalid Metal-only observation"},
  };
  for (const Case& c : cases) {
    MetalHome home;
    // Written directly instead of through reply(), because one of the texts is deliberately not
    // JSON.
    home.dir.write("reply.txt", c.reply);
    home.dir.write("exit.txt", std::to_string(c.exit_code));
    home.dir.write("stderr.txt", c.stderr_text);
    mo::Cache cache;
    auto value = home.observe(cache);
    if (c.expected.empty()) {
      EXPECT_TRUE(value) << c.name << ": " << value.error();
      // A report accepted with exit code 3 is cached just like one with exit code 0.
      EXPECT_FALSE(cache.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(value) << c.name;
    // A search is enough here, since the JSON library surrounds "syntax error" with details of its
    // own.
    EXPECT_NE(value.error().find(c.expected), std::string::npos) << c.name << ": " << value.error();
    // A failure leaves nothing to reuse.
    EXPECT_TRUE(cache.empty()) << c.name;
  }
}

TEST(MetalObservation, SignalAndMissingBundle) {
  MetalHome home;
  mo::Cache cache;
  ordered_json no_bundle = {{"execution_mode", "metal-only"}};
  // The bundle is checked before anything is started, as the empty run log confirms.
  EXPECT_EQ(cache.observe(home.dir.path(), no_bundle, kPython, false).error(), "bundle required");
  EXPECT_TRUE(home.runs().empty());
  // Passed as the interpreter, this script runs in place of Python, writes one line to standard
  // error and kills itself. Death by a signal must be reported in the same form as a failing exit
  // code.
  const fs::path killer = home.dir.write("killer", "#!/bin/sh\necho dying >&2\nkill -KILL $$\n", 0700);
  auto killed = cache.observe(home.dir.path(), home.config, killer.string(), false);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "Metal observation failed: dying\n");
}

TEST(MetalObservation, ProjectsTheLaneObject) {
  // The last argument is the operation in flight. Without one the lane is not busy, although its
  // health needs recovery.
  auto lane =
      mo::project(report("recovery-required", {"Metal server gone"}), "e1-42", 7, "boot-A", std::nullopt);
  ASSERT_TRUE(lane) << lane.error();
  EXPECT_EQ((*lane)["state"], "recovery-required");
  EXPECT_EQ((*lane)["daily_health"], "RECOVERY REQUIRED");
  EXPECT_EQ((*lane)["busy"], false);
  EXPECT_EQ((*lane)["serving_api"], "unavailable");
  EXPECT_EQ((*lane)["recovery"]["reason"], "Metal server gone");
  EXPECT_EQ((*lane)["recovery"]["operator_action"], "inspect Metal session; use metal start/stop");
  EXPECT_EQ((*lane)["problems"],
            (ordered_json::array({{{"reason", "Metal server gone"},
                                   {"action", "inspect Metal session; use metal start/stop"}}})));
  // Collected in iteration order, so this pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (auto it = lane->begin(); it != lane->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"epoch", "revision", "state", "busy", "active", "operation_id",
                                            "identity", "release", "recovery", "serving_api", "daily_health",
                                            "problems", "registry_id"}));

  // "healthy" becomes the state "ready", and passing an operation id makes the lane busy even so.
  auto healthy = mo::project(report("healthy"), "e1-42", 7, "boot-A", ordered_json("e1-42-9"));
  ASSERT_TRUE(healthy);
  EXPECT_EQ((*healthy)["state"], "ready");
  EXPECT_EQ((*healthy)["serving_api"], "ready");
  EXPECT_EQ((*healthy)["operation_id"], "e1-42-9");
  EXPECT_EQ((*healthy)["busy"], true);
  EXPECT_EQ((*healthy)["daily_health"], "healthy");
  EXPECT_TRUE((*healthy)["registry_id"].is_null());

  // The projection checks the report itself and does not rely on the cache having refused it
  // earlier.
  EXPECT_EQ(mo::project(report("degraded"), "e", 1, "b", std::nullopt).error(),
            "invalid Metal-only observation");
}

namespace {

// A Metal-only home on the stand-in runtime, counting the status runs.
struct StandInMetalHome {
  TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path home = dir.path() / "home";
  ordered_json config;

  // The knobs are inserted as JSON text, so the argument has to be a complete value; the default
  // is an empty object. The configuration is read last, because make_daily_home has to create it
  // first.
  explicit StandInMetalHome(const std::string& status_knobs = "{}") {
    support::make_daily_home(home, {"--metal-only"});
    support::write_knobs(home, R"({"run_log": "runs.jsonl", "status": )" + status_knobs + "}");
    config = ordered_json::parse(std::ifstream(home / "config.json"));
  }
  // Counts the lines of the run log and gives 0 while the file does not exist.
  std::size_t runs() const {
    std::ifstream in(home / "runs.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

}  // namespace

TEST(MetalObservationStandIn, TwoObservationsWithinTheWindowRunStatusOnce) {
  StandInMetalHome h;
  mo::Cache cache;
  auto first = cache.observe(h.home, h.config, kPython, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["health"], "stopped");
  auto second = cache.observe(h.home, h.config, kPython, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(h.runs(), 1u);
  // The stale-state check empties the cache first: the tool runs again.
  cache.clear();
  ASSERT_TRUE(cache.observe(h.home, h.config, kPython, false));
  EXPECT_EQ(h.runs(), 2u);
}

TEST(MetalObservationStandIn, FailureVerdictsFromTheTool) {
  struct Case {
    const char* knobs;
    const char* expected;  // empty: accepted
  };
  const Case cases[] = {
      // Whole texts for the verdicts of the service's own.
      {R"({"exit": 3, "health": "healthy"})", "failed Metal observation claims success"},
      {R"({"exit": 3, "health": "stopped"})", "failed Metal observation claims success"},
      {R"({"health": "loading", "problems": ["warming up"]})", ""},
      {R"({"exit": 1})", "stand-in: status failing on purpose with exit code 1"},
      {R"({"health": "degraded"})", "invalid Metal-only observation"},
  };
  for (const Case& c : cases) {
    StandInMetalHome h(c.knobs);
    mo::Cache cache;
    auto value = cache.observe(h.home, h.config, kPython, false);
    if (*c.expected == '\0') {
      EXPECT_TRUE(value) << c.knobs << ": " << value.error();
      continue;
    }
    ASSERT_FALSE(value) << c.knobs;
    EXPECT_NE(value.error().find(c.expected), std::string::npos) << c.knobs << ": " << value.error();
    // Verdicts worded by the service must match completely. Text that comes from the tool's
    // standard error is only searched for, as other words may surround it.
    if (std::string(c.expected).find("stand-in") == std::string::npos) {
      EXPECT_EQ(value.error(), c.expected);
    }
  }
}

TEST(MetalObservationStandIn, RecoveryRequiredReadsAsRecoveryRequired) {
  StandInMetalHome h;
  // A recorded last error makes the tool itself report that recovery is needed, with no knob set.
  // The text must then pass unchanged through the cache and the projection into the lane's
  // problems.
  std::ofstream(h.home / "metal-session.json") << R"({"last_error": "Metal server crashed"})";
  mo::Cache cache;
  auto value = cache.observe(h.home, h.config, kPython, false);
  ASSERT_TRUE(value) << value.error();
  auto lane = mo::project(*value, "e1-1", 3, "boot", std::nullopt);
  ASSERT_TRUE(lane) << lane.error();
  EXPECT_EQ((*lane)["daily_health"], "RECOVERY REQUIRED");
  EXPECT_EQ((*lane)["state"], "recovery-required");
  EXPECT_EQ((*lane)["problems"][0]["reason"], "Metal server crashed");
}
