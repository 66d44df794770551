// The one-line summary of the next and the running speculative mode, in
// Japanese and English.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "language_scope.h"
#include "status/speculation_summary.h"

namespace {

// The cases differ in these three fields only; the constructor's values are the same for all of
// them.
ModelSettings next(SpeculativeMode mode, DraftDevice device, bool metal = false) {
  ModelSettings s(0, std::nullopt, std::nullopt, 4096, 300);
  s.speculativeMode = mode;
  s.draftDevice = device;
  s.metal = metal;
  return s;
}

TEST(SpeculationSummary, NextAndRunningTexts) {
  struct Case {
    std::optional<ModelSettings> next;
    bool running, metal;
    std::optional<std::string> mode, owner;
    std::string ja, en;
  };
  const auto none = std::nullopt;
  // The running half is settled in order. Not running reads as stopped, even with Metal and a
  // "frozen" owner. Next come the owner's exiting, frozen and loading states, which win over the
  // Metal notice. Only then does the mode count: "off" is none, an unfamiliar "warp" is unknown,
  // and a missing one is not reported. In the next half, a mode of off hides the draft device
  // although one is set, and glmMtp with metal set reads as none.
  const Case cases[] = {
      {none, false, false, none, none, "候補生成\u3000次回: — · 実行中: 停止中",
       "Speculation  next: — · running: Stopped"},
      {next(SpeculativeMode::glmMtp, DraftDevice::amd), false, false, none, none,
       "候補生成\u3000次回: MTP + S2（GLM） · draft AMD（eGPU） · 実行中: 停止中",
       "Speculation  next: MTP + S2（GLM） · draft AMD (eGPU) · running: Stopped"},
      {next(SpeculativeMode::metalDflash2, DraftDevice::automatic), true, false, "off", "ready",
       "候補生成\u3000次回: Metal DFlash2（履歴を毎回再評価） · draft 自動 · 実行中: なし",
       "Speculation  next: Metal DFlash2 (re-evaluates history every time) · draft Auto · running: None"},
      {next(SpeculativeMode::off, DraftDevice::amd), true, false, "warp", "ready",
       "候補生成\u3000次回: なし · 実行中: 不明", "Speculation  next: None · running: Unknown"},
      {next(SpeculativeMode::glmMtp, DraftDevice::amd, true), true, false, none, "ready",
       "候補生成\u3000次回: なし · 実行中: 未報告", "Speculation  next: None · running: Not reported"},
      {none, true, true, "off", "recovery-exiting", "候補生成\u3000次回: — · 実行中: 停止処理中",
       "Speculation  next: — · running: Stopping"},
      {none, true, true, "off", "frozen", "候補生成\u3000次回: — · 実行中: 異常保持中",
       "Speculation  next: — · running: Retained after a fault"},
      {none, true, true, "off", "loading", "候補生成\u3000次回: — · 実行中: 読み込み中",
       "Speculation  next: — · running: Loading"},
      {none, true, true, "off", "ready", "候補生成\u3000次回: — · 実行中: 未対応（Metal は報告なし）",
       "Speculation  next: — · running: Unsupported (Metal reports none)"},
      {none, false, true, "off", "frozen", "候補生成\u3000次回: — · 実行中: 停止中",
       "Speculation  next: — · running: Stopped"},
  };
  for (const auto& c : cases) {
    {
      // The block ends the Japanese scope before the English one begins.
      LanguageScope ja("ja");
      EXPECT_EQ(speculationSummary(c.next, c.running, c.metal, c.mode, c.owner), c.ja);
    }
    LanguageScope en("en");
    EXPECT_EQ(speculationSummary(c.next, c.running, c.metal, c.mode, c.owner), c.en);
  }
}

}  // namespace
