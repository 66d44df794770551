// The model screens: the component agent-settings (the agent settings
// section over the store's recommendation, copying through the clipboard port).
#include <QVBoxLayout>
#include <QWidget>

#include "kit/ports.h"
#include "kit/text.h"
#include "models/agent_settings_section.h"
#include "page_registry.h"
#include "store/daily_model.h"

namespace {

QWidget* makeAgentSettingsPage(DailyModel& store, kit::Ports& ports) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 16, 20, 16);
  auto* section = new models::AgentSettingsSection(
      store.agentSettings(), [&ports](const std::string& text) { ports.copyToClipboard(kit::qs(text)); },
      page);
  column->addWidget(section);
  column->addStretch(1);
  QObject::connect(&store, &DailyModel::changed, section,
                   [&store, section] { section->setRecommendation(store.agentSettings()); });
  page->resize(560, 320);
  return page;
}

const page_harness::PageRegistration agentSettingsPage{{
    QStringLiteral("agent-settings"),
    [](DailyModel& store, kit::Ports& ports, const QString&) -> QWidget* {
      return makeAgentSettingsPage(store, ports);
    },
}};

}  // namespace
