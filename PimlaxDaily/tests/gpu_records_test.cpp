// GPU devices as the runtime tool lists them, their costs and inventories,
// and what is derived from them for display.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "nodes/node_state.h"
#include "placement/gpu_inventory.h"
#include "placement/mac_symbol.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using S = std::optional<std::string>;

// The optional fields stay unset; cases that need them add them through a change of their own.
GPUDevice device(std::string id, std::string backend, std::string name) {
  GPUDevice d;
  d.device_id = std::move(id);
  d.backend = std::move(backend);
  d.connection_epoch = "e";
  d.name = std::move(name);
  return d;
}

// Returns the whole file as text. A missing file gives an empty string, on which json::parse
// throws, so the test using it fails.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PIMLAX_DAILY_FIXTURES) + "/placement/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GPUDevice, DisplayNameSymbolAndConnection) {
  LanguageScope japanese("ja");
  struct Case {
    GPUDevice device;
    std::string displayName;
    std::string symbol;  // empty: the Mac's own, which depends on the machine
    S connection;
  };
  // Works on a copy and returns it, so a row of the table can set further fields in one
  // expression.
  auto with = [](GPUDevice d, auto change) {
    change(d);
    return d;
  };
  // "Radeon" is put before a bare name only, and "Apple" is dropped. The node is appended for rpc
  // devices alone: metal:0 has the node "x" and still shows just "M3 Ultra".
  const Case cases[] = {
      {device("pci:1002:7551:0000:03:00.0", "hip", "R9700"), "Radeon R9700", "memorychip", std::nullopt},
      {device("pci:1002:7551:0000:03:00.0", "hip", "Radeon R9700"), "Radeon R9700", "memorychip",
       std::nullopt},
      // The driver's name holds the word after the vendor's: it is not prefixed again.
      {device("pci:1002:7551:0000:03:00.0", "hip", "AMD Radeon AI PRO R9700"), "AMD Radeon AI PRO R9700",
       "memorychip", std::nullopt},
      {with(device("metal:0", "metal", "Apple M3 Ultra"), [](GPUDevice& d) { d.node = "x"; }), "M3 Ultra", "",
       "内蔵"},
      {with(device("rpc:studio:0", "rpc-metal", "Apple M2 Max"),
            [](GPUDevice& d) {
              d.node = "studio";
              // The product picks the symbol of a remote Mac; the rpc rows without one get
              // "network".
              d.product = "Mac Studio";
            }),
       "M2 Max (studio)", "macstudio", "ネットワーク (RPC)"},
      {with(device("rpc:n1:0", "rpc-hip", "RX580"), [](GPUDevice& d) { d.node = "n1"; }), "Radeon RX580 (n1)",
       "network", "ネットワーク (RPC)"},
      {with(device("rpc:n1:0", "rpc-hip", "Radeon RX580"), [](GPUDevice& d) { d.node = "n1"; }),
       "Radeon RX580 (n1)", "network", "ネットワーク (RPC)"},
      {with(device("rpc:n1:0", "rpc-hip", "AMD Radeon RX 7900 XTX"), [](GPUDevice& d) { d.node = "n1"; }),
       "AMD Radeon RX 7900 XTX (n1)", "network", "ネットワーク (RPC)"},
      {device("rpc:n1", "rpc", "n1"), "n1", "network", "ネットワーク (RPC)"},
      {with(device("pci:1002:7551:0000:03:00.0", "hip", "R9700"),
            [](GPUDevice& d) {
              d.transport = "thunderbolt";
              // The generation is appended to "Thunderbolt" when it is known; the next row leaves
              // it out and gets the bare word.
              d.thunderbolt_generation = 5;
            }),
       "Radeon R9700", "memorychip", "Thunderbolt 5"},
      {with(device("pci:1:2:3", "hip", "Radeon X"), [](GPUDevice& d) { d.transport = "thunderbolt"; }),
       "Radeon X", "memorychip", "Thunderbolt"},
      {with(device("pci:1:2:3", "hip", "Radeon X"),
            [](GPUDevice& d) {
              d.transport = "pcie";
              // A generation has no effect on another transport, so this stays plain "PCIe".
              d.thunderbolt_generation = 4;
            }),
       "Radeon X", "memorychip", "PCIe"},
      // A backend the records do not know falls through to the plain name.
      {with(device("pci:8086:56a0:0000:05:00.0", "intel", "Arc A770"),
            [](GPUDevice& d) { d.transport = "usb"; }),
       "Arc A770", "memorychip", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.device_id + " " + c.device.backend + " " + c.device.name);
    EXPECT_EQ(c.device.displayName(), c.displayName);
    if (!c.symbol.empty()) {
      EXPECT_EQ(c.device.symbol(), c.symbol);
    }
    EXPECT_EQ(c.device.connection(), c.connection);
  }
  const GPUDevice metal = device("metal:0", "metal", "Apple M3 Ultra");
  // The machine running the test decides this symbol, so it is compared with the lookup itself and
  // not with a fixed name.
  EXPECT_EQ(metal.symbol(), MacSymbol::current());
  LanguageScope english("en");
  EXPECT_EQ(metal.connection(), S("Built-in"));
}

TEST(GPUDevice, ListDecoding) {
  // memory_bytes is absent, the generation is text and the transport is null. These fields are
  // optional, so each decodes to nothing and does not fail the list.
  const json good = json::parse(R"([{"device_id":"pci:1:2:3:4","backend":"hip","connection_epoch":"e",
      "name":"R9700","memory_kind":"VRAM","support":"ok","thunderbolt_generation":"5","transport":null}])");
  const auto list = GPUDevice::decodeList(good, "devices");
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].memory_bytes, std::nullopt);
  EXPECT_EQ((*list)[0].thunderbolt_generation, std::nullopt);  // a text where a number belongs
  EXPECT_EQ((*list)[0].transport, std::nullopt);
  // Encoding and decoding again must give an equal device, including the fields that are unset.
  EXPECT_EQ(GPUDevice::decode((*list)[0].encoded()).value(), (*list)[0]);

  // The second record is a copy without "support", which is required. One such record fails the
  // whole list, and the error names its index, 1.
  json bad = good;
  bad.push_back(good[0]);
  bad[1].erase("support");
  const auto failed = GPUDevice::decodeList(bad, "devices");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "devices[1].support: missing");
}

TEST(GPUDevice, CardModelAndMatching) {
  // The card model is the prefix with its first two fields, and a colon must follow them. An empty
  // rest is accepted, a missing colon is not, and the prefix is case-sensitive.
  EXPECT_EQ(GPUDevice::cardModel("pci:1002:7551:0000:03:00.0"), S("pci:1002:7551"));
  EXPECT_EQ(GPUDevice::cardModel("pci:1002:7551:"), S("pci:1002:7551"));
  EXPECT_EQ(GPUDevice::cardModel("pci:1002:7551"), std::nullopt);
  EXPECT_EQ(GPUDevice::cardModel("PCI:1002:7551:1"), std::nullopt);
  EXPECT_EQ(GPUDevice::cardModel("metal:0"), std::nullopt);

  const std::string saved = "pci:1002:7551:0000:03:00.0";
  const GPUDevice moved = device("pci:1002:7551:0000:04:00.0", "hip", "R9700");
  const GPUDevice other = device("pci:1002:7551:0000:05:00.0", "hip", "R9700");
  // The same id as moved with another backend, to tell the exact step from the search by card
  // model.
  const GPUDevice movedIntel = device("pci:1002:7551:0000:04:00.0", "intel", "R9700");
  using Saved = std::vector<GPUDevice::Identity>;
  struct Case {
    const char* what;
    Saved saved;
    std::vector<GPUDevice> present;
    std::map<std::string, std::string> expected;  // saved id -> present id
  };
  // Exact ids are matched first, whatever the backend. A saved id left over is then matched by
  // card model and backend, but only if one saved entry and one present card remain for it. With
  // two on either side the choice would be a guess, so nothing is matched. A present card whose id
  // is itself saved is taken by that entry.
  const Case cases[] = {
      {"one card back at another location", {{saved, "hip"}}, {moved}, {{saved, moved.device_id}}},
      {"two such cards present", {{saved, "hip"}}, {moved, other}, {}},
      {"two saved entries looking for the card",
       {{saved, "hip"}, {"pci:1002:7551:0000:06:00.0", "hip"}},
       {moved},
       {}},
      {"another backend is no candidate", {{saved, "hip"}}, {movedIntel}, {}},
      {"the exact step ignores the backend",
       {{moved.device_id, "hip"}},
       {movedIntel},
       {{moved.device_id, movedIntel.device_id}}},
      {"a present card with a saved id is never a candidate for another",
       {{saved, "hip"}, {moved.device_id, "metal"}},
       {moved},
       {{moved.device_id, moved.device_id}}},
      {"ids without a card model only match exactly",
       {{"rpc:n1", "rpc"}},
       {device("rpc:n2", "rpc", "n2")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> got;
    // Only the ids are kept, so the table cannot show which device record came back; the check
    // after the loop does.
    for (const auto& [id, d] : GPUDevice::matching(c.saved, c.present)) got[id] = d.device_id;
    EXPECT_EQ(got, c.expected);
  }
  // The result holds the present device with its own backend, "intel", and not the saved "hip".
  const auto exact = GPUDevice::matching({{moved.device_id, "hip"}}, {movedIntel});
  EXPECT_EQ(exact.at(moved.device_id).backend, "intel");
}

// The id has no index after the node name, unlike the id of a real remote GPU. The epoch is empty,
// which GPUPlacementRequest::reconnected does not accept, so a request cannot be carried over to a
// placeholder.
TEST(GPUDevice, NodePlaceholder) {
  LanguageScope japanese("ja");
  NodeState node{"studio", "10.0.0.2", "ok", std::nullopt, 2, std::nullopt};
  const GPUDevice d = GPUDevice::nodePlaceholder(node);
  EXPECT_EQ(d.device_id, "rpc:studio");
  EXPECT_EQ(d.backend, "rpc");
  EXPECT_EQ(d.connection_epoch, "");
  EXPECT_EQ(d.displayName(), "ノード (studio)");
  EXPECT_EQ(d.memory_kind, "未接続");
  EXPECT_EQ(d.support, "2 台の GPU");
  EXPECT_EQ(d.symbol(), "network");
  EXPECT_EQ(d.connection(), S("ネットワーク (RPC)"));
  EXPECT_EQ(d.memory_bytes, std::nullopt);
  EXPECT_EQ(d.product, std::nullopt);
  // An unset count is shown as 0 GPUs, not left out.
  node.gpus.reset();
  EXPECT_EQ(GPUDevice::nodePlaceholder(node).support, "0 台の GPU");
  // For a refused connection the text says that the node does not answer, in place of a GPU count.
  node.state = "refused";
  node.error = "connection refused";
  EXPECT_EQ(GPUDevice::nodePlaceholder(node).support, "応答なし");
  LanguageScope english("en");
  EXPECT_EQ(GPUDevice::nodePlaceholder(node).displayName(), "Node (studio)");
}

TEST(MacSymbol, ByProductNameAndFromTheFirmware) {
  // "iMac Pro" contains the text "Mac Pro" and must still get the desktop symbol. A missing or
  // empty name falls back to the laptop.
  const std::pair<S, std::string> cases[] = {
      {"Mac Studio", "macstudio"},     {"Mac mini", "macmini"},           {"Mac Pro", "macpro.gen3"},
      {"iMac Pro", "desktopcomputer"}, {"MacBook Pro", "laptopcomputer"}, {std::nullopt, "laptopcomputer"},
      {"", "laptopcomputer"},
  };
  for (const auto& [name, symbol] : cases)
    EXPECT_EQ(MacSymbol::symbol(name), symbol) << name.value_or("(none)");

  // The directory takes the place of the system's firmware tree, so the lookup can be tested on
  // any machine. The newline after the name must be removed.
  TempDir dmi;
  dmi.write("class/dmi/id/product_name", "Mac mini\n");
  EXPECT_EQ(MacSymbol::productName(dmi.path()), S("Mac mini"));
  EXPECT_EQ(MacSymbol::symbol(MacSymbol::productName(dmi.path())), "macmini");

  // With neither file present there is no name, and the symbol is the laptop fallback.
  TempDir empty;
  EXPECT_EQ(MacSymbol::productName(empty.path()), std::nullopt);
  EXPECT_EQ(MacSymbol::symbol(MacSymbol::productName(empty.path())), "laptopcomputer");

  TempDir tree;  // no DMI: the device tree's model, NUL-terminated
  // The length is given because a plain literal would end at the NUL: 10 characters and the NUL
  // make 11. The name must come back without it.
  tree.write("firmware/devicetree/base/model", std::string("Mac Studio\0", 11));
  EXPECT_EQ(MacSymbol::productName(tree.path()), S("Mac Studio"));

  TempDir broken;
  // The byte 0xff never occurs in valid UTF-8. The name is then dropped as a whole, not repaired.
  broken.write("class/dmi/id/product_name", "Mac \xff mini\n");
  EXPECT_EQ(MacSymbol::productName(broken.path()), std::nullopt);
}

TEST(GPUCosts, Reserve) {
  const auto costs = [](const char* text) { return GPUCosts::decode(json::parse(text)).value(); };
  const GPUPlacementRequest::Assignment hip{"pci:1:2:3:4", "hip", "e", 1};
  struct Case {
    const char* costs;
    std::optional<double> reserve;
  };
  // An entry under the device id wins over one under the backend, so 3e9 is taken and not 2e9. A
  // reserve marked as not known for this device counts as none, while a mark for another device
  // changes nothing. A negative reserve is none, and so is an entry for a backend other than hip.
  const Case cases[] = {
      {R"({"head_bytes":0,"block_bytes":[],"reserve_bytes":{"pci:1:2:3:4":1e9},
           "reserve_known":{"pci:1:2:3:4":false}})",
       std::nullopt},
      {R"({"head_bytes":0,"block_bytes":[],"reserve_bytes":{"pci:1:2:3:4":1e9},"reserve_known":{"other":false}})",
       1e9},
      {R"({"head_bytes":0,"block_bytes":[],"reserve_bytes":{"hip":2e9}})", 2e9},
      {R"({"head_bytes":0,"block_bytes":[],"reserve_bytes":{"hip":2e9,"pci:1:2:3:4":3e9}})", 3e9},
      {R"({"head_bytes":0,"block_bytes":[],"reserve_bytes":{"pci:1:2:3:4":-1}})", std::nullopt},
      {R"({"head_bytes":0,"block_bytes":[],"reserve_bytes":{"metal":1}})", std::nullopt},
      {R"({"head_bytes":0,"block_bytes":[],"reserve_bytes":{}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(costs(c.costs).reserve(hip), c.reserve) << c.costs;
}

TEST(GPUInventory, DecodesAndEncodesBack) {
  const auto inventory = GPUInventory::decode(json::parse(fixture("inventory.json")), "gpu_inventory");
  ASSERT_TRUE(inventory) << inventory.error().text;
  EXPECT_EQ(inventory->devices.size(), 2u);
  EXPECT_EQ(inventory->total_layers, 32);
  ASSERT_TRUE(inventory->costs);
  // The fixture has 4 blocks for 32 layers. Decoding does not compare the two;
  // GPUPlacementRequest::minimumBytes is where blocks of another length are refused.
  EXPECT_EQ(inventory->costs->block_bytes.size(), 4u);
  ASSERT_TRUE(inventory->memory_observations);
  EXPECT_EQ((*inventory->memory_observations)[0].memory_budget.available_bytes, 3e10);
  EXPECT_EQ(GPUInventory::decode(inventory->encoded()).value(), *inventory);

  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*change)(json&);
    const char* error;  // empty: decodes
  };
  // Costs that are not an object count as missing, but a fault inside a costs object is an error.
  // The layer count is lenient too, whereas executable must be a real Boolean.
  const Case cases[] = {
      {"a device without support", [](json& j) { j["devices"][0].erase("support"); },
       "gpu_inventory.devices[0].support: missing"},
      {"costs without head_bytes", [](json& j) { j["costs"].erase("head_bytes"); },
       "gpu_inventory.costs.head_bytes: missing"},
      {"a bad block", [](json& j) { j["costs"]["block_bytes"][2] = "x"; },
       "gpu_inventory.costs.block_bytes[2]: not a number"},
      {"a bad reserve", [](json& j) { j["costs"]["reserve_bytes"]["hip"] = true; },
       "gpu_inventory.costs.reserve_bytes[\"hip\"]: not a number"},
      {"executable null", [](json& j) { j["executable"] = nullptr; }, "gpu_inventory.executable: null"},
      {"executable as a number", [](json& j) { j["executable"] = 1; },
       "gpu_inventory.executable: not a Boolean"},
      {"costs of another type count as missing", [](json& j) { j["costs"] = "none"; }, ""},
      {"a fractional layer count counts as missing", [](json& j) { j["total_layers"] = 32.5; }, ""},
      {"layers written as a whole float", [](json& j) { j["total_layers"] = 32.0; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsed anew for each case, so one change does not carry over into the next.
    json j = json::parse(fixture("inventory.json"));
    c.change(j);
    const auto decoded = GPUInventory::decode(j, "gpu_inventory");
    // Success is turned into an empty string, so both outcomes are compared with the same field.
    EXPECT_EQ(decoded ? std::string() : decoded.error().text, c.error);
  }
  // The table only shows that such a document decodes. Here the two values are checked to have
  // come back empty.
  json j = json::parse(fixture("inventory.json"));
  j["total_layers"] = 32.5;
  j["costs"] = "none";
  const auto lenient = GPUInventory::decode(j).value();
  EXPECT_EQ(lenient.total_layers, std::nullopt);
  EXPECT_EQ(lenient.costs, std::nullopt);
}

}  // namespace
