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
#include "store/daily_model.h"

namespace {

// The shell's setter without the shell: the choice is stored and published; no window is rebuilt.
std::function<void(const QString&)> harnessLanguageSetter(DailyModel& store) {
  return [&store](const QString& language) { app::PimlaxApp::storeLanguage(store.settings(), language); };
}

const page_harness::PageRegistration settingsWindow{{
    QStringLiteral("settings"),
    [](DailyModel& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      if (arg.isEmpty()) return new settings::AppSettingsView(store, ports, harnessLanguageSetter(store));
      if (arg == QLatin1String("agents")) {
        auto* pane = new agents::AgentPane(store, ports);
        pane->resize(680, 900);
        return pane;
      }
      if (arg == QLatin1String("folders")) return new settings::FoldersPane(store, ports);
      if (arg == QLatin1String("clients")) return new settings::ClientsPane(store, ports);
      if (arg == QLatin1String("apis")) return new settings::ExternalAPIsPane(store, ports);
      if (arg == QLatin1String("comfyui")) return new settings::ComfyPane(store, ports);
      if (arg == QLatin1String("general"))
        return new settings::GeneralPane(store, ports, harnessLanguageSetter(store));
      throw page_harness::UsageError("--page settings: no pane " + arg.toStdString() +
                                     " (folders, clients, apis, agents, comfyui, general)");
    },
    {QString(), QStringLiteral("folders"), QStringLiteral("clients"), QStringLiteral("apis"),
     QStringLiteral("agents"), QStringLiteral("comfyui"), QStringLiteral("general")},
}};

}  // namespace
