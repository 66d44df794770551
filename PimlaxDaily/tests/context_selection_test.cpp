// A plan's Context selection and the initial settings of a draft.
#include <string>

#include <gtest/gtest.h>

#include "plan_fixtures.h"

namespace {

using namespace plan_fixtures;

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

}  // namespace
