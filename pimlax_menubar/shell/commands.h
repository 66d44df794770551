#pragma once

namespace store {
class DailyModel;
}  // namespace store

// The main window's commands, shared by its menus and its toolbar.
namespace shell::commands {

// A registered model selected: a new configuration for it; anything else opens the registered models.
void newConfiguration(store::DailyModel& store);
// Whether the configuration open in the panel may be loaded now.
bool canLoadOpenConfiguration(const store::DailyModel& store);
void loadOpenConfiguration(store::DailyModel& store);
// A runtime that moved is reloaded whole by the relocation itself; otherwise status and models.
void refresh(store::DailyModel& store);
void doctor(store::DailyModel& store);
void showDashboard(store::DailyModel& store);
void showImages(store::DailyModel& store);
void showConfigurations(store::DailyModel& store);
void showLibrary(store::DailyModel& store);

}  // namespace shell::commands
