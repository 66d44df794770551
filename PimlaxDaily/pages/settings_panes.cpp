/*
 * Supplies the settings window's panes with their rows, texts, enabled states and command
 * arguments. Functions take the stored or typed values and return plain results; they save nothing
 * and run no command themselves. The language functions share the order of allCases, so an index
 * from one is valid in the others. The external API checks are layered: the name rule gives a
 * message, and the add check reuses it.
 */
#include "pages/settings_panes.h"

#include <algorithm>

#include "l10n/localized.h"
#include "l10n/ui_language.h"
#include "records/texts.h"
#include "runtime/zunor_paths.h"

namespace pages {

// The key is either looked up in the text table or, as for "ComfyUI", shown as it stands.
std::string SettingsTab::title() const { return lookedUp ? l10n::L(key) : key; }

// The order matters: settingsTabChoice returns positions in this list, and its fixed index 0
// relies on "folders" being first.
const std::vector<SettingsTab>& settingsTabs() {
  static const std::vector<SettingsTab> tabs{
      {"folders", "モデルフォルダ", true, "folder"}, {"clients", "接続", true, "network"},
      {"apis", "外部 API", true, "server.rack"},     {"agents", "エージェント", true, "person.badge.key"},
      {"comfyui", "ComfyUI", false, "photo.stack"},  {"general", "一般", true, "gearshape"},
  };
  return tabs;
}

SettingsTabChoice settingsTabChoice(const std::optional<std::string>& stored) {
  if (!stored) return {};
  // These two stored values have no tab of their own. They open the first tab, and the choice also
  // carries "folders", the tag of that tab.
  if (*stored == "hardware" || *stored == "nodes") return {0, std::string("folders")};
  const auto& tabs = settingsTabs();
  for (std::size_t i = 0; i < tabs.size(); ++i)
    if (tabs[i].tag == *stored) return {i, std::nullopt};
  // A tag that matches no tab is treated the same as nothing stored.
  return {};
}

FolderRow folderRow(const ModelFolder& folder) {
  // The note for a missing folder is appended to the path, so this text is for display and not
  // always a usable path. The last value is true only for folders that are not presets.
  return {folder.name, folder.exists ? folder.path : folder.path + l10n::L("（見つかりません）"),
          folder.enabled, !folder.preset};
}

std::vector<FolderRow> folderRows(const std::vector<ModelFolder>& folders) {
  std::vector<FolderRow> rows;
  rows.reserve(folders.size());
  for (const auto& folder : folders) rows.push_back(folderRow(folder));
  return rows;
}

// The name is its own argument, so spaces in it need no quoting here.
std::vector<std::string> folderSwitchCommand(const std::string& name, bool on) {
  return {on ? "--enable" : "--disable", name};
}

std::vector<std::string> folderRemoveCommand(const std::string& name) { return {"--remove", name}; }

std::vector<ExternalAPISection> externalAPISections(const std::vector<ExternalAPI>& apis, bool busy) {
  std::vector<ExternalAPISection> sections;
  sections.reserve(apis.size());
  // Being busy changes only the flag in each section; the model list and both commands are filled
  // in regardless.
  for (const auto& api : apis)
    sections.push_back({api.name + " — http://" + api.address + "/v1",
                        api.modelIDs(),
                        !busy,
                        {"--check", api.name},
                        {"--remove", api.name}});
  return sections;
}

std::optional<std::string> externalAPINameRefusal(const std::string& name) {
  // An empty name gets no message, so an untouched field shows no error. canAddExternalAPI rejects
  // the empty name itself.
  if (name.empty() || records::plainName(name)) return std::nullopt;
  return l10n::L("名前に使えるのは半角英数字と . _ - : だけです（「-」で始めず、255 文字まで）。");
}

bool canAddExternalAPI(const std::vector<ExternalAPI>& apis, const std::string& name,
                       const std::string& address, bool busy) {
  if (busy || name.empty() || address.empty() || externalAPINameRefusal(name)) return false;
  // Names are compared exactly, so two that differ only in case count as different. The address is
  // not compared.
  return std::none_of(apis.begin(), apis.end(), [&](const ExternalAPI& api) { return api.name == name; });
}

std::vector<std::string> addExternalAPICommand(const std::string& name, const std::string& address) {
  return {"--add", name, "--address", address};
}

std::vector<LanguageEntry> languageEntries() {
  std::vector<LanguageEntry> entries;
  for (const auto language : l10n::UILanguage::allCases()) {
    const l10n::UILanguage choice(language);
    entries.push_back({std::string(choice.id()), choice.title()});
  }
  return entries;
}

std::size_t shownLanguageIndex(const std::optional<std::string>& stored) {
  const auto cases = l10n::UILanguage::allCases();
  const auto language = stored ? l10n::UILanguage::fromId(*stored) : std::nullopt;
  // Nothing stored and an id that names no language both show the first entry.
  if (!language) return 0;
  const auto found = std::find(cases.begin(), cases.end(), language->value());
  return static_cast<std::size_t>(found - cases.begin());
}

std::optional<std::string> languageChoice(const std::optional<std::string>& stored, std::size_t index) {
  const auto cases = l10n::UILanguage::allCases();
  // An index past the end changes nothing, and the check must come before the list is read.
  if (index >= cases.size()) return std::nullopt;
  std::string raw(l10n::UILanguage(cases[index]).id());
  // Compared with the value stored, not the entry shown: a value naming no language shows the system
  // entry, and choosing that entry must still replace it.
  if (raw == stored.value_or("system")) return std::nullopt;
  return raw;
}

// The three parts are looked up separately and then joined, so each is its own key in the text
// table. The command fills the placeholder as an argument; the raw string keeps its quotes
// unescaped.
std::string settingsFilesNote() {
  return l10n::L(
             "settings.json（モデルごとの設定）・model-folders.json・models.json は daily home にある JSON "
             "ファイルです。") +
         l10n::L("Codex / Claude などが読んで編集できます。") +
         l10n::L(
             "サービスは読むときに検証します（読んだ内容は %@ で確かめられます）。変更は次の Load "
             "から反映されます。",
             R"(pimlax-service call settings.get '{"model":"MODEL"}')");
}

std::string settingsFilesHome(const std::optional<DailyCLI>& cli, const Environment& environment,
                              const std::string& fallback) {
  // The home reported by the command-line tool comes first, then DAILY_HOME from the environment,
  // then the fallback.
  if (cli && cli->home) return *cli->home;
  const auto named = ZunorPaths::override("DAILY_HOME", environment);
  // Both layers of the result are tested before the value is read, so a lookup without a value
  // goes on to the fallback.
  if (named && named.value()) return *named.value();
  return fallback;
}

ClientsPortRow clientsPortRow(const ClientSettings& clients, std::optional<std::int64_t> typed,
                              bool nativeRuntime, bool savingPort,
                              const std::optional<std::string>& runningAPI) {
  ClientsPortRow row;
  row.shown = typed.value_or(clients.port);
  row.fieldEnabled = !nativeRuntime && !savingPort;
  // Saving needs an editable field and a typed port that differs from the saved one. Retyping the
  // saved port leaves the button disabled.
  row.saveEnabled = row.fieldEnabled && typed && *typed != clients.port;
  // The native runtime's sentence has no row in the text table: it reads the same in every language.
  row.note = nativeRuntime
                 ? l10n::L("選択中の実行環境はポートの変更に対応していません。ポート %@ を使用します。",
                           records::decimal(clients.port))
                 : l10n::L("ポートの変更は次の Load から反映されます（1024–65535、使用中のポートは不可）。");
  // The notice appears only when an API is running at an address other than the configured one, as
  // after a port change that awaits the next load.
  if (runningAPI && *runningAPI != clients.baseURL)
    row.runningAPI = l10n::L("稼働中の API は %@。新しいポートは次の Load から使われます。", *runningAPI);
  return row;
}

std::string clientsModelCaption(const std::string& model) {
  return l10n::L("「%@」は zuNOR でロード中のモデルを指します。", model) +
         l10n::L(
             "エージェント側はこの ID を一度設定すれば、zuNOR "
             "でモデルを切り替えるだけで使うモデルが変わります。");
}

std::string snippetFooter(const ClientSettings::Snippet& snippet) {
  return l10n::L("%@：%@", snippet.file, snippet.how);
}

std::optional<std::string> clientsLoadingText(bool hasClients, bool hasPortError) {
  // A port error ends the loading text too, so the pane does not show both at once.
  if (hasClients || hasPortError) return std::nullopt;
  return l10n::L("接続情報を読み込み中…");
}

}  // namespace pages
