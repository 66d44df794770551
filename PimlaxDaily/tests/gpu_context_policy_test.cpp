// The Context policy of a plan: its validity and the Context for a device set.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "placement/gpu_context_policy.h"

namespace {

using nlohmann::json;
using I = std::optional<std::int64_t>;
using A = GPUPlacementRequest::Assignment;

// Decodes a policy that is expected to be well formed. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value; after a failure the test goes on with an empty policy.
GPUContextPolicy policy(const char* text) {
  const auto decoded = GPUContextPolicy::decode(json::parse(text));
  EXPECT_TRUE(decoded) << text << ": " << (decoded ? "" : decoded.error().text);
  return decoded ? *decoded : GPUContextPolicy{};
}

// The values are device id, backend, connection epoch and layers. The layers of a and b add up to
// 32, the total used in the requests below.
const A a{"pci:1:2:3:4", "hip", "e1", 10};
const A b{"metal:0", "metal", "m1", 22};
const A deviceC{"rpc:n:0", "rpc-hip", "r1", 1};

TEST(GPUContextPolicy, ContextForARequest) {
  // With no entries the shared value answers everything, with or without a request.
  const auto shared = policy(R"({"shared_context_tokens":8192,"entries":[]})");
  EXPECT_EQ(shared.context(std::nullopt), 8192);
  EXPECT_EQ(shared.context(GPUPlacementRequest(32, {a, b})), 8192);

  // A single entry for exactly this pair, so 4096 in a result means the entry matched and 8192
  // means the shared value was used.
  const auto pair = policy(R"({"shared_context_tokens":8192,"entries":[{"context_tokens":4096,
      "devices":[{"device_id":"pci:1:2:3:4","backend":"hip"},{"device_id":"metal:0","backend":"metal"}]}]})");
  A bLater = b;
  // Neither the epoch nor the layers may count in the match, so an entry still applies after a
  // reconnect or with another split.
  bLater.connection_epoch = "m9";
  bLater.layers = 1;
  struct Case {
    const char* what;
    std::optional<GPUPlacementRequest> request;
    I context;
  };
  // An entry must equal the whole set of id and backend pairs, so a subset and a superset both
  // fall back to 8192. A repeated device gives no Context at all, not the fallback. Layer sums are
  // not checked here: bLater and a hold 1 + 10 of 32 layers and still get 4096.
  const Case cases[] = {
      {"no request", std::nullopt, 8192},
      {"no devices", GPUPlacementRequest(32, {}), 8192},
      {"the set in another order, other epochs and layers", GPUPlacementRequest(32, {bLater, a}), 4096},
      {"a subset", GPUPlacementRequest(32, {a}), 8192},
      {"a superset", GPUPlacementRequest(32, {a, b, deviceC}), 8192},
      {"a device twice", GPUPlacementRequest(32, {a, a}), std::nullopt},
      {"the same id on another backend is another device",
       GPUPlacementRequest(32, {a, A{b.device_id, "hip", "", 1}}), 8192},
  };
  for (const auto& cs : cases) EXPECT_EQ(pair.context(cs.request), cs.context) << cs.what;
}

// These texts all decode, as policy() expects, and are only refused when a Context is asked for.
// The last one lists the same two devices in both orders with 4096 and 2048, which makes the entry
// a duplicate.
TEST(GPUContextPolicy, InvalidPoliciesGiveNoContext) {
  const char* const cases[] = {
      R"({"shared_context_tokens":0,"entries":[]})",
      R"({"shared_context_tokens":-1,"entries":[]})",
      R"({"shared_context_tokens":8192,"entries":[{"context_tokens":0,"devices":[{"device_id":"a","backend":"hip"}]}]})",
      R"({"shared_context_tokens":8192,"entries":[{"context_tokens":4096,"devices":[]}]})",
      R"({"shared_context_tokens":8192,"entries":[{"context_tokens":4096,
          "devices":[{"device_id":"a","backend":"hip"},{"device_id":"a","backend":"hip"}]}]})",
      R"({"shared_context_tokens":8192,"entries":[{"context_tokens":4096,"devices":[{"device_id":"a","backend":""}]}]})",
      R"({"shared_context_tokens":8192,"entries":[{"context_tokens":4096,"devices":[{"device_id":"","backend":"hip"}]}]})",
      R"({"shared_context_tokens":8192,"entries":[
          {"context_tokens":4096,"devices":[{"device_id":"a","backend":"hip"},{"device_id":"b","backend":"metal"}]},
          {"context_tokens":2048,"devices":[{"device_id":"b","backend":"metal"},{"device_id":"a","backend":"hip"}]}]})",
  };
  for (const char* text : cases) {
    // With no request a valid policy would give the shared 8192, so one bad entry makes the whole
    // policy unusable, even for requests it does not concern.
    EXPECT_EQ(policy(text).context(std::nullopt), std::nullopt) << text;
    EXPECT_EQ(policy(text).context(GPUPlacementRequest(32, {a})), std::nullopt) << text;
  }
}

TEST(GPUContextPolicy, Decoding) {
  // The errors start with the name passed to decode and go on with the field and index, down to
  // the innermost value at fault.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"shared_context_tokens":8192.5,"entries":[]})",
       "context_policy.shared_context_tokens: not an integer"},
      {R"({"shared_context_tokens":"8192","entries":[]})",
       "context_policy.shared_context_tokens: not an integer"},
      {R"({"shared_context_tokens":8192})", "context_policy.entries: missing"},
      {R"({"shared_context_tokens":8192,"entries":[{"context_tokens":4096,"devices":[{"device_id":"a"}]}]})",
       "context_policy.entries[0].devices[0].backend: missing"},
  };
  for (const auto& [text, error] : cases) {
    const auto decoded = GPUContextPolicy::decode(json::parse(text), "context_policy");
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text, error);
  }
  // A whole number written as a float counts as an integer, unlike 8192.5 above, and an unknown
  // key is ignored.
  EXPECT_TRUE(
      GPUContextPolicy::decode(json::parse(R"({"shared_context_tokens":8192.0,"entries":[],"x":1})")));
}

}  // namespace
