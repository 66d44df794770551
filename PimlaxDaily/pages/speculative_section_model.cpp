/*
 * Turns a plan's draft capability and the current settings into the texts, options and enabled
 * flags of the speculative section. Nothing is kept between calls: choosingMode and
 * choosingDraftDevice return changed copies of the settings, and speculativeSection must be called
 * again with such a copy to show its effect.
 */
#include "pages/speculative_section_model.h"

#include "l10n/localized.h"
#include "placement/draft_capability.h"
#include "placement/draft_labels.h"
#include "placement/model_settings.h"
#include "status/draft_unavailable_reason.h"

namespace pages {

SpeculativeSectionModel speculativeSection(const SpeculativeCapability* capability,
                                           const ModelSettings& settings) {
  SpeculativeSectionModel s;
  s.header = l10n::L("候補生成（次回のロードから）");
  s.modeLabel = l10n::L("方式");
  // supports() judges the mode held in the settings it is given, so a copy set to DFlash2 is
  // asked. While MTP is current, the settings as they stand would give the MTP answer.
  ModelSettings asDflash = settings;
  asDflash.speculativeMode = SpeculativeMode::metalDflash2;
  s.modes = {{l10n::L("なし"), true},
             {"DFlash2", capability && capability->supports(asDflash)},
             {"MTP + S2", capability && capability->glmMtp}};
  // The enum's value serves as the index into modes: glmMtp is 2 and lands on "MTP + S2", the
  // third entry.
  s.mode = static_cast<int>(settings.speculativeMode);
  s.modeEnabled = capability != nullptr;
  s.deviceLabel = l10n::L("draft の配置");
  for (DraftDevice d : {DraftDevice::automatic, DraftDevice::amd, DraftDevice::metal})
    s.devices.push_back({label(d), true});
  s.device = static_cast<int>(settings.draftDevice);
  s.deviceEnabled = !settings.metal;
  const std::string checking = l10n::L("実行条件を確認中…");
  if (settings.draftDevice == DraftDevice::automatic)
    s.automaticCaption = capability ? capability->automaticReason : checking;
  if (!capability) {
    s.reasonCaption = checking;
  } else if (!capability->supports(settings)) {
    s.reasonCaption = unavailableReason(*capability, settings);
  }
  // Both sizes are tested for presence, not for value, so a reported 0 still reaches memoryBar.
  if (capability && settings.draftDevice != DraftDevice::amd && capability->metalExtraBytes &&
      capability->metalBudgetBytes)
    s.extraBar =
        memoryBar(l10n::L("Metal 追加容量"), *capability->metalExtraBytes, *capability->metalBudgetBytes);
  if (settings.speculativeMode == SpeculativeMode::glmMtp)
    s.notes.push_back(l10n::L("MTP を使うときは native HTTP ではなく resident 経路の HTTP で動きます。"));
  if (settings.speculativeMode == SpeculativeMode::metalDflash2) {
    s.notes.push_back(l10n::L("会話の内容によって速度が変わります。履歴は毎回読み直します。"));
    s.notes.push_back(l10n::L("通常生成と出力が異なる場合があります。投機利用中のGFXOFF待機は未対応です。"));
  }
  return s;
}

ModelSettings choosingMode(const ModelSettings& settings, SpeculativeMode mode) {
  ModelSettings out = settings;
  out.speculativeMode = mode;
  return out;
}

ModelSettings choosingDraftDevice(const ModelSettings& settings, DraftDevice device) {
  ModelSettings out = settings;
  out.draftDevice = device;
  return out;
}

}  // namespace pages
