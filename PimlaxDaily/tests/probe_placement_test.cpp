// The placement verbs of pimlax-probe, run as the built program.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_runner.h"

namespace {

using nlohmann::json;

// The JSON lines the probe prints for the arguments.
std::vector<json> placementProbe(const std::vector<std::string>& args) {
  const probe_runner::Run run = probe_runner::run(args);
  EXPECT_TRUE(run.started);
  // ASSERT macros need a void function, so a probe that did not start is recorded by the EXPECT
  // above and ends the helper here.
  if (!run.started) return {};
  EXPECT_EQ(run.status, 0) << run.command;
  const std::string& output = run.output;
  std::vector<json> lines;
  std::size_t start = 0;
  // `end` gets its value in the condition, before its first use. Text after the last newline is
  // not collected, so a line counts once it is terminated.
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(json::parse(output.substr(start, end - start)));
  return lines;
}

TEST(ProbePlacement, Nodes) {
  // Fails at once, with a plain cause, if the program has not been built.
  ASSERT_TRUE(std::filesystem::exists(PIMLAX_PROBE));
  struct Case {
    const char* nodes;
    json expected;  // the one line printed
  };
  // A missing GPU count is labelled 0 but stays out of the printed node. 2.0 is a whole number and
  // is printed as 2, while 2.5, true and 1e300 are refused as no integer. A refusal names the
  // exact place, such as nodes[0].gpus, and still exits with 0, which the helper checks.
  const Case cases[] = {
      {R"([{"name":"n","address":"h","state":"ok"}])",
       {{"label", "0 台の GPU"}, {"node", {{"address", "h"}, {"name", "n"}, {"state", "ok"}}}}},
      {R"([{"name":"n","address":"h","state":"ok","gpus":2.0}])",
       {{"label", "2 台の GPU"}, {"node", {{"address", "h"}, {"gpus", 2}, {"name", "n"}, {"state", "ok"}}}}},
      {R"([{"name":"n","address":"h","state":"refused","error":"e"}])",
       {{"label", "応答なし"},
        {"node", {{"address", "h"}, {"error", "e"}, {"name", "n"}, {"state", "refused"}}}}},
      {R"([{"name":"n","state":"ok"}])", {{"error", "nodes[0].address: missing"}}},
      {R"([{"name":"n","address":"h","state":"ok","gpus":2.5}])",
       {{"error", "nodes[0].gpus: not an integer"}}},
      {R"([{"name":"n","address":"h","state":"ok","gpus":true}])",
       {{"error", "nodes[0].gpus: not an integer"}}},
      {R"([{"name":"n","address":"h","state":"ok","gpus":1e300}])",
       {{"error", "nodes[0].gpus: not an integer"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placementProbe({"--lang", "ja", "nodes", c.nodes}), std::vector<json>{c.expected}) << c.nodes;
  EXPECT_EQ(placementProbe({"--lang", "en", "nodes", cases[0].nodes})[0]["label"], "0 GPU(s)");
}

TEST(ProbePlacement, SettingsAndGPUs) {
  const auto lines =
      placementProbe({"settings", "--split", R"({"amd_layers":40,"default_max_tokens":4096})", "m"});
  ASSERT_EQ(lines.size(), 1u);
  // Fields the settings leave out are written with their defaults: layer limits 0 and 0, context
  // 32768, draft on metal, speculation off.
  EXPECT_EQ(lines[0]["arguments"],
            json::parse(R"(["settings","m","--amd-layers","40","--amd-layers-min","0","--amd-layers-max","0",
                "--max-tokens","4096","--context-tokens","32768","--draft-device","metal","--speculative-mode","off"])"));
  // For Metal the layer, draft and speculation options are absent altogether, and `power_w` adds
  // no argument.
  EXPECT_EQ(placementProbe(
                {"settings", "--metal", R"({"default_max_tokens":8,"power_w":150})", "m"})[0]["arguments"],
            json::parse(R"(["settings","m","--max-tokens","8","--context-tokens","32768"])"));
  // Empty settings are answered with a rejection on one line, not with a failing exit status.
  EXPECT_EQ(placementProbe({"settings", "{}", "m"}), (std::vector<json>{json{{"rejected", true}}}));

  const auto gpus = placementProbe(
      {"--lang", "ja", "gpus", R"([{"device_id":"metal:0","backend":"metal","connection_epoch":"m",
      "name":"Apple M3 Ultra","memory_kind":"unified","support":"ok","node":"x"}])"});
  ASSERT_EQ(gpus.size(), 1u);
  // The maker's name is dropped from the front of the display name.
  EXPECT_EQ(gpus[0]["displayName"], "M3 Ultra");
  EXPECT_EQ(gpus[0]["connection"], "内蔵");
  // Several fields are missing here; the error names the backend.
  EXPECT_EQ(placementProbe({"gpus", R"([{"device_id":"metal:0"}])"})[0]["error"],
            "devices[0].backend: missing");
}

}  // namespace
