// Native runtime targets: their JSON, the stored selection, comparisons.
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "placement/native_runtime_target.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using A = GPUPlacementRequest::Assignment;

// Parses the file anew on each call, so a test may erase or overwrite members without touching
// what the next call gets. If the file cannot be opened the text stays empty and the JSON parse
// throws, which fails the test.
json fixture() {
  std::ifstream in(std::string(PIMLAX_DAILY_FIXTURES) + "/placement/target.json");
  std::ostringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

NativeRuntimeTarget storedTarget() { return NativeRuntimeTarget::decode(fixture()).value(); }

// Decoding is strict about some members and lenient about others: a missing controller_socket is
// an error that names the member, while a missing or different common_api_schema still decodes and
// only turns usesCommonAPI off.
TEST(NativeRuntimeTarget, DecodingAndDerivedValues) {
  const NativeRuntimeTarget t = storedTarget();
  EXPECT_TRUE(t.usesCommonAPI());
  EXPECT_EQ(t.socketPath(), "/var/lib/ctl/control.sock");
  EXPECT_EQ(t.readerScript(), "/opt/runtime/native-hip/pimlax_daily.py");
  // Encoding and decoding must be inverse, since a stored selection is compared with freshly
  // offered targets by equality.
  EXPECT_EQ(NativeRuntimeTarget::decode(t.encoded()).value(), t);
  EXPECT_FALSE(t.encoded().contains("daily_home"));

  json schema2 = fixture();
  schema2["common_api_schema"] = 2;
  EXPECT_FALSE(NativeRuntimeTarget::decode(schema2).value().usesCommonAPI());
  json absent = fixture();
  absent.erase("common_api_schema");
  EXPECT_FALSE(NativeRuntimeTarget::decode(absent).value().usesCommonAPI());

  json noSocket = fixture();
  noSocket.erase("controller_socket");
  EXPECT_EQ(NativeRuntimeTarget::decode(noSocket).error().text, "controller_socket: missing");
}

TEST(NativeRuntimeTarget, Stored) {
  TempDir dir;
  // Stores the fixture without its bundle and with a controller_home under the temporary
  // directory, so the bundle can come only from config.json there. A null argument writes nothing
  // but does not remove an earlier config either, so the null case has to run before the ones that
  // write.
  const auto storedWith = [&](const char* bundleInConfig) {
    json t = fixture();
    t.erase("bundle");
    t["controller_home"] = dir / "ctl";
    if (bundleInConfig)
      dir.write("ctl/config.json", json{{"bundle", bundleInConfig}, {"python", "x"}}.dump());
    return NativeRuntimeTarget::stored(t.dump());
  };
  EXPECT_EQ(NativeRuntimeTarget::stored(fixture().dump()), storedTarget());
  EXPECT_EQ(storedWith(nullptr), std::nullopt);
  const auto restored = storedWith("/opt/b");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->bundle, "/opt/b");
  // A relative path in the config gives no target, where the absolute /opt/b was taken.
  EXPECT_EQ(storedWith("b/rel"), std::nullopt);
  EXPECT_EQ(NativeRuntimeTarget::stored("not json"), std::nullopt);
  EXPECT_EQ(NativeRuntimeTarget::stored(""), std::nullopt);

  // A stored "bundle" of the wrong type is not replaced from the config.
  json wrongType = fixture();
  wrongType["bundle"] = 3;
  wrongType["controller_home"] = dir / "ctl";
  EXPECT_EQ(NativeRuntimeTarget::stored(wrongType.dump()), std::nullopt);

  // Only a small regular file counts: a named pipe must not hang the start.
  TempDir pipeHome;
  // Has to succeed: with no pipe in place, the missing config would also give nullopt and the
  // check would prove nothing. Opening a pipe for reading blocks until a writer comes, and here
  // none does.
  ASSERT_EQ(::mkfifo((pipeHome / "config.json").c_str(), 0600), 0);
  json t = fixture();
  t.erase("bundle");
  t["controller_home"] = pipeHome.path();
  EXPECT_EQ(NativeRuntimeTarget::stored(t.dump()), std::nullopt);
  TempDir bigHome;
  // The document is valid JSON with a usable bundle, but its padding alone is 1 MiB, so only its
  // size can rule it out.
  bigHome.write("config.json", R"({"bundle": "/opt/b", "pad": ")" + std::string(1024 * 1024, 'x') + "\"}");
  t["controller_home"] = bigHome.path();
  EXPECT_EQ(NativeRuntimeTarget::stored(t.dump()), std::nullopt);
}

TEST(NativeRuntimeTarget, SameControllerAndNativeDevices) {
  const NativeRuntimeTarget t = storedTarget();
  struct Change {
    const char* what;
    void (*change)(NativeRuntimeTarget&);
    bool same;
  };
  // Layer counts, Context and bundle may differ under one controller. Home, socket, registry,
  // device epochs and device order may not.
  const Change changes[] = {
      {"other layer counts", [](NativeRuntimeTarget& o) { o.placement.devices[0].layers = 1; }, true},
      {"another Context and bundle",
       [](NativeRuntimeTarget& o) {
         o.context_tokens = 8192;
         o.bundle = "/elsewhere";
       },
       true},
      {"a new epoch", [](NativeRuntimeTarget& o) { o.placement.devices[0].connection_epoch = "e2"; }, false},
      {"another order",
       [](NativeRuntimeTarget& o) { std::swap(o.placement.devices[0], o.placement.devices[1]); }, false},
      {"another socket", [](NativeRuntimeTarget& o) { o.controller_socket = "/s"; }, false},
      {"another registry", [](NativeRuntimeTarget& o) { o.registry_id = "reg-2"; }, false},
      {"another home", [](NativeRuntimeTarget& o) { o.controller_home = "/h"; }, false},
  };
  for (const auto& c : changes) {
    // A fresh copy for each row, so that one change is judged alone.
    NativeRuntimeTarget other = t;
    c.change(other);
    EXPECT_EQ(t.sameController(other), c.same) << c.what;
  }

  const std::string card = "pci:1002:7551:0000:03:00.0";
  struct Case {
    const char* what;
    std::vector<A> own;
    std::vector<A> request;
    bool observes;
  };
  // Both sides are reduced to their native devices that hold layers, then compared without order,
  // epoch or layer count. In the first row Metal falls away on both sides, leaving the same card
  // with 20 layers at e1 and 30 at e9: a match. An empty native set never matches here, and a
  // device listed twice spoils the match even though 16 + 16 equals the 32 requested.
  const Case cases[] = {
      {"after a reconnect and a re-split",
       {A{card, "hip", "e1", 20}, A{"metal:0", "metal", "m1", 12}},
       {A{"metal:0", "metal", "m9", 2}, A{card, "hip", "e9", 30}},
       true},
      {"devices without layers do not count",
       {A{card, "hip", "e1", 32}, A{"pci:1:2:3:4", "intel", "i", 0}},
       {A{card, "hip", "e1", 32}},
       true},
      {"intel is native", {A{"pci:1:2:3:4", "intel", "i", 32}}, {A{"pci:1:2:3:4", "intel", "j", 32}}, true},
      {"another native device",
       {A{card, "hip", "e1", 32}},
       {A{card, "hip", "e1", 16}, A{"pci:1:2:3:4", "hip", "", 16}},
       false},
      {"only the Mac GPU observes nothing",
       {A{"metal:0", "metal", "m1", 32}},
       {A{"metal:0", "metal", "m1", 32}},
       false},
      {"a duplicate",
       {A{card, "hip", "e1", 16}, A{card, "hip", "e1", 16}},
       {A{card, "hip", "e1", 32}},
       false},
  };
  for (const auto& c : cases) {
    NativeRuntimeTarget own = t;
    own.placement.devices = c.own;
    // The first argument, 32, equals the sum of the layers in each request, such as 2 + 30 in the
    // first row.
    EXPECT_EQ(own.observesSameNativeDevices(GPUPlacementRequest(32, c.request)), c.observes) << c.what;
  }
}

}  // namespace
