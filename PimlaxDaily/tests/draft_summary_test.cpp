// Why a speculative mode cannot be used, and the one-line summary of the next
// and the running mode, in Japanese and English.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "status/draft_summary.h"
#include "status/draft_unavailable_reason.h"

namespace {

// Checks two localised texts: the line that joins the next and the running speculative mode, and
// the reason a mode cannot be used. Both tests build their settings with next, and the reason test
// then sets the context tokens and layers itself. Each row is evaluated in Japanese and again in
// English, with the first language scope closed before the second opens. The reason test also
// checks supports on the same pair, because a reason comes back even for settings that are
// supported.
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
    // These describe the running side alone; the metal flag inside the next settings is separate
    // and affects only the next part of the line.
    bool running, metal;
    std::optional<std::string> mode, owner;
    std::string ja, en;
  };
  const auto none = std::nullopt;
  // The running part is settled in order. Not running gives "Stopped" even with a frozen owner;
  // then an exiting, frozen or loading owner decides; then Metal gives "Unsupported" although the
  // mode says "off"; only then is the mode read, where "warp" is unknown and an absent one is not
  // reported. In the next part, settings with metal set show "None" and drop the draft device,
  // even when their mode is glmMtp.
  const Case cases[] = {
      {none, false, false, none, none, "候補生成\u3000次回: — · 実行中: 停止中",
       "Speculation · next: — · running: Stopped"},
      {next(SpeculativeMode::glmMtp, DraftDevice::amd), false, false, none, none,
       "候補生成\u3000次回: MTP + S2（GLM） · draft AMD（eGPU） · 実行中: 停止中",
       "Speculation · next: MTP + S2 (GLM) · draft AMD (eGPU) · running: Stopped"},
      {next(SpeculativeMode::metalDflash2, DraftDevice::automatic), true, false, "off", "ready",
       "候補生成\u3000次回: Metal DFlash2（履歴を毎回再評価） · draft 自動 · 実行中: なし",
       "Speculation · next: Metal DFlash2 (re-evaluates history every time) · draft Auto · running: None"},
      {next(SpeculativeMode::off, DraftDevice::amd), true, false, "warp", "ready",
       "候補生成\u3000次回: なし · 実行中: 不明", "Speculation · next: None · running: Unknown"},
      {next(SpeculativeMode::glmMtp, DraftDevice::amd, true), true, false, none, "ready",
       "候補生成\u3000次回: なし · 実行中: 未報告", "Speculation · next: None · running: Not reported"},
      {none, true, true, "off", "recovery-exiting", "候補生成\u3000次回: — · 実行中: 停止処理中",
       "Speculation · next: — · running: Stopping"},
      {none, true, true, "off", "frozen", "候補生成\u3000次回: — · 実行中: 異常保持中",
       "Speculation · next: — · running: Retained after a fault"},
      {none, true, true, "off", "loading", "候補生成\u3000次回: — · 実行中: 読み込み中",
       "Speculation · next: — · running: Loading"},
      {none, true, true, "off", "ready", "候補生成\u3000次回: — · 実行中: 未対応（Metal は報告なし）",
       "Speculation · next: — · running: Unsupported (Metal reports none)"},
      {none, false, true, "off", "frozen", "候補生成\u3000次回: — · 実行中: 停止中",
       "Speculation · next: — · running: Stopped"},
  };
  for (const auto& c : cases) {
    {
      LanguageScope ja("ja");
      EXPECT_EQ(speculationSummary(c.next, c.running, c.metal, c.mode, c.owner), c.ja);
    }
    LanguageScope en("en");
    EXPECT_EQ(speculationSummary(c.next, c.running, c.metal, c.mode, c.owner), c.en);
  }
}

TEST(SpeculativeReason, FirstRuleThatApplies) {
  // The closing brace is left off so that capability can append members. An appended member may
  // repeat a key given here, and the later value wins: "ready":true followed by "ready":false
  // reads as false.
  const char* verified =
      R"({"contexts":[32768],"amd_layers":[0],"ready":true,"metal_extra_bytes":5,"metal_budget_bytes":5)";
  const auto capability = [verified](const char* more) {
    return SpeculativeCapability::make(nlohmann::json::parse(std::string(verified) + more + "}"));
  };
  // The defaults, 32768 tokens and 0 layers, are the entries of the verified lists, so a row
  // passes other numbers only when it tests a mismatch.
  const auto settings = [](SpeculativeMode mode, DraftDevice device, std::int64_t tokens = 32768,
                           std::int64_t layers = 0) {
    ModelSettings s = next(mode, device);
    s.contextTokens = tokens;
    s.amdLayers = layers;
    return s;
  };
  ModelSettings onMetal = settings(SpeculativeMode::metalDflash2, DraftDevice::metal);
  onMetal.metal = true;
  ModelSettings profiled = settings(SpeculativeMode::metalDflash2, DraftDevice::metal);
  profiled.httpProfileJSON = R"({"version":1})";
  ModelSettings mtpProfiled = settings(SpeculativeMode::glmMtp, DraftDevice::metal);
  mtpProfiled.httpProfileJSON = R"({"version":1})";

  struct Case {
    SpeculativeCapability capability;
    ModelSettings settings;
    bool supported;
    std::string ja, en;  // the reason
  };
  // This sentence is what remains when no more specific rule applies. Supported settings get it
  // too, so the text alone does not tell whether a mode can be used; supports does.
  const std::string capacityJa = "Metal DFlash2 の容量・実行条件を確認できません";
  const std::string capacityEn = "Cannot confirm the capacity and conditions of Metal DFlash2";
  // Where several rules could apply, the row shows which comes first: mtpProfiled has an HTTP
  // profile in both of its rows, but with "glm_mtp" false the model is blamed and not the profile.
  // A reason given in the JSON, such as "no draft", is shown unchanged in both languages. Extra
  // bytes of 6 against a budget of 5 have no text of their own and fall to the capacity sentence.
  const Case cases[] = {
      {capability(""), settings(SpeculativeMode::metalDflash2, DraftDevice::metal), true, capacityJa,
       capacityEn},
      {capability(""), settings(SpeculativeMode::off, DraftDevice::automatic), true, capacityJa, capacityEn},
      {capability(R"(,"metal_extra_bytes":0)"), settings(SpeculativeMode::metalDflash2, DraftDevice::metal),
       false, capacityJa, capacityEn},
      {capability(R"(,"metal_extra_bytes":6)"), settings(SpeculativeMode::metalDflash2, DraftDevice::metal),
       false, capacityJa, capacityEn},
      {capability(R"(,"ready":false,"reason":"no draft")"),
       settings(SpeculativeMode::metalDflash2, DraftDevice::metal), false, "no draft", "no draft"},
      {capability(R"(,"glm_mtp":true)"), mtpProfiled, false,
       "MTP は native HTTP では動かないため、HTTP profile を外したときだけ選べます",
       "MTP does not run on native HTTP, so it can be chosen only without an HTTP profile"},
      {capability(R"(,"glm_mtp":false)"), mtpProfiled, false, "このモデルでは MTP を選べません",
       "MTP cannot be chosen for this model"},
      {capability(R"(,"devices":{"amd":{"reason":"not yet"}})"),
       settings(SpeculativeMode::metalDflash2, DraftDevice::amd), false, "not yet", "not yet"},
      {capability(""), onMetal, false, "このモデルの割当では Metal DFlash2 は未検証です",
       "Metal DFlash2 is unverified with this model's assignment"},
      {capability(""), profiled, false, "この入力形式での Metal DFlash2 は未検証です",
       "Metal DFlash2 is unverified with this input format"},
      {capability(""), settings(SpeculativeMode::metalDflash2, DraftDevice::metal, 8192), false,
       "このコンテキストでの Metal DFlash2 は未検証です", "Metal DFlash2 is unverified at this context"},
      {capability(""), settings(SpeculativeMode::metalDflash2, DraftDevice::metal, 32768, 40), false,
       "このレイヤー配分での Metal DFlash2 は未検証です",
       "Metal DFlash2 is unverified with this layer split"},
      // Empty lists name no condition, though they fail the support.
      {capability(R"(,"contexts":[],"amd_layers":[])"),
       settings(SpeculativeMode::metalDflash2, DraftDevice::metal, 8192), false, capacityJa, capacityEn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.capability.supports(c.settings), c.supported) << c.ja;
    {
      LanguageScope ja("ja");
      EXPECT_EQ(unavailableReason(c.capability, c.settings), c.ja);
    }
    LanguageScope en("en");
    EXPECT_EQ(unavailableReason(c.capability, c.settings), c.en);
  }
}

}  // namespace
