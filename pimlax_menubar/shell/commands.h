#pragma once

namespace store {
class ShellStore;
}  // namespace store

// The main window's commands, shared by its menus and its toolbar.
namespace shell::commands {

// A registered model selected: a new configuration for it; anything else opens the registered models.
void newConfiguration(store::ShellStore& store);
// Whether the configuration open in the panel may be loaded now.
bool canLoadOpenConfiguration(const store::ShellStore& store);
void loadOpenConfiguration(store::ShellStore& store);
// A runtime that moved is reloaded whole by the relocation itself; otherwise status and models.
void refresh(store::ShellStore& store);
void doctor(store::ShellStore& store);
void showDashboard(store::ShellStore& store);
void showImages(store::ShellStore& store);
void showConfigurations(store::ShellStore& store);
void showLibrary(store::ShellStore& store);

}  // namespace shell::commands
