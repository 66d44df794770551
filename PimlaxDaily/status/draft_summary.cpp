/*
 * Builds one line from two independent halves: what the next load's settings ask for, and what the
 * running server reports. Neither half checks the other, so they may differ until a reload.
 */
#include "status/draft_summary.h"

#include "l10n/localized.h"
#include "placement/draft_labels.h"

namespace {

// Metal settings read as none whatever their mode says. The draft device is added only when the
// mode is not off.
std::string nextText(const std::optional<ModelSettings>& next) {
  if (!next) return "\u2014";
  if (next->metal) return l10n::L("なし");
  std::string out = speculativeModeLabel(wireName(next->speculativeMode)).value_or("");
  if (next->speculativeMode != SpeculativeMode::off) out += " · draft " + label(next->draftDevice);
  return out;
}

// The order decides: a stopped server hides all else, and an owner in transition or frozen hides
// the mode, even on Metal. Only then is the reported mode shown, or "not reported" when it has no
// label.
std::string runningText(bool running, bool metal, const std::optional<std::string>& mode,
                        const std::optional<std::string>& state) {
  if (!running) return l10n::L("停止中");
  if (state == "frozen") return l10n::L("異常保持中");
  if (state == "loading") return l10n::L("読み込み中");
  if (state == "stopping" || state == "finalizing" || state == "unload-exiting" ||
      state == "recovery-exiting")
    return l10n::L("停止処理中");
  if (metal) return l10n::L("未対応（Metal は報告なし）");
  if (auto shown = speculativeModeLabel(mode ? std::optional<std::string_view>(*mode) : std::nullopt))
    return *shown;
  return l10n::L("未報告");
}

}  // namespace

std::string speculationSummary(const std::optional<ModelSettings>& next, bool running, bool metal,
                               const std::optional<std::string>& runningMode,
                               const std::optional<std::string>& ownerState) {
  return l10n::L("候補生成\u3000次回: %@ · 実行中: %@", nextText(next),
                 runningText(running, metal, runningMode, ownerState));
}
