#pragma once

class QObject;

namespace store {

class DailyModel;
class AgentsStore;
class ConfigsStore;
class ImageStore;
class ModelsStore;
class SettingsStore;
class ShellStore;
class StatusStore;

// The store's parts, for what hands the store on to screens of several concerns (the main view,
// the page routing, the menus, the settings window). The parts are only declared here: a file that
// holds them is not compiled again when a part's declaration changes, only one that calls it.
struct Parts {
  // Taken from the store; implicit, so that whoever holds the store can hand it on as it is.
  Parts(DailyModel& store);
  // Each part from an object of its own (one that stands in for some of the store's).
  Parts(QObject& anObject, ModelsStore& itsModels, ConfigsStore& itsConfigs, StatusStore& itsStatus,
        AgentsStore& itsAgents, SettingsStore& itsSettings, ShellStore& itsShell, ImageStore& itsImage)
      : object(anObject),
        models(itsModels),
        configs(itsConfigs),
        status(itsStatus),
        agents(itsAgents),
        settings(itsSettings),
        shell(itsShell),
        image(itsImage) {}

  // The store as a QObject: what a menu item holds weakly, so that it does nothing once the store
  // is gone.
  QObject& object;
  ModelsStore& models;
  ConfigsStore& configs;
  StatusStore& status;
  AgentsStore& agents;
  SettingsStore& settings;
  ShellStore& shell;
  ImageStore& image;
};

}  // namespace store
