// The image-engine verbs of pimlax-probe, run as a program on fixture files.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_runner.h"

namespace {

using nlohmann::json;

// The trailing slash matters: file names are appended to this directly.
const std::string fixtures = std::string(PIMLAX_DAILY_FIXTURES) + "/image/engines/";

json enginesProbe(const std::vector<std::string>& args) { return probe_runner::line(args); }

TEST(ProbeImageEngines, Runs) {
  // The answer depends on all three inputs together. Against the listed status, "sd15" and "sd"
  // both run and "qwen-image" does not; "sd15" stops running on the same GPU once the status is
  // the unlisted one.
  const struct {
    const char* status;
    const char* engine;
    const char* gpu;
    bool runs;
  } cases[] = {
      {"listed_status.json", "sd15", "r9700_gpu.json", true},
      {"listed_status.json", "sd", "r9700_gpu.json", true},
      {"listed_status.json", "qwen-image", "r9700_gpu.json", false},
      {"listed_status.json", "torch", "r9700_gpu.json", true},
      {"listed_status.json", "none", "r9700_gpu.json", false},
      {"unlisted_status.json", "sd15", "r9700_gpu.json", false},
      {"unlisted_status.json", "qwen", "r9700_named_gpu.json", true},
  };
  for (const auto& c : cases) {
    // Names the row in any failure, as the loop would otherwise not tell which combination went
    // wrong.
    SCOPED_TRACE(std::string(c.status) + " " + c.engine + " " + c.gpu);
    EXPECT_EQ(enginesProbe({"runs", fixtures + c.status, c.engine, fixtures + c.gpu}),
              json({{"runs", c.runs}}));
  }
}

TEST(ProbeImageEngines, DashboardProblems) {
  // The same held status is read twice. Its problem "p" goes away when a healthy LLM is passed
  // along and shows when none is.
  const std::string held = fixtures + "held_status.json";
  EXPECT_EQ(enginesProbe({"dashboardProblems", held, "--llm", fixtures + "healthy_llm.json"}),
            json({{"problems", json::array()}}));
  EXPECT_EQ(enginesProbe({"dashboardProblems", held}), json({{"problems", {"p"}}}));
}

}  // namespace
