// The dashboard verbs of pimlax-probe, run as a program: what each prints
// for the JSON it is given, in Japanese unless a language is named.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_runner.h"

namespace {

using nlohmann::json;

// One parsed line per result.
std::vector<json> probeLines(const std::vector<std::string>& args) {
  const auto r = probe_runner::run(probe_runner::inJapanese(args));
  // The reported run is added to the message, and the lines are still collected after a failure.
  EXPECT_EQ(r.status, 0) << probe_runner::reported(r);
  std::vector<json> out;
  std::istringstream in(r.output);
  // With exceptions off, a line that is not JSON becomes a discarded value, so the caller's
  // comparison fails instead of the test being thrown out of.
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
  return out;
}

// The id doubles as the name; tests add or change the remaining fields on the returned object.
json deviceJson(const std::string& id, const std::string& backend) {
  return {{"device_id", id},         {"backend", backend},    {"name", id},
          {"connection_epoch", "1"}, {"memory_kind", "VRAM"}, {"support", "supported"}};
}

// The eGPU's address is in upper case while the device id has it in lower case with a prefix and a
// suffix, so comparing the two strings directly would not join them.
json probeLLMFacts(const json& amdLayers, const json& totalLayers) {
  return {{"devices", {deviceJson("pci:0000:0a:00.0-x", "hip"), deviceJson("metal:0", "metal")}},
          {"egpuPCI", "0000:0A:00.0"},
          {"llmModel", "m"},
          {"amdLayers", amdLayers},
          {"totalLayers", totalLayers}};
}

json probeEdgeLabels(const json& workload) {
  json labels = json::array();
  // The labels keep the order of the edges, so the comparisons below check that order too.
  for (const auto& e : workload["edges"]) labels.push_back(e["label"]);
  return labels;
}

TEST(ProbeDashboard, WorkloadEdges) {
  struct Case {
    json amd, total;
    std::vector<std::string> lang;
    json labels;
  };
  // With 20 of 48 layers on the eGPU, 28 are left for the other edge. With no split given, one
  // edge carries all layers. 60 of 48 leaves nothing over, so there is no second edge and no
  // negative count. With the total unknown, the rest is named without a number.
  const std::vector<Case> cases = {
      {20, 48, {}, {"20 層", "28 層"}},
      {nullptr, 48, {}, {"全層"}},
      {60, 48, {}, {"60 層"}},
      {20, nullptr, {}, {"20 層", "残りの層"}},
      {20, nullptr, {"--lang", "en"}, {"20 layers", "Remaining layers"}},
  };
  for (const auto& c : cases) {
    // The language option has to come before the verb, so the arguments start from it.
    std::vector<std::string> args = c.lang;
    args.push_back("dashboard-workloads");
    args.push_back(probeLLMFacts(c.amd, c.total).dump());
    auto out = probeLines(args);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(probeEdgeLabels(out[0]), c.labels) << c.amd << " " << c.total;
  }
}

TEST(ProbeDashboard, SlotsAndSankey) {
  json in = {{"workloads", {{{"id", "m"}, {"kind", "llm"}}}},
             {"engines", {{{"id", "◆image:sd"}, {"title", "SD1.5"}}}},
             {"openComfy", "http://127.0.0.1:8188"},
             {"comfyGPU", "pci:x"}};
  auto out = probeLines({"dashboard-slots", in.dump()});
  // Later lines index up to out[2], so a wrong count must stop the test here.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]["id"], "◆slot:llm");
  EXPECT_EQ(out[2]["id"], "◆slot:comfyui");
  // The ComfyUI slot gets its one edge from `comfyGPU`; no workload in the input names that
  // device.
  EXPECT_EQ(out[2]["edges"], json::parse(R"([{"device":"pci:x","label":null,"share":0.2}])"));
  EXPECT_EQ(out[2]["linkStarts"], false);
  // The second bar starts after the first one's 10 and the gap of 12, at 22, and ends 20 further
  // on at 42.
  EXPECT_EQ(probeLines({"sankey", R"({"heights":[10,20],"gap":12})"}).at(0), json::parse("[[0,10],[22,42]]"));
}

TEST(ProbeDashboard, LayoutCardFigureAndBar) {
  json a = deviceJson("a", "hip");
  a["memory_bytes"] = 1;
  json b = deviceJson("b", "hip");
  b["memory_bytes"] = 100;
  // The two cards differ a hundredfold in memory. Of the height 212, the gap takes 12; card "a" is
  // raised to 56 instead of the 2 or so its share would give, and "b" gets the remaining 144. The
  // scale follows from "b": 144 / 100 = 1.44.
  auto layout = probeLines({"diagram-layout", json{{"height", 212}, {"devices", {a, b}}}.dump()}).at(0);
  EXPECT_NEAR(layout["scale"].get<double>(), 1.44, 1e-9);
  EXPECT_EQ(layout["gpuColumn"], json::parse("[[0,56],[68,212]]"));

  json card = {{"device", deviceJson("pci:a", "hip")},
               {"lane", {{"costBytes", 12.0 * 1073741824}, {"budgetBytes", 16.0 * 1073741824}}}};
  card["device"]["transport"] = "thunderbolt";
  card["device"]["thunderbolt_generation"] = 4;
  auto shown = probeLines({"gpu-card", card.dump()}).at(0);
  EXPECT_EQ(shown["help"], "見込み 12.0 GiB / 予算 16.0 GiB");
  // The badge joins the transport and its generation, 4 here, into "TB4".
  EXPECT_EQ(shown["badge"]["text"], "TB4");

  auto sizes = probeLines(
      {"figure", R"([{"width":196,"height":200,"text":"≥12.3"},{"width":196,"height":50,"text":"1.0"}])"});
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_NEAR(sizes[0]["pointSize"].get<double>(), 58.06, 0.005);
  EXPECT_EQ(sizes[1]["pointSize"], 26.0);

  // 12884901888 bytes are 12 times 2^30. `lowerBound` marks the total as a minimum, which puts ≥
  // before the figure and "at least" in the help text.
  auto bar =
      probeLines(
          {"bar-help",
           R"({"work":{"id":"m"},"memory":{"totalBytes":12884901888,"lowerBound":true},"height":100})"})
          .at(0);
  EXPECT_EQ(bar["help"], "少なくとも 12.0 GiB（小さい Context の実測からの下限。この Context は未計測）");
  // The room is 26 less than the height of 100 passed in.
  EXPECT_EQ(bar["room"], 74.0);
  EXPECT_EQ(bar["figure"], "≥12.0");
}

TEST(ProbeDashboard, RefusesAnUnreadableObject) {
  // The workload has no id. The probe is run directly because `probeLines` expects exit status 0,
  // and here a failure is the right result.
  const auto r = probe_runner::run({"dashboard-slots", R"({"workloads":[{"kind":"llm"}]})"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("error"), std::string::npos);
}

}  // namespace
