// The catalogue read (models, folders, external APIs and the client
// settings) against the stand-in.
#include <gtest/gtest.h>

#include "standin_home.h"
#include "store/agents_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store_test_access.h"

namespace {

using nlohmann::json;

class CatalogueReads : public testing::Test {
 protected:
  StandInHome h;
  std::unique_ptr<store::DailyModel> model;
  const ExternalAPI api{"lan", "http://10.0.0.2:8000/v1", {"m"}};

  void SetUp() override {
    model = std::make_unique<store::DailyModel>(h.dependencies(), true);
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
  }
  // Both conditions are needed: a refresh may still be going on when no job is in flight, and the
  // reverse.
  bool settled() const { return model->jobsInFlight() == 0 && !model->refreshing(); }
  std::vector<std::string> rowIDs() const {
    std::vector<std::string> ids;
    for (const auto& row : model->rows()) ids.push_back(row.id);
    return ids;
  }
  void reset() {
    ModelRow kept;
    kept.id = "kept";
    StoreTestAccess(*model).setRows({kept});
    StoreTestAccess(*model).setFolders({});
    StoreTestAccess(*model).setExternalAPIs({api});
    StoreTestAccess(*model).setClients(std::nullopt);
  }
};

TEST_F(CatalogueReads, EachListIsPublishedFromItsOwnRunAndTheClientsAfterThem) {
  EXPECT_EQ(rowIDs(), (std::vector<std::string>{"demo-7b", "demo-coder-14b"}));
  EXPECT_EQ(model->folders().size(), 1u);
  EXPECT_TRUE(model->clients());
  EXPECT_EQ(h.count("configs --json"), 1);

  // One failing command leaves its own list alone.
  reset();
  h.folder.dir.write("h/apis.json", R"([{"name": "new", "address": "http://h/v1"}])");
  h.knobs(R"({"models": {"exit": 1}})");
  // The count so far is kept, because start-up may already have listed the GPUs; only the
  // difference matters.
  const long gpuRuns = h.count("gpus --json");
  StoreTestAccess(*model).setLegacyRebindAttemptGeneration(4);
  model->reloadModels(false, 30);
  // Checked before the wait, so reloadModels itself must clear the attempt, not the arrival of the
  // read.
  EXPECT_FALSE(model->legacyRebindAttemptGeneration());
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(rowIDs(), std::vector<std::string>{"kept"});
  // reset() emptied the folders, so one folder here comes from this read although the models
  // command failed.
  EXPECT_EQ(model->folders().size(), 1u);
  EXPECT_EQ(model->externalAPIs(), (std::vector<ExternalAPI>{{"new", "http://h/v1", {}}}));
  EXPECT_TRUE(model->clients());
  // One run from start-up and one from this reload.
  EXPECT_EQ(h.count("configs --json"), 2);
  EXPECT_EQ(h.count("gpus --json"), gpuRuns);

  // Asked to, it reads the GPUs too.
  h.knobs("{}");
  model->reloadModels(true, 30);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(h.count("gpus --json"), gpuRuns + 1);
}

TEST_F(CatalogueReads, ATimedOutReadPublishesOnlyTheClientsFailure) {
  reset();
  // Clients that decoded well are planted first; without them, an empty value at the end would not
  // show a replacement.
  StoreTestAccess(*model).setClients(ClientSettings::decode(R"({"base_url":"http://127.0.0.1:8080/v1"})"));
  // The models command takes 1 s against a deadline of 0.3 s, so the read times out.
  h.knobs(R"({"models": {"delay": 1}})");
  model->reloadModels(false, 0.3);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(rowIDs(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(model->folders().empty());
  EXPECT_EQ(model->externalAPIs(), std::vector<ExternalAPI>{api});
  // The client settings are replaced by the failure, not kept.
  EXPECT_FALSE(model->clients());
}

TEST_F(CatalogueReads, AReadOfAnotherRunnerOrAnOlderGenerationIsDropped) {
  const std::vector<std::pair<const char*, std::function<void()>>> moves = {
      {"the runner changed",
       [&] {
         // The added "/." names the same folder but makes the home a different string, which is
         // enough for the runner to count as changed.
         StoreTestAccess(*model).setCli(
             DailyCLI{model->cli()->python, model->cli()->script, *model->cli()->home + "/.", false});
       }},
      {"a newer read started", [&] { StoreTestAccess(*model).outdateCatalogue(); }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    reset();
    h.knobs(R"({"models": {"delay": 0.3}})");
    model->reloadModels(false, 30);
    // The models command still sleeps for 0.3 s here, so the change lands between the start of the
    // read and its result.
    move();
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    EXPECT_EQ(rowIDs(), std::vector<std::string>{"kept"});
    EXPECT_EQ(model->externalAPIs(), std::vector<ExternalAPI>{api});
    EXPECT_FALSE(model->clients());
  }
}

}  // namespace
