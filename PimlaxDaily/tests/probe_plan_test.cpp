// The placement-plan verbs of pimlax-probe, run as the built program.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_runner.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

std::string fixture(const std::string& name) { return std::string(PIMLAX_DAILY_FIXTURES) + "/plan/" + name; }

// The one JSON line the probe prints for the arguments (in Japanese).
json planProbe(const std::vector<std::string>& args) {
  // The language is set for every call, as many of the expected texts below are in Japanese.
  const probe_runner::Run run = probe_runner::run(probe_runner::inJapanese(args));
  EXPECT_TRUE(run.started);
  if (!run.started) return nullptr;
  EXPECT_EQ(run.status, 0) << run.command;
  // Exactly one newline means one complete line; a second line or a missing line end fails here.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
  // Output that is not JSON gives a discarded value instead of an exception, so the caller's check
  // reports it.
  return json::parse(run.output, nullptr, false);
}

std::string planWith(const json& speculative) {
  json plan = {{"split", false}, {"model", "m"}, {"settings", {{"default_max_tokens", 1}}}};
  // Null means that the key is left out, which is a different input from an empty object. The
  // caller below tests both.
  if (!speculative.is_null()) plan["speculative"] = speculative;
  return plan.dump();
}

TEST(ProbePlan, SpeculativeCapabilityOfAPlan) {
  ASSERT_TRUE(std::filesystem::exists(PIMLAX_PROBE));
  const json none = planProbe({"plan", planWith(nullptr)})["speculative"];
  // The full answer for a plan that says nothing about speculation: unavailable, no contexts or
  // layers, and the two standing reasons filled in.
  EXPECT_EQ(none,
            (json{{"amdReason", "AMD draft の通常ロード経路は未検証です"},
                  {"automaticReason", "自動では Metal を使用します。AMD の通常ロード経路は検証待ちです"},
                  {"available", false},
                  {"glmMtp", false},
                  {"reason", nullptr},
                  {"contexts", json::array()},
                  {"amdLayers", json::array()},
                  {"metalExtraBytes", nullptr},
                  {"metalBudgetBytes", nullptr}}));
  // An empty object has to give the same answer as a missing one.
  EXPECT_EQ(planProbe({"plan", planWith(json::object())})["speculative"], none);

  struct Case {
    const char* speculative;
    const char* field;
    json expected;
  };
  // `ready` wins over `available` when both are given, and 1 does not pass for true. A reason
  // given for the AMD device replaces the standing text without making speculation unavailable.
  // One unusable entry, "x" or 1e300, empties the whole list of contexts instead of being skipped.
  const Case cases[] = {
      {R"({"ready":false,"available":true})", "available", false},
      {R"({"available":true})", "available", true},
      {R"({"ready":1})", "available", false},
      {R"({"devices":{"amd":{"reason":"r"}},"ready":true})", "available", true},
      {R"({"devices":{"amd":{"reason":"r"}},"ready":true})", "amdReason", "r"},
      {R"({"contexts":[8192,"x"]})", "contexts", json::array()},
      {R"({"contexts":[1e300]})", "contexts", json::array()},
      {R"({"contexts":[8192]})", "contexts", {8192}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planProbe({"plan", planWith(json::parse(c.speculative))})["speculative"][c.field], c.expected)
        << c.speculative;
}

TEST(ProbePlan, PlanAndItsErrors) {
  // The verb takes a file path here and the JSON text itself in other calls.
  const auto split = planProbe({"plan", fixture("split.json")});
  EXPECT_EQ(split["model"], "split-model");
  EXPECT_EQ(split["canSplit"], true);
  EXPECT_EQ(split["layers"], 48);
  EXPECT_EQ(split["contextPolicy"]["shared_context_tokens"], 32768);

  TempDir dir;
  // The text is 1000 characters long, and the message below keeps its last 300, so all the # signs
  // must be gone from it.
  const std::string garbage = std::string(700, '#') + std::string(300, 'z');
  const auto error = planProbe({"plan", dir.write("bad.json", garbage)});
  EXPECT_EQ(error["error"]["case"], "invalidStatus");
  EXPECT_EQ(error["error"]["description"], "zuNOR の状態を読めません：" + std::string(300, 'z'));
  // An inventory may be absent, as in `planWith`, but one that is present must list its devices.
  // The error gives the full path of the missing field.
  EXPECT_EQ(
      planProbe(
          {"plan", R"({"split":false,"model":"m","settings":{"default_max_tokens":1},"gpu_inventory":{}})"}),
      (json{{"error", {{"case", "decoding"}, {"description", "gpu_inventory.devices: missing"}}}}));
}

TEST(ProbePlan, Operations) {
  struct Case {
    std::vector<std::string> args;
    json result;
  };
  const std::string configOnly = fixture("config_only.json");
  const std::string whole = fixture("whole.json");
  const std::string split = fixture("split.json");
  // The layers add up to the stated total: 20 + 19 + 10 = 49. Two GPUs on hip with metal between
  // them go beyond the single AMD layer count used by other operations.
  const std::string threeGPUs =
      R"({"default_max_tokens":4096,"gpu_placement":{"version":1,"total_layers":49,"devices":[)"
      R"({"device_id":"pci:1002:7551:03","backend":"hip","connection_epoch":"e1","layers":20},)"
      R"({"device_id":"metal:","backend":"metal","connection_epoch":"m1","layers":19},)"
      R"({"device_id":"pci:1002:7448:04","backend":"hip","connection_epoch":"e2","layers":10}]}})";
  // Each row is a plan file, an operation and its arguments. The three `accepts` rows change one
  // number at a time: one more output token, or twice the context, is already refused. A nullptr
  // result is not an expected value; those operations return objects, and the loop below checks
  // selected fields of them by name.
  const Case cases[] = {
      {{configOnly, "accepts", R"({"default_max_tokens":4096,"context_tokens":8192})"}, true},
      {{configOnly, "accepts", R"({"default_max_tokens":4097,"context_tokens":8192})"}, false},
      {{configOnly, "accepts", R"({"default_max_tokens":4096,"context_tokens":16384})"}, false},
      {{whole, "allowed", "saved", "15", "-"}, {20, 30}},
      {{whole, "choosingContext", "saved", "32768"}, nullptr},
      {{whole, "largestWholeContext", "saved"}, nullptr},
      {{split, "request", "saved"}, nullptr},
      {{split, "resolvingContext", threeGPUs}, nullptr},
      {{split, "needsContextSelectionSave", threeGPUs}, true},
      {{split, "initial", "saved"}, nullptr},
      {{split, "bytes", "saved", "pci:1002:7551:03", "20"}, 1.2e10},
      {{split, "canLoad", threeGPUs}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"plan-op", c.args[0], c.args[1], c.args[2]};
    // The shortest rows have exactly three arguments, so this range may be empty but never starts
    // past the end. A new row needs at least three.
    args.insert(args.end(), c.args.begin() + 3, c.args.end());
    const auto line = planProbe(args);
    SCOPED_TRACE(c.args[1]);
    // The line is const, and reading a missing key of a const json is undefined, so an error
    // answer has to stop the test before `result` is read.
    ASSERT_TRUE(line.contains("result")) << line;
    // A new operation with a nullptr result needs a branch here, or the last branch would compare
    // its answer with null.
    if (c.args[1] == "choosingContext") {
      EXPECT_EQ(line["result"]["amdLayers"], 30);
      EXPECT_EQ(line["result"]["contextTokens"], 32768);
    } else if (c.args[1] == "largestWholeContext") {
      EXPECT_EQ(line["result"]["tokens"], 16384);
    } else if (c.args[1] == "request") {
      EXPECT_EQ(line["result"]["devices"].size(), 2u);
      EXPECT_EQ(line["result"]["devices"][0]["layers"], 30);
    } else if (c.args[1] == "resolvingContext") {
      EXPECT_EQ(line["result"]["contextTokens"], 16384);
    } else if (c.args[1] == "initial") {
      EXPECT_EQ(line["result"]["amdLayers"], 30);
      EXPECT_EQ(line["result"]["contextTokens"], 32768);
    } else {
      EXPECT_EQ(line["result"], c.result);
    }
  }
}

TEST(ProbePlan, SplitEditAndReselect) {
  // A starts with layers 0 to 7 and B with 8 to 31, 32 in all.
  const std::string request =
      R"({"version":1,"total_layers":32,"devices":[{"device_id":"A","backend":"hip","connection_epoch":"e","layers":8},)"
      R"({"device_id":"B","backend":"hip","connection_epoch":"e","layers":24}]})";
  struct Case {
    const char* ops;
    json devices;
    json results;
  };
  // Giving B 30 layers leaves A with 2, as the total stays 32. Boundary 9 is the last layer of A,
  // so A holds 0 to 9, ten layers, and B 22. After the reorder B is at index 0 and its absorber is
  // index 1, now A. Switching A off leaves B at 24; the 8 layers are not handed over. Edits add
  // nothing to `results`; the operations that ask a question do.
  const Case cases[] = {
      {R"([["assign","B",30]])",
       json::parse(R"([{"device_id":"A","layers":2},{"device_id":"B","layers":30}])"), json::array()},
      {R"([["setBoundary",0,9],["owners"]])",
       json::parse(R"([{"device_id":"A","layers":10},{"device_id":"B","layers":22}])"),
       json::parse(R"([{"owners":[0,0,0,0,0,0,0,0,0,0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}])")},
      {R"([["order","B",0],["applyOrder"],["absorber","B"]])",
       json::parse(R"([{"device_id":"B","layers":24},{"device_id":"A","layers":8}])"),
       json::parse(R"([{"absorber":1}])")},
      {R"([["toggle","A",false],["overflow",[1,1]]])", json::parse(R"([{"device_id":"B","layers":24}])"),
       json::parse(R"([{"overflow":[]}])")},
  };
  for (const auto& c : cases) {
    const auto line = planProbe({"split-edit", request, c.ops});
    EXPECT_EQ(line["devices"], c.devices) << c.ops;
    EXPECT_EQ(line["results"], c.results) << c.ops;
  }
  // C is not in the request, and switching it on adds it as a third device.
  EXPECT_EQ(planProbe({"split-edit", request, R"([["toggle","C",true]])"})["devices"].size(), 3u);

  // A stored target on the R9700's old epoch; the plan offers it on the new one.
  const auto target = [](const char* epoch) {
    // Everything but the epoch is fixed, so two targets compare equal exactly when their epochs
    // do.
    return json{{"placement",
                 {{"version", 1},
                  {"total_layers", 49},
                  {"devices",
                   {{{"device_id", "pci:1002:7551:03"},
                     {"backend", "hip"},
                     {"connection_epoch", epoch},
                     {"layers", 49}}}}}},
                {"context_tokens", 32768},
                {"bundle", "/b"},
                {"controller_home", "/h"},
                {"controller_binary", "/h/bin"},
                {"controller_binary_sha256", "x"},
                {"registry_id", "r"},
                {"controller_socket", "/s"}};
  };
  TempDir dir;
  std::ifstream in(fixture("split.json"));
  json plan = json::parse(in);
  plan["native_runtime_targets"] = {target("e1")};
  const auto planFile = dir.write("plan.json", plan.dump());
  // The devices come from the same plan that offers the new target, so both describe one state of
  // the hardware.
  const std::string devices = plan["gpu_inventory"]["devices"].dump();
  // The stored epoch e0 is replaced by the offered e1. The whole target is compared, so bundle,
  // controller and context must come through unchanged.
  EXPECT_EQ(planProbe({"reselect", target("e0").dump(), planFile, devices})["selection"], target("e1"));
  // Without the plan there is no offered target to move to, and the old one is not returned in its
  // place.
  EXPECT_EQ(planProbe({"reselect", target("e0").dump(), devices})["selection"], nullptr);
}

}  // namespace
