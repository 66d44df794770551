// The placement plan: reading it and its texts.
#include <clocale>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "placement/placement_plan.h"

namespace {

using nlohmann::json;

// What a plan needs while split is false. A split plan must also carry a positive layers number.
const json minimal = {{"split", false}, {"model", "m"}, {"settings", {{"default_max_tokens", 4096}}}};

// The minimal plan with the members of `patch` merged in (null removes one).
std::string planText(const json& patch) {
  // Patches a copy. Objects merge member by member, so a patch to settings keeps
  // default_max_tokens unless it names it, while arrays and scalars are replaced whole.
  json plan = minimal;
  plan.merge_patch(patch);
  return plan.dump();
}

// For patches that are expected to decode. A failure is recorded with the full text and the
// minimal plan is returned, so the caller can go on reading members without touching an empty
// result.
PlacementPlan decodedPlan(const json& patch) {
  auto plan = PlacementPlan::decode(planText(patch));
  EXPECT_TRUE(plan.ok()) << planText(patch) << ": " << (plan.ok() ? "" : plan.error().description());
  return plan.ok() ? *plan : *PlacementPlan::decode(planText(json::object()));
}

// The description is built in the language active at the call, so callers that compare it hold a
// LanguageScope.
std::string failure(const std::string& text) {
  const auto plan = PlacementPlan::decode(text);
  EXPECT_FALSE(plan.ok()) << text;
  return plan.ok() ? "" : plan.error().description();
}

const std::string inventory =
    R"({"devices":[{"device_id":"pci:1:2:3:4","backend":"hip","connection_epoch":"e","name":"R9700",)"
    R"("memory_kind":"vram","support":"ok"}],"total_layers":49,"executable":true})";

// A fault in split, model or layers makes the whole document unreadable: the error repeats the
// text received instead of naming a member. Each text here is shorter than the 300-byte cut, so it
// comes back in full.
TEST(PlacementPlanDecode, FailuresOfThePlanItself) {
  LanguageScope ja("ja");
  const std::string prefix = "zuNOR の状態を読めません：";
  struct Case {
    std::string text;
  };
  const Case cases[] = {
      {"not json"},
      {"[1]"},
      {R"({"model":"m","settings":{"default_max_tokens":1}})"},
      {R"({"split":1,"model":"m","settings":{"default_max_tokens":1}})"},
      {R"({"split":false,"model":3,"settings":{"default_max_tokens":1}})"},
      {R"({"split":true,"model":"m","settings":{"default_max_tokens":1}})"},
      {R"({"split":true,"model":"m","layers":0,"settings":{"default_max_tokens":1}})"},
      {R"({"split":true,"model":"m","layers":true,"settings":{"default_max_tokens":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), prefix + c.text);

  // Only the last 300 bytes are carried.
  std::string long_text(700, 'a');
  // 700 + 300 bytes: the kept tail is exactly the run of b, and no a may show.
  long_text += std::string(300, 'b');
  EXPECT_EQ(failure(long_text), prefix + std::string(300, 'b'));
  const auto error = PlacementPlan::decode(long_text).error();
  // Guards the std::get calls below, which would throw if the variant held the other error type.
  ASSERT_TRUE(std::holds_alternative<DailyError>(error.cause));
  EXPECT_EQ(std::get<DailyError>(error.cause).kind(), DailyError::invalidStatus);
  EXPECT_EQ(std::get<DailyError>(error.cause).payload(), std::string(300, 'b'));

  // A layer count with a fraction is accepted; 48.9 does not count as a fault, unlike 0 or true.
  EXPECT_TRUE(
      PlacementPlan::decode(R"({"split":true,"model":"m","layers":48.9,"settings":{"default_max_tokens":1}})")
          .ok());
}

// The model's saved settings ride in the plan: what is wrong in them is named, so that a page can
// say what to fix in the settings file.
TEST(PlacementPlanDecode, SettingsThatCannotBeReadAreNamed) {
  // A plan without settings and one whose settings lack default_max_tokens give the same message.
  // A value of the wrong kind is quoted as JSON after the fault, so the text "lots" keeps its
  // quotation marks.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"split":false,"model":"m"})", "settings.default_max_tokens: missing"},
      {R"({"split":false,"model":"m","settings":{"amd_layers":1}})", "settings.default_max_tokens: missing"},
      {R"({"split":false,"model":"m","settings":{"default_max_tokens":"lots"}})",
       R"(settings.default_max_tokens: not an integer ("lots"))"},
      {R"({"split":false,"model":"m","settings":{"default_max_tokens":1,"power_w":"high"}})",
       R"(settings.power_w: not an integer ("high"))"},
      {R"({"split":false,"model":"m","settings":{"default_max_tokens":1,"draft_device":"gpu"}})",
       R"(settings.draft_device: unknown ("gpu"))"},
      {R"({"split":false,"model":"m","settings":{"default_max_tokens":1,"gpu_placement":[]}})",
       "settings.gpu_placement: not an object"},
  };
  for (const auto& [text, fault] : cases) {
    const auto plan = PlacementPlan::decode(text);
    ASSERT_FALSE(plan.ok()) << text;
    // The cause is a DecodeError, which holds the member's path, not the DailyError used for an
    // unreadable plan.
    ASSERT_TRUE(std::holds_alternative<DecodeError>(plan.error().cause)) << text;
    EXPECT_EQ(plan.error().description(), fault) << text;
  }
}

TEST(PlacementPlanDecode, NestedRecords) {
  LanguageScope ja("ja");
  const json policy = {{"shared_context_tokens", 8192}, {"entries", json::array()}};
  struct Case {
    json patch;
    std::optional<std::string> error;  // none: decodes
  };
  // Nested records are strict where the plan's smaller members are lenient. The exception is
  // gpu_inventory: a string, number or boolean there counts as no inventory, while an array or an
  // incomplete object is an error. A policy with 0 shared tokens has the right shape but breaks
  // the policy's own rule, so its message has no member path.
  const Case cases[] = {
      {{{"context_policy", policy}}, std::nullopt},
      {{{"context_policy", "x"}}, "context_policy: not an object"},
      {{{"context_policy", {{"shared_context_tokens", 8192}}}}, "context_policy.entries: missing"},
      {{{"context_policy", {{"shared_context_tokens", 0}, {"entries", json::array()}}}},
       "zuNOR の状態を読めません：Invalid GPU Context policy"},
      {{{"gpu_inventory", "x"}}, std::nullopt},
      {{{"gpu_inventory", 3}}, std::nullopt},
      {{{"gpu_inventory", true}}, std::nullopt},
      {{{"gpu_inventory", json::parse(inventory)}}, std::nullopt},
      {{{"gpu_inventory", json::array()}}, "gpu_inventory: not an object"},
      {{{"gpu_inventory", {{"devices", json::array()}}}}, "gpu_inventory.executable: missing"},
      {{{"native_runtime_targets", json::array()}}, std::nullopt},
      {{{"native_runtime_targets", json::object()}}, "native_runtime_targets: not a list"},
      {{{"native_runtime_targets", {json::object()}}}, "native_runtime_targets[0].placement: missing"},
  };
  for (const auto& c : cases) {
    // Names the patch in each failure below, since the rows have no label of their own.
    SCOPED_TRACE(c.patch.dump());
    const auto plan = PlacementPlan::decode(planText(c.patch));
    if (!c.error) {
      EXPECT_TRUE(plan.ok()) << (plan.ok() ? "" : plan.error().description());
      continue;
    }
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().description(), *c.error);
  }
  // merge_patch drops null members, so the null policy is written out.
  EXPECT_EQ(
      failure(R"({"split":false,"model":"m","settings":{"default_max_tokens":1},"context_policy":null})"),
      "context_policy: not an object");
  EXPECT_EQ(
      failure(
          R"({"split":false,"model":"m","settings":{"default_max_tokens":1},"native_runtime_targets":null})"),
      "native_runtime_targets: not a list");
  // Accepting a scalar means leaving the inventory empty, not building one from it.
  EXPECT_FALSE(decodedPlan({{"gpu_inventory", "x"}}).gpuInventory);
  EXPECT_EQ(decodedPlan({{"gpu_inventory", json::parse(inventory)}}).gpuInventory->total_layers, 49);
  EXPECT_TRUE(decodedPlan({{"context_policy", policy}}).contextPolicy);
}

// For these members a wrong type does not fail the plan; each falls back to a default, is dropped
// or sets a flag. The expectations below fix which of these happens to which member.
TEST(PlacementPlanDecode, LenientMembers) {
  LanguageScope ja("ja");
  // Full fit.
  auto plan = decodedPlan({{"whole", {{"fits", false}}}, {"amd_bytes", 5e9}, {"amd_budget", 4e9}});
  ASSERT_TRUE(plan.fullFit);
  // The bytes come from the plan because whole has none of its own; whole supplies only fits.
  EXPECT_EQ(*plan.fullFit, (PlacementPlan::Placement{0, false, 5e9, 4e9, 0, 0}));
  plan = decodedPlan({{"whole", {{"amd_bytes", 1.0}}}, {"amd_bytes", 5e9}, {"amd_budget", "x"}});
  // Here whole has its own bytes, so 1 wins over 5e9. A missing fits counts as true and an
  // unreadable budget as 0.
  EXPECT_EQ(*plan.fullFit, (PlacementPlan::Placement{0, true, 1, 0, 0, 0}));
  plan = decodedPlan({{"amd_bytes", 5e9}});
  EXPECT_EQ(*plan.fullFit, (PlacementPlan::Placement{0, true, 5e9, 0, 0, 0}));
  plan = decodedPlan({{"whole", {{"amd_bytes", "x"}}}, {"amd_bytes", 5e9}});
  // Unreadable bytes in whole count as missing, and the plan's own 5e9 is used again.
  EXPECT_EQ(*plan.fullFit, (PlacementPlan::Placement{0, true, 5e9, 0, 0, 0}));
  EXPECT_FALSE(decodedPlan({{"amd_bytes", "x"}}).fullFit);
  EXPECT_FALSE(decodedPlan(json::object()).fullFit);
  // A split plan has no full fit, even when whole says that it fits.
  EXPECT_FALSE(decodedPlan({{"split", true}, {"layers", 48}, {"whole", {{"fits", true}}}}).fullFit);

  // Limits.
  struct LimitsCase {
    json limits;
    bool present;
    bool invalid;
  };
  // Both numbers are needed and must be positive. Anything else leaves limits empty and sets
  // limitsInvalid, so a reader can tell bad limits from none at all.
  const LimitsCase limits[] = {
      {{{"prompt_tokens", 8192}, {"max_tokens", 4096}}, true, false},
      {{{"prompt_tokens", 0}, {"max_tokens", 4096}}, false, true},
      {{{"max_tokens", 4096}}, false, true},
      {"x", false, true},
      {{{"prompt_tokens", true}, {"max_tokens", 4096}}, false, true},
  };
  for (const auto& c : limits) {
    plan = decodedPlan({{"limits", c.limits}});
    EXPECT_EQ(plan.limits.has_value(), c.present) << c.limits;
    EXPECT_EQ(plan.limitsInvalid, c.invalid) << c.limits;
  }
  // Null counts as no limits, not as invalid ones. It has to be written out here because a patch
  // could not carry it.
  auto nullLimits = PlacementPlan::decode(
      R"({"split":false,"model":"m","settings":{"default_max_tokens":1},"limits":null})");
  ASSERT_TRUE(nullLimits.ok());
  EXPECT_FALSE(nullLimits->limitsInvalid);
  EXPECT_FALSE(nullLimits->limits);

  // Context options and placements.
  plan = decodedPlan(
      {{"contexts",
        {{{"fits", true}},
         {{"tokens", 8192.7}, {"fits", true}, {"reserve_basis", "Measured"}, {"weight_bytes", 1}},
         {{"tokens", 4096}, {"reserve_basis", "measured"}, {"metal_fit_amd_layers", 30}}}},
       {"placements", {{{"amd_layers", 30}, {"fits", true}, {"metal_bytes", 2}}, "x", json::object()}}});
  // Three entries go in and two come out: the first has no tokens and is dropped without failing
  // the others.
  ASSERT_EQ(plan.contexts.size(), 2u);
  // Fractions are cut off, not rounded: 8192.7 gives 8192.
  EXPECT_EQ(plan.contexts[0].tokens, 8192);
  // The basis must be exactly "measured"; with a capital it counts as not measured.
  EXPECT_FALSE(plan.contexts[0].reserveMeasured);
  EXPECT_EQ(plan.contexts[0].weightBytes, 1.0);
  EXPECT_TRUE(plan.contexts[1].reserveMeasured);
  EXPECT_EQ(plan.contexts[1].metalFitAMDLayers, 30);
  // The text and the empty object are dropped, and byte counts missing from the remaining entry
  // read as 0.
  EXPECT_EQ(plan.placements, (std::vector<PlacementPlan::Placement>{{30, true, 0, 0, 2, 0}}));

  // Scalars.
  EXPECT_FALSE(decodedPlan({{"common_api_schema", 2}}).usesCommonAPI);
  // The schema is cut to a whole number before it is compared, so 1.5 counts as 1; a boolean does
  // not count as a number.
  EXPECT_TRUE(decodedPlan({{"common_api_schema", 1.5}}).usesCommonAPI);
  EXPECT_FALSE(decodedPlan({{"common_api_schema", true}}).usesCommonAPI);
  // A value that is not a number gives the default of 32768, while one too large for 64 bits, such
  // as 1e30, is held at the maximum.
  EXPECT_EQ(decodedPlan({{"context_limit", true}}).contextLimit, 32768);
  EXPECT_EQ(decodedPlan({{"context_limit", 1e30}}).contextLimit, INT64_MAX);
  EXPECT_EQ(decodedPlan({{"fitting", {10, 20.5, 30}}}).fitting, (std::vector<std::int64_t>{10, 20, 30}));
  // One unreadable element empties the whole list, unlike contexts and placements, where only the
  // bad entry goes.
  EXPECT_TRUE(decodedPlan({{"validated", {10, "x"}}}).validated.empty());
  // Only a literal false turns registered off; the text "no" leaves it on.
  EXPECT_TRUE(decodedPlan({{"registered", "no"}}).registered);
  EXPECT_FALSE(decodedPlan({{"registered", false}}).registered);
  EXPECT_TRUE(decodedPlan({{"backend", "metal"}}).metal);
  // The backend is also passed on to the settings, whose profile summary depends on it.
  EXPECT_TRUE(decodedPlan({{"backend", "metal"}}).settings.metal);
  EXPECT_FALSE(decodedPlan({{"backend", "Metal"}}).metal);
  // Once total is there, a missing part reads as 0; without total there is no record.
  EXPECT_EQ(decodedPlan({{"host_bytes", {{"total", 3}, {"os", 1}}}}).hostBytes,
            (PlacementPlan::HostBytes{3, 0, 1}));
  EXPECT_FALSE(decodedPlan({{"host_bytes", {{"model", 3}}}}).hostBytes);
  EXPECT_EQ(decodedPlan({{"expected", {{"decode_tps", 40}, {"ttft_s", 0.5}}}}).expected,
            (PlacementPlan::Expected{40, 0.5, ""}));
  // Both speeds are needed: decode_tps without ttft_s gives nothing.
  EXPECT_FALSE(decodedPlan({{"expected", {{"decode_tps", 40}}}}).expected);
  EXPECT_EQ(decodedPlan({{"load_blocker", "b"}, {"api", 3}}).loadBlocker, "b");
  EXPECT_FALSE(decodedPlan({{"api", 3}}).api);
}

TEST(PlacementPlanDecode, EqualityIncludesKnown) {
  const auto a = decodedPlan({{"layers", 3}});
  auto b = a;
  EXPECT_EQ(a, b);
  // The list is changed on a copy of a, so known is the only difference between the two.
  b.known.push_back(GPUDevice{});
  EXPECT_NE(a, b);
  EXPECT_NE(a, decodedPlan({{"layers", 4}}));
}

TEST(PlacementPlanTexts, ExecutionAndProfileSummaries) {
  LanguageScope ja("ja");
  EXPECT_FALSE(decodedPlan(json::object()).executionSummary);
  // An empty target still gives a summary with each part marked unconfirmed; only a missing target
  // gives none.
  EXPECT_EQ(decodedPlan({{"execution_target", json::object()}}).executionSummary,
            "未確認 · GPU 未確認 · macOS 未確認");
  // The device whose name is a number is left out, and the remaining names keep their order.
  EXPECT_EQ(decodedPlan({{"execution_target",
                          {{"backend", "hip"},
                           {"devices", {{{"name", "R9700"}}, {{"name", 3}}, {{"name", "M3"}}}},
                           {"os_build", "24A335"}}}})
                .executionSummary,
            "hip · R9700, M3 · macOS 24A335");

  // 16 characters, of which the summary shows the first 12.
  const json binding = {{"model_sha256", "0123456789abcdef"}};
  EXPECT_EQ(decodedPlan({{"backend", "metal"},
                         {"settings", {{"default_max_tokens", 1}, {"http_profile_binding", binding}}}})
                .settings.httpProfileVersionSummary,
            "モデル 0123456789ab · mmproj 未記録 · llama-server 未記録");
  // The cut counts characters, not bytes: 14 full-width letters of three bytes each come down to
  // 12 whole ones. Cutting at 12 bytes would leave only four.
  EXPECT_EQ(decodedPlan({{"backend", "metal"},
                         {"settings",
                          {{"default_max_tokens", 1},
                           {"http_profile_binding", {{"mmproj_sha256", "ＡＢＣＤＥＦＧＨＩＪＫＬＭＮ"}}}}}})
                .settings.httpProfileVersionSummary,
            "モデル 未記録 · mmproj ＡＢＣＤＥＦＧＨＩＪＫＬ · llama-server 未記録");
  // Not a Metal plan: the settings' own summary stays.
  const auto plain =
      decodedPlan({{"settings", {{"default_max_tokens", 1}, {"http_profile_binding", binding}}}}).settings;
  // Compared with settings built directly from the same members, so the check holds whatever
  // wording that summary uses.
  EXPECT_EQ(plain.httpProfileVersionSummary,
            ModelSettings::make(json{{"default_max_tokens", 1}, {"http_profile_binding", binding}})
                ->httpProfileVersionSummary);
}

TEST(PlacementPlanTexts, GibAndMemorySummary) {
  LanguageScope ja("ja");
  EXPECT_EQ(PlacementPlan::gib(0), "0.0 GiB");
  EXPECT_EQ(PlacementPlan::gib(1610612736), "1.5 GiB");
  // German writes a decimal comma, which must not reach the text. setlocale returns null where
  // that locale is not installed, and the check is then skipped.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    EXPECT_EQ(PlacementPlan::gib(1610612736), "1.5 GiB");
    // The locale belongs to the whole process, so it is put back before other tests run.
    std::setlocale(LC_ALL, "C");
  }

  // Each size is a simple share of 2^30 bytes: 536870912 gives 0.5 and 2147483648 gives 2.0.
  PlacementPlan::ContextOption o;
  o.weightBytes = 1073741824.0;
  o.kvBytes = 536870912.0;
  o.reserveBytes = 1073741824.0;
  o.remainingBytes = 2147483648.0;
  o.reserveMeasured = true;
  EXPECT_EQ(PlacementPlan::memorySummary(o),
            "モデル 1.0 GiB・KV 0.5 GiB・作業予約 1.0 GiB（実測）・残り 2.0 GiB");
  o.reserveMeasured = false;
  // A reserve that was not measured has to say why; with no reason given, the text says the reason
  // is unknown.
  EXPECT_EQ(PlacementPlan::memorySummary(o),
            "モデル 1.0 GiB・KV 0.5 GiB・作業予約 1.0 GiB（保守値・未測定：理由不明）・残り 2.0 GiB");
  o.reserveReason = "r";
  EXPECT_EQ(PlacementPlan::memorySummary(o),
            "モデル 1.0 GiB・KV 0.5 GiB・作業予約 1.0 GiB（保守値・未測定：r）・残り 2.0 GiB");
  // Without the remaining bytes there is no summary at all, rather than one with a part missing.
  o.remainingBytes.reset();
  EXPECT_FALSE(PlacementPlan::memorySummary(o));
}

}  // namespace
