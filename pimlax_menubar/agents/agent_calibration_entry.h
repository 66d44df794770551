#pragma once

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "agents/agent_client.h"
#include "placement/model_settings.h"
#include "placement/placement_plan.h"
#include "store/configs_state.h"
#include "store/models_state.h"

namespace store {
class AgentsStore;
}  // namespace store

namespace kit {
class Ports;
}

namespace agents {

class AgentCalibrationSection;
class AgentState;

// The configuration detail's offer to hand its calibration to a coding
// agent: the section filled from the configuration's model, plan and
// settings, with an agent state of its own.
class AgentCalibrationEntry : public QWidget {
  Q_OBJECT

 public:
  AgentCalibrationEntry(store::AgentsStore& model, kit::Ports& ports, std::string modelID,
                        std::optional<PlacementPlan> plan, ModelSettings settings, QWidget* parent = nullptr);
  // Tests give the agents' tools.
  AgentCalibrationEntry(store::AgentsStore& model, kit::Ports& ports, std::string modelID,
                        std::optional<PlacementPlan> plan, ModelSettings settings,
                        std::vector<AgentClient> clients, QWidget* parent = nullptr);

  // The configuration's model, plan or settings changed: its prompt follows, in place.
  void setInputs(const std::string& modelID, const std::optional<PlacementPlan>& plan,
                 const ModelSettings& settings);

  AgentCalibrationSection& section() const { return *section_; }
  AgentState& state() const { return *state_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  store::AgentsStore& model_;
  AgentState* state_;
  AgentCalibrationSection* section_;
};

}  // namespace agents
