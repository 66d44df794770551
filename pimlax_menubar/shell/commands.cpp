#include "shell/commands.h"

#include "l10n/localized.h"
#include "store/configs_state.h"
#include "store/daily_model.h"
#include "store/models_state.h"
#include "store/status_state.h"

namespace shell::commands {

void newConfiguration(store::DailyModel& store) {
  if (const auto& selection = store.selection();
      selection && selection->kind() == pages::Selection::Kind::model) {
    for (const ModelRow& row : store.rows()) {
      if (row.id != selection->id()) continue;
      if (row.registered) {
        store.newConfig(row.id, std::nullopt);
        return;
      }
      break;
    }
  }
  store.setSelection(pages::Selection::models());
}

bool canLoadOpenConfiguration(const store::DailyModel& store) {
  const std::optional<std::string> name = store.selectedConfig();
  return name && !store.command() && !store.configLoadRefusal(*name) && store.configOnline(*name);
}

void loadOpenConfiguration(store::DailyModel& store) {
  // The shortcut may outrun the menu's enabled state: the store refuses what cannot be loaded, and
  // since the menu's item (or its shortcut) shows nothing of its own, the refusal is told.
  const std::optional<std::string> selected = store.selectedConfig();
  if (!selected || store.command()) return;
  const std::string name = *selected;
  store.fromMenu(l10n::L("構成「%@」を Load", name), [&store, name] { store.loadConfig(name, false); });
}

void refresh(store::DailyModel& store) {
  if (store.relocateIfChanged()) return;
  store.refresh(30);
  store.reloadModels(true, 60);
}

void doctor(store::DailyModel& store) {
  if (store.command()) return;
  store.runSequence({{"doctor"}}, std::nullopt);
}

void showDashboard(store::DailyModel& store) {
  store.setShowImages(false);
  store.setSelection(pages::Selection::dashboard());
}

void showImages(store::DailyModel& store) { store.setShowImages(true); }

void showConfigurations(store::DailyModel& store) {
  store.setShowImages(false);
  store.setSelection(pages::Selection::configs());
}

void showLibrary(store::DailyModel& store) {
  store.setShowImages(false);
  store.setSelection(pages::Selection::library());
}

}  // namespace shell::commands
