// The shown names of the speculative modes and draft devices, in Japanese
// and English.
#include <gtest/gtest.h>

#include "language_scope.h"
#include "placement/draft_labels.h"

namespace {

// Checks the text shown for speculative modes and draft devices in both languages. Modes arrive as
// raw strings that may be unknown or absent, whereas devices are enum values, so only the mode
// table has fallback rows.
TEST(SpeculativeLabels, ModeLabels) {
  struct Case {
    std::optional<std::string_view> raw;
    std::optional<std::string> ja, en;
  };
  // Matching is exact: "Off" and the empty string are unknown, while an absent mode gives no label
  // at all.
  const Case cases[] = {
      {"off", "なし", "None"},
      {"metal_dflash2", "Metal DFlash2（履歴を毎回再評価）",
       "Metal DFlash2 (re-evaluates history every time)"},
      {"glm_mtp", "MTP + S2（GLM）", "MTP + S2 (GLM)"},
      {"foo", "不明", "Unknown"},
      {"Off", "不明", "Unknown"},
      {"", "不明", "Unknown"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown(c.raw.value_or("<none>"));
    {
      // The inner block ends the Japanese scope before the English one begins.
      LanguageScope ja("ja");
      EXPECT_EQ(speculativeModeLabel(c.raw), c.ja) << shown;
    }
    LanguageScope en("en");
    EXPECT_EQ(speculativeModeLabel(c.raw), c.en) << shown;
  }
}

TEST(SpeculativeLabels, DraftDeviceLabels) {
  struct Case {
    DraftDevice device;
    const char *ja, *en;
  };
  const Case cases[] = {
      {DraftDevice::automatic, "自動", "Auto"},
      {DraftDevice::amd, "AMD（eGPU）", "AMD (eGPU)"},
      {DraftDevice::metal, "Metal（Mac）", "Metal (Mac)"},
  };
  for (const auto& c : cases) {
    {
      LanguageScope ja("ja");
      EXPECT_EQ(label(c.device), c.ja);
    }
    LanguageScope en("en");
    EXPECT_EQ(label(c.device), c.en);
  }
  // An unrecognised spelling yields no device rather than a default one.
  EXPECT_EQ(draftDeviceNamed("AMD"), std::nullopt);
}

}  // namespace
