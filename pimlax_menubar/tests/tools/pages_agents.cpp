// The agent screens: pairing (the section with the client the agents pane
// would build) and agent-calibration:<model id> (the entry with the
// fixture's plan and draft settings of that model). The pane itself is the
// settings window's, settings:agents.
#include "agents/agent_calibration_entry.h"
#include "agents/agent_pane.h"
#include "agents/mcp_pairing_section.h"
#include "page_registry.h"
#include "store/agents_model.h"
#include "store/configs_state.h"
#include "store/daily_model.h"
#include "store/models_state.h"

namespace {

const page_harness::PageRegistration pairing{{
    QStringLiteral("pairing"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      return new agents::MCPPairingSection(store.agents(), ports,
                                           [&store] { return agents::agentPairingClient(store.agents()); });
    },
    {QString()},
    false,
    true,
}};

const page_harness::PageRegistration calibration{{
    QStringLiteral("agent-calibration"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      const std::string id = arg.toStdString();
      std::optional<PlacementPlan> plan;
      if (const auto found = store.plans().find(id); found != store.plans().end()) plan = found->second;
      ModelSettings settings =
          plan ? ModelSettings::initial(*plan) : ModelSettings(0, std::nullopt, std::nullopt, 4096, 0);
      if (const auto draft = store.drafts().find(id); draft != store.drafts().end()) settings = draft->second;
      return new agents::AgentCalibrationEntry(store.agents(), ports, id, plan, settings);
    },
    {QStringLiteral("m-llm")},
    false,
    true,
}};

}  // namespace
