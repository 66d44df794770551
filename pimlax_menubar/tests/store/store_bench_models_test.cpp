// The model, GPU and plan reads and the native re-selection driven through
// pimlax-store-bench: the tool log, the recording relay's log before the real
// service and the fake service's log are the evidence.
#include <gtest/gtest.h>

#include "store_bench_fixture.h"
#include "store_fixture.h"

namespace {

using namespace storebench;

json fileRowJSON(const std::string& path, const std::string& name) {
  return {{"id", "file:" + path}, {"path", path}, {"name", name}};
}

json benchRegisteredRow(const std::string& id) { return {{"id", id}, {"registered", true}}; }

// A plan in the plan tool's JSON.
json benchPlanOf(const std::string& model, bool registered) {
  return {{"model", model},
          {"registered", registered},
          {"split", false},
          {"settings", {{"default_max_tokens", 4096}}}};
}

json benchDevice(const std::string& id) {
  return {{"device_id", id}, {"backend", "hip"},      {"connection_epoch", "1"},
          {"name", "R9700"}, {"memory_kind", "VRAM"}, {"support", "supported"}};
}

// The requests of one op in a log, in order.
std::vector<json> requestsOf(const std::vector<json>& log, const std::string& op) {
  std::vector<json> found;
  for (const auto& request : log)
    if (request.value("op", "") == op) found.push_back(request);
  return found;
}

TEST(StoreBenchGPUs, RequestsDuringADelayedReadGiveOneFollowUpThatRereadsThePlans) {
  BenchHome h;
  h.knobs({{"gpus", {{"delay", 0.3}}}});
  const std::string a = "file:/m/a.gguf";
  auto run = h.run({"idle",
                    "set",
                    "rows",
                    json::array({fileRowJSON("/m/a.gguf", "a")}).dump(),
                    "set",
                    "plans",
                    json{{a, benchPlanOf("a", false)}}.dump(),
                    "call",
                    "loadGPUs",
                    "[false, 30]",
                    "call",
                    "loadGPUs",
                    "[true, 30]",
                    "call",
                    "loadGPUs",
                    "[false, 30]",
                    "call",
                    "modelReads",
                    "[]",
                    "idle",
                    "dump",
                    "plans"},
                   {"--manual-ticks", "--trace", "plans"});
  ASSERT_EQ(run.code, 0) << run.errors;
  auto reads = run.values("CALL", "modelReads").at(0);
  EXPECT_TRUE(reads["loadingGPUs"]);
  EXPECT_TRUE(reads["gpuRefreshPending"]);
  EXPECT_TRUE(reads["gpuPlansPending"]);
  // Start-up's read, the first call's and one follow-up.
  EXPECT_EQ(h.runs("gpus --json"), 3);
  // The first read (same GPUs, no plans asked) kept the plan; the follow-up
  // asked for plans: emptied, then read again once.
  EXPECT_EQ(h.runs("plan --gguf /m/a.gguf --name a --json"), 1);
  auto traced = run.values("TRACE", "plans");
  ASSERT_EQ(traced.size(), 3u);
  EXPECT_EQ(traced[1], json::object());
  EXPECT_TRUE(run.dump()["plans"].contains(a));
}

TEST(StoreBenchPlans, AReadThatStartedBeforeAGPUChangeRestartsWithItsDeadlineAndCompletion) {
  struct Case {
    const char* name;
    double timeout;
    double restartDelay;
    bool published;
  };
  // The first read takes 2 s, long after the GPU read moved the inventory
  // even when the tool's start is slow on a loaded machine.
  const std::vector<Case> cases = {{"time enough for both", 30, 0.2, true},
                                   {"the first deadline also ends the restart", 6, 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchHome h;
    h.knobs({{"plan", {{"sequence", json::array({{{"delay", 2.0}}, {{"delay", c.restartDelay}}})}}}});
    auto run = h.run({"idle", "set", "rows", json::array({fileRowJSON("/m/a.gguf", "a")}).dump(), "call",
                      "loadPlan", json::array({"file:/m/a.gguf", false, false, c.timeout}).dump(), "call",
                      "loadGPUs", "[true, 30]", "idle", "dump", "plans", "planErrors"},
                     {"--manual-ticks"}, "ja");
    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(h.runs("plan --gguf /m/a.gguf --name a --json"), 2);
    EXPECT_EQ(run.values("DONE", "loadPlan").size(), c.published ? 1u : 0u);
    EXPECT_EQ(run.dump()["plans"].contains("file:/m/a.gguf"), c.published);
    if (!c.published) {
      EXPECT_EQ(run.dump()["planErrors"],
                json({{"file:/m/a.gguf", "配置プランの取得がタイムアウトしました"}}));
    }
  }
}

// Recommendations that could not be read while the service was silent are read again at the tick
// that finds it answering, so the notice of its silence goes then rather than at the read's next
// turn.
TEST(StoreBenchPlans, RecommendationsUnreadWhileTheServiceWasSilentAreReadWhenItAnswers) {
  BenchHome h;
  FakeService fake(h.home + "/daemon/control.sock",
                   {{"ops",
                     {{"models.plan", {{"default", {{"result", benchPlanOf("m1", true)}}}}},
                      {"calibration.show", {{"default", {{"result", {{"status", "not-measured"}}}}}}}}}},
                   h.dir.path());
  const std::string silence = "zuNOR daemon unreachable: connect: No such file or directory";
  const json unread = {{"m1", {{"status", "unavailable"}, {"changed", {silence}}, {"reason", silence}}}};
  auto run = h.run({"idle", "set", "rows", json::array({benchRegisteredRow("m1")}).dump(), "set",
                    "calibrations", unread.dump(), "set", "serviceError", json(silence).dump(), "idle",
                    "dump", "calibrations", "set", "serviceError", "null", "idle", "dump", "calibrations"},
                   {"--manual-ticks"});
  ASSERT_EQ(run.code, 0) << run.errors;
  EXPECT_EQ(run.dump(0)["calibrations"]["m1"]["status"], "unavailable") << "read again while still silent";
  EXPECT_EQ(run.dump(1)["calibrations"]["m1"]["status"], "not-measured") << run.dump(1)["calibrations"];
}

// The service's busy answer, which the real service gives only under load.
TEST(StoreBenchPlans, ABusyReadAdapterIsAskedAgainUntilThePlanComes) {
  BenchHome h;
  const json busy = {{"error", {{"code", "NOT_READY"}, {"message", "read adapters busy; retry later"}}},
                     {"repeat", 3}};
  FakeService fake(
      h.home + "/daemon/control.sock",
      {{"ops",
        {{"models.plan", {{"answers", json::array({busy, {{"result", benchPlanOf("m1", true)}}})}}},
         {"calibration.show", {{"default", {{"result", {{"status", "not-measured"}}}}}}}}}},
      h.dir.path());
  auto run = h.run({"idle", "set", "rows", json::array({benchRegisteredRow("m1")}).dump(), "call", "loadPlan",
                    R"(["m1", false, false, 30])", "idle", "dump", "plans", "calibrations", "planErrors"},
                   {"--manual-ticks"});
  ASSERT_EQ(run.code, 0) << run.errors;
  EXPECT_EQ(run.values("DONE", "loadPlan"), std::vector<json>{"m1"});
  EXPECT_TRUE(run.dump()["plans"].contains("m1")) << run.dump()["planErrors"];
  EXPECT_EQ(run.dump()["calibrations"]["m1"]["status"], "not-measured");
  // Three busy answers, then the plan; its calibration only after it.
  auto sent = fake.sent();
  auto plans = requestsOf(sent, "models.plan");
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans[0]["params"], json({{"model", "m1"}}));
  EXPECT_EQ(requestsOf(sent, "calibration.show").size(), 1u);
  EXPECT_EQ(sent.back()["op"], "calibration.show");
  // The waits between the tries: 0.25 + 0.5 + 1 s at least.
  EXPECT_GE(run.ms, 1750);
}

class StoreBenchServicePlans : public testing::Test {
 protected:
  RelayedService service{
      {"--model", "m2", "--model", "m3", "--model", "m4", "--model", "m5", "--model", "m6"}};
};

TEST_F(StoreBenchServicePlans, ARegisteredRowSendsItsPlanThenItsCalibrationWithoutACallerName) {
  auto run = service.run({"idle", "call", "loadPlan", R"(["demo-7b", false, false, 30])", "idle", "dump",
                          "plans", "calibrations", "planErrors"});
  ASSERT_EQ(run.code, 0) << run.errors;
  ASSERT_TRUE(run.dump()["plans"].contains("demo-7b")) << run.dump()["planErrors"];
  EXPECT_EQ(run.dump()["calibrations"]["demo-7b"]["status"], "not-measured");
  std::vector<json> reads;
  for (const auto& request : service.relay.requests()) {
    if (request["op"] == "models.plan" || request["op"] == "calibration.show") reads.push_back(request);
  }
  EXPECT_EQ(reads, (std::vector<json>{{{"op", "models.plan"}, {"params", {{"model", "demo-7b"}}}},
                                      {{"op", "calibration.show"}, {"params", {{"model", "demo-7b"}}}}}));
}

TEST_F(StoreBenchServicePlans, AtMostTwoPlanRequestsAreOpenAndAWaitForAPermitEndsAtItsDeadline) {
  service.m.knobs({{"plan", {{"delay", 0.7}}}});
  std::vector<std::string> steps = {"idle"};
  for (const char* id : {"demo-7b", "m2", "m3", "m4", "m5"}) {
    steps.insert(steps.end(), {"call", "loadPlan", json::array({id, false, false, 30}).dump()});
  }
  // 0.3 s in, both permits are held by reads that take 0.7 s at the service:
  // a read with 0.2 s waits for one in vain.
  steps.insert(steps.end(), {"wait", "300", "call", "loadPlan", R"(["m6", false, false, 0.2])", "idle",
                             "dump", "plans", "planErrors"});
  auto run = service.run(steps, {}, "ja");
  ASSERT_EQ(run.code, 0) << run.errors;
  EXPECT_EQ(service.relay.mostOpen("models.plan"), 2);
  json plans = run.dump()["plans"];
  for (const char* id : {"demo-7b", "m2", "m3", "m4", "m5"}) EXPECT_TRUE(plans.contains(id)) << id;
  EXPECT_EQ(run.dump()["planErrors"], json({{"m6", "配置プランの取得がタイムアウトしました"}}));
  EXPECT_EQ(requestsOf(service.relay.requests(), "models.plan").size(), 5u);
}

TEST_F(StoreBenchServicePlans, TheSameGPUsInAnotherOrderKeepThePlansUnlessPlansWereAskedFor) {
  const json listing = {{"devices", json::array({benchDevice("pci:1"), benchDevice("pci:2")})}};
  service.m.knobs({{"gpus", {{"output", "noise\n" + listing.dump() + "\n"}}}});
  const json reversed = json::array({benchDevice("pci:2"), benchDevice("pci:1")});
  for (bool reloadPlans : {false, true}) {
    SCOPED_TRACE(reloadPlans);
    const auto before = requestsOf(service.relay.requests(), "models.plan").size();
    auto run = service.run({"idle", "dump", "gpus", "set", "gpus", reversed.dump(), "set", "plans",
                            json{{"demo-7b", benchPlanOf("demo-7b", true)}}.dump(), "call", "loadGPUs",
                            json::array({reloadPlans, 30}).dump(), "idle", "dump", "plans"});
    ASSERT_EQ(run.code, 0) << run.errors;
    // The listing is read from its last line.
    EXPECT_EQ(run.dump(0)["gpus"].size(), 2u);
    EXPECT_TRUE(run.dump(1)["plans"].contains("demo-7b"));
    EXPECT_EQ(requestsOf(service.relay.requests(), "models.plan").size() - before, reloadPlans ? 1u : 0u);
  }
}

// The selection-observation script, asked through the bench's call.
TEST(StoreBenchReselection, TheScriptsAnswersAndItsTimeOut) {
  struct Case {
    const char* name;
    json answer;  // laid over an allowing answer; null: `knob` alone
    json knob;
    double timeout;
    std::string output;
  };
  const std::string notFree = "Reconnect: previous controller is not owner-free.";
  const std::vector<Case> cases = {
      {"schema 2", {{"schema", 2}}, {}, 30, notFree},
      {"another registry id", {{"registry_id", "0x2"}}, {}, 30, notFree},
      {"a failing script",
       nullptr,
       {{"output", "x"}, {"exit", 1}},
       30,
       "Reconnect observation unavailable: x"},
      {"a script outliving its time",
       nullptr,
       {{"delay", 60}},
       3,
       "Reconnect observation timed out; previous controller selection retained."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchHome h;
    BenchHome controller;  // the target's own home, where its script looks
    json knob = c.knob;
    if (c.answer.is_object()) {
      json answer = {{"schema", 1},
                     {"registry_id", "0x1"},
                     {"controller_home", controller.home},
                     {"selection_rebind_allowed", true}};
      answer.update(c.answer);
      knob = {{"output", answer.dump()}};
    }
    controller.knobs({{"pimlax_selection_observation", knob}});
    NativeRuntimeTarget target;
    target.placement = GPUPlacementRequest(32, {{"pci:1002:7551:03", "hip", "1", 32}});
    target.context_tokens = 4096;
    target.bundle = PIMLAX_STANDIN_RUNTIME;
    target.controller_home = controller.home;
    target.controller_binary = "/bin/true";
    target.controller_binary_sha256 = std::string(64, 'a');
    target.registry_id = "0x1";
    target.controller_socket = controller.home + "/daemon/control.sock";
    const std::string t = target.encoded().dump();
    auto run =
        h.run({"set", "nativeRuntime", t, "idle", "call", "observeLegacySelection",
               "[" + t + ", " + json(c.timeout).dump() + "]", "idle", "dump", "output", "nativeRuntime"},
              {"--manual-ticks"});
    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(run.dump()["output"], c.output);
    EXPECT_EQ(run.dump()["nativeRuntime"], target.encoded());
    // The script outliving its time is ended with it: the bench does not wait it out.
    EXPECT_LT(run.ms, 30000);
    // The script ran once, on the target's controller home.
    std::vector<std::string> homes;
    for (const auto& r : toolRuns(h.log))
      if (r.words() == "--registry-id 0x1") homes.push_back(r.env.value("PIMLAX_DAILY_HOME", ""));
    EXPECT_EQ(homes, std::vector<std::string>{controller.home});
  }
}

}  // namespace
