// The settings window: settings (the whole window on the tab stored in the
// fixture's user defaults) and settings:<tag> (one pane alone).
#include "agents/agent_pane.h"
#include "app/pimlax_app.h"
#include "page_registry.h"
#include "settings/app_settings_view.h"
#include "settings/clients_pane.h"
#include "settings/comfy_pane.h"
#include "settings/external_apis_pane.h"
#include "settings/folders_pane.h"
#include "settings/general_pane.h"
#include "store/agents_model.h"
#include "store/daily_model.h"
#include "store/settings_model.h"

namespace {

constexpr int settingsWindowWidth = 680;
constexpr int settingsWindowHeight = 560;

// The shell's setter without the shell: the choice is stored and published; no window is rebuilt.
std::function<void(const QString&)> harnessLanguageSetter(page_harness::StoreParts& store) {
  return [&store](const QString& language) { app::PimlaxApp::storeLanguage(store.settings(), language); };
}

const page_harness::PageRegistration settingsWindow{{
    QStringLiteral("settings"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      if (arg.isEmpty()) return new settings::AppSettingsView(store, ports, harnessLanguageSetter(store));
      QWidget* pane = nullptr;
      if (arg == QLatin1String("agents")) pane = new agents::AgentPane(store.agents(), ports);
      if (arg == QLatin1String("folders")) pane = new settings::FoldersPane(store, ports);
      if (arg == QLatin1String("clients")) pane = new settings::ClientsPane(store.agents(), ports);
      if (arg == QLatin1String("apis")) pane = new settings::ExternalAPIsPane(store, ports);
      if (arg == QLatin1String("comfyui")) pane = new settings::ComfyPane(store, ports);
      if (arg == QLatin1String("general"))
        pane = new settings::GeneralPane(store, ports, harnessLanguageSetter(store));
      if (pane == nullptr)
        throw page_harness::UsageError("--page settings: no pane " + arg.toStdString() +
                                       " (folders, clients, apis, agents, comfyui, general)");
      // A pane alone, as wide as the settings window holds it and as tall as it needs: the
      // window scrolls it.
      pane->setMinimumWidth(settingsWindowWidth);
      // The agents pane scrolls by itself: the window's height.
      if (arg == QLatin1String("agents")) pane->setMinimumHeight(settingsWindowHeight);
      return pane;
    },
    {QString(), QStringLiteral("folders"), QStringLiteral("clients"), QStringLiteral("apis"),
     QStringLiteral("agents"), QStringLiteral("comfyui"), QStringLiteral("general")},
    false,
    true,
}};

}  // namespace
