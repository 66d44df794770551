// Per-model settings: the settings object, the tool's command line, equality.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "placement/model_settings.h"

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;
using A = GPUPlacementRequest::Assignment;

std::optional<ModelSettings> read(const std::string& members) {
  return ModelSettings::make(json::parse("{" + members + "}"));
}

// The arguments after "settings m".
Args argumentsOf(const ModelSettings& s, bool split = true) {
  Args all = s.arguments("m", split);
  EXPECT_GE(all.size(), 2u);
  return Args(all.begin() + 2, all.end());
}

const std::string placement =
    R"({"version":1,"total_layers":32,"devices":[{"device_id":"pci:1:2:3:4","backend":"hip","connection_epoch":"e","layers":32}]})";
const std::string noDevices = R"({"version":1,"total_layers":32,"devices":[]})";

TEST(ModelSettings, TheExampleCommandLine) {
  const auto s = read(R"("amd_layers": 40, "default_max_tokens": 4096)");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->arguments("m", true),
            (Args{"settings", "m", "--amd-layers", "40", "--amd-layers-min", "0", "--amd-layers-max", "0",
                  "--max-tokens", "4096", "--context-tokens", "32768", "--draft-device", "metal",
                  "--speculative-mode", "off"}));
}

TEST(ModelSettings, ObjectsAccepted) {
  struct Case {
    std::string members;
    Args arguments;  // after "settings m", split true
  };
  const std::string base = R"("default_max_tokens": 10, )";
  const Args tail = {"--context-tokens", "32768", "--draft-device", "metal", "--speculative-mode", "off"};
  const auto with = [&](Args head, Args after = {}) {
    Args all = {"--amd-layers", "0", "--amd-layers-min", "0", "--amd-layers-max", "0"};
    all.insert(all.end(), head.begin(), head.end());
    all.insert(all.end(), tail.begin(), tail.end());
    all.insert(all.end(), after.begin(), after.end());
    return all;
  };
  const Case cases[] = {
      {R"("power_w": null)", with({"--max-tokens", "10"})},
      {R"("power_w": 150)", with({"--max-tokens", "10", "--power", "150"})},
      {R"("power_w": true)", with({"--max-tokens", "10", "--power", "1"})},
      {R"("power_w": 150.9)", with({"--max-tokens", "10", "--power", "150"})},
      {R"("amd_layers": 12.7, "amd_layers_min": -12.7, "amd_layers_max": "8")",
       {"--amd-layers", "12", "--amd-layers-min", "-12", "--amd-layers-max", "0", "--max-tokens", "10",
        "--context-tokens", "32768", "--draft-device", "metal", "--speculative-mode", "off"}},
      {R"("amd_layers": 1e30, "context_tokens": -1e30)",
       {"--amd-layers", "9223372036854775807", "--amd-layers-min", "0", "--amd-layers-max", "0",
        "--max-tokens", "10", "--context-tokens", "-9223372036854775808", "--draft-device", "metal",
        "--speculative-mode", "off"}},
      {R"("speculative_mode": 3, "draft_device": false)", with({"--max-tokens", "10"})},
      {R"("speculative_mode": "glm_mtp", "draft_device": "auto")",
       {"--amd-layers", "0", "--amd-layers-min", "0", "--amd-layers-max", "0", "--max-tokens", "10",
        "--context-tokens", "32768", "--draft-device", "auto", "--speculative-mode", "glm_mtp"}},
      {R"("context_placement": null)", with({"--max-tokens", "10"}, {"--context-placement", "{}"})},
      {R"("context_placement": )" + noDevices, with({"--max-tokens", "10"}, {"--context-placement", "{}"})},
      {R"("metal_levels": ["high", "low"], "metal_level": "high")",
       with({"--max-tokens", "10"}, {"--metal-level", "high"})},
      {R"("metal_levels": ["high"], "metal_level": "high")", with({"--max-tokens", "10"})},
      {R"("metal_level": "low")", with({"--max-tokens", "10"}, {"--metal-level", "low"})},
      {R"("metal_levels": ["high", 2], "metal_level": "high")", with({"--max-tokens", "10"})},
      {R"("default_max_tokens": true)", with({"--max-tokens", "1"})},
  };
  for (const auto& c : cases) {
    // A repeated key keeps the last value, so the case may override the base.
    const auto s = read(base + c.members);
    ASSERT_TRUE(s) << c.members;
    EXPECT_EQ(argumentsOf(*s), c.arguments) << c.members;
  }
}

TEST(ModelSettings, ObjectsRejected) {
  const char* const cases[] = {
      "",
      R"("default_max_tokens": "4096")",
      R"("default_max_tokens": null)",
      R"("default_max_tokens": 1, "power_w": "150")",
      R"("default_max_tokens": 1, "power_w": [])",
      R"("default_max_tokens": 1, "speculative_mode": "fast")",
      R"("default_max_tokens": 1, "speculative_mode": "OFF")",
      R"("default_max_tokens": 1, "draft_device": "gpu")",
      R"("default_max_tokens": 1, "gpu_placement": "{}")",
      R"("default_max_tokens": 1, "gpu_placement": {})",
      R"("default_max_tokens": 1, "context_placement": 3)",
      R"("default_max_tokens": 1, "context_placement": {"version": 1})",
  };
  for (const char* members : cases) EXPECT_FALSE(read(members)) << members;
  EXPECT_FALSE(ModelSettings::make(json::array()));
}

TEST(ModelSettings, PlacementsAndTheMetalForm) {
  auto s = read(R"("amd_layers": 40, "default_max_tokens": 4096, "power_w": 200, "metal_level": "low",
      "speculative_mode": "metal_dflash2", "gpu_placement": )" +
                placement + R"(, "context_placement": )" + placement + R"(, "http_profile": {"a": 1})")
               .value();
  const std::string profile = "{\n  \"a\": 1\n}";
  EXPECT_EQ(
      argumentsOf(s),
      (Args{"--max-tokens", "4096", "--power", "200", "--context-tokens", "32768", "--draft-device", "metal",
            "--speculative-mode", "metal_dflash2", "--http-profile", profile, "--context-placement",
            s.contextPlacement->json(), "--gpu-placement", s.gpuPlacement->json(), "--metal-level", "low"}));
  EXPECT_EQ(json::parse(s.gpuPlacement->json()), json::parse(placement));

  // A GPU placement without devices is still sent as itself.
  s.gpuPlacement = GPUPlacementRequest(32, {});
  s.contextPlacement.reset();
  s.contextPlacementEdited = false;
  EXPECT_EQ(argumentsOf(s, false),
            (Args{"--max-tokens", "4096", "--power", "200", "--context-tokens", "32768", "--draft-device",
                  "metal", "--speculative-mode", "metal_dflash2", "--http-profile", profile,
                  "--gpu-placement", s.gpuPlacement->json(), "--metal-level", "low"}));
  s.gpuPlacement.reset();
  s.gpuPlacementEdited = true;
  s.metal = true;
  EXPECT_EQ(argumentsOf(s), (Args{"--max-tokens", "4096", "--context-tokens", "32768", "--http-profile",
                                  profile, "--gpu-placement", "{}"}));
}

TEST(ModelSettings, PowerAndEquality) {
  LanguageScope japanese("ja");
  ModelSettings s(0, std::nullopt, std::nullopt, -1, 300);
  EXPECT_TRUE(s.powerWSet);
  EXPECT_EQ(s.contextTokens, 32768);
  EXPECT_EQ(s.metalLevels, Args{"high"});
  EXPECT_EQ(s.draftDevice, DraftDevice::metal);
  EXPECT_EQ(s.httpProfileVersionSummary, "登録／保存時にモデル・llama・zuNORの組み合わせを記録します。");

  auto unset = read(R"("default_max_tokens": 10)").value();
  EXPECT_FALSE(unset.powerWSet);
  unset.setPowerW(0);
  EXPECT_TRUE(unset.powerWSet);
  EXPECT_EQ(argumentsOf(unset, false)[2], "--power");
  EXPECT_EQ(argumentsOf(unset, false)[3], "0");

  ModelSettings other = s;
  EXPECT_EQ(other, s);
  other.httpProfileChanges = {"llama a → b"};
  EXPECT_NE(other, s);
  other = s;
  other.setPowerW(300);
  EXPECT_EQ(other, s);
  other.powerWSet = false;
  EXPECT_NE(other, s);

  // The summary is made in the language shown when the record is made.
  LanguageScope english("en");
  EXPECT_EQ(s.httpProfileVersionSummary, "登録／保存時にモデル・llama・zuNORの組み合わせを記録します。");
  EXPECT_EQ(ModelSettings(0, std::nullopt, std::nullopt, 1, 1).httpProfileVersionSummary,
            "Registration/save records the model · llama · zuNOR combination.");
}

TEST(ModelSettings, ProfileBinding) {
  LanguageScope japanese("ja");
  const auto s =
      read(R"("default_max_tokens": 1, "http_profile_binding": {"model_sha256": "0123456789abcdef"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->httpProfileVersionSummary.rfind("モデル 0123456789ab · llama（PR/patch込み） 未記録", 0), 0u)
      << s->httpProfileVersionSummary;
  EXPECT_EQ(s->httpProfileVersionSummary,
            "モデル 0123456789ab · llama（PR/patch込み） 未記録 · zuNOR 未記録 / core 未記録");
  EXPECT_EQ(s->httpProfileBindingMatches, std::nullopt);
  EXPECT_TRUE(s->httpProfileChanges.empty());

  // Cut by characters, not bytes.
  const auto wide = read(
      R"("default_max_tokens": 1, "http_profile_binding": {"llama_source_sha256": "ああああああああああああああ"}, "http_profile_binding_matches": true)");
  EXPECT_NE(wide->httpProfileVersionSummary.find("llama（PR/patch込み） ああああああああああああ · "),
            std::string::npos);
  EXPECT_EQ(wide->httpProfileBindingMatches, true);

  const auto changed = read(R"("default_max_tokens": 1, "http_profile_binding_matches": false,
      "http_profile_binding": {"model_sha256": "aaaaaaaaaaaaaaaa"},
      "http_profile_target": {"model_sha256": "bbbbbbbbbbbbbbbb"})");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->httpProfileChanges.empty());
  const auto matching = read(R"("default_max_tokens": 1, "http_profile_binding_matches": true,
      "http_profile_binding": {"model_sha256": "aaaaaaaaaaaaaaaa"},
      "http_profile_target": {"model_sha256": "bbbbbbbbbbbbbbbb"})");
  EXPECT_TRUE(matching->httpProfileChanges.empty());
}

}  // namespace
