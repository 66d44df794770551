#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agents/agent_settings_recommendation.h"
#include "kit/form_kit.h"

namespace agents {

// The form section with the context window and maximum output recommended
// for coding agents on the loaded model, and a button that hands the copy
// text to `copy`; the embedding screen decides where the text goes. Without
// a recommendation it shows only the Load hint.
class AgentSettingsSection : public kit::form::Section {
  Q_OBJECT
 public:
  using Copy = std::function<void(const std::string& text)>;

  AgentSettingsSection(std::optional<AgentSettingsRecommendation> recommendation, Copy copy,
                       QWidget* parent = nullptr);

  // A new recommendation, shown in place; nothing is rebuilt when it is the same.
  void setRecommendation(std::optional<AgentSettingsRecommendation> recommendation);
  const std::optional<AgentSettingsRecommendation>& recommendation() const { return recommendation_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();

  std::optional<AgentSettingsRecommendation> recommendation_;
  Copy copy_;
  QWidget* content_ = nullptr;
};

}  // namespace agents
