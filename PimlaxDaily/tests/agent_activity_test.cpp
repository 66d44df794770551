// Agents' operations read from the service's journal: which starts are
// listed, how each joins its end and cancel records, the limit, damaged
// lines, and a journal the real service wrote.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agents/agent_activity.h"
#include "client/daemon_client.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"

namespace {

// Builds one op-start line. The argv text goes in as raw JSON, so a test can pass elements of the
// wrong type. The id also appears in the log path, which lets a test tell whose log it got.
std::string start(const std::string& id, const std::string& op, const std::string& argv = R"(["x"])",
                  int at = 100) {
  return R"({"kind":"op-start","op_id":")" + id + R"(","op":")" + op + R"(","argv":)" + argv +
         R"(,"model":"m","by":"codex","log":"/l/)" + id + R"(.log","seq":1,"at":)" + std::to_string(at) +
         "}\n";
}
// The rest is raw JSON that starts with its own comma and lands before the closing brace. That way
// a case can leave out, mistype or null any field of the end record.
std::string end(const std::string& id, const std::string& rest) {
  return R"({"kind":"op-end","op_id":")" + id + "\"" + rest + "}\n";
}
std::string cancel(const std::string& id) { return R"({"kind":"cancel-requested","op_id":")" + id + "\"}\n"; }

// Of all these starts only two qualify: the calibration, and the settings change whose arguments
// hold --profile followed by a text. "a" has no --profile and "g" has a number after it. The last
// three records lack an id, lack an op, or have a kind that is no text.
TEST(AgentActivity, OnlyCalibrationsAndProfileAdoptionsAreListed) {
  const std::string journal =
      start("a", "settings.set", R"(["settings","set","m","--amd-layers","4"])") +
      start("b", "settings.set", R"(["settings","set","m","--x","--profile","balanced"])") +
      start("c", "serve") + start("d", "stop") + start("e", "models.serve") + start("f", "calibration.run") +
      start("g", "settings.set", R"(["--profile",3])") +
      R"({"kind":"op-start","op":"calibration.run"})"
      "\n" +
      R"({"kind":"op-start","op_id":"h","argv":[]})"
      "\n" +
      R"({"kind":5,"op_id":"i"})"
      "\n";
  const auto got = AgentActivity::parse(journal, 20);
  ASSERT_EQ(got.size(), 2u);
  // "f" was written after "b", so it comes first.
  EXPECT_EQ(got[0].id, "f");
  EXPECT_EQ(got[0].kind, "calibration");
  EXPECT_EQ(got[1].id, "b");
  EXPECT_EQ(got[1].kind, "adoption");
  EXPECT_EQ(got[1].model, "m");
  EXPECT_EQ(got[1].by, "codex");
  EXPECT_EQ(got[1].log, "/l/b.log");
}

TEST(AgentActivity, EachRunJoinsItsEndAndCancelRecords) {
  struct Case {
    const char* name;
    std::string after;  // records following the start of run "r"
    // Empty while the run has no end record; -1 when it ended but no whole exit code could be
    // read.
    std::optional<std::int64_t> rc;
    // The start's 100 stays until an end record brings its own time. An end whose time is present
    // but no number clears it.
    std::optional<double> at;
    // Needs a cancel request and an end with code 4 or without a readable code. A request followed
    // by code 1 is an ordinary failure, and a request alone leaves the run going.
    bool cancelled;
  };
  // The pairs show that the order of end and cancel records does not matter, that 4.0 counts as 4
  // while 1.5 gives -1, and that records without an id or with another run's id change nothing.
  const Case cases[] = {
      {"ended", end("r", R"(,"rc":0,"at":200)"), 0, 200, false},
      {"cancelled", cancel("r") + end("r", R"(,"rc":4,"at":200)"), 4, 200, true},
      {"cancel asked, failed otherwise", cancel("r") + end("r", R"(,"rc":1,"at":200)"), 1, 200, false},
      {"end before cancel record", end("r", R"(,"rc":4.0,"at":200)") + cancel("r"), 4, 200, true},
      {"still running", "", std::nullopt, 100, false},
      {"still running after a cancel request", cancel("r"), std::nullopt, 100, false},
      {"end without at", end("r", R"(,"rc":0)"), 0, 100, false},
      {"end with at not a number", end("r", R"(,"rc":0,"at":"x")"), 0, std::nullopt, false},
      {"end with at null", end("r", R"(,"rc":0,"at":null)"), 0, std::nullopt, false},
      {"later end replaces earlier", end("r", R"(,"rc":1,"at":150)") + end("r", R"(,"rc":0,"at":200)"), 0,
       200, false},
      {"no exit code read", end("r", R"(,"rc":null,"at":200)"), -1, 200, false},
      {"no exit code read after a cancel", cancel("r") + end("r", R"(,"rc":null,"at":200)"), -1, 200, true},
      {"exit code of another type", end("r", R"(,"rc":"0","at":200)"), -1, 200, false},
      {"fractional exit code", end("r", R"(,"rc":1.5,"at":200)"), -1, 200, false},
      {"exit code missing", end("r", R"(,"at":200)"), -1, 200, false},
      {"ids missing on end and cancel",
       R"({"kind":"op-end","rc":0,"at":200})"
       "\n"
       R"({"kind":"cancel-requested"})"
       "\n",
       std::nullopt, 100, false},
      {"another run's records", cancel("s") + end("s", R"(,"rc":4,"at":200)"), std::nullopt, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = AgentActivity::parse(start("r", "calibration.run") + c.after, 20);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rc, c.rc);
    EXPECT_EQ(got[0].at, c.at);
    EXPECT_EQ(got[0].cancelled, c.cancelled);
  }
}

TEST(AgentActivity, TheNewestStartsComeFirstWithinTheLimit) {
  std::string journal;
  // Times fall as the index rises: op1 has 999 and op25 has 975. Sorting by date would therefore
  // put op1 first, so this setup separates journal order from date order.
  for (int i = 1; i <= 25; ++i) journal += start("op" + std::to_string(i), "calibration.run", "[]", 1000 - i);
  const auto got = AgentActivity::parse(journal, 20);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front().id, "op25") << "journal order, not dates";
  // Twenty entries counted back from op25 end at op6.
  EXPECT_EQ(got.back().id, "op6");
  EXPECT_TRUE(AgentActivity::parse(journal, 0).empty());
  EXPECT_TRUE(AgentActivity::parse("", 20).empty());
}

TEST(AgentActivity, DamagedLinesAreSkipped) {
  // The last record is cut off in the middle, as a journal can be while a line is being written.
  // It is dropped without harming the two complete starts before it.
  const std::string journal = "not json\n[1]\n\n" + start("a", "calibration.run") +
                              start("b", "calibration.run") +
                              R"({"kind":"op-start","op_id":"c","op":"calibration.r)";
  const auto got = AgentActivity::parse(journal, 20);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "b");
}

// Runs a calibration through the service and parses the journal it leaves behind. This ties the
// parser to records the service writes, where the tests above use records made by hand.
TEST(AgentActivityService, ACalibrationTheServiceRanIsListed) {
  // Declared before the machine, so it is already set while the machine is built and is undone
  // only after the machine is gone.
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  // The run below is sent as codex, a name this llm entry includes.
  m.owners({{"llm", {"operator", "codex"}}});
  const DaemonClient codex(m.socket.string(), "codex", std::nullopt);
  const auto run = codex.run("calibration.run", {{"model", "demo-7b"}}, 0.05, 60);
  ASSERT_TRUE(run.ok()) << run.description();
  ASSERT_EQ(run->code, 0) << run->output;

  std::ifstream in(m.daemon_dir / "journal.jsonl", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto got = AgentActivity::parse(text.str(), 20);
  // Exactly one entry is expected, so a stray second start would fail here; the message prints the
  // journal to show what was in it.
  ASSERT_EQ(got.size(), 1u) << text.str();
  EXPECT_EQ(got[0].kind, "calibration");
  EXPECT_EQ(got[0].model, "demo-7b");
  EXPECT_EQ(got[0].by, "codex");
  EXPECT_EQ(got[0].rc, 0);
  EXPECT_FALSE(got[0].cancelled);
  EXPECT_TRUE(got[0].at.has_value());
  EXPECT_TRUE(got[0].log.has_value());
}

}  // namespace
