#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/external_api.h"
#include "catalog/model_folder.h"
#include "clients/client_settings.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"

// The settings window and its folders, external APIs, general and clients panes decided without a
// screen: what each shows, what it enables and the words each control hands to the store.
namespace pages {

// ---- The window.

struct SettingsTab {
  std::string tag;     // the value stored under "settingsTab"
  std::string key;     // the title's text-table key
  bool lookedUp;       // "ComfyUI" is shown as it stands in every language
  std::string symbol;  // the kit's symbol name
  std::string title() const;
};

// The six tabs in their order on screen.
const std::vector<SettingsTab>& settingsTabs();

// Which tab a stored "settingsTab" shows, and what to store first: a retired name ("hardware",
// "nodes") becomes "folders"; nothing stored, or a value that names no tab, shows the folders
// tab and stays as it is.
struct SettingsTabChoice {
  std::size_t index = 0;
  std::optional<std::string> write;
  friend bool operator==(const SettingsTabChoice&, const SettingsTabChoice&) = default;
};
SettingsTabChoice settingsTabChoice(const std::optional<std::string>& stored);

// ---- Model folders.

struct FolderRow {
  std::string name;
  std::string path;  // with "（見つかりません）" when the folder is gone
  bool enabled = false;
  bool removable = false;  // folders the user added; presets stay
  friend bool operator==(const FolderRow&, const FolderRow&) = default;
};
FolderRow folderRow(const ModelFolder& folder);
std::vector<FolderRow> folderRows(const std::vector<ModelFolder>& folders);
// The store's `folder` words for a switch turned to `on`, and for the remove button.
std::vector<std::string> folderSwitchCommand(const std::string& name, bool on);
std::vector<std::string> folderRemoveCommand(const std::string& name);

// ---- External APIs.

struct ExternalAPISection {
  std::string header;  // "<name> — http://<address>/v1", never looked up
  std::vector<std::string> modelIDs;
  bool actionsEnabled = false;  // check and delete, while no store action runs
  std::vector<std::string> check;
  std::vector<std::string> remove;
  friend bool operator==(const ExternalAPISection&, const ExternalAPISection&) = default;
};
std::vector<ExternalAPISection> externalAPISections(const std::vector<ExternalAPI>& apis, bool busy);
// Why the service would refuse `name` as an external API's name, said where it is typed: it takes
// a plain name (letters and digits of ASCII, ".", "_", "-", ":"; not starting with "-"; at most 255
// bytes). None for an empty name, which is simply not sent, and for one it takes.
std::optional<std::string> externalAPINameRefusal(const std::string& name);
// The typed texts count as typed: blanks are not empty, and the name is compared with each
// registered one exactly. A name the service would refuse is not sent.
bool canAddExternalAPI(const std::vector<ExternalAPI>& apis, const std::string& name,
                       const std::string& address, bool busy);
std::vector<std::string> addExternalAPICommand(const std::string& name, const std::string& address);

// ---- General.

struct LanguageEntry {
  std::string raw;
  std::string title;
  friend bool operator==(const LanguageEntry&, const LanguageEntry&) = default;
};
std::vector<LanguageEntry> languageEntries();
// The entry a stored "uiLanguage" shows: its own, or the system entry for anything else.
std::size_t shownLanguageIndex(const std::optional<std::string>& stored);
// What choosing the entry at `index` writes: its raw value, unless that is the value stored already
// (none stored reads as "system").
std::optional<std::string> languageChoice(const std::optional<std::string>& stored, std::size_t index);
// The settings-files paragraph: three texts, each looked up, joined with nothing between.
std::string settingsFilesNote();
// The daily home whose settings files the pane points at: the one in use, that is the runner's, else
// the one the environment names, else `fallback` (the default home).
std::string settingsFilesHome(const std::optional<DailyCLI>& cli, const Environment& environment,
                              const std::string& fallback);

// ---- Clients.

struct ClientsPortRow {
  std::int64_t shown = 0;  // the typed port, else the settings' one
  bool fieldEnabled = false;
  bool saveEnabled = false;
  std::string note;
  std::optional<std::string> runningAPI;  // the orange line
  friend bool operator==(const ClientsPortRow&, const ClientsPortRow&) = default;
};
ClientsPortRow clientsPortRow(const ClientSettings& clients, std::optional<std::int64_t> typed,
                              bool nativeRuntime, bool savingPort,
                              const std::optional<std::string>& runningAPI);
// The model ID's caption: two texts joined with nothing between.
std::string clientsModelCaption(const std::string& model);
// "%@：%@" of a snippet's file and how.
std::string snippetFooter(const ClientSettings::Snippet& snippet);
// In place of the settings while there are none: the loading text, unless a port error says why.
std::optional<std::string> clientsLoadingText(bool hasClients, bool hasPortError);

}  // namespace pages
