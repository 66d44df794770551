#include <algorithm>
#include <set>

#include "l10n/localized.h"
#include "pages/dashboard_figures.h"
#include "records/shown_text.h"

namespace pages {

std::vector<std::string> problems(const DashboardInputs& in) {
  std::vector<std::string> found;
  if (in.status) {
    // While the image side holds the GPU, the session it started is not a stranger.
    const bool imageOwns = in.radeonOwnedByImage && in.radeonOwnedByImage();
    const std::string stranger = DailyStatus::problemText("GPU owned by a session not started by pimlax");
    for (const auto& text : in.status->problems)
      if (!(imageOwns && text == stranger)) found.push_back(text);
  }
  if (!in.metalOnlyRunner && in.comfyEnabled && in.image && in.image->phase == "error") {
    const bool known =
        !in.statusError && in.statusGeneration && *in.statusGeneration == in.observationGeneration;
    const DailyStatus* knownLLM = known && in.status ? &*in.status : nullptr;
    for (auto& text : in.image->dashboardProblems(knownLLM, in.nativeRuntime))
      found.push_back(std::move(text));
  }
  if (in.status)
    for (const auto& release : in.status->pendingReleases)
      found.push_back(
          l10n::L("%@ への GPU の返却を確認できていません（Mac 側の unload は成功。そのノードへの Load "
                  "は再確認まで止まります）",
                  release.node));
  if (in.ejectDeferred) found.push_back(l10n::L("読み込みが終わりしだい Eject します（checked unload）"));
  if (in.ejectRefusal) found.push_back(*in.ejectRefusal);
  if (auto folder = ModelFolder::denied(in.output, in.folders))
    found.push_back(
        l10n::L("zuNOR のサービスが「%@」を読めません。pimlax-service "
                "を動かしているユーザーに読み取り権限を与えてください",
                folder->name));
  if (in.statusError) found.push_back(*in.statusError);
  if (in.serviceError) found.push_back(*in.serviceError);
  if (in.gpuError) found.push_back(*in.gpuError);

  // The status's problems and the names in these lines come from outside:
  // each line of the banner is bounded like any other message shown.
  std::vector<std::string> once;
  std::set<std::string> seen;
  for (auto& text : found) {
    text = records::boundedText(text).text;
    if (!text.empty() && seen.insert(text).second) once.push_back(std::move(text));
  }
  return once;
}

}  // namespace pages
