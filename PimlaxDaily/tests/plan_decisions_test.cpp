// Decisions on a plan: acceptance, loadability, the native runtime, power,
// the Context choice and carrying placements over to reconnected GPUs.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "plan_fixtures.h"

namespace {

using namespace plan_fixtures;

// Each case starts from its own plan's settings and applies one change before asking accepts, so a
// wrong answer points to that change.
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
  // The inner lambda captures n by value because it outlives this call; the same holds for [=] in
  // layers below.
  const auto maxTokens = [](std::int64_t n) { return [n](ModelSettings& s) { s.defaultMaxTokens = n; }; };
  // Besides the layer count, this moves the settings to the 32768 Context and overwrites
  // amdLayersMin, with nullopt when no minimum is given.
  const auto layers = [](std::int64_t n, std::optional<std::int64_t> min = std::nullopt) {
    return [=](ModelSettings& s) {
      s.contextTokens = 32768;
      s.amdLayers = n;
      s.amdLayersMin = min;
    };
  };
  // Several cases sit on both sides of a limit: the config-only plan takes 4096 tokens but neither
  // 0 nor 4097, and the metal plan takes 8191 but not 8192. Layer counts follow the Context too: 0
  // layers on the whole plan pass at 8192 and fail at 32768.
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
         // Only 10 layers are handed out while split keeps its default total of 49, so the request
         // does not cover the model.
         s.gpuPlacement = split({{R, 10}}, configOnly);
       },
       false},
      {"explicit outside contexts", splitPlan,
       [&](ModelSettings& s) {
         // These shares add up to 49, and an explicit placement is accepted even at 99999, so it
         // is not held to the plan's list of Contexts.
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
  // accepts refuses this very change in the last case above; only acceptsSaving lets it through.
  speculative.speculativeMode = SpeculativeMode::metalDflash2;
  EXPECT_TRUE(splitPlan.acceptsSaving(speculative));

  // The first argument is a lower bound and the second an upper bound: 15 as the first keeps 20
  // and 30, 15 as the second keeps 10, and a lower bound of 40 leaves an empty list.
  EXPECT_EQ(whole.allowed(std::nullopt, std::nullopt), (std::vector<std::int64_t>{10, 20, 30}));
  EXPECT_EQ(whole.allowed(15, std::nullopt), (std::vector<std::int64_t>{20, 30}));
  EXPECT_EQ(whole.allowed(std::nullopt, 15), (std::vector<std::int64_t>{10}));
  EXPECT_TRUE(whole.allowed(40, std::nullopt).empty());
}

TEST(PlanDecisions, NativeRuntimeLoadAndPower) {
  auto plan = load("split.json");
  // The shares add up to the default total, 20 + 19 + 10 = 49.
  const auto chosen = split({{R, 20}, {M, 19}, {W, 10}}, plan);
  const auto s = explicitSettings(chosen);
  EXPECT_FALSE(plan.nativeRuntime(s));
  EXPECT_FALSE(plan.canLoad(s));

  auto one = target(chosen, 32768, "/s1");
  // Both targets have the chosen placement, but only the first has the 32768 tokens of s, so the
  // match is unique.
  plan.nativeRuntimeTargets = {one, target(chosen, 8192, "/s2")};
  EXPECT_EQ(plan.nativeRuntime(s), one);
  EXPECT_TRUE(plan.canLoad(s));
  auto speculative = s;
  // The placement and the Context still match here, so the speculative mode alone rules the target
  // out.
  speculative.speculativeMode = SpeculativeMode::glmMtp;
  EXPECT_FALSE(plan.nativeRuntime(speculative));

  auto two = plan;
  // This target differs from the first only in its socket. With two matches nativeRuntime returns
  // none instead of picking one, and canLoad fails with it.
  two.nativeRuntimeTargets.push_back(target(chosen, 32768, "/s3"));
  EXPECT_FALSE(two.nativeRuntime(s));
  EXPECT_FALSE(two.canLoad(s));

  auto blocked = plan;
  // A blocker wins even though a single native target matches.
  blocked.loadBlocker = "no";
  EXPECT_FALSE(blocked.canLoad(s));
  auto tooSmall = plan;
  // Entry 2 is the W7900, which carries 10 layers of this split. A matching target does not help
  // when a GPU's memory is too small.
  tooSmall.gpuInventory->devices[2].memory_bytes = 1e9;
  EXPECT_FALSE(tooSmall.canLoad(s));
  EXPECT_TRUE(load("whole.json").canLoad(load("whole.json").settings));
  EXPECT_FALSE(load("config_only.json").canLoad(load("config_only.json").settings));

  struct Power {
    std::vector<std::optional<std::int64_t>> watts;
    std::optional<std::int64_t> fixed;
  };
  // A fixed power is reported only when the targets agree on a positive value: 250 and 250 give
  // 250, while 250 and 300, a lone 0, a missing value or no targets give none.
  const Power powers[] = {{{250, 300}, std::nullopt},
                          {{0}, std::nullopt},
                          {{250, 250}, 250},
                          {{250, std::nullopt}, std::nullopt},
                          {{}, std::nullopt}};
  for (const auto& p : powers) {
    auto q = plan;
    q.nativeRuntimeTargets.clear();
    for (const auto& w : p.watts) {
      // The targets are at 4096 and s is at 32768, yet 250 is still expected for the agreeing
      // pair, so the power lookup needs neither the same Context nor a single match.
      auto t = target(chosen, 4096, "/s");
      t.fixed_power_w = w;
      q.nativeRuntimeTargets.push_back(t);
    }
    EXPECT_EQ(q.fixedPowerWatts(s), p.fixed) << p.watts.size();
  }
  auto firmware = plan;
  EXPECT_FALSE(firmware.firmwareManagedPower(s));
  // Every target is switched, yet settings(30) below still gets false, because its split over two
  // GPUs is not the placement of these targets.
  for (auto& t : firmware.nativeRuntimeTargets) t.power_mode = "firmware-managed";
  EXPECT_TRUE(firmware.firmwareManagedPower(s));
  EXPECT_FALSE(firmware.firmwareManagedPower(settings(30)));
}

TEST(PlanDecisions, ContextChoiceAndProfile) {
  const auto metal = load("metal.json");
  auto s = metal.settings;
  // On this plan choosing a Context must change contextTokens alone, so the odd count of 7 has to
  // survive.
  s.amdLayers = 7;
  const auto chosen = metal.choosingContext(4096, s);
  auto expected = s;
  expected.contextTokens = 4096;
  EXPECT_EQ(chosen, expected);

  const auto whole = load("whole.json");
  EXPECT_EQ(whole.choosingContext(32768, whole.settings).amdLayers, 30);  // fits only split
  auto split20 = whole.settings;
  // Starting from 20 layers shows both outcomes: 16384 resets the count to 0, while 1000, which
  // the plan does not offer, leaves it at 20.
  split20.amdLayers = 20;
  EXPECT_EQ(whole.choosingContext(16384, split20).amdLayers, 0);  // fits whole again
  EXPECT_EQ(whole.choosingContext(1000, split20).amdLayers, 20);
  EXPECT_EQ(whole.largestWholeContext()->weightBytes, 1e10);  // the earlier of the two 16384
  EXPECT_EQ(whole.largestWholeContext()->tokens, 16384);
  EXPECT_FALSE(load("split.json").largestWholeContext());

  auto plan = load("split.json");
  EXPECT_FALSE(plan.profileReviewNeeded(plan.settings));
  EXPECT_FALSE(plan.profileVersionUnchecked(plan.settings));
  // The mismatch is set on the plan's own settings; chosenSplit is built from scratch and does not
  // take it over.
  plan.settings.httpProfileBindingMatches = false;
  const auto chosenSplit = explicitSettings(split({{W, 49}}, plan));
  // The target has the placement and the 32768 tokens of chosenSplit, which therefore has a native
  // runtime. That turns a needed review into an unchecked version.
  plan.nativeRuntimeTargets = {target(split({{W, 49}}, plan), 32768, "/s")};
  EXPECT_TRUE(plan.profileReviewNeeded(plan.settings));  // both without a runtime
  EXPECT_FALSE(plan.profileReviewNeeded(chosenSplit));
  EXPECT_TRUE(plan.profileVersionUnchecked(chosenSplit));
  EXPECT_FALSE(plan.profileVersionUnchecked(plan.settings));
}

TEST(PlanDecisions, Reconnected) {
  const auto plan = load("split.json");
  auto s = explicitSettings(split({{R, 20}, {M, 19}, {W, 10}}, plan));
  // Settings without an explicit placement hold no epochs to renew and come back unchanged.
  EXPECT_EQ(plan.reconnected(settings(30)), settings(30));

  // The R9700 came back with a new epoch: both placements follow it.
  auto old = s;
  // split keeps the order of its shares, so entry 0 is the R9700. s was built with the current
  // epochs and serves as the expected result.
  old.gpuPlacement->devices[0].connection_epoch = "e0";
  old.contextPlacement = old.gpuPlacement;
  const auto carried = plan.reconnected(old);
  EXPECT_EQ(carried.gpuPlacement, s.gpuPlacement);
  EXPECT_EQ(carried.contextPlacement, s.gpuPlacement);

  // A GPU placement that cannot be carried keeps everything, although the
  // Context placement could have been.
  auto stuck = old;
  // Entry 2 is the W7900, which split gave the backend hip. The mismatch stops the whole
  // carry-over, so even the R9700 keeps its old epoch e0.
  stuck.gpuPlacement->devices[2].backend = "metal";
  EXPECT_EQ(plan.reconnected(stuck), stuck);

  // A two-GPU split the legacy form can say comes back as a layer count.
  auto two = explicitSettings(split({{M, 19}, {R, 30}}, plan));
  // The Mac GPU is listed first here, so entry 1 is the R9700. Its 30 layers become amdLayers and
  // the explicit placement is dropped.
  two.gpuPlacement->devices[1].connection_epoch = "e0";
  const auto legacy = plan.reconnected(two);
  EXPECT_FALSE(legacy.gpuPlacement);
  EXPECT_EQ(legacy.amdLayers, 30);
}

}  // namespace
