#include <QUrl>

#include "client/daemon_client.h"
#include "l10n/localized.h"
#include "records/shown_text.h"
#include "records/texts.h"
#include "store/agents_model.h"
#include "store/daily_model_background.h"
#include "store/store_state.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace store {

namespace {

// The last non-empty line of a failed settings command, or the generic text.
std::string errorText(const CommandResult& result) {
  std::string last = lastNonEmptyLine(result.output);
  return last.empty() ? l10n::L("保存できません") : last;
}

}  // namespace

void DailyModel::mutateSettings(std::string word, std::vector<std::string> options,
                                std::function<void(const CommandResult&)> publish) {
  assertMainThread();
  if (!statusState_->cli_) return;
  DailyCLI used = *statusState_->cli_;
  std::vector<std::string> words{std::move(word)};
  words.insert(words.end(), options.begin(), options.end());
  background(
      [cli = used, words = std::move(words), environment = environment_, &env = env_](std::stop_token stop) {
        return perform(env, cli, words, std::nullopt, 10, environment, stop);
      },
      [this, used, publish = std::move(publish)](CommandResult result) {
        // A runner that changed meanwhile makes the answer meaningless here.
        if (statusState_->cli_ != used) return;
        publish(result);
      });
}

void DailyModel::folder(std::vector<std::string> options) {
  if (recorded("folder", nlohmann::json::array({options}))) return;
  mutateSettings("folders", std::move(options), [this](const CommandResult& result) {
    // Told on the folders' own tab, where the change was asked for, and in the output.
    setFolderAddError(result.code == 0 ? std::nullopt : std::optional(errorText(result)));
    if (result.code == 0) {
      reloadModels(true, 60);
    } else {
      setOutput(result.output);
    }
  });
}

void DailyModel::addFolder() {
  if (recorded("addFolder", nlohmann::json::array())) return;
  assertMainThread();
  if (!dependencies_.ui) return;
  std::optional<std::string> chosen = dependencies_.ui->chooseFolder(l10n::L("追加"));
  if (chosen) folder({"--add", *chosen});
}

void DailyModel::externalAPI(std::vector<std::string> options) {
  if (recorded("externalAPI", nlohmann::json::array({options}))) return;
  mutateSettings("apis", std::move(options), [this](const CommandResult& result) {
    setApiError(result.code == 0 ? std::nullopt : std::optional(errorText(result)));
    reloadModels(true, 60);
  });
}

void DailyModel::node(std::vector<std::string> options) {
  if (recorded("node", nlohmann::json::array({options}))) return;
  mutateSettings("nodes", std::move(options), [this](const CommandResult& result) {
    std::optional<std::string> error = result.code == 0 ? std::nullopt : std::optional(errorText(result));
    setNodeMutationError(error);
    setNodeError(error);
    loadGPUs(true, 30);
  });
}

void DailyModel::installRecommendedPackages() {
  if (recorded("installRecommendedPackages", nlohmann::json::array())) return;
  assertMainThread();
  if (imageState_->installingPackages_ || !statusState_->cli_ || !statusState_->cli_->home) return;
  std::optional<TorchLane> lane = TorchLane::load(*statusState_->cli_->home);
  if (!lane) return;
  std::optional<std::string> script = lane->pipScript();
  if (!script) return;
  setInstallingPackages(true);
  setPackageResult(std::nullopt);
  setPackageError(std::nullopt);
  DailyCLI tool{statusState_->cli_->python, *script, statusState_->cli_->home, false};
  background(
      [tool, arguments = image_tool::packageArguments(lane->comfyData), environment = environment_,
       &env = env_](std::stop_token stop) {
        return env.runTool(tool, arguments, environment, std::nullopt, store_jobs::cancelHook(stop)).output;
      },
      [this](std::string output) {
        std::optional<PipResult> result = PipResult::parse(output);
        bool decoded = result.has_value();
        setInstallingPackages(false);
        setPackageResult(std::move(result));
        // The setter keeps the output's end.
        setPackageError(decoded ? std::nullopt : std::optional(std::move(output)));
      });
}

std::optional<AgentSettingsRecommendation> DailyModel::agentSettings() const {
  return agents_->agentSettings();
}

void DailyModel::open(const QUrl& url) {
  if (recorded("open", nlohmann::json::array({url.toString().toStdString()}))) return;
  assertMainThread();
  if (url.scheme().toLower() != QLatin1String("zunor")) return;
  QString host = url.host().toLower();
  if (host == QLatin1String("image")) {
    if (!settingsState_->comfyEnabled_) return;
    setShowImages(true);
  } else if (host == QLatin1String("llm")) {
    setShowImages(false);
    setSelection(pages::Selection::dashboard());
  } else {
    return;
  }
  if (dependencies_.ui) dependencies_.ui->activate();
}

}  // namespace store
