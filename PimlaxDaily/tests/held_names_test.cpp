// Names the application reads from files and from the runtime's status (configurations, models,
// GPUs): the records the screens draw from show each as held, while what is sent back keeps it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/model_row.h"
#include "configs/config_store.h"
#include "held_names.h"
#include "loading/load_request.h"
#include "pages/config_panel.h"
#include "pages/dashboard_records.h"
#include "pages/main_view_model.h"
#include "placement/gpu_device.h"
#include "status/daily_status.h"

namespace {

using nlohmann::json;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `text` shows the name as it is to be shown, and none of what it holds when that differs.
void showsAsHeld(const std::string& text, const HeldName& name, const char* where) {
  EXPECT_TRUE(holds(text, name.shown)) << name.label << " in " << where << ": " << text;
  if (name.held != name.shown) {
    EXPECT_FALSE(holds(text, name.held)) << name.label << " in " << where;
  }
}

TEST(NamesFromFiles, ShowAsHeldWhileTheirIdsStay) {
  for (const HeldName& name : heldNames()) {
    SCOPED_TRACE(name.label);
    // A hand-edited configurations.json: the name, its model's id and its GPU's name all held.
    const json document = {
        {"schema", 1},
        {"configurations",
         {{name.held,
           {{"model", name.held},
            {"settings", {{"default_max_tokens", 4096}}},
            {"gpus", {{{"device_id", "pci:a"}, {"backend", "hip"}, {"name", name.held}}}}}}}}};
    const auto store = ConfigStore::make(document.dump());
    ASSERT_TRUE(store);
    const Configuration& config = store->configurations.at(name.held);
    EXPECT_EQ(config.name, name.held);
    EXPECT_EQ(config.shownName(), name.shown);
    EXPECT_EQ(config.gpus.at(0).name, name.held);
    const auto entries = pages::configPanelEntries(
        {name.held}, *store, [](const std::string&) { return std::nullopt; }, std::vector<ModelRow>{}, {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, name.held);
    EXPECT_EQ(entries[0].modelId, name.held);
    EXPECT_EQ(entries[0].title, name.shown);
    EXPECT_EQ(entries[0].modelTitle, name.shown);
    EXPECT_EQ(entries[0].gpuText, name.shown);

    // A GGUF in a model folder named so, and a registered model of that id.
    const auto rows = ModelRow::rows(json{{"gguf", "/models/x.gguf"}, {"name", name.held}}.dump() + "\n" +
                                     json{{"id", name.held}, {"registered", true}}.dump());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, name.shown);
    EXPECT_EQ(rows[0].name, name.held);
    EXPECT_EQ(rows[0].id, "file:/models/x.gguf");
    EXPECT_EQ(rows[1].title, name.shown);
    EXPECT_EQ(rows[1].id, name.held);

    // The Mac's own GPU as the runtime names it, a saved GPU while away.
    GPUDevice metal;
    metal.device_id = "metal:0";
    metal.backend = "metal";
    metal.name = "Apple " + name.held;
    EXPECT_EQ(metal.displayName(), name.shown);
    EXPECT_EQ(config.gpus.at(0).detached().name, name.held);

    // The status's model, the dashboard's bar for it, and a load asked through the API.
    const auto status = DailyStatus::make(json{{"health", "healthy"}, {"model", name.held}}.dump());
    ASSERT_TRUE(status);
    showsAsHeld(status->title(), name, "the status title");
    pages::WorkloadFacts facts;
    facts.llmModel = name.held;
    const auto bars = pages::dashboardWorkloads(facts);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].id.token(), name.held);
    showsAsHeld(bars[0].title, name, "a dashboard bar");
    const auto alert = pages::loadRequestAlert(LoadRequest{"r1", name.held, name.held});
    showsAsHeld(alert.title, name, "the load request's title");
    showsAsHeld(alert.message, name, "the load request's message");
  }
}

}  // namespace
