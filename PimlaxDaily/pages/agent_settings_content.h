#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/agent_settings_recommendation.h"

namespace pages {

// One labelled row of the agent settings section.
struct AgentSettingsLine {
  std::string label;  // already in the UI language where it is looked up
  std::string value;
  bool digits = false;  // monospaced digits, selectable
};

// What the agent settings section shows: the rows and the copy text with a
// recommendation, only the Load hint without one.
struct AgentSettingsContent {
  std::vector<AgentSettingsLine> lines;
  std::optional<std::string> copyText;  // the copy button shows only with one
  std::optional<std::string> hint;      // the Load hint, only without a recommendation
};

AgentSettingsContent agentSettingsContent(const std::optional<AgentSettingsRecommendation>& recommendation);

// A page about one model shows a recommendation only when it is for that model.
std::optional<AgentSettingsRecommendation> recommendationFor(
    const std::optional<AgentSettingsRecommendation>& recommendation, const std::string& modelID);

}  // namespace pages
