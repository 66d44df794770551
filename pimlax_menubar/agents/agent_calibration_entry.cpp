/*
 * Keeps a calibration section filled from one model, its placement plan and its settings. What
 * goes down to the section is a prompt function that holds copies of those inputs, so the section
 * can ask for either language without knowing the configuration. What comes up is the agent
 * state's news: each changed signal leads to refresh, which turns clients and registrations into
 * plain rows. The state is loaded when the widget is shown, not when it is built.
 */
#include "agents/agent_calibration_entry.h"

#include <QSettings>
#include <QShowEvent>
#include <QVBoxLayout>

#include "agents/agent_calibration_section.h"
#include "agents/agent_state.h"
#include "agents/calibration_prompt.h"
#include "kit/ports.h"
#include "store/agents_state.h"
#include "store/agents_store.h"
#include "store/configs_state.h"
#include "store/models_state.h"

namespace agents {

namespace {

// The returned function captures copies, so it stays valid after the caller's arguments are gone.
// The placement text is settled here, once for both languages; with no plan and amdLayers at 20 it
// reads "amd_layers=20".
std::function<std::string(bool)> promptOf(const std::string& modelID,
                                          const std::optional<PlacementPlan>& plan,
                                          const ModelSettings& settings) {
  const std::string placement =
      plan ? plan->placementSummary(settings) : "amd_layers=" + std::to_string(settings.amdLayers);
  return [modelID, placement, settings](bool japanese) {
    return calibrationAgentPrompt(modelID, settings.contextTokens, placement, settings.speculativeMode,
                                  japanese);
  };
}

}  // namespace

AgentCalibrationEntry::AgentCalibrationEntry(store::AgentsStore& model, kit::Ports& ports,
                                             std::string modelID, std::optional<PlacementPlan> plan,
                                             ModelSettings settings, QWidget* parent)
    : AgentCalibrationEntry(model, ports, std::move(modelID), std::move(plan), std::move(settings),
                            {AgentClient::codex(), AgentClient::claude()}, parent) {}

AgentCalibrationEntry::AgentCalibrationEntry(store::AgentsStore& model, kit::Ports& ports,
                                             std::string modelID, std::optional<PlacementPlan> plan,
                                             ModelSettings settings, std::vector<AgentClient> clients,
                                             QWidget* parent)
    : QWidget(parent), model_(model), state_(new AgentState(model, std::move(clients), this)) {
  setObjectName(QStringLiteral("AgentCalibrationEntry"));
  AgentCalibrationSection::Inputs inputs;
  inputs.prompt = promptOf(modelID, plan, settings);
  // Looked up once, at construction. When there is nothing bundled the command stays unset, and
  // the section then disables its command button.
  if (const auto& bundled = AgentState::bundled(model)) inputs.command = bundled->shellCommand();
  inputs.copy = [&ports](const QString& text) { ports.copyToClipboard(text); };
  inputs.openSettings = [this, &ports] {
    model_.settings().setValue(QStringLiteral("settingsTab"), QStringLiteral("agents"));
    ports.openSettings(QStringLiteral("agents"));
  };
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  section_ = new AgentCalibrationSection(std::move(inputs), this);
  layout->addWidget(section_);
  // Needs section_ to exist, and shows what the state holds before its first load.
  refresh();
  connect(state_, &AgentState::changed, this, [this] { refresh(); });
}

void AgentCalibrationEntry::setInputs(const std::string& modelID, const std::optional<PlacementPlan>& plan,
                                      const ModelSettings& settings) {
  section_->setPrompt(promptOf(modelID, plan, settings));
}

// A spontaneous show comes from the window system, such as a restored window; only a show made by
// the application loads the state again.
void AgentCalibrationEntry::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) state_->load();
}

void AgentCalibrationEntry::refresh() {
  std::vector<AgentCalibrationSection::Agent> agents;
  for (const auto& client : state_->clients()) {
    // A client without a registration still gets its row, with an empty registration.
    const auto found = state_->registrations().find(client.id);
    agents.push_back({client.title, client.path().has_value(),
                      found == state_->registrations().end()
                          ? std::nullopt
                          : std::optional<MCPRegistration>(found->second)});
  }
  section_->setAgents(std::move(agents));
}

}  // namespace agents
