#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The context window and a maximum output length for coding agents that use
// the loaded model, derived from a healthy status.
struct AgentSettingsRecommendation {
  std::string model;                 // never empty
  std::int64_t contextTokens = 0;    // at least 8
  std::int64_t maxOutputTokens = 0;  // at least 1

  // None unless the model is present and not empty, the context is above 7
  // and the maximum is above 0. The output is the smaller of the maximum and
  // an eighth of the context capped at 32768.
  static std::optional<AgentSettingsRecommendation> make(const std::optional<std::string>& model,
                                                         std::optional<std::int64_t> contextTokens,
                                                         std::optional<std::int64_t> maxTokens);

  // "Context window: N\nMax output tokens: M", no trailing line feed.
  std::string copyText() const;

  friend bool operator==(const AgentSettingsRecommendation&, const AgentSettingsRecommendation&) = default;
};
