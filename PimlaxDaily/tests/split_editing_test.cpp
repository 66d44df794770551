// Editing a layer split: the operations, the fill, the estimates and the
// editor's row order.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include "language_scope.h"
#include "placement/gpu_inventory.h"
#include "placement/split_editing.h"

namespace {

using Shares = std::vector<std::pair<std::string, std::int64_t>>;
// A power of two, so the small multiples used below are exact in a double and can be compared with
// EXPECT_EQ.
constexpr double GiB = 1073741824.0;

// Backend and epoch equal those request() writes, so device and assignment match unless a test
// changes one. Without a memory size the device counts as unmeasured.
GPUDevice device(const std::string& id, std::optional<double> memory = std::nullopt) {
  GPUDevice d;
  d.device_id = id;
  d.backend = "hip";
  d.connection_epoch = "e";
  d.name = id;
  d.memory_bytes = memory;
  return d;
}

// The shares need not add up to total; several tests depend on building requests that validation
// would refuse.
GPUPlacementRequest request(const Shares& shares, std::int64_t total = 32) {
  std::vector<GPUPlacementRequest::Assignment> list;
  for (const auto& [id, layers] : shares) list.push_back({id, "hip", "e", layers});
  return GPUPlacementRequest(total, std::move(list));
}

// Keeps the order, which is part of the result: it decides which layers each device holds.
Shares sharesOf(const GPUPlacementRequest& r) {
  Shares out;
  for (const auto& a : r.devices) out.emplace_back(a.device_id, a.layers);
  return out;
}

TEST(SplitEditing, Operations) {
  using Edit = std::function<void(GPUPlacementRequest&)>;
  struct Case {
    const char* what;
    Shares before;
    Edit edit;
    Shares after;
  };
  // Assigning keeps the sum by letting one other device pay. That is the last one, or the one
  // before it when the last is assigned: B raised to 30 leaves A 2. A new device goes in before
  // the last, and a device left with 0 disappears. Counts below 0 or above the total change
  // nothing, nor does 16 of 32 for a lone device, as nobody could take the rest.
  const auto assign = [](const char* id, std::int64_t n) {
    return [=](GPUPlacementRequest& r) { r.assign(device(id), n); };
  };
  // Toggling does not balance the shares. The first device gets the whole total, a further one
  // gets 1 layer on top, and switching one off leaves its layers unassigned.
  const auto toggle = [](const char* id, bool on) {
    return [=](GPUPlacementRequest& r) { r.toggle(device(id), on); };
  };
  // end is the zero-based last layer of device i, inclusive: boundary 0 at 9 gives A layers 0 to
  // 9, ten of them, and B the other 22. With A at 8, boundary 1 at 19 gives B layers 8 to 19,
  // twelve. A move that would empty a neighbour is ignored.
  const auto boundary = [](std::int64_t i, std::int64_t end) {
    return [=](GPUPlacementRequest& r) { r.setBoundary(i, end); };
  };
  // The new device takes over place and layers. If it is already in the request the two merge, 8 +
  // 24 = 32, instead of appearing twice.
  const auto replace = [](const char* id, const char* by) {
    return [=](GPUPlacementRequest& r) { r.replace(id, device(by)); };
  };
  // The target index is clamped: 9 means the end and -3 the front. A device with 0 layers keeps
  // its row.
  const auto move = [](const char* id, std::int64_t to) {
    return [=](GPUPlacementRequest& r) { r.move(id, to); };
  };
  const Case cases[] = {
      {"toggle into empty", {}, toggle("A", true), {{"A", 32}}},
      {"toggle a second", {{"A", 32}}, toggle("B", true), {{"A", 32}, {"B", 1}}},
      {"toggle present", {{"A", 32}}, toggle("A", true), {{"A", 32}}},
      {"toggle off", {{"A", 8}, {"B", 24}}, toggle("A", false), {{"B", 24}}},
      {"assign new", {{"A", 32}}, assign("B", 8), {{"B", 8}, {"A", 24}}},
      {"assign 0", {{"A", 8}, {"B", 24}}, assign("A", 0), {{"B", 32}}},
      {"assign beyond", {{"A", 8}, {"B", 24}}, assign("B", 40), {{"A", 8}, {"B", 24}}},
      {"assign same", {{"A", 8}, {"B", 24}}, assign("B", 24), {{"A", 8}, {"B", 24}}},
      {"assign lower", {{"A", 8}, {"B", 24}}, assign("B", 30), {{"A", 2}, {"B", 30}}},
      {"assign negative", {{"A", 8}, {"B", 24}}, assign("B", -1), {{"A", 8}, {"B", 24}}},
      {"assign all to last", {{"A", 8}, {"B", 24}}, assign("A", 32), {{"A", 32}}},
      {"assign alone", {{"A", 32}}, assign("A", 16), {{"A", 32}}},
      {"assign total to empty", {}, assign("A", 32), {{"A", 32}}},
      {"assign less to empty", {}, assign("A", 31), {}},
      {"assign 0 new", {{"A", 32}}, assign("B", 0), {{"A", 32}}},
      {"assign huge",
       {{"A", INT64_MAX}, {"B", INT64_MAX}},
       assign("C", 5),
       {{"A", INT64_MAX}, {"C", 5}, {"B", INT64_MAX - 5}}},
      {"boundary", {{"A", 8}, {"B", 24}}, boundary(0, 9), {{"A", 10}, {"B", 22}}},
      {"boundary leaves none", {{"A", 8}, {"B", 24}}, boundary(0, 31), {{"A", 8}, {"B", 24}}},
      {"boundary at last", {{"A", 8}, {"B", 24}}, boundary(1, 20), {{"A", 8}, {"B", 24}}},
      {"boundary below", {{"A", 8}, {"B", 24}}, boundary(-1, 3), {{"A", 8}, {"B", 24}}},
      {"boundary second", {{"A", 8}, {"B", 8}, {"C", 16}}, boundary(1, 19), {{"A", 8}, {"B", 12}, {"C", 12}}},
      {"boundary absurd",
       {{"A", INT64_MIN}, {"B", 4}, {"C", 4}},
       boundary(1, INT64_MAX),
       {{"A", INT64_MIN}, {"B", 4}, {"C", 4}}},
      {"replace", {{"A", 8}, {"B", 24}}, replace("A", "C"), {{"C", 8}, {"B", 24}}},
      {"replace onto present", {{"A", 8}, {"B", 24}}, replace("A", "B"), {{"B", 32}}},
      {"replace absent", {{"A", 8}, {"B", 24}}, replace("C", "D"), {{"A", 8}, {"B", 24}}},
      {"move", {{"A", 8}, {"B", 24}, {"C", 0}}, move("A", 9), {{"B", 24}, {"C", 0}, {"A", 8}}},
      {"move front", {{"A", 8}, {"B", 24}}, move("B", -3), {{"B", 24}, {"A", 8}}},
  };
  for (const auto& c : cases) {
    auto r = request(c.before);
    c.edit(r);
    EXPECT_EQ(sharesOf(r), c.after) << c.what;
  }
}

TEST(SplitEditing, ValidationAfterToggling) {
  LanguageScope ja("ja");
  GPUInventory inventory;
  inventory.devices = {device("A"), device("B")};
  inventory.total_layers = 32;
  auto r = request({});
  r.toggle(device("A"), true);
  r.toggle(device("B"), true);
  // 32 for A and 1 for B make 33, which toggling allows and validation reports.
  EXPECT_EQ(r.error(inventory), "割当 33 / 32 層。全層を割り当ててください。");
}

// Every block costs the same, and the reserve is stored under the backend, so it applies to each
// "hip" device. layers must not be negative, as it sizes the vector.
GPUInventory fillInventory(std::vector<GPUDevice> devices, std::int64_t layers, double block, double head,
                           double reserve) {
  GPUInventory inventory;
  inventory.devices = std::move(devices);
  inventory.total_layers = layers;
  GPUCosts costs;
  costs.head_bytes = head;
  costs.block_bytes.assign(static_cast<std::size_t>(layers), block);
  costs.reserve_bytes = {{"hip", reserve}};
  inventory.costs = costs;
  return inventory;
}

TEST(SplitEditing, Fill) {
  const auto twelve = fillInventory({device("A", 12 * GiB), device("B", 64 * GiB)}, 32, GiB, GiB, GiB);
  auto r = request({{"A", 1}, {"B", 1}});
  ASSERT_TRUE(r.canFill(twelve));
  r.fill(twelve);
  // A has 12 GiB less 1 for the head and 1 in reserve, which leaves room for 10 blocks; the last
  // device takes the remaining 22.
  EXPECT_EQ(sharesOf(r), (Shares{{"A", 10}, {"B", 22}}));

  // The first block alone is over A's budget: A still gets one layer.
  const auto small = fillInventory({device("A", 2 * GiB), device("B", 64 * GiB)}, 32, GiB, GiB, GiB);
  r = request({{"A", 5}, {"B", 5}});
  r.fill(small);
  EXPECT_EQ(sharesOf(r), (Shares{{"A", 1}, {"B", 31}}));

  const auto three =
      fillInventory({device("A", 64 * GiB), device("B", 64 * GiB), device("C", 64 * GiB)}, 3, GiB, GiB, GiB);
  r = request({{"A", 3}, {"B", 0}, {"C", 0}}, 3);
  r.fill(three);
  // A alone could hold all three layers, but fill leaves at least one for each device after it.
  EXPECT_EQ(sharesOf(r), (Shares{{"A", 1}, {"B", 1}, {"C", 1}}));

  // Nothing changes without everything fill needs.
  auto unmeasured = twelve;
  unmeasured.costs->reserve_known = std::map<std::string, bool>{{"A", false}};
  auto noMemory = twelve;
  noMemory.devices[1].memory_bytes.reset();
  auto shortBlocks = twelve;
  shortBlocks.costs->block_bytes.pop_back();
  auto otherEpoch = twelve;
  otherEpoch.devices[0].connection_epoch = "f";
  auto negative = twelve;
  negative.costs->block_bytes[3] = -1;
  // Each copy spoils one need: A's reserve is marked unknown, B's memory is unset, 31 block costs
  // stand for 32 layers, A's epoch differs from the request's, or one block cost is negative. fill
  // checks for itself as well, so calling it without canFill leaves the shares alone.
  for (const auto& inventory : {unmeasured, noMemory, shortBlocks, otherEpoch, negative}) {
    r = request({{"A", 1}, {"B", 1}});
    EXPECT_FALSE(r.canFill(inventory));
    r.fill(inventory);
    EXPECT_EQ(sharesOf(r), (Shares{{"A", 1}, {"B", 1}}));
  }
  EXPECT_FALSE(request({}).canFill(twelve));
  EXPECT_FALSE(request({{"A", 1}, {"B", 1}}).canFill(std::nullopt));
}

TEST(SplitEditing, Estimates) {
  // A: 12 GiB, B: 8 GiB; head 1 GiB, 1 GiB blocks, 1 GiB reserves.
  const auto inventory = fillInventory({device("A", 12 * GiB), device("B", 8 * GiB)}, 32, GiB, GiB, GiB);
  // A needs exactly its 12 GiB, but B needs 22 blocks and a reserve, 23 GiB of 8.
  EXPECT_EQ(request({{"A", 10}, {"B", 22}}).estimatedFit(inventory), false);
  EXPECT_EQ(request({{"A", 10}, {"B", 7}}, 32).estimatedFit(inventory), std::nullopt);  // invalid
  auto roomy = inventory;
  roomy.devices[1].memory_bytes = 64 * GiB;
  // Using all of the memory still fits: A takes 12 of 12. One more layer, in the next check, needs
  // 13.
  EXPECT_EQ(request({{"A", 10}, {"B", 22}}).estimatedFit(roomy), true);
  EXPECT_EQ(request({{"A", 11}, {"B", 21}}).estimatedFit(roomy), false);

  // A missing reserve on A, B over its memory: false; every reserve missing
  // and nobody over memory: none.
  auto noReserve = inventory;
  noReserve.costs->reserve_bytes.clear();
  noReserve.costs->reserve_bytes["B"] = GiB;
  // One device surely over its memory decides the answer even while another's need is unknown. The
  // reserve is found under the device's id here, not under the backend.
  EXPECT_EQ(request({{"A", 10}, {"B", 22}}).estimatedFit(noReserve), false);
  auto roomyNoReserve = roomy;
  roomyNoReserve.costs->reserve_bytes.clear();
  // Without reserves the known bytes fit, 11 of 12 and 22 of 64, but that is no proof, so the
  // answer stays open instead of true.
  EXPECT_EQ(request({{"A", 10}, {"B", 22}}).estimatedFit(roomyNoReserve), std::nullopt);

  // What-if on A 10, B 22.
  const auto r = request({{"A", 10}, {"B", 22}});
  // trial returns a changed copy and leaves r as it was; B pays for A's two extra layers. An
  // assignment that is impossible gives no request at all.
  EXPECT_EQ(r.trial(device("A"), 12).value().devices[1].layers, 20);
  EXPECT_FALSE(r.trial(device("A"), 40));
  EXPECT_EQ(r.bytes(device("A"), 12, roomy.costs), 14 * GiB);  // head, 12 blocks, reserve
  // A device without layers needs nothing, neither head nor reserve.
  EXPECT_EQ(r.bytes(device("A"), 0, roomy.costs), 0.0);
  EXPECT_EQ(r.bytes(device("A"), 40, roomy.costs), std::nullopt);
  EXPECT_EQ(r.bytes(device("A"), 12, std::nullopt), std::nullopt);
  EXPECT_EQ(r.fits(device("A"), 9, roomy), true);
  EXPECT_EQ(r.fits(device("A"), 12, roomy), false);
  // An impossible count is unknown, not a misfit: there is no request to judge.
  EXPECT_EQ(r.fits(device("A"), 40, roomy), std::nullopt);
}

TEST(SplitEditing, OwnersAndOverflow) {
  // One entry per layer, holding the index of the device that owns it.
  EXPECT_EQ(request({{"A", 2}, {"B", 3}}, 5).owners(), (std::vector<std::size_t>{0, 0, 1, 1, 1}));
  // Sound for requests no validation would pass: negative and absurd counts.
  EXPECT_EQ(request({{"A", -5}, {"B", 3}}, 5).owners(), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(request({{"A", 1000000000000}}, 4).owners(), (std::vector<std::size_t>{0, 0, 0, 0}));
  EXPECT_TRUE(request({{"A", 3}}, -1).owners().empty());
  // A decoded total far past any valid request's: as many owners as the most
  // layers a request may hold, not an allocation of the total.
  const auto absurd = request({{"A", 1000000000000}, {"B", 1000000000000}}, 1000000000000).owners();
  EXPECT_EQ(absurd.size(), static_cast<std::size_t>(GPUPlacementRequest::mostLayers));
  // A's share alone fills the cap, so B owns none of the entries.
  EXPECT_EQ(std::count(absurd.begin(), absurd.end(), 0u), GPUPlacementRequest::mostLayers);

  GPUCosts costs;
  costs.head_bytes = 2;
  costs.block_bytes = {1, 1, 1, 1, 1};
  costs.reserve_bytes = {{"hip", 1}};
  const auto budgets = [](std::vector<std::optional<double>> list) {
    // A device past the end of the list has no budget.
    return [list](std::size_t i) { return i < list.size() ? list[i] : std::nullopt; };
  };
  // A: reserve 1 + head 2 + blocks; budget 4 → layer 1 (sum 5) and 2 overflow.
  EXPECT_EQ(request({{"A", 3}, {"B", 2}}, 5).overflow(costs, budgets({4.0, 2.0})),
            (std::set<std::int64_t>{1, 2, 4}));
  // A budget of 0 is treated like a missing one: nothing is reported for A.
  EXPECT_TRUE(request({{"A", 3}, {"B", 2}}, 5).overflow(costs, budgets({0.0, std::nullopt})).empty());
  EXPECT_TRUE(request({{"A", 3}, {"B", 2}}, 5).overflow(std::nullopt, budgets({1.0, 1.0})).empty());
  // Five block costs do not match a total of 4, so nothing is judged. Shares that miss the total
  // are no obstacle, as the next case shows.
  EXPECT_TRUE(request({{"A", 3}, {"B", 2}}, 4).overflow(costs, budgets({1.0, 1.0})).empty());
  // Past the last layer nothing is read or reported.
  EXPECT_EQ(request({{"A", 3}, {"B", 9}}, 5).overflow(costs, budgets({100.0, 1.0})),
            (std::set<std::int64_t>{3, 4}));
  // A negative count before: B's range starts below 0 and only layers 0…4 are read.
  EXPECT_EQ(request({{"A", -5}, {"B", 10}}, 5).overflow(costs, budgets({1.0, 1.5})),
            (std::set<std::int64_t>{0, 1, 2, 3, 4}));
  // Adding these two counts would overflow a signed 64-bit sum, so the running start must not be a
  // plain addition.
  EXPECT_TRUE(request({{"A", INT64_MIN}, {"B", INT64_MIN}}, 5).overflow(costs, budgets({1.0, 1.0})).empty());
}

TEST(SplitEditing, EditingOrder) {
  GPUPlacementEditingOrder order{{"B", "A"}};
  const std::vector<std::string> available{"A", "B", "C"};
  // Saved ids come first in their saved order, then the available ones not yet listed.
  EXPECT_EQ(order.ordered(available), (std::vector<std::string>{"B", "A", "C"}));
  order.move("C", 0, available);
  // Moving works on the full visible order and saves all of it, so C becomes part of ids.
  EXPECT_EQ(order.ids, (std::vector<std::string>{"C", "B", "A"}));
  // Applying reorders the request's devices with their layers and adds none: C is first in the
  // order but not in the request.
  EXPECT_EQ(sharesOf(order.applying(request({{"A", 8}, {"B", 24}}))), (Shares{{"B", 24}, {"A", 8}}));
  order.reflect(request({{"A", 8}, {"C", 24}}));
  // Reflecting takes over the request's order without moving absent ids. In C, B, A the places of
  // C and A are refilled with A and C, and B stays in the middle.
  EXPECT_EQ(order.ids, (std::vector<std::string>{"A", "B", "C"}));

  GPUPlacementEditingOrder empty;
  EXPECT_EQ(sharesOf(empty.applying(request({{"B", 8}, {"A", 24}}))), (Shares{{"B", 8}, {"A", 24}}));
  empty.reflect(request({{"B", 8}}));
  // With nothing saved there is no order to correct, so reflect does not start one, and moving an
  // id that is not available does not either.
  EXPECT_TRUE(empty.ids.empty());
  empty.move("D", 0, available);
  EXPECT_TRUE(empty.ids.empty());
  empty.move("A", 99, available);
  // Index 99 is clamped to the end.
  EXPECT_EQ(empty.ids, (std::vector<std::string>{"B", "C", "A"}));
  // A GPU of the request that was never a row is added at the end.
  GPUPlacementEditingOrder some{{"B"}};
  some.reflect(request({{"D", 8}, {"B", 24}}));
  EXPECT_EQ(some.ids, (std::vector<std::string>{"D", "B"}));
}

}  // namespace
