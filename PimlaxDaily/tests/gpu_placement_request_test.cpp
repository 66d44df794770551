// The layer-split request: its JSON, validation against an inventory,
// carrying over after a reconnect, and the memory of one device's share.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "placement/gpu_inventory.h"
#include "placement/gpu_placement_request.h"

namespace {

using nlohmann::json;
using S = std::optional<std::string>;
using A = GPUPlacementRequest::Assignment;

// Sets what the tests below compare, which is id, backend and epoch. The name is only a filler,
// and the other fields keep their defaults.
GPUDevice present(std::string id, std::string backend, std::string epoch) {
  GPUDevice d;
  d.device_id = std::move(id);
  d.backend = std::move(backend);
  d.connection_epoch = std::move(epoch);
  d.name = "GPU";
  return d;
}

// An inventory without an error. Its 32 layers agree with most requests below, so a case that
// needs a mismatch passes another count.
GPUInventory inventory(std::vector<GPUDevice> devices, std::optional<std::int64_t> totalLayers = 32) {
  GPUInventory i;
  i.devices = std::move(devices);
  i.total_layers = totalLayers;
  i.executable = true;
  return i;
}

// The two ids share the part pci:1002:7551 and differ only in the location after it, as for one
// card plugged in elsewhere.
const std::string card = "pci:1002:7551:0000:03:00.0";
const std::string movedCard = "pci:1002:7551:0000:04:00.0";

TEST(GPUPlacementRequest, JsonReadsBackEqual) {
  const GPUPlacementRequest request(32, {A{card, "hip", "e1", 32}});
  // The constructor without a version sets it to 1; the validation cases pass it explicitly to try
  // another.
  EXPECT_EQ(request.version, 1);
  const auto written = request.json();
  EXPECT_EQ(written.find_first_of(" \n"), std::string::npos);
  const auto back = GPUPlacementRequest::decode(json::parse(written));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, request);
  EXPECT_EQ(request.layers(card), 32);
  // A device the request does not name has 0 layers, which is not an error.
  EXPECT_EQ(request.layers("metal:0"), 0);

  // Numbers are not converted from text, fractions are refused, and a null is told apart from a
  // missing field.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"version":1,"total_layers":32,"devices":[{"device_id":"a","backend":"hip","layers":32}]})",
       "devices[0].connection_epoch: missing"},
      {R"({"version":1,"total_layers":32,"devices":[{"device_id":"a","backend":"hip","connection_epoch":"e","layers":1.5}]})",
       "devices[0].layers: not an integer"},
      {R"({"total_layers":32,"devices":[]})", "version: missing"},
      {R"({"version":"1","total_layers":32,"devices":[]})", "version: not an integer"},
      {R"({"version":1,"total_layers":32,"devices":null})", "devices: null"},
  };
  for (const auto& [text, error] : bad) {
    const auto decoded = GPUPlacementRequest::decode(json::parse(text));
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text, error);
  }
}

TEST(GPUPlacementRequest, Validation) {
  // The messages depend on the language, so it is pinned before they are compared.
  LanguageScope japanese("ja");
  // The messages stand for the steps in their order: the request by itself, then the inventory and
  // layer count, then each device, and last the sum. A case gets the message of the first step it
  // fails.
  const S invalid = "GPU 選択が不正です";
  const S unknown = "GPU 一覧・モデルの層数を確認できません。更新してください。";
  const S changed = "GPU の接続が変わりました。GPU を選び直してください。";
  const S empty = "選択した GPU に 1 層以上を割り当ててください";
  const GPUInventory two = inventory({present(card, "hip", "e1"), present("metal:0", "metal", "m1")});
  // Gives distinct ids d0, d1 and so on with equal layers, so only the number of devices or the
  // sum can be at fault: 16 devices of 256 layers make 4096.
  auto many = [](std::size_t count, std::int64_t layers) {
    std::vector<A> devices;
    for (std::size_t i = 0; i < count; ++i) devices.push_back({"d" + std::to_string(i), "hip", "e", layers});
    return devices;
  };
  // The devices and the layer count stay intact, so the error text alone makes this inventory
  // unusable.
  GPUInventory noError = two;
  noError.error = "busy";
  GPUInventory unknownLayers = two;
  unknownLayers.total_layers.reset();
  struct Case {
    const char* what;
    GPUPlacementRequest request;
    std::optional<GPUInventory> inventory;
    S message;
  };
  // The limits of 4096 layers and 16 devices are inclusive: that case passes the first step and
  // fails only because the inventory has 32 layers. Devices are checked one after another, so the
  // card with 0 layers is reported before the missing device behind it is looked at. The repeated
  // device is refused although 16 + 16 makes 32.
  const Case cases[] = {
      {"version 2", {2, 32, {A{card, "hip", "e1", 32}}}, two, invalid},
      {"no layers", {0, {A{card, "hip", "e1", 1}}}, two, invalid},
      {"4097 layers", {4097, {A{card, "hip", "e1", 1}}}, two, invalid},
      {"no devices", {32, {}}, two, invalid},
      {"17 devices", {32, many(17, 1)}, two, invalid},
      {"a repeated device", {32, {A{card, "hip", "e1", 16}, A{card, "hip", "e1", 16}}}, two, invalid},
      {"4096 layers on 16 devices pass the first step", {4096, many(16, 256)}, two, unknown},
      {"no inventory", {32, {A{card, "hip", "e1", 32}}}, std::nullopt, unknown},
      {"an inventory error", {32, {A{card, "hip", "e1", 32}}}, noError, unknown},
      {"no layer count", {32, {A{card, "hip", "e1", 32}}}, unknownLayers, unknown},
      {"another layer count", {40, {A{card, "hip", "e1", 40}}}, two, unknown},
      {"an empty device list", {32, {A{card, "hip", "e1", 32}}}, inventory({}), changed},
      {"a new epoch", {32, {A{card, "hip", "e2", 32}}}, two, changed},
      {"another backend", {32, {A{card, "rpc-hip", "e1", 32}}}, two, changed},
      {"0 layers before a device that is gone",
       {32, {A{card, "hip", "e1", 0}, A{"pci:gone:0:1", "hip", "e", 32}}},
       two,
       empty},
      {"more layers than the model", {32, {A{card, "hip", "e1", 33}}}, two, empty},
      {"10 and 20 of 32",
       {32, {A{card, "hip", "e1", 10}, A{"metal:0", "metal", "m1", 20}}},
       two,
       "割当 30 / 32 層。全層を割り当ててください。"},
      {"valid", {32, {A{card, "hip", "e1", 12}, A{"metal:0", "metal", "m1", 20}}}, two, std::nullopt},
  };
  // No message means the request is valid, as with 12 + 20 = 32 layers.
  for (const auto& c : cases) EXPECT_EQ(c.request.error(c.inventory), c.message) << c.what;
  LanguageScope english("en");
  EXPECT_EQ(GPUPlacementRequest(32, {A{card, "hip", "e1", 10}}).error(two),
            S("Assigned 10 / 32 layers. Assign every layer."));
}

// Carrying over keeps each device's layers and takes id and epoch from the inventory. It is all or
// nothing: one device without a counterpart leaves no request.
TEST(GPUPlacementRequest, Reconnected) {
  const GPUPlacementRequest request(32, {A{card, "hip", "e1", 12}, A{"metal:0", "metal", "m1", 20}});
  // This device is unchanged in the cases' inventories, so the card alone decides the outcome.
  const GPUDevice metal = present("metal:0", "metal", "m1");
  struct Case {
    const char* what;
    std::optional<GPUInventory> inventory;
    bool sameModel;
    std::optional<std::vector<GPUDevice::Identity>> saved;
    std::optional<GPUPlacementRequest> expected;
  };
  const GPUPlacementRequest newEpoch(32, {A{card, "hip", "e2", 12}, A{"metal:0", "metal", "m1", 20}});
  // The card's 12 layers move to the new id and epoch, while the 20 layers on metal stay as they
  // were.
  const GPUPlacementRequest followed(32, {A{movedCard, "hip", "e3", 12}, A{"metal:0", "metal", "m1", 20}});
  // The same devices as in the first case, which succeeds, so only the error can cause the
  // refusal.
  GPUInventory failed = inventory({present(card, "hip", "e2"), metal});
  failed.error = "unavailable";
  // An unchanged id is enough even for another model, but following a card to a new location needs
  // the same model. Without saved identities the request's own devices are looked for; a saved
  // list takes their place, so a card it leaves out is not followed. An empty epoch counts as no
  // connection, and 40 layers against 32 rule out carrying over.
  const Case cases[] = {
      {"same id, new epoch", inventory({present(card, "hip", "e2"), metal}), false, std::nullopt, newEpoch},
      {"another model does not follow a movedCard card", inventory({present(movedCard, "hip", "e3"), metal}),
       false, std::nullopt, std::nullopt},
      {"the same model follows it", inventory({present(movedCard, "hip", "e3"), metal}), true, std::nullopt,
       followed},
      {"by the saved identities", inventory({present(movedCard, "hip", "e3"), metal}), true,
       std::vector<GPUDevice::Identity>{{card, "hip"}, {"metal:0", "metal"}}, followed},
      {"saved identities that do not name the card", inventory({present(movedCard, "hip", "e3"), metal}),
       true, std::vector<GPUDevice::Identity>{{"metal:0", "metal"}}, std::nullopt},
      {"an empty epoch", inventory({present(card, "hip", ""), metal}), true, std::nullopt, std::nullopt},
      {"another backend", inventory({present(card, "intel", "e2"), metal}), true, std::nullopt, std::nullopt},
      {"no inventory", std::nullopt, true, std::nullopt, std::nullopt},
      {"an inventory error", failed, true, std::nullopt, std::nullopt},
      {"another layer count", inventory({present(card, "hip", "e2"), metal}, 40), true, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request.reconnected(c.inventory, c.sameModel, c.saved), c.expected) << c.what;
  // A request with no devices gives nothing, not an empty request.
  EXPECT_EQ(GPUPlacementRequest(32, {}).reconnected(inventory({metal}), true, std::nullopt), std::nullopt);
}

TEST(GPUPlacementRequest, MemoryOfAShare) {
  GPUCosts costs;
  costs.head_bytes = 1000;
  // Each size is a distinct power of two, so a sum tells which blocks were counted.
  costs.block_bytes = {1, 2, 4, 8};
  costs.reserve_bytes = {{"hip", 50}};
  costs.whole_model_bytes = 5000;
  GPUCosts wrongLength = costs;
  wrongLength.block_bytes = {1, 2};
  // Copied from wrongLength, so both ways to a figure are closed: the blocks do not fit and the
  // whole figure is gone.
  GPUCosts noWhole = wrongLength;
  noWhole.whole_model_bytes.reset();
  GPUCosts badBlock = costs;
  // The first share of the split uses only block 0, yet it is refused, so all blocks are checked
  // and not just those in the share.
  badBlock.block_bytes[3] = -1;

  const GPUPlacementRequest whole(4, {A{card, "hip", "e", 4}});
  const GPUPlacementRequest split(4, {A{card, "hip", "e", 1}, A{"metal:0", "metal", "m", 3}});
  // The first device already takes all 4 layers, so the second would start behind the last block.
  const GPUPlacementRequest overfull(4, {A{card, "hip", "e", 4}, A{"metal:0", "metal", "m", 2}});
  using D = std::optional<double>;
  struct Case {
    const char* what;
    // Only a reference, so the requests above must outlive the table.
    const GPUPlacementRequest& request;
    std::size_t position;
    std::optional<GPUCosts> costs;
    D minimum, withReserve;
  };
  // A share covers the blocks after those of the devices before it. The first of the split needs
  // 1000 + 1 = 1001, and 1051 with the reserve of 50; the second needs 2 + 4 + 8 = 14 without the
  // head. Metal has no reserve, so its total is unknown although its minimum is not. A single
  // device takes the whole figure, 5000, without looking at the blocks.
  const Case cases[] = {
      {"one device, whole model", whole, 0, wrongLength, 5000, 5050},
      {"one device without a whole figure needs the blocks", whole, 0, noWhole, std::nullopt, std::nullopt},
      {"first share with the head", split, 0, costs, 1001, 1051},
      {"later share without it, no reserve for metal", split, 1, costs, 14, std::nullopt},
      {"blocks of another length", split, 0, wrongLength, std::nullopt, std::nullopt},
      {"a negative block", split, 0, badBlock, std::nullopt, std::nullopt},
      {"layers already used up", overfull, 1, costs, std::nullopt, std::nullopt},
      {"outside the devices", split, 2, costs, std::nullopt, std::nullopt},
      {"no costs", split, 0, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.minimumBytes(c.position, c.costs), c.minimum) << c.what;
    EXPECT_EQ(c.request.bytes(c.position, c.costs), c.withReserve) << c.what;
  }
}

}  // namespace
