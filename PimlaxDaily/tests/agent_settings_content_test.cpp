// The agent settings section's content: the rows and copy text with a
// recommendation, the Load hint alone without one, and the per-model filter.
#include <gtest/gtest.h>

#include "language_scope.h"
#include "pages/agent_settings_content.h"

namespace {

// Builds the value directly instead of through AgentSettingsRecommendation::make, so the figures
// reach the content as given, with no check on the model or the limits.
AgentSettingsRecommendation recommendation(std::string model, std::int64_t context, std::int64_t output) {
  return {std::move(model), context, output};
}

TEST(AgentSettingsContent, RowsAndCopyTextWithARecommendationHintWithout) {
  // In each row exactly one of copyText and hint is set: given yields three lines and a copy text,
  // and no given yields empty lists and the hint.
  struct Case {
    const char* language;
    std::optional<AgentSettingsRecommendation> given;
    std::vector<std::string> labels;
    std::vector<std::string> values;
    std::optional<std::string> copyText;
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases = {
      {"ja",
       recommendation("m", 32768, 4096),
       {"ロード中", "Context window", "Max output tokens"},
       {"m", "32768", "4096"},
       "Context window: 32768\nMax output tokens: 4096",
       std::nullopt},
      // The two figure labels stay English in every language; no grouping in the figures.
      {"en",
       recommendation("m", 131072, 16384),
       {"Loading", "Context window", "Max output tokens"},
       {"m", "131072", "16384"},
       "Context window: 131072\nMax output tokens: 16384",
       std::nullopt},
      {"ja",
       std::nullopt,
       {},
       {},
       std::nullopt,
       "モデルを Load すると、稼働中の実上限に合わせた推奨値が表示されます。"},
      {"en",
       std::nullopt,
       {},
       {},
       std::nullopt,
       "Load a model to see recommendations matching its actual limits."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.given ? " with" : " without"));
    // Has to come before the call below, because the first label and the hint depend on the
    // language in force when the content is built.
    LanguageScope language(c.language);
    const auto content = pages::agentSettingsContent(c.given);
    std::vector<std::string> labels, values;
    for (const auto& line : content.lines) {
      labels.push_back(line.label);
      values.push_back(line.value);
    }
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(content.copyText, c.copyText);
    EXPECT_EQ(content.hint, c.hint);
    // EXPECT_EQ does not stop the test, so without this guard the hint rows, which have no lines,
    // would be indexed out of range.
    if (content.lines.size() == 3) {
      // The first line holds the model name and is not marked as digits; the two token figures
      // are.
      EXPECT_FALSE(content.lines[0].digits);
      EXPECT_TRUE(content.lines[1].digits && content.lines[2].digits);
    }
  }
}

// The name must match in full: "m" is a prefix of "m2" and still gives nothing, as does an empty
// page model.
TEST(AgentSettingsContent, APageShowsOnlyTheRecommendationForItsModel) {
  const auto forM = recommendation("m", 8192, 1024);
  EXPECT_EQ(pages::recommendationFor(forM, "m"), forM);
  EXPECT_EQ(pages::recommendationFor(forM, "m2"), std::nullopt);
  EXPECT_EQ(pages::recommendationFor(forM, ""), std::nullopt);
  EXPECT_EQ(pages::recommendationFor(std::nullopt, "m"), std::nullopt);
}

}  // namespace
