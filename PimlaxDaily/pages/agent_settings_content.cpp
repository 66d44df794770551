/*
 * Builds the rows, copy text and hint of the agent settings section from an optional
 * recommendation, and filters a recommendation by model.
 */
#include "pages/agent_settings_content.h"

#include "l10n/localized.h"
#include "records/texts.h"

namespace pages {

AgentSettingsContent agentSettingsContent(const std::optional<AgentSettingsRecommendation>& recommendation) {
  AgentSettingsContent content;
  // Returning here leaves the rows and copy text empty, so the hint never appears beside figures.
  if (!recommendation) {
    content.hint = l10n::L("モデルを Load すると、稼働中の実上限に合わせた推奨値が表示されます。");
    return content;
  }
  // The two figure labels are the agents' own field names, the same in every language.
  content.lines = {
      {l10n::L("ロード中"), recommendation->model, false},
      {"Context window", records::decimal(recommendation->contextTokens), true},
      {"Max output tokens", records::decimal(recommendation->maxOutputTokens), true},
  };
  content.copyText = recommendation->copyText();
  return content;
}

std::optional<AgentSettingsRecommendation> recommendationFor(
    const std::optional<AgentSettingsRecommendation>& recommendation, const std::string& modelID) {
  // The ids must match exactly; passing the empty result to `agentSettingsContent` yields the
  // hint.
  if (recommendation && recommendation->model == modelID) return recommendation;
  return std::nullopt;
}

}  // namespace pages
