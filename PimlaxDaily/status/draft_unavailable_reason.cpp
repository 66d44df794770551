/*
 * Picks one explanation by testing the settings in a fixed order; the first failing condition
 * wins, so a later one stays hidden until the earlier is resolved.
 */
#include "status/draft_unavailable_reason.h"

#include <algorithm>

#include "l10n/localized.h"

namespace {

// An empty list names no condition here; `supports` is the one that fails on it.
bool missing(const std::vector<std::int64_t>& list, std::int64_t value) {
  return !list.empty() && std::find(list.begin(), list.end(), value) == list.end();
}

}  // namespace

std::string unavailableReason(const SpeculativeCapability& c, const ModelSettings& s) {
  // MTP is settled first, because the checks further down speak of DFlash2 only.
  if (s.speculativeMode == SpeculativeMode::glmMtp) {
    if (c.glmMtp)
      return l10n::L("MTP は native HTTP では動かないため、HTTP profile を外したときだけ選べます");
    return l10n::L("このモデルでは MTP を選べません");
  }
  if (s.draftDevice == DraftDevice::amd) return c.amdReason;
  if (s.metal) return l10n::L("このモデルの割当では Metal DFlash2 は未検証です");
  if (!s.httpProfileJSON.empty()) return l10n::L("この入力形式での Metal DFlash2 は未検証です");
  if (missing(c.contexts, s.contextTokens)) return l10n::L("このコンテキストでの Metal DFlash2 は未検証です");
  if (missing(c.amdLayers, s.amdLayers)) return l10n::L("このレイヤー配分での Metal DFlash2 は未検証です");
  // The capability's own reason comes after the specific checks, and the general text is used only
  // without one.
  if (c.reason) return *c.reason;
  return l10n::L("Metal DFlash2 の容量・実行条件を確認できません");
}
