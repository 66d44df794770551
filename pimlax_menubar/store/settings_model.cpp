/*
 * Holds the settings' lists, switches and error texts, and runs the commands that change them. A
 * folder, API or node change is first offered to the action hook, then goes through
 * mutateSettings, which runs the command in a background job and hands the result to the action's
 * own callback; that callback sets or clears the error. Lists that were read arrive separately,
 * through publishLists and publishNodes. The node change's failure is held twice: alone, and as
 * part of the node error that is shown.
 */
#include "store/settings_model.h"

#include <QSettings>

#include <utility>

#include "image/image_runs.h"
#include "l10n/localized.h"
#include "records/shown_text.h"
#include "store/action_values.h"
#include "store/message_bound.h"
#include "store/setting_values.h"

namespace store {

namespace {

// The runner's words reach the panes only bounded.
std::optional<std::string> bounded(std::optional<std::string> value, const char* where) {
  if (value) value = records::shownText(*value, where, messageBound);
  return value;
}

}  // namespace

// plumbing_ is built from two callbacks of wiring_, so wiring_ has to stay declared ahead of it in
// the class.
SettingsModel::SettingsModel(Wiring wiring)
    : wiring_(std::move(wiring)), plumbing_("SettingsModel", wiring_.changed, wiring_.onChanged) {
  // Written straight into the state, so nothing is published while the object is being built. A
  // missing value, or one that is no flag, counts as on.
  state_.comfyEnabled_ = flagSetting(settings().value(QStringLiteral("comfyEnabled"))).value_or(true);
}

// True means that the hook took the action, and the caller must return without carrying it out.
bool SettingsModel::recorded(const char* name, nlohmann::json arguments) const {
  if (!wiring_.actionHook) return false;
  wiring_.actionHook(name, arguments);
  return true;
}

void SettingsModel::setFolders(std::vector<ModelFolder> value) {
  plumbing_.publish(Property::folders, state_.folders_, std::move(value));
}

void SettingsModel::setFolderAddError(std::optional<std::string> value) {
  plumbing_.publish(Property::folderAddError, state_.folderAddError_,
                    bounded(std::move(value), "folderError"));
}

void SettingsModel::setExternalAPIs(std::vector<ExternalAPI> value) {
  plumbing_.publish(Property::externalAPIs, state_.externalAPIs_, std::move(value));
}

void SettingsModel::setApiError(std::optional<std::string> value) {
  plumbing_.publish(Property::apiError, state_.apiError_, bounded(std::move(value), "apiError"));
}

void SettingsModel::setFolderListError(std::optional<std::string> value) {
  // Worked out before publish replaces the old value. Only the step from a fault to none counts,
  // so a clean read after a clean read leaves a folder command's notice standing.
  const bool cleared = state_.folderListError_ && !value;
  plumbing_.publish(Property::folderListError, state_.folderListError_, std::move(value));
  // The folders file reads again: a folder command it refused meanwhile no longer stands, and its
  // notice goes with the fault rather than with the next folder command that passes.
  if (cleared && state_.folderAddError_) setFolderAddError(std::nullopt);
}

void SettingsModel::setApisError(std::optional<std::string> value) {
  plumbing_.publish(Property::apisError, state_.apisError_, std::move(value));
}

void SettingsModel::setNodeStates(std::vector<NodeState> value) {
  plumbing_.publish(Property::nodeStates, state_.nodeStates_, std::move(value));
}

void SettingsModel::setNodeError(std::optional<std::string> value) {
  plumbing_.publish(Property::nodeError, state_.nodeError_, bounded(std::move(value), "nodeError"));
}

void SettingsModel::setNodeMutationError(std::optional<std::string> value) {
  state_.nodeMutationError_ = std::move(value);
}

void SettingsModel::setShowImages(bool value) {
  plumbing_.publish(Property::showImages, state_.showImages_, value);
}

void SettingsModel::setComfyEnabled(bool value) {
  plumbing_.publish(Property::comfyEnabled, state_.comfyEnabled_, value);
  // Kept on every assignment, as the user set it; no image page is shown without ComfyUI.
  settings().setValue(QStringLiteral("comfyEnabled"), state_.comfyEnabled_);
  // This works one way only: switching ComfyUI on again leaves the image pages off until
  // setShowImages(true) is called.
  if (!state_.comfyEnabled_) setShowImages(false);
}

ListsReading SettingsModel::decodeLists(const CommandResult& folders, const CommandResult& apis) {
  // One the tool refused says why, rather than showing no entries (or the defaults) while the
  // user's entries are in the file.
  const auto why = [](const CommandResult& result) {
    const std::string line = lastNonEmptyLine(result.output);
    return line.empty() ? result.output : line;
  };
  // Code 0 is parsed, a positive code gives a reason, and a negative code leaves both fields
  // unset, so that publishLists changes nothing for it. The two results are judged apart: folders
  // with 0 and apis with 2 give a folder list and an API error.
  ListsReading reading;
  if (folders.code == 0) reading.folders = ModelFolder::parse(folders.output);
  if (folders.code > 0)
    reading.folderListError = l10n::L("モデルフォルダの一覧を読めません：%@", why(folders));
  if (apis.code == 0) reading.apis = ExternalAPI::parse(apis.output);
  if (apis.code > 0) reading.apisError = l10n::L("外部 API の一覧を読めません：%@", why(apis));
  return reading;
}

void SettingsModel::publishLists(ListsReading reading) {
  // A refused read keeps the entries last read beside its reason.
  if (reading.folders) setFolders(std::move(*reading.folders));
  // reading.folders still counts as set here, since only the vector inside it was moved out. After
  // a good read the error is empty, so this call clears the old one; when neither field is set,
  // the old error stays.
  if (reading.folders || reading.folderListError) setFolderListError(std::move(reading.folderListError));
  if (reading.apis) setExternalAPIs(std::move(*reading.apis));
  if (reading.apis || reading.apisError) setApisError(std::move(reading.apisError));
}

void SettingsModel::publishNodes(std::vector<NodeState> nodes, const std::optional<std::string>& readError) {
  setNodeStates(std::move(nodes));
  std::string joined;
  // The failed change comes ahead of the read error, one below the other: "a" and "b" give "a\nb".
  // With neither, the shown error is cleared.
  for (const auto& part : {state_.nodeMutationError_, readError}) {
    if (!part) continue;
    if (!joined.empty()) joined += "\n";
    joined += *part;
  }
  setNodeError(joined.empty() ? std::nullopt : std::optional<std::string>(joined));
}

std::vector<std::string> SettingsModel::refusals() const {
  std::vector<std::string> texts;
  // The node notice is taken from nodeMutationError_ because nodeError_ may have a read error
  // joined to it.
  for (const auto* notice : {&state_.folderAddError_, &state_.apiError_, &state_.nodeMutationError_})
    if (*notice) texts.push_back(**notice);
  return texts;
}

// Whole texts are compared, as refusals() gave them; a notice replaced by a different text since
// then stays.
void SettingsModel::dropRefusals(const std::set<std::string>& gone) {
  if (state_.folderAddError_ && gone.contains(*state_.folderAddError_)) setFolderAddError(std::nullopt);
  if (state_.apiError_ && gone.contains(*state_.apiError_)) setApiError(std::nullopt);
  if (state_.nodeMutationError_ && gone.contains(*state_.nodeMutationError_)) {
    // The shown error goes only if it is the change's failure alone; a joined "a\nb" differs and
    // stays until nodeError_ is next set. The comparison needs nodeMutationError_, which is
    // therefore cleared last.
    if (state_.nodeError_ == state_.nodeMutationError_) setNodeError(std::nullopt);
    setNodeMutationError(std::nullopt);
  }
}

void SettingsModel::forgetNodeChange() {
  setNodeMutationError(std::nullopt);
  // This empties the shown error whole, so a read error joined to the change's failure goes with
  // it.
  setNodeError(std::nullopt);
}

void SettingsModel::mutateSettings(std::string word, std::vector<std::string> options,
                                   std::function<void(const CommandResult&)> publish) {
  const std::optional<DailyCLI>& runner = wiring_.runner();
  // Without a runner the request ends here, and publish is not called.
  if (!runner) return;
  std::vector<std::string> words{std::move(word)};
  words.insert(words.end(), options.begin(), options.end());
  // The job runs off the main thread, so it takes its own copies of the runner, the words and the
  // environment instead of reading them through the model. `this` and env are only referred to and
  // must outlive it. The function it returns runs on the store's thread, where the runner can be
  // compared and publish may change the state.
  wiring_.background([this, cli = *runner, words = std::move(words), environment = wiring_.environment(),
                      &env = wiring_.env, perform = wiring_.perform,
                      publish = std::move(publish)](std::stop_token stop) {
    CommandResult result = perform(env, cli, words, environment, stop);
    return std::function<void()>([this, used = cli, publish, result = std::move(result)] {
      // A runner that changed meanwhile makes the answer meaningless here.
      if (wiring_.runner() != used) return;
      publish(result);
    });
  });
}

void SettingsModel::folder(std::vector<std::string> options) {
  if (recorded("folder", nlohmann::json::array({options}))) return;
  mutateSettings("folders", std::move(options), [this](const CommandResult& result) {
    // Told on the folders' own tab, where the change was asked for, and in the output.
    setFolderAddError(result.code == 0 ? std::nullopt : std::optional(refusalText(result)));
    if (result.code == 0) {
      wiring_.reloadModels(true, 60);
    } else {
      wiring_.output(result.output);
    }
  });
}

void SettingsModel::addFolder() {
  if (recorded("addFolder", nlohmann::json::array())) return;
  if (!wiring_.chooseFolder) return;
  std::optional<std::string> chosen = wiring_.chooseFolder(l10n::L("追加"));
  // A chooser that returns nothing ends the action without a command.
  if (chosen) folder({"--add", *chosen});
}

void SettingsModel::externalAPI(std::vector<std::string> options) {
  if (recorded("externalAPI", nlohmann::json::array({options}))) return;
  mutateSettings("apis", std::move(options), [this](const CommandResult& result) {
    setApiError(result.code == 0 ? std::nullopt : std::optional(refusalText(result)));
    // Unlike after a folder change, the models are read again even when the command was refused.
    wiring_.reloadModels(true, 60);
  });
}

void SettingsModel::node(std::vector<std::string> options) {
  if (recorded("node", nlohmann::json::array({options}))) return;
  mutateSettings("nodes", std::move(options), [this](const CommandResult& result) {
    std::optional<std::string> error = result.code == 0 ? std::nullopt : std::optional(refusalText(result));
    // nodeError_ shows the failure at once, while nodeMutationError_ keeps it for the next
    // publishNodes, which builds the shown error anew.
    setNodeMutationError(error);
    setNodeError(error);
    wiring_.loadGPUs(true, 30);
  });
}

}  // namespace store
