#include "shell/commands.h"

#include "store/daily_model.h"

namespace shell::commands {

void newConfiguration(DailyModel& store) {
  if (const auto& selection = store.selection()) {
    for (const ModelRow& row : store.rows()) {
      if (row.id != *selection) continue;
      if (row.registered) {
        store.newConfig(row.id, std::nullopt);
        return;
      }
      break;
    }
  }
  store.setSelection("◆models");
}

bool canLoadOpenConfiguration(const DailyModel& store) {
  const std::optional<std::string> name = store.selectedConfig();
  return name && !store.command() && !store.configLoadRefusal(*name) && store.configOnline(*name);
}

void loadOpenConfiguration(DailyModel& store) {
  // The shortcut may outrun the menu's enabled state.
  if (!canLoadOpenConfiguration(store)) return;
  store.loadConfig(*store.selectedConfig(), false);
}

void refresh(DailyModel& store) {
  if (store.relocateIfChanged()) return;
  store.refresh(30);
  store.reloadModels(true, 60);
}

void doctor(DailyModel& store) {
  if (store.command()) return;
  store.runSequence({{"doctor"}}, std::nullopt);
}

void showDashboard(DailyModel& store) {
  store.setShowImages(false);
  store.setSelection("◆dashboard");
}

void showImages(DailyModel& store) { store.setShowImages(true); }

void showConfigurations(DailyModel& store) {
  store.setShowImages(false);
  store.setSelection("◆configs");
}

void showLibrary(DailyModel& store) {
  store.setShowImages(false);
  store.setSelection("◆library");
}

}  // namespace shell::commands
