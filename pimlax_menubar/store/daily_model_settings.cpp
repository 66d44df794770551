#include <QUrl>

#include "client/daemon_client.h"
#include "l10n/localized.h"
#include "records/shown_text.h"
#include "records/texts.h"
#include "store/agents_model.h"
#include "store/daily_model_background.h"
#include "store/settings_model.h"
#include "store/store_state.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace store {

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
    if (!settings_->comfyEnabled()) return;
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
