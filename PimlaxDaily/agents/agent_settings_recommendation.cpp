/*
 * Turns a model's context and output limits into the two numbers to enter in an agent, and into
 * text for copying.
 */
#include "agents/agent_settings_recommendation.h"

#include <algorithm>

#include "records/texts.h"

std::optional<AgentSettingsRecommendation> AgentSettingsRecommendation::make(
    const std::optional<std::string>& model, std::optional<std::int64_t> contextTokens,
    std::optional<std::int64_t> maxTokens) {
  if (!model || model->empty() || !contextTokens || *contextTokens <= 7 || !maxTokens || *maxTokens <= 0)
    return std::nullopt;
  // A context of 8 gives 1, while 7 would give 0 and is refused above; 100000 is capped to 32768
  // and gives 4096.
  const std::int64_t eighth = std::min<std::int64_t>(*contextTokens, 32768) / 8;
  return AgentSettingsRecommendation{*model, *contextTokens, std::min(*maxTokens, eighth)};
}

std::string AgentSettingsRecommendation::copyText() const {
  return "Context window: " + records::decimal(contextTokens) +
         "\nMax output tokens: " + records::decimal(maxOutputTokens);
}
