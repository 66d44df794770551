#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_settings_recommendation.h"

// How client programs reach the runtime's local OpenAI-compatible API, as
// the tool's "clients --json" prints it, with texts ready for copying.
struct ClientSettings {
  struct Snippet {
    std::string title;
    std::string file;
    std::string how;
    std::string text;

    friend bool operator==(const Snippet&, const Snippet&) = default;
  };

  std::string baseURL;
  std::string note;
  // The opencode provider configuration as JSON text.
  std::string opencode;
  // One "export" line per variable.
  std::string env;
  std::string model = "zunor";
  std::int64_t port = 8080;
  std::vector<Snippet> snippets;

  // None when the text is no JSON object with a string "base_url". Titles and
  // instructions are looked up in the language shown now.
  static std::optional<ClientSettings> decode(std::string_view json);

  // The snippets, with DeepSeek Harness's context and output limits set to
  // the recommendation's when there is one.
  std::vector<Snippet> connectionSnippets(
      const std::optional<AgentSettingsRecommendation>& recommendation) const;
  // The opencode text with the model's "limit" set to the recommendation's;
  // unchanged without one or when the text holds no such model.
  std::string opencodeConfiguration(const std::optional<AgentSettingsRecommendation>& recommendation) const;

  // The model name and the snippets' titles, files and instructions take no
  // part: only what the user copies does.
  friend bool operator==(const ClientSettings& a, const ClientSettings& b);
};
