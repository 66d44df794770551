// Decisions on a plan, its Context selection, the initial settings of a
// draft, and re-selecting a native runtime after GPUs reconnect.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "plan_fixtures.h"

namespace {

using namespace plan_fixtures;

TEST(PlanDecisions, Acceptance) {
  const auto configOnly = load("config_only.json");
  const auto metal = load("metal.json");
  const auto whole = load("whole.json");
  const auto splitPlan = load("split.json");
  auto option30 = whole;  // its 32768 option fits only with 30 layers on the R9700
  option30.fitting.clear();

  struct Case {
    const char* what;
    const PlacementPlan& plan;
    std::function<void(ModelSettings&)> change;
    bool accepted;
  };
  const auto maxTokens = [](std::int64_t n) { return [n](ModelSettings& s) { s.defaultMaxTokens = n; }; };
  const auto layers = [](std::int64_t n, std::optional<std::int64_t> min = std::nullopt) {
    return [=](ModelSettings& s) {
      s.contextTokens = 32768;
      s.amdLayers = n;
      s.amdLayersMin = min;
    };
  };
  const Case cases[] = {
      {"config only, 4096", configOnly, maxTokens(4096), true},
      {"config only, 0", configOnly, maxTokens(0), false},
      {"config only, 4097", configOnly, maxTokens(4097), false},
      {"config only, any layers", configOnly, [](ModelSettings& s) { s.amdLayers = 999; }, true},
      {"config only, 16384", configOnly, [](ModelSettings& s) { s.contextTokens = 16384; }, false},
      {"config only, speculative", configOnly,
       [](ModelSettings& s) { s.speculativeMode = SpeculativeMode::glmMtp; }, false},
      {"config only, bad placement", configOnly,
       [&](ModelSettings& s) {
         s.gpuPlacement = split({{R, 10}}, configOnly);
       },
       false},
      {"explicit outside contexts", splitPlan,
       [&](ModelSettings& s) {
         s.gpuPlacement = split({{R, 30}, {M, 19}}, splitPlan);
         s.contextTokens = 99999;
       },
       true},
      {"metal 8191", metal, maxTokens(8191), true},
      {"metal 8192", metal, maxTokens(8192), false},
      {"option split 30", option30, layers(30), true},
      {"option split 31", option30, layers(31), false},
      {"option split, min 40", option30, layers(30, 40), false},
      {"whole at 8192", whole, [](ModelSettings& s) { s.amdLayers = 0; }, true},
      {"whole at 32768", whole, layers(0), false},
      {"fitting 20 at 8192", whole, [](ModelSettings& s) { s.amdLayers = 20; }, true},
      {"not fitting 25", whole, [](ModelSettings& s) { s.amdLayers = 25; }, false},
      {"no such Context", whole, [](ModelSettings& s) { s.contextTokens = 1000; }, false},
      {"split plan 0", splitPlan, [](ModelSettings& s) { s.amdLayers = 0; }, false},
      {"split plan 30", splitPlan, [](ModelSettings& s) { s.amdLayers = 30; }, true},
      {"split plan 30 at 65536", splitPlan, [](ModelSettings& s) { s.contextTokens = 65536; }, false},
      {"unsupported speculative", splitPlan,
       [](ModelSettings& s) { s.speculativeMode = SpeculativeMode::metalDflash2; }, false},
  };
  for (const auto& c : cases) {
    auto s = c.plan.settings;
    c.change(s);
    EXPECT_EQ(c.plan.accepts(s), c.accepted) << c.what;
  }

  auto invalid = whole;
  invalid.limitsInvalid = true;
  EXPECT_FALSE(invalid.accepts(whole.settings));

  // Saving ignores the speculative choice.
  auto speculative = splitPlan.settings;
  speculative.speculativeMode = SpeculativeMode::metalDflash2;
  EXPECT_TRUE(splitPlan.acceptsSaving(speculative));

  EXPECT_EQ(whole.allowed(std::nullopt, std::nullopt), (std::vector<std::int64_t>{10, 20, 30}));
  EXPECT_EQ(whole.allowed(15, std::nullopt), (std::vector<std::int64_t>{20, 30}));
  EXPECT_EQ(whole.allowed(std::nullopt, 15), (std::vector<std::int64_t>{10}));
  EXPECT_TRUE(whole.allowed(40, std::nullopt).empty());
}

TEST(PlanDecisions, NativeRuntimeLoadAndPower) {
  auto plan = load("split.json");
  const auto chosen = split({{R, 20}, {M, 19}, {W, 10}}, plan);
  const auto s = explicitSettings(chosen);
  EXPECT_FALSE(plan.nativeRuntime(s));
  EXPECT_FALSE(plan.canLoad(s));

  auto one = target(chosen, 32768, "/s1");
  plan.nativeRuntimeTargets = {one, target(chosen, 8192, "/s2")};
  EXPECT_EQ(plan.nativeRuntime(s), one);
  EXPECT_TRUE(plan.canLoad(s));
  auto speculative = s;
  speculative.speculativeMode = SpeculativeMode::glmMtp;
  EXPECT_FALSE(plan.nativeRuntime(speculative));

  auto two = plan;
  two.nativeRuntimeTargets.push_back(target(chosen, 32768, "/s3"));
  EXPECT_FALSE(two.nativeRuntime(s));
  EXPECT_FALSE(two.canLoad(s));

  auto blocked = plan;
  blocked.loadBlocker = "no";
  EXPECT_FALSE(blocked.canLoad(s));
  auto tooSmall = plan;
  tooSmall.gpuInventory->devices[2].memory_bytes = 1e9;
  EXPECT_FALSE(tooSmall.canLoad(s));
  EXPECT_TRUE(load("whole.json").canLoad(load("whole.json").settings));
  EXPECT_FALSE(load("config_only.json").canLoad(load("config_only.json").settings));

  struct Power {
    std::vector<std::optional<std::int64_t>> watts;
    std::optional<std::int64_t> fixed;
  };
  const Power powers[] = {{{250, 300}, std::nullopt},
                          {{0}, std::nullopt},
                          {{250, 250}, 250},
                          {{250, std::nullopt}, std::nullopt},
                          {{}, std::nullopt}};
  for (const auto& p : powers) {
    auto q = plan;
    q.nativeRuntimeTargets.clear();
    for (const auto& w : p.watts) {
      auto t = target(chosen, 4096, "/s");
      t.fixed_power_w = w;
      q.nativeRuntimeTargets.push_back(t);
    }
    EXPECT_EQ(q.fixedPowerWatts(s), p.fixed) << p.watts.size();
  }
  auto firmware = plan;
  EXPECT_FALSE(firmware.firmwareManagedPower(s));
  for (auto& t : firmware.nativeRuntimeTargets) t.power_mode = "firmware-managed";
  EXPECT_TRUE(firmware.firmwareManagedPower(s));
  EXPECT_FALSE(firmware.firmwareManagedPower(settings(30)));
}

TEST(PlanDecisions, ContextChoiceAndProfile) {
  const auto metal = load("metal.json");
  auto s = metal.settings;
  s.amdLayers = 7;
  const auto chosen = metal.choosingContext(4096, s);
  auto expected = s;
  expected.contextTokens = 4096;
  EXPECT_EQ(chosen, expected);

  const auto whole = load("whole.json");
  EXPECT_EQ(whole.choosingContext(32768, whole.settings).amdLayers, 30);  // fits only split
  auto split20 = whole.settings;
  split20.amdLayers = 20;
  EXPECT_EQ(whole.choosingContext(16384, split20).amdLayers, 0);  // fits whole again
  EXPECT_EQ(whole.choosingContext(1000, split20).amdLayers, 20);
  EXPECT_EQ(whole.largestWholeContext()->weightBytes, 1e10);  // the earlier of the two 16384
  EXPECT_EQ(whole.largestWholeContext()->tokens, 16384);
  EXPECT_FALSE(load("split.json").largestWholeContext());

  auto plan = load("split.json");
  EXPECT_FALSE(plan.profileReviewNeeded(plan.settings));
  EXPECT_FALSE(plan.profileVersionUnchecked(plan.settings));
  plan.settings.httpProfileBindingMatches = false;
  const auto chosenSplit = explicitSettings(split({{W, 49}}, plan));
  plan.nativeRuntimeTargets = {target(split({{W, 49}}, plan), 32768, "/s")};
  EXPECT_TRUE(plan.profileReviewNeeded(plan.settings));  // both without a runtime
  EXPECT_FALSE(plan.profileReviewNeeded(chosenSplit));
  EXPECT_TRUE(plan.profileVersionUnchecked(chosenSplit));
  EXPECT_FALSE(plan.profileVersionUnchecked(plan.settings));
}

TEST(PlanDecisions, Reconnected) {
  const auto plan = load("split.json");
  auto s = explicitSettings(split({{R, 20}, {M, 19}, {W, 10}}, plan));
  EXPECT_EQ(plan.reconnected(settings(30)), settings(30));

  // The R9700 came back with a new epoch: both placements follow it.
  auto old = s;
  old.gpuPlacement->devices[0].connection_epoch = "e0";
  old.contextPlacement = old.gpuPlacement;
  const auto carried = plan.reconnected(old);
  EXPECT_EQ(carried.gpuPlacement, s.gpuPlacement);
  EXPECT_EQ(carried.contextPlacement, s.gpuPlacement);

  // A GPU placement that cannot be carried keeps everything, although the
  // Context placement could have been.
  auto stuck = old;
  stuck.gpuPlacement->devices[2].backend = "metal";
  EXPECT_EQ(plan.reconnected(stuck), stuck);

  // A two-GPU split the legacy form can say comes back as a layer count.
  auto two = explicitSettings(split({{M, 19}, {R, 30}}, plan));
  two.gpuPlacement->devices[1].connection_epoch = "e0";
  const auto legacy = plan.reconnected(two);
  EXPECT_FALSE(legacy.gpuPlacement);
  EXPECT_EQ(legacy.amdLayers, 30);
}

TEST(ContextSelection, SelectionSaveAndInitial) {
  auto plan = load("split.json");
  plan.contextPolicy->shared_context_tokens = 8192;
  plan.settings.contextTokens = 8192;
  plan.settings.contextPlacement = split({{R, 30}, {M, 19}}, plan);
  plan.settings.contextPlacementEdited = true;

  const auto at = [&](const Shares& shares, std::int64_t tokens) {
    return explicitSettings(split(shares, plan), tokens);
  };
  EXPECT_FALSE(plan.needsContextSelectionSave(at({{R, 10}, {M, 39}}, 8192)));
  EXPECT_TRUE(plan.needsContextSelectionSave(at({{R, 10}, {M, 29}, {W, 10}}, 8192)));
  EXPECT_TRUE(plan.needsContextSelectionSave(at({{R, 10}, {M, 39}}, 16384)));
  auto neverSaved = plan;
  neverSaved.settings.contextPlacementEdited = false;
  neverSaved.settings.gpuPlacement = split({{W, 49}}, plan);
  EXPECT_TRUE(neverSaved.needsContextSelectionSave(at({{R, 10}, {M, 39}}, 8192)));
  EXPECT_FALSE(neverSaved.needsContextSelectionSave(at({{W, 49}}, 8192)));
  auto noPolicy = plan;
  noPolicy.contextPolicy.reset();
  EXPECT_FALSE(noPolicy.needsContextSelectionSave(at({{W, 49}}, 4096)));
  EXPECT_EQ(noPolicy.withContextSelection(plan.settings), plan.settings);

  // No request can be built: the Context placement is edited and absent.
  auto bare = plan;
  bare.gpuInventory.reset();
  const auto selected = bare.withContextSelection(settings(30));
  EXPECT_TRUE(selected.contextPlacementEdited);
  EXPECT_FALSE(selected.contextPlacement);

  // The Context follows the policy for the selected GPUs.
  EXPECT_EQ(plan.resolvingContext(at({{R, 20}, {M, 19}, {W, 10}}, 1)).contextTokens, 16384);
  EXPECT_EQ(plan.resolvingContext(settings(30, 1)).contextTokens, 8192);
  const auto resolved = plan.resolvingContext(settings(30, 1));
  EXPECT_FALSE(resolved.contextPlacement);  // only the tokens change
  // The same GPU twice yields no Context: the settings keep their own.
  EXPECT_EQ(plan.resolvingContext(at({{R, 20}, {R, 29}}, 1)).contextTokens, 1);

  // A Metal plan selects the Mac GPU with every layer.
  const auto metal = load("metal.json");
  const auto metalSelection = metal.withContextSelection(metal.settings).contextPlacement;
  ASSERT_TRUE(metalSelection);
  EXPECT_EQ(sharesOf(*metalSelection), (Shares{{M, 49}}));
  EXPECT_EQ(ModelSettings::initial(metal).contextTokens, 4096);

  // Initial settings of a draft.
  auto whole = load("whole.json");
  EXPECT_EQ(ModelSettings::initial(whole).amdLayers, 0);
  whole.fullFit->fits = false;
  EXPECT_EQ(ModelSettings::initial(whole).amdLayers, 30);
  whole.fullFit.reset();
  EXPECT_EQ(ModelSettings::initial(whole).amdLayers, 30);
  whole.fitting.clear();
  EXPECT_EQ(ModelSettings::initial(whole), whole.settings);
  // With a policy the Context is the one of the GPUs the chosen count means.
  auto policy = load("split.json");
  policy.settings.amdLayers = 0;
  policy.gpuInventory->devices.erase(policy.gpuInventory->devices.begin() + 1);  // no Mac GPU
  policy.contextPolicy->entries.push_back({{{R, "hip"}}, 4096});
  const auto initial = ModelSettings::initial(policy);
  EXPECT_EQ(initial.amdLayers, 30);
  EXPECT_EQ(initial.contextTokens, 4096);
  EXPECT_FALSE(initial.contextPlacement);
}

TEST(NativeReselection, ReconnectedSelection) {
  auto plan = load("split.json");
  const auto now = split({{R, 49}}, plan);
  auto before = now;
  before.devices[0].connection_epoch = "e0";
  auto stored = target(before, 32768, "/s1");
  const auto attached = plan.gpuInventory->devices;

  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {}, attached));
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {plan}, attached));

  const auto offered = target(now, 32768, "/s1");
  plan.nativeRuntimeTargets = {offered};
  EXPECT_EQ(NativeRuntimeTarget::reconnectedSelection(stored, {plan}, attached), offered);
  // The stored target itself stands.
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(offered, {plan}, attached));

  // Two kept candidates that disagree: no answer.
  auto other = plan;
  other.nativeRuntimeTargets = {target(now, 32768, "/s2")};
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {plan, other}, attached));
  EXPECT_EQ(NativeRuntimeTarget::reconnectedSelection(stored, {plan, plan}, attached), offered);

  // A GPU attached twice drops the candidate.
  auto doubled = attached;
  doubled.push_back(attached[0]);
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {plan}, doubled));

  // Step 2 would find the old target's sibling, but only when step 1 found
  // nothing: here step 1's candidate is dropped and the answer is none.
  auto oldDevices = attached;
  oldDevices[0].connection_epoch = "e0";
  auto withSibling = plan;
  withSibling.nativeRuntimeTargets.push_back(target(before, 8192, "/s9"));
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {withSibling}, oldDevices));
  auto siblingOnly = plan;
  siblingOnly.nativeRuntimeTargets = {target(before, 8192, "/s9")};
  EXPECT_EQ(NativeRuntimeTarget::reconnectedSelection(stored, {siblingOnly}, oldDevices),
            target(before, 8192, "/s9"));

  // Plans that cannot load are skipped (another home keeps step 2 out).
  auto elsewhere = stored;
  elsewhere.controller_home = "/elsewhere";
  EXPECT_EQ(NativeRuntimeTarget::reconnectedSelection(elsewhere, {plan}, attached), offered);
  auto blocked = plan;
  blocked.loadBlocker = "b";
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(elsewhere, {blocked}, attached));
  auto configOnly = plan;
  configOnly.configurationOnly = true;
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(elsewhere, {configOnly}, attached));
}

}  // namespace
