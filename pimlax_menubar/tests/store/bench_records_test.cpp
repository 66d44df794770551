// `set` for the published records read from the tool's own output or from
// the form `dump` writes: what each reads, that `dump` gives it back, and
// the values that name the property in their refusal.
#include <gtest/gtest.h>

#include "bench_records.h"
#include "store_fixture.h"

namespace {

using nlohmann::json;

class BenchRecordsSetTest : public testing::Test {
 protected:
  // Declared before the model, which is built from its dependencies: members are built in this
  // order and destroyed in reverse.
  StoreFolder folder;
  store::DailyModel model{folder.dependencies(), false};
};

// Sets each property from its input form and compares what `property` gives back. The two differ
// where reading fills in or leaves out: model n, without engines, comes back with llama available
// and auto saved, the folder without a path is dropped, and a server's absent fields return as
// null or an empty list.
TEST_F(BenchRecordsSetTest, RecordsReadAsTheToolWritesThemDumpAsStored) {
  struct Case {
    const char* name;
    json value;
    json dumped;
  };
  const std::vector<Case> cases = {
      {"engines",
       {{"models", {{{"id", "m"}, {"engines", {"llama", "vllm"}}, {"engine", "vllm"}}, {{"id", "n"}}}}},
       {{"m", {{"available", {"llama", "vllm"}}, {"saved", "vllm"}}},
        {"n", {{"available", {"llama"}}, {"saved", "auto"}}}}},
      {"folders",
       json::array(
           {{{"name", "models"}, {"path", "/m"}, {"enabled", true}, {"exists", false}, {"preset", true}},
            {{"name", "no path"}}}),
       json::array(
           {{{"name", "models"}, {"path", "/m"}, {"enabled", true}, {"preset", true}, {"exists", false}}})},
      {"externalAPIs", json::array({{{"name", "r"}, {"address", "http://h/v1"}, {"models", {"a"}}}}),
       json::array({{{"name", "r"}, {"address", "http://h/v1"}, {"models", {"a"}}}})},
      {"remoteComfyServers",
       json::array(
           {{{"id", "s"}, {"name", "S"}, {"url", "http://h:8188"}, {"state", "busy"}, {"pending", {"p"}}}}),
       json::array({{{"id", "s"},
                     {"name", "S"},
                     {"url", "http://h:8188"},
                     {"auth_env", nullptr},
                     {"state", "busy"},
                     {"running", json::array()},
                     {"pending", {"p"}},
                     {"error", nullptr}}})},
      {"unregistered",
       {{"files", {{{"kind", "vae"}, {"name", "v"}, {"path", "/v"}, {"bytes", 10}}}}, {"message", nullptr}},
       {{"files", {{{"kind", "vae"}, {"name", "v"}, {"path", "/v"}, {"bytes", 10.0}}}},
        {"message", nullptr}}},
      {"unregistered",
       {{"files", nullptr}, {"message", "no folders"}},
       {{"files", nullptr}, {"message", "no folders"}}},
      {"packageResult",
       {{"status", "ok"},
        {"installed", {"a"}},
        {"present", json::array()},
        {"refused", json::array()},
        {"substituted", json::array()},
        {"restart_required", true}},
       {{"status", "ok"},
        {"installed", {"a"}},
        {"present", json::array()},
        {"refused", json::array()},
        {"substituted", json::array()},
        {"restart_required", true},
        {"message", nullptr}}},
      {"packageResult", nullptr, nullptr},
  };
  // The rows share one model, so a later row replaces the earlier value of the same name: the null
  // packageResult has to clear the one stored just before it.
  for (const auto& c : cases) {
    bench::set(model, c.name, c.value);
    EXPECT_EQ(*bench::property(model, c.name), c.dumped) << c.name << " " << c.value.dump();
  }
}

TEST_F(BenchRecordsSetTest, AValueOfAnotherFormNamesTheProperty) {
  // Each row breaks one thing: the outer type, as an array for engines, a required field, as a
  // file without name and path, or a field's type, as text for `running` or 3 for `message`.
  const std::vector<std::pair<const char*, json>> cases = {
      {"engines", json::array()},
      {"folders", json::object()},
      {"externalAPIs", "r"},
      {"remoteComfyServers", json::array({{{"id", "s"}, {"name", "S"}, {"url", "u"}}})},  // no state
      {"remoteComfyServers",
       json::array({{{"id", "s"}, {"name", "S"}, {"url", "u"}, {"state", "ready"}, {"running", "x"}}})},
      {"unregistered", {{"files", {{{"kind", "vae"}}}}}},
      {"unregistered", {{"files", json::array()}, {"message", 3}}},
      {"packageResult", {{"installed", {"a"}}}},  // no status
  };
  for (const auto& [name, value] : cases) {
    try {
      bench::set(model, name, value);
      // Reached only if the value was accepted. The failure is recorded without leaving the test,
      // so the remaining rows still run.
      ADD_FAILURE() << name << " read " << value.dump();
    } catch (const BenchUsageError& error) {
      // The message must hold the prefix, the name and a colon together, as in "set: engines:".
      // Finding the name elsewhere in the text is not enough.
      EXPECT_NE(std::string(error.what()).find(std::string("set: ") + name + ":"), std::string::npos)
          << error.what();
    }
  }
}

TEST(BenchRecordsNames, PublishedNamesFollowTheDeclaredOrder) {
  const auto& names = bench::publishedNames();
  // An assertion that ends the test, since front() and back() of an empty list are undefined.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "nativeRuntime");
  EXPECT_EQ(names.back(), "recentConfigs");
  // Takes each name to its property and back. Two names leading to one property would fail, since
  // that property can give back only one of them.
  for (const auto& name : names) EXPECT_EQ(bench::propertyName(*bench::propertyNamed(name)), name);
}

}  // namespace
