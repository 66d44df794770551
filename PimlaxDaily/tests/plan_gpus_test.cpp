// A plan against the GPUs: requests, storing a split, the inventory at a
// Context, fit and cost estimates, and the selectable Contexts.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "language_scope.h"
#include "plan_fixtures.h"

namespace {

using namespace plan_fixtures;

TEST(PlanGPUs, RequestsFromTheLayerCount) {
  auto plan = load("split.json");
  struct Case {
    const char* what;
    std::int64_t amdLayers;
    bool withMac;
    Shares expected;
  };
  const Case cases[] = {
      {"whole model", 0, true, {{R, 49}}},  {"split", 30, true, {{R, 30}, {M, 19}}},
      {"all layers", 49, true, {{R, 49}}},  {"negative", -3, true, {{R, 49}}},
      {"no Mac GPU", 30, false, {{R, 49}}},
  };
  for (const auto& c : cases) {
    auto p = plan;
    if (!c.withMac)
      std::erase_if(p.gpuInventory->devices, [](const GPUDevice& d) { return d.backend == "metal"; });
    const auto r = p.request(settings(c.amdLayers));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(sharesOf(*r), c.expected) << c.what;
    EXPECT_EQ(r->total_layers, 49) << c.what;
    EXPECT_TRUE(p.attached(settings(c.amdLayers))) << c.what;
  }

  // Two R9700 GPUs: no runtime GPU, a request without devices, not attached.
  auto twice = plan;
  twice.known.push_back(twice.gpuInventory->devices[0]);
  EXPECT_FALSE(twice.runtimeGPU());
  EXPECT_TRUE(twice.request(settings(30))->devices.empty());
  EXPECT_FALSE(twice.attached(settings(30)));
  EXPECT_FALSE(twice.legacyLayers(split({{R, 30}, {M, 19}}, twice)));

  // An explicit split is returned as it is; no inventory, no request.
  EXPECT_EQ(plan.request(explicitSettings(split({{W, 49}}, plan))), split({{W, 49}}, plan));
  auto bare = plan;
  bare.gpuInventory.reset();
  EXPECT_FALSE(bare.request(settings(30)));
  EXPECT_TRUE(bare.attached(settings(30)));
  // A GPU whose epoch changed is not attached.
  auto moved = plan;
  moved.gpuInventory->devices[0].connection_epoch = "e9";
  EXPECT_FALSE(moved.attached(explicitSettings(split({{R, 49}}, plan))));
}

TEST(PlanGPUs, StoringAnEditedSplit) {
  const auto plan = load("split.json");
  auto s = settings(20);
  s.contextTokens = 12345;

  auto out = plan.applying(split({{M, 19}, {R, 30}}, plan), s);
  EXPECT_EQ(out.amdLayers, 30);
  EXPECT_FALSE(out.gpuPlacement);
  EXPECT_TRUE(out.gpuPlacementEdited);
  EXPECT_EQ(out.contextTokens, 12345);  // the same GPUs keep their Context

  out = plan.applying(split({{R, 20}, {M, 19}, {W, 10}}, plan), s);
  EXPECT_EQ(out.amdLayers, 20);
  ASSERT_TRUE(out.gpuPlacement);
  EXPECT_EQ(sharesOf(*out.gpuPlacement), (Shares{{R, 20}, {M, 19}, {W, 10}}));
  EXPECT_EQ(out.contextTokens, 16384);  // another GPU set: the policy's Context

  out = plan.applying(split({{W, 49}}, plan), s);
  EXPECT_EQ(out.contextTokens, 32768);  // the policy's shared Context

  // Legacy counts: the total must be layers + 1 on a split plan.
  EXPECT_EQ(plan.legacyLayers(split({{R, 30}, {M, 19}}, plan)), 30);
  EXPECT_FALSE(plan.legacyLayers(split({{R, 49}}, plan)));  // no full fit on a split plan
  EXPECT_FALSE(plan.legacyLayers(split({{M, 19}, {R, 30}}, plan)));
  auto off = plan;
  off.layers = 47;
  EXPECT_FALSE(off.legacyLayers(split({{R, 30}, {M, 19}}, off)));
  const auto whole = load("whole.json");
  EXPECT_EQ(whole.legacyLayers(split({{R, 49}}, whole)), 0);

  // Normalising: a two-GPU split the legacy form can say is stored so, and
  // the Context placement puts the runtime GPU first.
  auto explicitTwo = explicitSettings(split({{M, 19}, {R, 30}}, plan));
  explicitTwo.contextPlacement = split({{M, 19}, {R, 30}}, plan);
  const auto normal = plan.normalizingRuntimeOrder(explicitTwo);
  EXPECT_EQ(normal.amdLayers, 30);
  EXPECT_FALSE(normal.gpuPlacement);
  EXPECT_EQ(sharesOf(*normal.contextPlacement), (Shares{{R, 30}, {M, 19}}));
  const auto three = explicitSettings(split({{R, 20}, {M, 19}, {W, 10}}, plan));
  EXPECT_EQ(plan.normalizingRuntimeOrder(three), three);
}

TEST(PlanGPUs, InventoryAtTheSettingsContext) {
  LanguageScope ja("ja");
  const auto plan = load("split.json");
  const auto measured = plan.inventory(settings(30));
  ASSERT_TRUE(measured && measured->costs);
  EXPECT_EQ(measured->costs->block_bytes.size(), 49u);
  EXPECT_FALSE(measured->costs->whole_model_bytes);  // no entry for 32768

  auto at = settings(30);
  at.contextTokens = 65536;
  auto other = plan.inventory(at);
  ASSERT_TRUE(other && other->costs);
  EXPECT_EQ(other->costs->head_bytes, 0);
  EXPECT_TRUE(other->costs->block_bytes.empty());
  EXPECT_TRUE(other->costs->reserve_bytes.empty());
  EXPECT_EQ(other->costs->whole_model_bytes, 3e10);
  EXPECT_EQ(other->costs->reserve_known, (std::map<std::string, bool>{{R, false}, {M, false}, {W, false}}));
  EXPECT_EQ(other->context_tokens, 65536);

  auto withReserve = plan;
  withReserve.gpuInventory->whole_reserve_by_context = std::map<std::string, double>{{"65536", 1.5e9}};
  other = withReserve.inventory(at);
  EXPECT_EQ(other->costs->reserve_bytes.at(R), 1.5e9);
  EXPECT_TRUE(other->costs->reserve_known->at(R));

  // A diagnostic capacity observation for a one-GPU split.
  const auto one = explicitSettings(split({{R, 49}}, plan));
  GPUInventory::MemoryObservation observation{R, "e1", "cand", "DIAGNOSTIC_CAPACITY_OBSERVATION",
                                              NativeMemoryBudget{32768, 2e10, 1e9, 5e8, 3e10}};
  auto observed = plan;
  observed.gpuInventory->memory_observations = std::vector{observation};
  const auto diagnostic = observed.inventory(one);
  EXPECT_EQ(diagnostic->costs->whole_model_bytes, 2.1e10);
  EXPECT_EQ(diagnostic->costs->reserve_bytes.at(R), 5e8);
  EXPECT_TRUE(diagnostic->costs->reserve_known->at(R));
  EXPECT_EQ(diagnostic->devices[0].memory_bytes, 3e10);
  EXPECT_EQ(diagnostic->costs->reserve_notes,
            (std::map<std::string, std::string>{
                {R, "実測した診断候補 cand の予算。通常Loadへの登録とは別です。"}}));

  for (auto change : {0, 1, 2}) {
    auto o = observation;
    if (change == 0) o.connection_epoch = "e0";
    if (change == 1) o.memory_budget.context_tokens = 65536;
    if (change == 2) o.state = "RESERVED";
    auto p = plan;
    p.gpuInventory->memory_observations = std::vector{o};
    auto expected = plan.inventory(one);
    expected->memory_observations = p.gpuInventory->memory_observations;
    EXPECT_EQ(p.inventory(one), expected) << change;
  }

  // A matching native target with a budget at that Context overrides it.
  auto targeted = observed;
  auto t = target(split({{R, 49}}, plan), 32768, "/s1");
  t.memory_budget = NativeMemoryBudget{32768, 1e10, 1e9, std::nullopt, std::nullopt};
  targeted.nativeRuntimeTargets = {t};
  const auto native = targeted.inventory(one);
  EXPECT_EQ(native->costs->whole_model_bytes, 1.1e10);
  EXPECT_FALSE(native->costs->reserve_known->at(R));
  EXPECT_TRUE(native->costs->reserve_notes->empty());
  EXPECT_EQ(native->devices[0].memory_bytes, 3e10);  // the observation's, kept
}

TEST(PlanGPUs, KnownFitBytesAndContexts) {
  const auto plan = load("split.json");
  EXPECT_EQ(plan.knownFit(split({{R, 30}, {M, 19}}, plan), std::nullopt), (std::pair{true, true}));
  EXPECT_EQ(plan.knownFit(split({{R, 30}, {M, 19}}, plan), 65536), (std::pair{false, false}));
  EXPECT_FALSE(plan.knownFit(split({{R, 20}, {M, 29}}, plan), std::nullopt));
  EXPECT_FALSE(plan.knownFit(split({{R, 20}, {M, 29}}, plan), 65536));  // not the saved count

  // Bytes: the R9700 with 20 layers holds the head, 20 blocks and its reserve.
  const GPUDevice& r9700 = plan.gpuInventory->devices[0];
  const GPUDevice& w7900 = plan.gpuInventory->devices[2];
  EXPECT_EQ(plan.bytes(r9700, 20, settings(30)), 1e9 + 20 * 5e8 + 1e9);
  EXPECT_FALSE(plan.bytes(r9700, 60, settings(30)));
  EXPECT_EQ(plan.lowerBoundBytes(r9700, 20, settings(30)), 1e9 + 20 * 5e8);
  EXPECT_EQ(plan.lowerBoundBytes(w7900, 0, settings(30)), 0.0);
  auto below = settings(30);
  below.contextTokens = 8192;
  EXPECT_FALSE(plan.lowerBoundBytes(r9700, 20, below));

  // Selectable Contexts of an explicit split: the plan's, and a target's
  // only when its placement is the split exactly.
  const auto chosen = split({{R, 20}, {M, 19}, {W, 10}}, plan);
  auto p = plan;
  auto otherEpoch = chosen;
  otherEpoch.devices[2].connection_epoch = "e0";
  p.nativeRuntimeTargets = {target(chosen, 8192, "/s1"), target(otherEpoch, 4096, "/s2")};
  const auto options = p.selectableContexts(explicitSettings(chosen));
  std::vector<std::int64_t> tokens;
  for (const auto& o : options) tokens.push_back(o.tokens);
  EXPECT_EQ(tokens, (std::vector<std::int64_t>{8192, 32768, 65536}));
  ASSERT_EQ(options.size(), 3u);
  EXPECT_TRUE(options[1].fits);
  EXPECT_EQ(options[1].amdBytes, 1e9 + 20 * 5e8 + 1e9);
  EXPECT_EQ(options[0].amdBytes, 0);  // no costs at 8192
  EXPECT_EQ(plan.selectableContexts(settings(30)), plan.contexts);

  // A split too large at 32768 fits at no smaller measured Context here.
  auto tight = plan;
  tight.gpuInventory->devices[0].memory_bytes = 1e10;
  auto tooLarge = explicitSettings(split({{R, 30}, {M, 19}}, plan));
  EXPECT_EQ(tight.request(tooLarge)->estimatedFit(tight.inventory(tooLarge)), false);
  EXPECT_FALSE(tight.smallerFittingContext(tooLarge));
  EXPECT_FALSE(plan.smallerFittingContext(tooLarge));  // it fits
}

}  // namespace
