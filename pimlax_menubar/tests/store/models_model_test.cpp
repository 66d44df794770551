// The models' object on its own: no store, no executor, no process. The changes it tells and the
// jobs it hands off the interface thread are written down.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "records/shown_text.h"
#include "store/models_model.h"

namespace {

using store::ModelsModel;
using store::Property;

struct ModelsRig {
  std::vector<Property> changes;
  std::vector<std::function<void(std::stop_token)>> offThread;
  ModelsModel model{wiring()};

  // Only what the object's own state needs: the rest of the store is not there.
  ModelsModel::Wiring wiring() {
    ModelsModel::Wiring made;
    made.changed = [this](Property property) { changes.push_back(property); };
    made.offThread = [this](std::function<void(std::stop_token)> job) {
      offThread.push_back(std::move(job));
    };
    return made;
  }

  std::vector<Property> collect() { return std::exchange(changes, {}); }
};

ModelRow titled(std::string id, std::string title) {
  ModelRow r;
  r.id = std::move(id);
  r.title = std::move(title);
  return r;
}

// A re-read keeps the index by id while every id stays in its place: each case reads every id once
// (the index is made), writes the next rows and then finds every id as a search from the front
// finds it, with one change told exactly when a row differs, and the places of the rows it rewrote
// told while every id stays in its place (none told otherwise: a view then reads every row).
TEST(ModelsModel, RowRewritesFindEveryIdWhereItNowStands) {
  using Rows = std::vector<ModelRow>;
  using Places = std::vector<std::size_t>;
  const auto row = titled;
  struct Case {
    const char* name;
    Rows before;
    Rows after;
    std::optional<std::vector<std::size_t>> places;
  };
  const std::vector<Case> cases{
      {"nothing changed", {row("a", "1"), row("b", "2")}, {row("a", "1"), row("b", "2")}, Places{}},
      {"one title changed", {row("a", "1"), row("b", "2")}, {row("a", "1"), row("b", "3")}, Places{1}},
      {"two titles changed around one kept",
       {row("a", "1"), row("b", "2"), row("c", "3")},
       {row("a", "0"), row("b", "2"), row("c", "4")},
       Places{0, 2}},
      {"two ids swapped", {row("a", "1"), row("b", "2")}, {row("b", "2"), row("a", "1")}, std::nullopt},
      {"an id renamed in place",
       {row("a", "1"), row("b", "2")},
       {row("a", "1"), row("c", "2")},
       std::nullopt},
      {"the first of equal ids renamed",
       {row("a", "1"), row("a", "2")},
       {row("x", "1"), row("a", "2")},
       std::nullopt},
      {"a second of an id appears first",
       {row("b", "1"), row("a", "2")},
       {row("a", "0"), row("a", "2")},
       std::nullopt},
      {"a row added", {row("a", "1")}, {row("a", "1"), row("b", "2")}, std::nullopt},
      {"a row removed", {row("a", "1"), row("b", "2")}, {row("b", "2")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelsRig m;
    m.model.setRows(c.before);
    m.collect();
    for (const ModelRow& r : c.before) ASSERT_NE(m.model.findRow(r.id), nullptr);
    const std::int64_t seen = m.model.rowsRevision();
    m.model.setRows(c.after);
    EXPECT_EQ(m.model.rows(), c.after);
    EXPECT_EQ(m.collect(), c.before == c.after ? std::vector<Property>{} : std::vector{Property::rows});
    EXPECT_EQ(m.model.rowsChangedSince(seen), c.places);
    for (const std::string id : {"a", "b", "c", "x"}) {
      SCOPED_TRACE(id);
      const auto first =
          std::find_if(c.after.begin(), c.after.end(), [&](const ModelRow& r) { return r.id == id; });
      const ModelRow* found = m.model.findRow(id);
      const std::optional<ModelRow> copied = m.model.row(id);
      if (first == c.after.end()) {
        EXPECT_EQ(found, nullptr);
        EXPECT_FALSE(copied);
        continue;
      }
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->id, id);
      EXPECT_EQ(found->title, first->title);
      EXPECT_EQ(copied, *first);
    }
  }
}

// Writes read at once tell every place any of them rewrote; one that moved ids among them, or more
// than are kept, tells none.
TEST(ModelsModel, RowChangesReadTogetherTellEveryPlaceOrNone) {
  auto rows = [](std::vector<std::string> titles, std::string moved = {}) {
    std::vector<ModelRow> made;
    for (std::size_t at = 0; at < titles.size(); ++at)
      made.push_back(titled(at == 0 && !moved.empty() ? moved : "m" + std::to_string(at), titles[at]));
    return made;
  };
  using Places = std::vector<std::size_t>;
  ModelsRig m;
  ModelsModel& model = m.model;
  model.setRows(rows({"a", "b", "c", "d"}));
  const std::int64_t seen = model.rowsRevision();
  model.setRows(rows({"a", "b", "C", "d"}));
  model.setRows(rows({"A", "b", "C", "d"}));
  EXPECT_EQ(model.rowsChangedSince(seen), (Places{0, 2}));
  EXPECT_EQ(model.rowsChangedSince(seen + 1), (Places{0}));
  EXPECT_EQ(model.rowsChangedSince(model.rowsRevision()), Places{});
  EXPECT_EQ(model.rowsChangedSince(model.rowsRevision() + 1), std::nullopt);
  model.setRows(rows({"A", "b", "C", "d"}, "renamed"));
  model.setRows(rows({"A", "B", "C", "d"}, "renamed"));
  EXPECT_EQ(model.rowsChangedSince(seen), std::nullopt);
  const std::int64_t afterMove = model.rowsRevision() - 1;
  EXPECT_EQ(model.rowsChangedSince(afterMove), (Places{1}));
  const std::int64_t beforeMany = model.rowsRevision();
  for (int i = 0; i < 40; ++i) model.setRows(rows({"A", "B", "C", std::to_string(i)}, "renamed"));
  EXPECT_EQ(model.rowsChangedSince(beforeMany), std::nullopt);
  EXPECT_EQ(model.rowsChangedSince(model.rowsRevision() - 1), (Places{3}));
}

// A long list replaced is freed off the interface thread, a short one at once: the job handed off
// holds the old rows, whatever the write changed.
TEST(ModelsModel, ALongListReplacedIsFreedOffTheInterfaceThread) {
  auto many = [](std::size_t count, const std::string& title) {
    std::vector<ModelRow> made;
    for (std::size_t at = 0; at < count; ++at) made.push_back(titled("m" + std::to_string(at), title));
    return made;
  };
  struct Case {
    const char* name;
    std::size_t before;
    std::size_t after;
    std::string title;
    std::size_t handedOff;
  };
  const Case cases[] = {
      {"a few rows rewritten", 255, 255, "new", 0},
      {"many rows rewritten", 256, 256, "new", 1},
      {"many rows read again unchanged", 300, 300, "old", 1},
      {"many rows replaced by a few", 300, 3, "new", 1},
      {"a few rows replaced by many", 3, 300, "new", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelsRig m;
    m.model.setRows(many(c.before, "old"));
    m.offThread.clear();
    m.model.setRows(many(c.after, c.title));
    EXPECT_EQ(m.offThread.size(), c.handedOff);
    EXPECT_EQ(m.model.rows(), many(c.after, c.title));
    for (auto& job : m.offThread) job(std::stop_token{});
  }
}

// Each published value tells one change when it differs and none when written again; the plans
// being read are the store's bookkeeping and tell none; a plan's error from the runner is kept
// bounded.
TEST(ModelsModel, EachValueTellsItsChangeOnceAndPlanErrorsAreBounded) {
  ModelsRig m;
  PlacementPlan plan;
  plan.model = "m";
  const std::string overlong = std::string(2000, 'x') + "\n";
  struct Case {
    const char* name;
    std::function<void()> write;
    std::vector<Property> told;
  };
  std::vector<std::string> logged;
  records::setTextLog([&](std::string_view where, std::string_view) { logged.emplace_back(where); });
  const Case cases[] = {
      {"rows", [&] { m.model.setRows({titled("m", "M")}); }, {Property::rows}},
      {"engines",
       [&] {
         m.model.setEngines({{"m", ModelEngines{}}});
       },
       {Property::engines}},
      {"plans",
       [&] {
         m.model.setPlans({{"m", plan}});
       },
       {Property::plans}},
      {"plan errors",
       [&] {
         m.model.setPlanErrors({{"m", overlong}});
       },
       {Property::planErrors}},
      {"calibrations",
       [&] {
         m.model.setCalibrations({{"m", Calibration::unavailable("no")}});
       },
       {Property::calibrations}},
      {"planning", [&] { m.model.setPlanning({"m"}); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(m.collect(), c.told);
    c.write();
    EXPECT_EQ(m.collect(), std::vector<Property>{});
  }
  records::setTextLog({});
  ASSERT_TRUE(m.model.planErrors().contains("m"));
  EXPECT_LT(m.model.planErrors().at("m").size(), 1000u);
  EXPECT_EQ(logged, std::vector<std::string>{"planErrors"});
  EXPECT_EQ(m.model.planning(), std::set<std::string>{"m"});
  EXPECT_TRUE(m.model.plans().contains("m"));
  EXPECT_TRUE(m.model.engines().contains("m"));
  EXPECT_TRUE(m.model.calibrations().contains("m"));
}

// The catalogue's read begun last alone publishes; one outdated by the fixtures publishes nothing.
TEST(ModelsModel, TheLatestCatalogueReadAloneApplies) {
  ModelsRig m;
  const auto older = m.model.beginCatalogueRead();
  const auto newer = m.model.beginCatalogueRead();
  EXPECT_FALSE(m.model.catalogueReadApplies(older));
  EXPECT_TRUE(m.model.catalogueReadApplies(newer));
  const std::int64_t generation = m.model.modelReadGeneration();
  const auto last = m.model.beginCatalogueRead();
  EXPECT_EQ(m.model.modelReadGeneration(), generation + 1);
  m.model.outdateCatalogue();
  EXPECT_FALSE(m.model.catalogueReadApplies(last));
}

}  // namespace
