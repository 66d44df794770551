/*
 * Turns draft devices and raw mode words into shown names, looking the text up on each call.
 */
#include "placement/draft_labels.h"

#include "l10n/localized.h"

std::string label(DraftDevice device) {
  switch (device) {
    case DraftDevice::automatic:
      return l10n::L("自動");
    case DraftDevice::amd:
      return l10n::L("AMD（eGPU）");
    case DraftDevice::metal:
      return l10n::L("Metal（Mac）");
  }
  // Reached only by a value outside the enum.
  return {};
}

// Takes the raw word so that one this program does not know can still be shown; matching is exact,
// so "GLM_MTP" gives "不明".
std::optional<std::string> speculativeModeLabel(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  const auto mode = speculativeModeNamed(*raw);
  if (!mode) return l10n::L("不明");
  switch (*mode) {
    case SpeculativeMode::off:
      return l10n::L("なし");
    case SpeculativeMode::metalDflash2:
      return l10n::L("Metal DFlash2（履歴を毎回再評価）");
    case SpeculativeMode::glmMtp:
      return l10n::L("MTP + S2（GLM）");
  }
  return l10n::L("不明");
}
