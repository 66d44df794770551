// The agent screens: settings:agents (the pane alone), pairing (the section
// with the client the pane would build) and agent-calibration:<model id>
// (the entry with the fixture's plan and draft settings of that model).
#include "agents/agent_calibration_entry.h"
#include "agents/agent_pane.h"
#include "agents/mcp_pairing_section.h"
#include "page_registry.h"
#include "store/daily_model.h"

namespace {

const page_harness::PageRegistration agentSettings{{
    QStringLiteral("settings"),
    [](DailyModel& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      if (arg != QLatin1String("agents"))
        throw page_harness::UsageError("--page settings: only settings:agents");
      auto* pane = new agents::AgentPane(store, ports);
      pane->resize(680, 900);
      return pane;
    },
    {QStringLiteral("agents")},
}};

const page_harness::PageRegistration pairing{{
    QStringLiteral("pairing"),
    [](DailyModel& store, kit::Ports& ports, const QString&) -> QWidget* {
      return new agents::MCPPairingSection(store, ports,
                                           [&store] { return agents::agentPairingClient(store); });
    },
}};

const page_harness::PageRegistration calibration{{
    QStringLiteral("agent-calibration"),
    [](DailyModel& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      const std::string id = arg.toStdString();
      std::optional<PlacementPlan> plan;
      if (const auto found = store.plans().find(id); found != store.plans().end()) plan = found->second;
      ModelSettings settings =
          plan ? ModelSettings::initial(*plan) : ModelSettings(0, std::nullopt, std::nullopt, 4096, 0);
      if (const auto draft = store.drafts().find(id); draft != store.drafts().end()) settings = draft->second;
      return new agents::AgentCalibrationEntry(store, ports, id, plan, settings);
    },
    {QStringLiteral("m-llm")},
}};

}  // namespace
