// The speculative-decoding capability a plan reports, and what it supports.
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "placement/draft_capability.h"
#include "placement/model_settings.h"

namespace {

using nlohmann::json;

// Parses JSON text with SpeculativeCapability::make and asks the result which ModelSettings it
// supports. The first test fixes how missing, mistyped and nested members are read, with Japanese
// in force because the default reasons are localised text. The second starts from settings that
// are accepted and changes one thing at a time, so that each refusal has a single cause.
TEST(SpeculativeCapability, Reading) {
  LanguageScope ja("ja");
  const auto read = [](const char* text) { return SpeculativeCapability::make(json::parse(text)); };
  const auto none = read("{}");
  EXPECT_FALSE(none.available);
  EXPECT_FALSE(none.glmMtp);
  EXPECT_TRUE(none.contexts.empty() && none.amdLayers.empty());
  EXPECT_FALSE(none.metalExtraBytes || none.metalBudgetBytes || none.reason);
  EXPECT_EQ(none.amdReason, "AMD draft の通常ロード経路は未検証です");
  EXPECT_EQ(none.automaticReason, "自動では Metal を使用します。AMD の通常ロード経路は検証待ちです");
  EXPECT_EQ(read("3"), none);

  struct Case {
    const char* text;
    bool available;
  };
  // A boolean "ready" decides over "available", while a "ready" of 1 is passed over: with
  // "available" true the result is true, and alone it is false.
  const Case availability[] = {
      {R"({"ready":false,"available":true})", false},
      {R"({"available":true})", true},
      {R"({"ready":1,"available":true})", true},
      {R"({"ready":1})", false},
      {R"({"devices":{"metal":{"ready":true}}})", true},
      {R"({"devices":{"metal":{"ready":true},"amd":3},"ready":false})", false},
  };
  for (const auto& c : availability) EXPECT_EQ(read(c.text).available, c.available) << c.text;

  const auto amd = read(R"({"devices":{"amd":{"reason":"r"}},"ready":true})");
  EXPECT_TRUE(amd.available);
  EXPECT_EQ(amd.amdReason, "r");
  // One device entry that is not an object spoils the whole "devices" map: beside "x":1 the AMD
  // reason "r" is lost and the default returns.
  EXPECT_EQ(read(R"({"devices":{"amd":{"reason":"r"},"x":1}})").amdReason, none.amdReason);

  struct ListCase {
    const char* text;
    std::vector<std::int64_t> contexts;
  };
  // Lists are read whole or not at all. 4096.9 is cut to 4096, but one string, a boolean or 1e300,
  // which no 64-bit integer holds, leaves the list empty, even next to a good 8192.
  const ListCase lists[] = {
      {R"({"contexts":[8192,4096.9]})", {8192, 4096}},
      {R"({"contexts":[8192,"x"]})", {}},
      {R"({"contexts":[1e300]})", {}},
      {R"({"contexts":[true]})", {}},
      {R"({"contexts":8192})", {}},
  };
  for (const auto& c : lists) EXPECT_EQ(read(c.text).contexts, c.contexts) << c.text;

  const auto full =
      read(R"({"glm_mtp":true,"automatic_reason":"a","devices":{"metal":{"reason":"why","amd_layers":[30],)"
           R"("metal_extra_bytes":1,"metal_budget_bytes":2}}})");
  EXPECT_TRUE(full.glmMtp);
  EXPECT_EQ(full.automaticReason, "a");
  EXPECT_EQ(full.reason, "why");
  EXPECT_EQ(full.amdLayers, (std::vector<std::int64_t>{30}));
  EXPECT_EQ(full.metalExtraBytes, 1.0);
  EXPECT_EQ(full.metalBudgetBytes, 2.0);
}

TEST(SpeculativeCapability, Supports) {
  // Extra bytes equal to the budget, 2 and 2, still fit.
  const auto capability = SpeculativeCapability::make(json::parse(
      R"({"ready":true,"glm_mtp":true,"contexts":[8192],"amd_layers":[30],"metal_extra_bytes":2,"metal_budget_bytes":2})"));
  const auto settings = [](SpeculativeMode mode) {
    ModelSettings s(30, std::nullopt, std::nullopt, 1, 0);
    s.contextTokens = 8192;
    s.speculativeMode = mode;
    return s;
  };
  EXPECT_TRUE(capability.supports(settings(SpeculativeMode::metalDflash2)));
  EXPECT_TRUE(capability.supports(settings(SpeculativeMode::off)));
  EXPECT_TRUE(capability.supports(settings(SpeculativeMode::glmMtp)));

  // Settings are rebuilt before each refusal so that no earlier change carries over.
  auto s = settings(SpeculativeMode::metalDflash2);
  s.draftDevice = DraftDevice::amd;
  EXPECT_FALSE(capability.supports(s));
  s = settings(SpeculativeMode::metalDflash2);
  s.contextTokens = 4096;
  EXPECT_FALSE(capability.supports(s));
  s = settings(SpeculativeMode::metalDflash2);
  s.amdLayers = 31;
  EXPECT_FALSE(capability.supports(s));
  s = settings(SpeculativeMode::glmMtp);
  s.httpProfileJSON = "{}";
  EXPECT_FALSE(capability.supports(s));
  s = settings(SpeculativeMode::glmMtp);
  s.metal = true;
  EXPECT_FALSE(capability.supports(s));

  // Zero is refused although it is below the budget of 2, and 3 is refused for exceeding it.
  auto zero = capability;
  zero.metalExtraBytes = 0;
  EXPECT_FALSE(zero.supports(settings(SpeculativeMode::metalDflash2)));
  zero.metalExtraBytes = 3;
  EXPECT_FALSE(zero.supports(settings(SpeculativeMode::metalDflash2)));
}

}  // namespace
