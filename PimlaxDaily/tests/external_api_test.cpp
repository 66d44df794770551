// External API endpoints from `apis --json`.
#include <gtest/gtest.h>

#include "catalog/external_api.h"

namespace {

// Checks that the JSON list parses into endpoints and that model IDs join the endpoint's name and
// the model with a slash.
TEST(ExternalAPI, ParseAndModelIDs) {
  struct Case {
    const char* output;
    std::vector<ExternalAPI> apis;
  };
  // An entry lacking its name or address is dropped alone, but an element that is no object
  // empties the whole result. A bad models list only empties that list.
  const Case cases[] = {
      {R"([{"name":"lab","address":"h:1","models":["a","b"]}])", {{"lab", "h:1", {"a", "b"}}}},
      {R"([{"name":"lab","address":"h:1","models":["a",1]}])", {{"lab", "h:1", {}}}},
      {R"([{"name":"lab","address":"h:1","models":"a"},{"name":"x"},{"address":"h:2"}])",
       {{"lab", "h:1", {}}}},
      {R"([{"name":"lab","address":"h:1"},[]])", {}},
      {R"({"name":"lab","address":"h:1"})", {}},
      {"[", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExternalAPI::parse(c.output), c.apis) << c.output;

  const ExternalAPI lab{"lab", "h:1", {"a", "b"}};
  EXPECT_EQ(lab.modelIDs(), (std::vector<std::string>{"lab/a", "lab/b"}));
  EXPECT_EQ(lab.id(), "lab");
}

}  // namespace
