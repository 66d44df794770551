/*
 * Checks the logic behind the configuration and GPU pages: functions that turn plain facts into
 * labels, enabled states, tooltips and notices, called here without any widget. The tables for the
 * Load button and the detail page start each row from a good baseline and change a few fields, so
 * rows with two conditions show which rule wins. For a card, facts go through configLoadConditions
 * and then configLoadButton; for the detail page, configDetailValues derives values from the facts
 * and configDetailView takes both. Tests that compare translated texts open a LanguageScope before
 * the calls, since the wording depends on it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "pages/config_detail.h"
#include "pages/config_panel.h"
#include "pages/gpu_page.h"
#include "pages/launch_group_model.h"
#include "plan_fixtures.h"
#include "unicode/blanks.h"

namespace {

using pages::ColourRole;
using pages::ConfigLoadButton;
using pages::ConfigLoadConditions;
using pages::ConfigNotice;

// This helper and the next both set the backend to hip, so a saved GPU and a connected device
// differ by id and name alone.
ConfigGPU cfgGPU(const std::string& id, const std::string& name) { return {id, "hip", name}; }

GPUDevice cfgDevice(const std::string& id, const std::string& name) {
  GPUDevice d;
  d.device_id = id;
  d.backend = "hip";
  d.name = name;
  return d;
}

// The stored configuration and the page's draft both take these settings, so the two start out
// equal.
ModelSettings cfgSettings() { return ModelSettings(0, std::nullopt, std::nullopt, 4096, 300); }

Configuration cfgConfig(const std::string& name, const std::string& model, std::vector<ConfigGPU> gpus,
                        Configuration::Kind kind = Configuration::Kind::llm) {
  return Configuration(name, model, kind, cfgSettings(), std::move(gpus));
}

TEST(ConfigPanelEntries, FollowTheOrderAndReadTheStore) {
  LanguageScope ja("ja");
  ConfigStore store;
  store.configurations.emplace("a", cfgConfig("a", "m1", {cfgGPU("pci:a", "GPU-A")}));
  store.configurations.emplace("b",
                               cfgConfig("b", "m1", {cfgGPU("pci:a", "GPU-A"), cfgGPU("pci:b", "GPU-B")}));
  store.configurations.emplace("bare", cfgConfig("bare", "m2", {}));
  store.defaults["m1"] = "b";
  // m1 2 has a model but is not in the store, which makes it an unsaved configuration; ghost is
  // missing here as well and so has no model.
  const std::map<std::string, std::string> models{{"a", "m1"}, {"b", "m1"}, {"m1 2", "m1"}, {"bare", "m2"}};
  const auto configModel = [&](const std::string& n) -> std::optional<std::string> {
    const auto it = models.find(n);
    return it == models.end() ? std::nullopt : std::optional(it->second);
  };
  // Only m1 gets a row, so the entry for m2 has to fall back to the model's id as its title.
  std::vector<ModelRow> rows(1);
  rows[0].id = "m1";
  rows[0].title = "Model One";

  // The last argument holds the recent names. Both a and b are in it, but only the first one is
  // marked as last.
  const auto entries =
      pages::configPanelEntries({"a", "b", "m1 2", "bare", "ghost"}, store, configModel, rows, {"a", "b"});
  // Stops here on a wrong count, because the loop below indexes entries by the size of want.
  ASSERT_EQ(entries.size(), 5u);
  struct Expect {
    std::string name, modelId, title, gpu;
    bool last, isDefault, saved;
    std::optional<std::string> task;
  };
  // An unsaved entry says so where the GPUs would stand, while bare is saved with no GPU and shows
  // an empty text. The entries whose model has no row, bare and ghost, get no plan task.
  const std::vector<Expect> want{
      {"a", "m1", "Model One", "GPU-A", true, false, true, "m1"},
      {"b", "m1", "Model One", "GPU-A + GPU-B", false, true, true, "m1"},
      {"m1 2", "m1", "Model One", "未保存", false, false, false, "m1"},
      {"bare", "m2", "m2", "", false, false, true, std::nullopt},
      {"ghost", "", "", "未保存", false, false, false, std::nullopt},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].modelId, want[i].modelId);
    EXPECT_EQ(entries[i].modelTitle, want[i].title);
    EXPECT_EQ(entries[i].gpuText, want[i].gpu);
    EXPECT_EQ(entries[i].last, want[i].last);
    EXPECT_EQ(entries[i].isDefault, want[i].isDefault);
    EXPECT_EQ(entries[i].saved, want[i].saved);
    EXPECT_EQ(entries[i].planTask, want[i].task);
  }

  // Without recent names nothing is "last".
  for (const auto& e : pages::configPanelEntries({"a", "b"}, store, configModel, rows, {}))
    EXPECT_FALSE(e.last);
}

TEST(ConfigGridColumns, FixedCardsPerWidth) {
  // The steps fit cards 168 wide with gaps of 12: two need 168 + 12 + 168 = 348, three 528 and
  // four 708. Each step is tried at its first width, and the first two also one below it. A width
  // of 0 or less still gives one column, so a layout never divides by zero columns.
  const std::vector<std::pair<int, int>> cases{{0, 1},   {167, 1}, {168, 1}, {347, 1}, {348, 2},
                                               {527, 2}, {528, 3}, {564, 3}, {708, 4}, {-50, 1}};
  for (const auto& [width, columns] : cases) EXPECT_EQ(pages::configGridColumns(width), columns) << width;
}

// The baseline for each row below: saved and with a plan, which gives an enabled Load without a
// tooltip.
ConfigLoadConditions cfgLoadable() {
  ConfigLoadConditions c;
  c.saved = true;
  c.noPlan = false;
  return c;
}

TEST(ConfigLoadButtonTable, FirstMatchingRules) {
  LanguageScope ja("ja");
  struct Case {
    const char* what;
    std::function<void(ConfigLoadConditions&)> set;
    ConfigLoadButton want;
  };
  const std::string owner =
      "現在の所有者の状態では Load できません。設定変更・停止・Loadは送信していません。";
  const std::string review = "前回保存した会話・API設定から版が変わっています。構成を開いて確認します";
  // Rows with two conditions fix the order: running beats loading and hides the refusal, a refusal
  // beats a missing plan, and the owner's state beats the budget. A needed review changes label
  // and tooltip but does not disable the button by itself; while loading, the label gives way and
  // the review's tooltip stays. A blocker's text counts only when the plan is over budget.
  const std::vector<Case> cases{
      {"plain", [](auto&) {}, {"Load", true, ""}},
      {"unsaved", [](auto& c) { c.saved = false; }, {"Load", false, ""}},
      {"unsaved and reviewed",
       [](auto& c) {
         c.saved = false;
         c.reviewNeeded = true;
       },
       {"確認して Load", false, review}},
      {"running hides its refusal",
       [](auto& c) {
         c.running = true;
         c.refusal = "この構成は稼働中です。Load は送信していません。";
       },
       {"稼働中", false, ""}},
      {"loading", [](auto& c) { c.loading = true; }, {"読み込み中", false, ""}},
      {"running beats loading",
       [](auto& c) {
         c.loading = true;
         c.running = true;
       },
       {"稼働中", false, ""}},
      {"refused", [](auto& c) { c.refusal = "no"; }, {"Load", false, "no"}},
      {"refusal beats no plan",
       [](auto& c) {
         c.refusal = "no";
         c.noPlan = true;
       },
       {"Load", false, "no"}},
      {"no plan", [](auto& c) { c.noPlan = true; }, {"Load", false, "状態を確認中…"}},
      {"no plan, read failed",
       [](auto& c) {
         c.noPlan = true;
         c.planError = "boom";
       },
       {"Load", false, "boom"}},
      {"owner",
       [](auto& c) {
         c.ownerRefuses = true;
         c.overBudget = true;
       },
       {"Load", false, owner}},
      {"over budget",
       [](auto& c) { c.overBudget = true; },
       {"Load", false, "GPU の予算に収まらないため Load できません"}},
      {"over budget, blocker",
       [](auto& c) {
         c.overBudget = true;
         c.loadBlocker = "X";
       },
       {"Load", false, "X"}},
      {"blocker alone is no tooltip", [](auto& c) { c.loadBlocker = "X"; }, {"Load", true, ""}},
      {"review", [](auto& c) { c.reviewNeeded = true; }, {"確認して Load", true, review}},
      {"review while loading",
       [](auto& c) {
         c.reviewNeeded = true;
         c.loading = true;
       },
       {"読み込み中", false, review}},
      {"wrong runtime", [](auto& c) { c.wrongRuntime = true; }, {"Load", false, ""}},
      {"busy", [](auto& c) { c.busy = true; }, {"Load", false, ""}},
      {"busy and reviewed",
       [](auto& c) {
         c.busy = true;
         c.reviewNeeded = true;
       },
       {"確認して Load", false, review}},
  };
  for (const auto& test : cases) {
    // A fresh copy for each row, so that no condition carries over to the next.
    auto c = cfgLoadable();
    test.set(c);
    EXPECT_EQ(pages::configLoadButton(c), test.want) << test.what;
  }
}

TEST(ConfigLoadConditionsFromFacts, MissingPlanOrSettingsHoldNothing) {
  // No plan is set, so the conditions that need one must come out false instead of being guessed,
  // while the read error is passed on for the tooltip.
  pages::ConfigLoadFacts facts;
  facts.saved = true;
  facts.settings = cfgSettings();
  facts.planError = "boom";
  auto c = pages::configLoadConditions(facts);
  EXPECT_TRUE(c.noPlan);
  EXPECT_FALSE(c.overBudget);
  EXPECT_FALSE(c.ownerRefuses);
  EXPECT_FALSE(c.reviewNeeded);
  EXPECT_EQ(c.planError, "boom");

  // Wrong runtime: a Mac-GPU-only runner with no row or a row that is not a Mac GPU model.
  for (const auto& [metalOnly, rowMetal, wrong] : std::vector<std::tuple<bool, std::optional<bool>, bool>>{
           {true, std::nullopt, true}, {true, false, true}, {true, true, false}, {false, false, false}}) {
    // Each round sets both inputs, so the facts can be reused without one row affecting the next.
    facts.metalOnly = metalOnly;
    facts.rowMetal = rowMetal;
    EXPECT_EQ(pages::configLoadConditions(facts).wrongRuntime, wrong);
  }
}

// Configuration a, opened and untouched: the typed name and the draft settings match what is
// stored, and that is what keeps Save disabled until a row changes something.
pages::ConfigDetailFacts cfgSavedFacts() {
  pages::ConfigDetailFacts f;
  f.name = "a";
  f.nameText = "a";
  f.stored = cfgConfig("a", "m1", {cfgGPU("pci:a", "GPU-A")});
  f.settings = cfgSettings();
  return f;
}

// Filled in by hand instead of through configDetailValues, so that the table below tests the
// view's rules alone.
pages::ConfigDetailValues cfgGoodValues() {
  pages::ConfigDetailValues v;
  v.saveable = true;
  v.loadable = true;
  return v;
}

TEST(ConfigDetailViewTable, StatusButtonsAndMenu) {
  LanguageScope ja("ja");
  struct Case {
    const char* what;
    std::function<void(pages::ConfigDetailFacts&, pages::ConfigDetailValues&)> set;
    std::string status;
    ColourRole tone;
    bool save;
    std::string load;
    // While the model loads, the label changes but the button stays enabled here, unlike the
    // card's button in the table above.
    bool loadEnabled;
    std::string tooltip;
    // Expected false where the configuration is not saved, and where it is the default already.
    bool makeDefault;
  };
  const std::string unsaved = "未保存：名前を付けて保存すると残ります";
  // A changed draft or an unsaved configuration makes the button save before it loads, and the
  // label says so; a new name alone enables Save but leaves the label as Load. Missing GPUs close
  // Load and keep Save open, because the placement can be saved with another GPU. An empty name or
  // a busy page closes both once there are changes. A refusal's text replaces that of the
  // speculative block in the tooltip, and only the refusal disables the button.
  const std::vector<Case> cases{
      {"unchanged", [](auto&, auto&) {}, "保存済み", ColourRole::secondary, false, "Load", true, "", true},
      {"changed", [](auto& f, auto&) { f.changed = true; }, "保存済み", ColourRole::secondary, true,
       "保存して Load", true, "", true},
      {"renamed", [](auto& f, auto&) { f.nameText = "b2"; }, "保存済み", ColourRole::secondary, true, "Load",
       true, "", true},
      {"renamed to itself", [](auto& f, auto&) { f.nameText = "\u3000a "; }, "保存済み",
       ColourRole::secondary, false, "Load", true, "", true},
      {"unsaved",
       [](auto& f, auto&) {
         f.stored.reset();
         f.name = f.nameText = "m1 2";
       },
       unsaved, ColourRole::secondary, true, "保存して Load", true, "", false},
      {"unsaved, model running",
       [](auto& f, auto&) {
         f.stored.reset();
         f.running = true;
       },
       unsaved, ColourRole::ready, true, "保存して Load", true, "", false},
      {"running", [](auto& f, auto&) { f.running = true; }, "稼働中", ColourRole::ready, false, "Load", true,
       "", true},
      {"loading", [](auto& f, auto&) { f.loading = true; }, "読み込み中", ColourRole::secondary, false,
       "読み込み中", true, "", true},
      {"default", [](auto& f, auto&) { f.isDefault = true; }, "保存済み・このモデルの既定",
       ColourRole::secondary, false, "Load", true, "", false},
      {"running configuration refused",
       [](auto& f, auto&) {
         f.configRunning = true;
         f.refusal = "r";
       },
       "保存済み", ColourRole::secondary, false, "稼働中", false, "r", true},
      {"review",
       [](auto& f, auto& v) {
         f.changed = true;
         v.reviewNeeded = true;
       },
       "保存済み", ColourRole::secondary, true, "現在の版で保存して Load", true, "", true},
      {"busy",
       [](auto& f, auto&) {
         f.changed = true;
         f.busy = true;
       },
       "保存済み", ColourRole::secondary, false, "保存して Load", false, "", true},
      {"not saveable",
       [](auto& f, auto& v) {
         f.changed = true;
         v.saveable = false;
       },
       "保存済み", ColourRole::secondary, false, "保存して Load", false, "", true},
      {"not loadable",
       [](auto& f, auto& v) {
         f.changed = true;
         v.loadable = false;
       },
       "保存済み", ColourRole::secondary, true, "保存して Load", false, "", true},
      {"missing GPUs never stop saving",
       [](auto& f, auto& v) {
         f.changed = true;
         v.missingGPUs = {"GPU-A"};
       },
       "保存済み", ColourRole::secondary, true, "保存して Load", false, "", true},
      {"empty name",
       [](auto& f, auto&) {
         f.changed = true;
         f.nameText.clear();
       },
       "保存済み", ColourRole::secondary, false, "保存して Load", false, "", true},
      {"speculative block", [](auto&, auto& v) { v.speculativeBlock = "R"; }, "保存済み",
       ColourRole::secondary, false, "Load", true, "R", true},
      {"refusal beats the block",
       [](auto& f, auto& v) {
         v.speculativeBlock = "R";
         f.refusal = "no";
       },
       "保存済み", ColourRole::secondary, false, "Load", false, "no", true},
  };
  for (const auto& test : cases) {
    auto f = cfgSavedFacts();
    auto v = cfgGoodValues();
    test.set(f, v);
    const auto view = pages::configDetailView(f, v);
    SCOPED_TRACE(test.what);
    EXPECT_EQ(view.status, test.status);
    EXPECT_EQ(view.statusTone, test.tone);
    EXPECT_EQ(view.saveEnabled, test.save);
    EXPECT_EQ(view.loadLabel, test.load);
    EXPECT_EQ(view.loadEnabled, test.loadEnabled);
    EXPECT_EQ(view.loadTooltip, test.tooltip);
    EXPECT_EQ(view.makeDefaultEnabled, test.makeDefault);
    // Rules without a column of their own because they hold in each row: rebind follows the review
    // flag, and the menu closes only while the page is busy.
    EXPECT_EQ(view.rebind, v.reviewNeeded);
    EXPECT_EQ(view.menuEnabled, !f.busy);
  }
}

TEST(ConfigDetailNotices, AllInTheirOrder) {
  LanguageScope ja("ja");
  auto f = cfgSavedFacts();
  // Nearly all causes are set at once, so that one comparison shows the whole order.
  f.plan = PlacementPlan{};
  f.plan->loadBlocker = "X";
  f.plan->settings.httpProfileChanges = {"v1 -> v2", "chat"};
  f.refusal = "refused";
  f.loading = true;
  f.progress = true;
  // Starts from empty values, not from the good ones, since the first part of this test looks at
  // notices and leaves the buttons alone.
  pages::ConfigDetailValues v;
  v.speculativeBlock = "R";
  v.reviewNeeded = true;
  v.versionUnchecked = true;
  v.gpuChoiceNeeded = true;
  v.missingGPUs = {"GPU-A", "GPU-B"};
  using K = ConfigNotice::Kind;
  // Reduces a view to the kinds of its notices, so the order can be compared apart from the texts.
  auto kinds = [](const pages::ConfigDetailView& view) {
    std::vector<K> out;
    for (const auto& n : view.notices) out.push_back(n.kind);
    return out;
  };
  auto view = pages::configDetailView(f, v);
  // The refusal waits while the model loads.
  EXPECT_EQ(kinds(view), (std::vector<K>{K::speculative, K::review, K::versionUnchecked, K::blocker,
                                         K::planFacts, K::gpuChoice, K::missing, K::progress}));
  // The block's reason, R here, is set into a longer sentence that also says how to make the
  // configuration loadable again.
  EXPECT_EQ(view.notices[0].text,
            "保存のみ：R。Load するには候補生成を「なし」にするか、検証済みの条件に戻してください。");
  // The lines under the review notice come from the plan's httpProfileChanges, in their order.
  EXPECT_EQ(view.notices[1].lines, (std::vector<std::string>{"v1 -> v2", "chat"}));
  EXPECT_EQ(view.notices[6].text,
            "GPU-A・GPU-B が接続されていないため Load できません。配置の「付け替え先」で接続中の GPU "
            "に替えて保存できます。");

  // With loading off, the refusal takes its place ahead of the blocker and the progress notice
  // goes, even though f.progress is still set.
  f.loading = false;
  view = pages::configDetailView(f, v);
  EXPECT_EQ(kinds(view), (std::vector<K>{K::speculative, K::review, K::versionUnchecked, K::refusal,
                                         K::blocker, K::planFacts, K::gpuChoice, K::missing}));
  // Marking this very configuration as running takes the count from eight to seven.
  f.configRunning = true;
  EXPECT_EQ(pages::configDetailView(f, v).notices.size(), 7u);

  // The refusal is still set at this point, but no notice speaks of it while the configuration
  // runs. All the others came from the plan or from the values, so none is left.
  f.plan.reset();
  EXPECT_TRUE(pages::configDetailView(f, pages::ConfigDetailValues{}).notices.empty());

  // A change the service refused comes first, by the buttons it was asked with.
  f.changeRefusal = "/h/configurations.json: Expecting value: line 1 column 1";
  view = pages::configDetailView(f, v);
  ASSERT_FALSE(view.notices.empty());
  EXPECT_EQ(view.notices[0].kind, K::changeRefused);
  EXPECT_EQ(view.notices[0].text,
            "構成の変更は実行されていません：/h/configurations.json: Expecting value: line 1 column 1");

  // Saved elsewhere since the edits began: said above all, with the values now saved; neither Save
  // nor Load (which saves first) would keep that save.
  auto edited = cfgSavedFacts();
  edited.changed = true;
  edited.changeRefusal = f.changeRefusal;
  // Set beside the refused change, so that the order of the two notices is tested as well.
  edited.conflict = "saved elsewhere";
  edited.conflictLines = {"settings.context_tokens: 32768 \u2192 8192"};
  view = pages::configDetailView(edited, cfgGoodValues());
  ASSERT_GE(view.notices.size(), 2u);
  // Compared as a whole, so the lines with the saved values are checked along with kind and text.
  EXPECT_EQ(view.notices[0], (pages::ConfigNotice{K::conflict, "saved elsewhere", edited.conflictLines}));
  EXPECT_EQ(view.notices[1].kind, K::changeRefused);
  // The values allow both saving and loading and the draft is changed, so the conflict alone
  // closes the two buttons.
  EXPECT_FALSE(view.saveEnabled);
  EXPECT_FALSE(view.loadEnabled);
  // Only the conflict is cleared. The refused change remains and both buttons open again, so a
  // refusal of that kind tells the user something but blocks nothing.
  edited.conflict.reset();
  view = pages::configDetailView(edited, cfgGoodValues());
  EXPECT_TRUE(view.saveEnabled && view.loadEnabled);
}

TEST(ConfigDetailNotices, AgentEntryOnlyBesideANonMacPlan) {
  // The entry is there before any plan has been read, and goes only for a Mac GPU plan or when
  // there are no settings.
  auto f = cfgSavedFacts();
  EXPECT_TRUE(pages::configDetailView(f, {}).agentEntry);
  f.plan = PlacementPlan{};
  EXPECT_TRUE(pages::configDetailView(f, {}).agentEntry);
  f.plan->metal = true;
  EXPECT_FALSE(pages::configDetailView(f, {}).agentEntry);
  // The plan is removed first, so the missing settings are the only reason left for the entry to
  // go.
  f.plan.reset();
  f.settings.reset();
  EXPECT_FALSE(pages::configDetailView(f, {}).agentEntry);
}

TEST(ConfigDetailValuesFromFacts, MissingGPUsByEitherPath) {
  auto f = cfgSavedFacts();
  // Two saved GPUs, so that one can be connected while the other is missing.
  f.stored = cfgConfig("b", "m1", {cfgGPU("pci:a", "GPU-A"), cfgGPU("pci:b", "GPU-B")});
  // Without a plan: the saved GPUs against the connected ones.
  f.gpus = {cfgDevice("pci:b", "GPU-B")};
  EXPECT_EQ(pages::configDetailValues(f).missingGPUs, (std::vector<std::string>{"GPU-A"}));
  // With nothing connected both are missing, named in the order in which they were saved.
  f.gpus.clear();
  EXPECT_EQ(pages::configDetailValues(f).missingGPUs, (std::vector<std::string>{"GPU-A", "GPU-B"}));
  // No plan and nothing stored leaves no GPU to look for, so the list is empty and not an error.
  f.stored.reset();
  EXPECT_TRUE(pages::configDetailValues(f).missingGPUs.empty());

  // With a plan: the placement's GPUs, and nothing while the plan knows no GPU.
  f.plan = PlacementPlan{};
  // The placement asks for both GPUs with 24 each, which adds up to its 48. It carries ids but no
  // names.
  f.settings->gpuPlacement = GPUPlacementRequest(48, {{"pci:a", "hip", "e", 24}, {"pci:b", "hip", "e", 24}});
  f.gpus = {cfgDevice("pci:b", "GPU-B")};
  auto values = pages::configDetailValues(f);
  EXPECT_TRUE(values.missingGPUs.empty());
  EXPECT_FALSE(values.gpuChoiceNeeded);
  // Once the plan knows its GPUs, pci:a can be reported, and its name GPU-A comes from this list.
  // pci:b is connected and stays out.
  f.plan->known = {cfgDevice("pci:a", "GPU-A"), cfgDevice("pci:b", "GPU-B")};
  EXPECT_EQ(pages::configDetailValues(f).missingGPUs, (std::vector<std::string>{"GPU-A"}));

  // No GPU in the draft of a plan that is not a Mac GPU plan: a choice is needed and nothing saves.
  f.settings->gpuPlacement.reset();
  values = pages::configDetailValues(f);
  EXPECT_TRUE(values.gpuChoiceNeeded);
  EXPECT_FALSE(values.saveable);
  f.plan->metal = true;
  EXPECT_FALSE(pages::configDetailValues(f).gpuChoiceNeeded);
}

TEST(ConfigDetailColumns, Thresholds) {
  // Each threshold belongs to the wider layout: 1049 gives one column and 1050 two, 1349 two and
  // 1350 three.
  for (const auto& [width, columns] :
       std::vector<std::pair<int, int>>{{0, 1}, {1049, 1}, {1050, 2}, {1349, 2}, {1350, 3}, {2400, 3}})
    EXPECT_EQ(pages::configDetailColumns(width), columns) << width;
}

// The service's rule of configuration names, from the table its own check is tested against: the
// popover refuses exactly the names the service would refuse, for the same reason.
TEST(ConfigNameRule, FollowsTheServicesTable) {
  using pages::ConfigNameFault;
  // Maps the table's words to the enum. A word not listed here makes at() throw, so a new kind of
  // fault in the table fails this test until it is added.
  const std::map<std::string, ConfigNameFault> faults = {
      {"none", ConfigNameFault::none},          {"empty", ConfigNameFault::empty},
      {"length", ConfigNameFault::length},      {"dash", ConfigNameFault::dash},
      {"control", ConfigNameFault::control},    {"white_space", ConfigNameFault::whiteSpace},
      {"bidi", ConfigNameFault::bidi},          {"line_break", ConfigNameFault::lineBreak},
      {"invisible", ConfigNameFault::invisible}};
  // A table that cannot be opened leaves the stream without data, and parse throws instead of
  // returning an empty list.
  std::ifstream file(ZUNOR_CONFIGURATION_NAMES);
  const auto cases = nlohmann::json::parse(file);
  // An empty table would let the loop pass without checking a single name.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases)
    EXPECT_EQ(pages::configNameFault(c["name"].get<std::string>()), faults.at(c["fault"].get<std::string>()))
        << c.dump();
  // What the editor sends is trimmed of blanks first; what it keeps at the ends is refused with why.
  LanguageScope ja("ja");
  // Trimming does not take U+2028 away, so at the end of a name it is refused as white space.
  // Inside a name, as in the line1 case below, the same character is refused as a line break.
  EXPECT_EQ(pages::configNameRefusal("a", "name\u2028", {}), "構成の名前の最初と最後に空白は使えません。");
  // A control character is reported as such even at the end of the name, where the rule for the
  // ends could have spoken first.
  EXPECT_EQ(pages::configNameRefusal("a", "c1\u0085", {}), "構成の名前に制御文字は使えません。");
  // Both of these blanks are trimmed before the check, which then sees a plain name.
  EXPECT_EQ(pages::configNameRefusal("a", "\u00a0name\u3000", {}), std::nullopt);
  EXPECT_EQ(pages::configNameRefusal("a", "a\u202eexe.txt", {}),
            "構成の名前に、表示の向きを変える制御文字（U+202E など）は使えません。");
  EXPECT_EQ(pages::configNameRefusal("a", "line1\u2028line2", {}),
            "構成の名前に改行や段落区切りは使えません。");
  // A zero-width space is not trimmed, so the name is not empty, but nothing of it can be seen.
  EXPECT_EQ(pages::configNameRefusal("a", "\u200b", {}), "構成の名前には見える文字が必要です。");
  // Equal to another configuration's name once both are in NFC: the two would show as one name.
  EXPECT_EQ(pages::configNameRefusal("a", "cafe\u0301", {"x", "caf\u00e9"}),
            "構成「caf\u00e9」は別の Unicode 表記ですでにあります。別の名前を選んでください。");
  // Typing its own name in the other notation is allowed, because only the names of other
  // configurations are compared.
  EXPECT_EQ(pages::configNameRefusal("caf\u00e9", "cafe\u0301", {"x"}), std::nullopt);
  // A name saved before the rule stays as it is while it is not changed.
  EXPECT_EQ(pages::configNameRefusal("old\u202e", "old\u202e", {}), std::nullopt);
}

TEST(TrimBlanks, SpaceSeparatorsAndTabsOnly) {
  // Only blanks within a line are trimmed, so line breaks, vertical tabs and form feeds stay.
  // Trimming stops at the first character it keeps: in the mixed case the leading space goes, the
  // newline stays in front of x, and the tab and space behind it go.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  a  ", "a"},
      {"\u3000b2\u3000", "b2"},
      {"\u00a0x\u00a0", "x"},
      {"\tx\t", "x"},
      {"\u2003x\u202f", "x"},
      {"\nx\n", "\nx\n"},
      {"\r\nx", "\r\nx"},
      {"\vx\f", "\vx\f"},
      {" \nx\t ", "\nx"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode::trimBlanks(in), out) << in;
}

TEST(ConfigRenamed, TrimmedAndDifferent) {
  // A text of blanks alone trims to nothing and does not count as a rename, though it differs from
  // a. A leading newline is not trimmed, so that name is a different one and is left for the name
  // rule to refuse.
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> cases{
      {"a", "a", false, "a"},    {"a", "  a  ", false, "a"}, {"a", "\u3000b2\u3000", true, "b2"},
      {"a", "   ", false, ""},   {"a", "", false, ""},       {"a", "b2", true, "b2"},
      {"a", "\na", true, "\na"}, {"a", "\ta\t", false, "a"},
  };
  for (const auto& [name, text, renamed, trimmed] : cases) {
    EXPECT_EQ(pages::configRenamed(name, text), renamed) << text;
    EXPECT_EQ(pages::trimmedConfigName(text), trimmed) << text;
  }
}

// Why a plan refuses a Load, told the same on the card, in the menu, by the Load itself and beside
// the Context on the page: a Context the plan does not offer, smaller or larger, is named with the
// values it does offer and never called over budget.
TEST(PlanLoadRefusal, NamesTheTrueCause) {
  using namespace plan_fixtures;
  LanguageScope ja("ja");
  const std::string budget = "GPU の予算に収まらないため Load できません";
  const std::string savedOnly =
      "保存済みのGPU配置は未接続または実行側の対応待ちです。停止・Loadは送信していません。";
  // Builds the expected sentence from the asked Context and the offered ones, which the
  // application joins with a Japanese comma.
  const auto notOffered = [](const std::string& asked, const std::string& offered) {
    return "Context " + asked + " は配置プランの候補にないため Load できません（候補：" + offered + "）";
  };
  // The whole-model plan offering 32768 alone, where it fits.
  PlacementPlan only32K = load("whole.json");
  // The right side copies the last entry before the assignment replaces the list it is read from.
  only32K.contexts = {only32K.contexts.back()};
  only32K.contexts[0].fits = true;
  const PlacementPlan whole = load("whole.json");
  PlacementPlan native = load("split.json");
  // The same placement is what the settings ask for and what the native runtime runs, so the rows
  // on this plan differ in nothing but the Context.
  const auto chosen = split({{R, 20}, {M, 19}, {W, 10}}, native);
  native.nativeRuntimeTargets = {target(chosen, 32768, "/s1")};
  // Copied with its target and then stripped of it: the same plan with no runtime that could run
  // the placement.
  PlacementPlan noTarget = native;
  noTarget.nativeRuntimeTargets.clear();

  struct Case {
    const char* what;
    // A reference, so the plans above must be named variables that outlive the table.
    const PlacementPlan& plan;
    ModelSettings settings;
    std::optional<std::string> refusal;
    // Kept apart from the refusal because the two do not always go together: a placement that no
    // runtime runs is refused without turning the Context red.
    bool redValue;  // the page's Context value
  };
  // The cause is looked up before the budget is blamed. For 8192 on only32K the answer names 32768
  // as the offered value; 32768 on whole is offered but does not fit, and that row alone gives the
  // budget text.
  const Case cases[] = {
      {"8192 where 32768 alone is offered", only32K, settings(0, 8192), notOffered("8192", "32768"), true},
      {"16384 where 32768 alone is offered", only32K, settings(0, 16384), notOffered("16384", "32768"), true},
      {"32768 offered and fitting", only32K, settings(0, 32768), std::nullopt, false},
      {"a larger one not offered", whole, settings(0, 65536), notOffered("65536", "8192、16384、32768"),
       true},
      {"offered, too big for the GPU", whole, settings(0, 32768), budget, true},
      {"a native runtime's placement at 8192 where it runs 32768", native, explicitSettings(chosen, 8192),
       notOffered("8192", "32768"), true},
      {"a native runtime's placement at its Context", native, explicitSettings(chosen, 32768), std::nullopt,
       false},
      {"a placement no runtime runs", noTarget, explicitSettings(chosen, 32768), savedOnly, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pages::planLoadRefusal(c.plan, c.settings), c.refusal);
    // The card's button and the Model menu's item decide by the same rule.
    pages::ConfigLoadFacts facts;
    facts.saved = true;
    facts.plan = c.plan;
    facts.settings = c.settings;
    // The same plan and settings go through the card's path, which has to end in the same refusal
    // text and a disabled button.
    const auto conditions = pages::configLoadConditions(facts);
    EXPECT_EQ(pages::configLoadBlock(conditions), c.refusal);
    const auto button = pages::configLoadButton(conditions);
    EXPECT_EQ(button.enabled, !c.refusal);
    EXPECT_EQ(button.tooltip, c.refusal.value_or(""));
    // The page says it under the value it speaks of, unless the cause lies elsewhere.
    const auto group =
        pages::launchGroup({&c.plan, c.settings, std::nullopt, false, pages::LoadSettingsPart::all});
    // The refusals about an unoffered Context begin with this word in Japanese, and the budget and
    // saved-only texts do not. The page shows just the former under the Context value.
    const bool contextCause = c.refusal && c.refusal->starts_with("Context ");
    EXPECT_EQ(group.contextRefusal, contextCause ? c.refusal : std::nullopt);
    // An offered Context over the budget is tinted too, although the page has no Context refusal
    // for it.
    EXPECT_EQ(group.contextTint == ColourRole::error, c.redValue);
  }

  // In every language the application has.
  const std::pair<const char*, const char*> languages[] = {
      {"en",
       "The placement plan does not offer Context 8192, so it cannot be loaded (it offers 16384, 32768)"},
      {"zh", "位置计划不提供 Context 8192，无法 Load（可选：16384、32768）"},
  };
  PlacementPlan twoOffered = load("whole.json");
  // Removes 8192, the first of the three offered, which leaves 16384 and 32768. The request for
  // 8192 then has to name two values, so the separator of each language is tested as well.
  twoOffered.contexts.erase(twoOffered.contexts.begin());
  for (const auto& [language, text] : languages) {
    // Replaces the Japanese scope for this round only.
    LanguageScope scope(language);
    EXPECT_EQ(pages::planLoadRefusal(twoOffered, settings(0, 8192)), text) << language;
  }
}

// A GPU's page lists its configurations in the order of the configurations' list and the Load menu.
TEST(GPUPageConfigurations, NumbersAsPeopleReadThem) {
  ConfigStore store;
  // The last name is saved with another GPU and must not appear. One name spells its accent with a
  // combining mark, to show that it still sorts beside the other Mô.
  const std::vector<std::string> names{"Llama 70B 31", "a",    "Llama 70B 7", "Mo\u0302 B",
                                       "Llama 70B 19", "Mô A", "other GPU"};
  for (const auto& name : names)
    store.configurations.emplace(
        name, cfgConfig(name, "m", {cfgGPU(name == "other GPU" ? "pci:b" : "pci:a", "GPU-A")}));
  std::vector<std::string> shown;
  for (const auto& configuration : pages::configurationsUsing(cfgDevice("pci:a", "GPU-A"), store, {}))
    shown.push_back(configuration.name);
  // Numbers sort by value, so 7 comes before 19, where plain text order would put 19 first.
  // Capitals come before the lower-case a.
  EXPECT_EQ(shown, (std::vector<std::string>{"Llama 70B 7", "Llama 70B 19", "Llama 70B 31", "Mô A",
                                             "Mo\u0302 B", "a"}));
}

// A GPU the store no longer knows keeps the name a configuration remembers; with none, the page says
// it is not connected.
TEST(GPUPageDevice, KeepsItsLastKnownName) {
  LanguageScope en("en");
  ConfigStore store;
  store.configurations.emplace("c", cfgConfig("c", "m", {cfgGPU("pci:1002:7551:03", "RX 9070 XT")}));
  // The live name differs from the one saved in the configuration, so the title shows which source
  // was used.
  const GPUDevice connected = cfgDevice("pci:1002:7551:03", "RX 9070 XT (live)");
  struct Case {
    const char* what;
    std::string id;
    std::vector<GPUDevice> known;
    std::string title;
    std::string memoryKind;
  };
  // The connected device wins over the saved name, and only a remembered GPU carries the note that
  // it is not connected. For an unknown id the title says so itself and the note stays empty. The
  // title also puts Radeon in front of a name that starts with RX.
  const std::vector<Case> cases{
      {"connected", "pci:1002:7551:03", {connected}, "Radeon RX 9070 XT (live)", ""},
      {"remembered", "pci:1002:7551:03", {}, "Radeon RX 9070 XT", "Not connected"},
      {"unknown", "pci:1002:ffff:01", {connected}, "GPU not connected", ""},
  };
  for (const auto& c : cases) {
    const GPUDevice device = pages::shownGPU(c.id, c.known, store);
    // The id is kept even when nothing is known about the GPU, so the page still refers to the
    // device it was opened for.
    EXPECT_EQ(device.device_id, c.id) << c.what;
    EXPECT_EQ(pages::gpuTitle(device), c.title) << c.what;
    EXPECT_EQ(device.memory_kind, c.memoryKind) << c.what;
  }
}

// The caption joins what is known of the connection, the id and the backend: no separator at
// either end or doubled, whichever part is missing.
TEST(GPUPageCaption, NoSeparatorLeftOver) {
  LanguageScope en("en");
  struct Case {
    std::optional<std::string> transport;
    std::string id;
    std::string backend;
    std::string caption;
  };
  // Missing covers both an absent transport and an empty id or backend. Two parts need one
  // separator wherever the gap is, as in PCIe and hip without an id, and with no part at all the
  // caption is empty.
  const std::vector<Case> cases{
      {"pcie", "pci:1002:7551:03", "hip", "PCIe · pci:1002:7551:03 · hip"},
      {std::nullopt, "pci:1002:7551:03", "hip", "pci:1002:7551:03 · hip"},
      {"pcie", "pci:1002:7551:03", "", "PCIe · pci:1002:7551:03"},
      {std::nullopt, "pci:1002:7551:03", "", "pci:1002:7551:03"},
      {"pcie", "", "hip", "PCIe · hip"},
      {std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    GPUDevice device;
    device.device_id = c.id;
    device.backend = c.backend;
    device.transport = c.transport;
    EXPECT_EQ(pages::gpuCaption(device), c.caption) << c.id << " / " << c.backend;
  }
}

}  // namespace
