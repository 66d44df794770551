// The recommendation for coding agents, from a status's model and limits.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agents/agent_settings_recommendation.h"

namespace {

using Rec = AgentSettingsRecommendation;

TEST(AgentSettingsRecommendation, MadeOnlyFromAUsableModelAndLimits) {
  // The expected outputs equal the smallest of 4096, max and an eighth of context: 16384 / 8 =
  // 2048 wins over 8192, and 8 / 8 = 1 wins over 5. A context of 7 leaves 0 after integer
  // division, and that row expects no recommendation.
  struct Case {
    std::optional<std::string> model;
    std::optional<std::int64_t> context, max;
    std::optional<std::int64_t> output;  // none: no recommendation
  };
  const Case cases[] = {
      {"m", 131072, 8192, 4096},
      {"m", 16384, 8192, 2048},
      {"m", 131072, 1024, 1024},
      {"m", 8, 5, 1},
      {"m", INT64_MAX, INT64_MAX, 4096},
      {std::nullopt, 32768, 4096, std::nullopt},
      {"", 32768, 4096, std::nullopt},
      {"m", 7, 4096, std::nullopt},
      {"m", std::nullopt, 4096, std::nullopt},
      {"m", 32768, 0, std::nullopt},
      {"m", 32768, -1, std::nullopt},
      {"m", 32768, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto made = Rec::make(c.model, c.context, c.max);
    // Both sides must agree on presence before the loop goes on, since the lines after the skip
    // dereference c.model, c.context and c.output.
    ASSERT_EQ(made.has_value(), c.output.has_value())
        << c.model.value_or("<none>") << " " << c.context.value_or(0);
    if (!made) continue;
    EXPECT_EQ(made->model, *c.model);
    EXPECT_EQ(made->contextTokens, *c.context);
    EXPECT_EQ(made->maxOutputTokens, *c.output);
  }
}

// The text leaves out the model name and writes the figures without grouping.
TEST(AgentSettingsRecommendation, CopyText) {
  EXPECT_EQ(Rec::make("m", 32768, 4096)->copyText(), "Context window: 32768\nMax output tokens: 4096");
}

}  // namespace
