/*
 * Carries out the window's commands as calls on the shell store, which holds the state; nothing is
 * kept here between calls. Loading and the doctor run give way to a command the store already has,
 * while the others do not check for one.
 */
#include "shell/commands.h"

#include "l10n/localized.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/shell_store.h"
#include "store/status_state.h"
#include "unicode/shown_names.h"

namespace shell::commands {

void newConfiguration(store::ShellStore& store) {
  if (const auto& selection = store.selection();
      selection && selection->kind() == pages::Selection::Kind::model) {
    // An unregistered row, or an id absent from the rows, falls through to the registered models'
    // page.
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

bool canLoadOpenConfiguration(const store::ShellStore& store) {
  const std::optional<std::string> name = store.selectedConfig();
  // The name is tested first because the later checks dereference it; with no configuration open
  // the answer is false.
  return name && !store.command() && !store.configLoadRefusal(*name) && store.configOnline(*name);
}

void loadOpenConfiguration(store::ShellStore& store) {
  // The shortcut may outrun the menu's enabled state: the store refuses what cannot be loaded, and
  // since the menu's item (or its shortcut) shows nothing of its own, the refusal is told.
  const std::optional<std::string> selected = store.selectedConfig();
  if (!selected || store.command()) return;
  const std::string name = *selected;
  // The closure holds its own copy of the name, so a later change of selection cannot alter which
  // configuration it loads.
  store.fromMenu(l10n::L("構成「%@」を Load", unicode::shownAsHeld(name)),
                 [&store, name] { store.loadConfig(name, false); });
}

void refresh(store::ShellStore& store) {
  if (store.relocateIfChanged()) return;
  store.refresh(30);
  store.reloadModels(true, 60);
}

void doctor(store::ShellStore& store) {
  if (store.command()) return;
  store.runSequence({{"doctor"}}, std::nullopt);
}

void showDashboard(store::ShellStore& store) {
  store.setShowImages(false);
  store.setSelection(pages::Selection::dashboard());
}

// Sets no selection, unlike the other page commands, which clear the images flag and then select.
void showImages(store::ShellStore& store) { store.setShowImages(true); }

void showConfigurations(store::ShellStore& store) {
  store.setShowImages(false);
  store.setSelection(pages::Selection::configs());
}

void showLibrary(store::ShellStore& store) {
  store.setShowImages(false);
  store.setSelection(pages::Selection::library());
}

}  // namespace shell::commands
