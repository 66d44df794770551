// Engines per model, from the service's "models.list" result: tables of
// results, and the real service's reply on the fake machine.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/model_engines.h"
#include "client/daemon_client.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"

using nlohmann::json;

namespace {

using Table = std::map<std::string, ModelEngines>;

// Missing or malformed engine data falls back to llama and "auto": a 3 among the engines discards
// the whole list. An entry whose id is not a string is skipped, but an entry that is no object
// empties the table. For a repeated id the last entry wins, so the earlier "vllm" is gone.
TEST(ModelEngines, ParseTable) {
  struct Case {
    const char* result;
    Table engines;
  };
  const Case cases[] = {
      {R"({"models":[{"id":"m"}]})", {{"m", {{"llama"}, "auto"}}}},
      {R"({"models":[{"id":"m","engines":["llama","vllm"],"engine":"vllm"}]})",
       {{"m", {{"llama", "vllm"}, "vllm"}}}},
      {R"({"models":[{"id":"m","engine":null,"engines":["vllm",3]}]})", {{"m", {{"llama"}, "auto"}}}},
      {R"({"models":[{"id":"m","engine":"vllm"},{"id":5},{"id":"m"}]})", {{"m", {{"llama"}, "auto"}}}},
      {R"({"models":[{"id":"m"},"x"]})", {}},
      {R"({"models":{"id":"m"}})", {}},
      {R"({})", {}},
      {R"([{"id":"m"}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelEngines::parse(json::parse(c.result)), c.engines) << c.result;
}

TEST(ModelEngines, TheServicesModelList) {
  // Declared before the machine, so it is in place when that is built and is destroyed after it.
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  const DaemonClient client{m.socket.string(), "operator", std::nullopt};
  // Returns the service's raw word beside the parsed engines. Both are needed, because parse()
  // turns a missing word into "auto" and would hide the difference.
  const auto demo = [&](const char* stage) {
    const auto reply = client.call("models.list", json::object());
    EXPECT_TRUE(reply.ok()) << stage << ": " << reply.description();
    // The lambda returns a value, so ASSERT cannot be used in it; after a failed call it leaves by
    // hand with empty results.
    if (!reply.ok()) return std::pair(json(), ModelEngines{});
    json entry;
    for (const auto& e : (*reply)["models"])
      if (e["id"] == "demo-7b") entry = e;
    const Table table = ModelEngines::parse(*reply);
    EXPECT_TRUE(table.contains("demo-7b")) << stage << ": " << *reply;
    return std::pair(entry["engine"], table.contains("demo-7b") ? table.at("demo-7b") : ModelEngines{});
  };

  const auto [freshWord, fresh] = demo("fresh home");
  EXPECT_EQ(freshWord, "auto") << "the service names the default itself";
  EXPECT_EQ(fresh.saved, "auto");
  EXPECT_FALSE(fresh.available.empty());

  m.owners({{"llm", "operator"}});
  const auto written =
      client.run("settings.set", {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}}, 0.05, 30);
  ASSERT_TRUE(written.ok()) << written.description();
  EXPECT_EQ(demo("engine stored").second.saved, "llama");

  // With its settings unreadable the service names no engine at all.
  std::ofstream(m.home / "settings.json") << "not json";
  const auto [unreadWord, unread] = demo("settings unreadable");
  EXPECT_TRUE(unreadWord.is_null()) << unreadWord;
  // The "llama" stored a moment ago must not linger: a null from the service parses to the
  // default.
  EXPECT_EQ(unread.saved, "auto");
}

}  // namespace
