#pragma once

class DailyModel;

// The main window's commands, shared by its menus and its toolbar.
namespace shell::commands {

// A registered model selected: a new configuration for it; anything else opens the registered models.
void newConfiguration(DailyModel& store);
// Whether the configuration open in the panel may be loaded now.
bool canLoadOpenConfiguration(const DailyModel& store);
void loadOpenConfiguration(DailyModel& store);
// A runtime that moved is reloaded whole by the relocation itself; otherwise status and models.
void refresh(DailyModel& store);
void doctor(DailyModel& store);
void showDashboard(DailyModel& store);
void showImages(DailyModel& store);
void showConfigurations(DailyModel& store);
void showLibrary(DailyModel& store);

}  // namespace shell::commands
