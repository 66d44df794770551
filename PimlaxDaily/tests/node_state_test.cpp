// Network nodes and their model caches as the tool's GPU list reports them.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "nodes/node_state.h"

namespace {

using nlohmann::json;
using S = std::optional<std::string>;

// EXPECT does not leave the function, so a failed decode is recorded with its text and a default
// node is returned instead of reading an empty result.
NodeState node(const char* text) {
  const auto decoded = NodeState::decode(json::parse(text));
  EXPECT_TRUE(decoded) << text;
  return decoded ? *decoded : NodeState{};
}

// A missing GPU count reads as 0 and 2.0 counts as a whole number. States compare exactly, so "OK"
// gets the same no-answer label as the unlisted "refused", and the error text plays no part in the
// label.
TEST(NodeState, Labels) {
  LanguageScope japanese("ja");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"n","address":"h","state":"ok"})", "0 台の GPU"},
      {R"({"name":"n","address":"h","state":"ok","gpus":2.0})", "2 台の GPU"},
      {R"({"name":"n","address":"h","state":"tls"})", "証明書を確認できません"},
      {R"({"name":"n","address":"h","state":"timeout"})", "応答なし（時間切れ）"},
      {R"({"name":"n","address":"h","state":"invalid"})", "ノードの応答を使えません"},
      {R"({"name":"n","address":"h","state":"refused","error":"connection refused"})", "応答なし"},
      {R"({"name":"n","address":"h","state":"OK","gpus":1})", "応答なし"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(node(text).label(), label) << text;
  // The inner scope takes over while the Japanese one is still alive.
  LanguageScope english("en");
  EXPECT_EQ(node(R"({"name":"n","address":"h","state":"ok"})").label(), "0 GPU(s)");
}

// An error carries the full path to the member, through list indexes and nested records, so that
// one bad entry can be found in a long list. One bad member fails the whole list. A count must be
// a number without a fraction and within integer range: 1e300 is whole but too large, and true is
// not taken as 1.
TEST(NodeState, StrictListDecoding) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"name":"n","state":"ok"}])", "nodes[0].address: missing"},
      {R"([{"name":"n","address":"h","state":"ok","gpus":2.5}])", "nodes[0].gpus: not an integer"},
      {R"([{"name":"n","address":"h","state":"ok","gpus":true}])", "nodes[0].gpus: not an integer"},
      {R"([{"name":"n","address":"h","state":"ok","gpus":1e300}])", "nodes[0].gpus: not an integer"},
      {R"([{"name":"n","address":"h","state":"ok","error":3}])", "nodes[0].error: not a text"},
      {R"([{"name":"n","address":"h","state":"ok"},{"name":"m","address":"h","state":"ok","cache":{"models":[{"files":1}]}}])",
       "nodes[1].cache.models[0].bytes: missing"},
      {R"([{"name":"n","address":"h","state":"ok","cache":{"bytes":"1"}}])",
       "nodes[0].cache.bytes: not a number"},
      {R"({"name":"n"})", "nodes: not a list"},
  };
  for (const auto& [text, error] : cases) {
    const auto decoded = NodeState::decodeList(json::parse(text), "nodes");
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text, error);
  }
  // Null is treated like a missing member for the optional gpus and cache.
  const auto nulls = NodeState::decodeList(
      json::parse(R"([{"name":"n","address":"h","state":"ok","gpus":null,"cache":null}])"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ((*nulls)[0].gpus, std::nullopt);
}

// Absent members are left out rather than written as null: the null error read here does not come
// back.
TEST(NodeState, EncodesOnlyWhatIsPresent) {
  const NodeState bare = node(R"({"name":"n","address":"h","state":"ok","error":null})");
  EXPECT_EQ(bare.encoded(), json::parse(R"({"address":"h","name":"n","state":"ok"})"));
  const NodeState full = node(R"({"name":"n","address":"h","state":"ok","error":"e","gpus":2,
      "cache":{"bytes":5,"limit_bytes":6,"models":[{"model":"m","files":1,"bytes":5}],
      "unattributed":{"files":0,"bytes":0}}})");
  // Unattributed data with zero files survives the round trip, although uses() leaves it out.
  EXPECT_EQ(NodeState::decode(full.encoded()).value(), full);
}

TEST(NodeCache, SummaryAndUses) {
  LanguageScope japanese("ja");
  const auto cache = [](const char* text) { return NodeCache::decode(json::parse(text)).value(); };
  // A summary needs the used bytes; a limit alone gives none. Sizes are divided by 2^30, so
  // 1073741824 of 2147483648 reads as 1.0 of 2.0 GiB.
  const std::pair<const char*, S> summaries[] = {
      {R"({"bytes":0})", "キャッシュ 0.0 GiB（上限なし）"},
      {R"({"bytes":1073741824,"limit_bytes":2147483648})", "キャッシュ 1.0 GiB / 上限 2.0 GiB"},
      {R"({"limit_bytes":1})", std::nullopt},
  };
  for (const auto& [text, summary] : summaries) EXPECT_EQ(cache(text).summary(), summary) << text;

  // Turns uses() into a list of names, with a placeholder where a use has no model, so that order
  // and omissions can be compared at once.
  const auto models = [&](const char* text) {
    std::vector<std::string> out;
    for (const auto& use : cache(text).uses()) out.push_back(use.model.value_or("(unattributed)"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(models(R"({"models":[{"model":"a","files":1,"bytes":1},{"model":"b","files":2,"bytes":2}],
      "unattributed":{"files":0,"bytes":0}})"),
            (V{"a", "b"}));
  // Models come first and unattributed files last, wherever the document puts them.
  EXPECT_EQ(models(R"({"unattributed":{"files":1,"bytes":7},"models":[{"model":"a","files":1,"bytes":1}]})"),
            (V{"a", "(unattributed)"}));
  // An empty object is a valid cache with nothing in it.
  EXPECT_EQ(models(R"({})"), V{});
  LanguageScope english("en");
  EXPECT_EQ(cache(R"({"bytes":1610612736})").summary(), S("Cache 1.5 GiB (no limit)"));
}

}  // namespace
