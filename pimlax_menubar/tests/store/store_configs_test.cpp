// The read side of configurations on store state set through its setters,
// and the read of the configuration store from the stand-in.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>

#include <functional>
#include <thread>

#include "configs/settings_objects.h"
#include "language_scope.h"
#include "standin_home.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/status_state.h"
#include "store_records.h"
#include "store_test_access.h"

namespace {

using nlohmann::json;

const std::string configR9700 = "pci:1002:7551:03";
const std::string W = "pci:1002:7448:04";

// Two results differ in the layer count alone. That is what the tests of changes rely on: a saved
// configuration carries 2, so a draft of 5 or 9 counts as an edit.
ModelSettings settingsWith(std::int64_t amdLayers) {
  return ModelSettings(amdLayers, std::nullopt, std::nullopt, 4096, 0);
}

// The defaults give an LLM configuration bound to no GPU and without an id. The missing id matters
// to the running tests, where such a configuration can be matched by its name only.
Configuration saved(const std::string& name, const std::string& model, std::vector<ConfigGPU> gpus = {},
                    std::optional<std::string> id = std::nullopt,
                    Configuration::Kind kind = Configuration::Kind::llm) {
  return Configuration(name, model, kind, settingsWith(2), std::move(gpus), std::nullopt, std::move(id));
}

// A whole-model plan whose inventory holds the R9700 alone.
PlacementPlan configPlanOf(const std::string& model) {
  json text = {
      {"model", model},
      {"split", false},
      {"layers", 32},
      {"amd_bytes", 4e9},
      {"settings", {{"default_max_tokens", 4096}, {"amd_layers", 32}}},
      {"gpu_inventory", {{"devices", {r9700().encoded()}}, {"total_layers", 32}, {"executable", true}}}};
  auto plan = PlacementPlan::decode(text.dump());
  // EXPECT records a failed decode and goes on, as gtest's ASSERT cannot be used in a function
  // that returns a value. The next line therefore checks ok() again and hands back an empty plan
  // rather than reading a value that is not there.
  EXPECT_TRUE(plan.ok());
  return plan.ok() ? plan.value() : PlacementPlan{};
}

// Healthy with an empty but known list of reservations, so that neither the health nor a
// reservation decides a case unless the test replaces it.
DailyStatus running(const std::string& model, std::optional<DailyStatus::LoadedConfiguration> loaded) {
  DailyStatus s;
  s.health = "healthy";
  s.model = model;
  s.loadedConfiguration = std::move(loaded);
  s.calibrationReservations = CalibrationReservations::known({});
  return s;
}

// Without an id the status identifies the loaded configuration by name; with one the id decides,
// and the name is what is shown if no saved configuration has that id.
DailyStatus::LoadedConfiguration loadedAs(const std::string& name, const std::string& model,
                                          std::optional<std::string> id = std::nullopt) {
  DailyStatus::LoadedConfiguration loaded;
  loaded.name = name;
  loaded.model = model;
  loaded.id = std::move(id);
  return loaded;
}

// The members' order counts: the model is built last, from the folder's dependencies, and
// destroyed first, while the folder and the language are still there. The language is set because
// several tests compare Japanese texts word for word.
class ConfigQueries : public testing::Test {
 protected:
  LanguageScope language{"ja"};
  StoreFolder folder;
  store::DailyModel model{folder.dependencies(), false};
};

TEST_F(ConfigQueries, OrderTable) {
  const ConfigGPU w{W, "hip", "W7900"};
  const std::string decomposed = "a\xCC\x88";  // "ä" as "a" and a combining diaeresis
  struct Case {
    const char* name;
    std::vector<std::string> recent;
    std::optional<std::string> lastUnload;
    ConfigStore configs;
    std::map<std::string, std::string> unsaved;
    std::vector<std::string> order;
  };
  // The expected orders show the precedence: first the default of the last unloaded model, then
  // the recent ones, then the defaults by model id, then the rest by name. In the third case the
  // defaults are "ca" for "ma" and "cb" for "mb", so they come in that order, and "aa" follows
  // although its name sorts first. In the last case the decomposed name would sort before "b" by
  // its raw bytes; composed, it is a single character above "b" and comes last, yet it is returned
  // in its stored form.
  const std::vector<Case> cases = {
      {"the last unloaded model's default first",
       {},
       "md",
       storeOf({saved("a", "ma"), saved("d", "md")}, {{"md", "d"}}),
       {},
       {"d", "a"}},
      {"a stale recent is skipped; a recent default is listed once",
       {"gone", "x"},
       std::nullopt,
       storeOf({saved("x", "mx"), saved("y", "my")}, {{"mx", "x"}}),
       {},
       {"x", "y"}},
      {"defaults by model id, then all by name",
       {},
       std::nullopt,
       storeOf({saved("aa", "mz"), saved("cb", "mb"), saved("ca", "ma")}, {{"mb", "cb"}, {"ma", "ca"}}),
       {},
       {"ca", "cb", "aa"}},
      {"a detached GPU hides a saved one, never an unsaved one; images never",
       {"pics"},
       std::nullopt,
       storeOf({saved("det", "m", {w}), saved("on", "m", {ConfigGPU{configR9700, "hip", "R9700"}}),
                saved("pics", "sd", {}, std::nullopt, Configuration::Kind::comfyui)}),
       {{"new", "m"}},
       {"new", "on"}},
      {"composed form, then scalars, no locale",
       {},
       std::nullopt,
       storeOf({saved("b", "m"), saved(decomposed, "m"), saved("a", "m")}),
       {{"B", "m"}},
       {"B", "a", "b", decomposed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the R9700 is connected, which is what makes the configuration saved for the W7900 a
    // detached one in the fourth case.
    StoreTestAccess(model).setGpus({r9700()});
    StoreTestAccess(model).setRecentConfigs(c.recent);
    DailyStatus status;
    status.health = "stopped";
    status.lastUnloadModel = c.lastUnload;
    StoreTestAccess(model).setStatus(status);
    StoreTestAccess(model).setConfigs(c.configs);
    StoreTestAccess(model).setNewConfigs(c.unsaved);
    EXPECT_EQ(model.configOrder(), c.order);
  }
  // Without a status the default of the last unloaded model is unknown.
  StoreTestAccess(model).setStatus(std::nullopt);
  StoreTestAccess(model).setRecentConfigs({});
  StoreTestAccess(model).setConfigs(storeOf({saved("d", "md")}, {{"md", "d"}}));
  EXPECT_TRUE(model.recentOrDefault().empty());
}

// The names' order is kept from one change to the next while the names stay: a rename, a name
// added unsaved or saved, and a store with other names in between must each be sorted anew.
TEST_F(ConfigQueries, OrderFollowsTheNamesFromOneChangeToTheNext) {
  // The connected GPU plays no part in the order here, since these configurations are bound to
  // none; only their names decide.
  StoreTestAccess(model).setGpus({r9700()});
  StoreTestAccess(model).setConfigs(storeOf({saved("c 10", "m"), saved("c 2", "m")}));
  EXPECT_EQ(model.configOrder(), (std::vector<std::string>{"c 2", "c 10"}));
  // Another store between two reads of this one: the order is never another store's.
  store::DailyModel other{folder.dependencies(), false};
  StoreTestAccess(other).setGpus({r9700()});
  StoreTestAccess(other).setConfigs(storeOf({saved("z", "m"), saved("c 3", "m")}));
  EXPECT_EQ(other.configOrder(), (std::vector<std::string>{"c 3", "z"}));
  EXPECT_EQ(model.configOrder(), (std::vector<std::string>{"c 2", "c 10"}));
  // An edit that keeps the names keeps the order.
  StoreTestAccess(model).setConfigs(storeOf({saved("c 10", "m"), saved("c 2", "m2")}));
  EXPECT_EQ(model.configOrder(), (std::vector<std::string>{"c 2", "c 10"}));
  // Both stores hold two names, so a kept order that was checked by the count alone would still
  // list "c 10" here in place of "c 1".
  StoreTestAccess(model).setConfigs(storeOf({saved("c 1", "m"), saved("c 2", "m")}));
  EXPECT_EQ(model.configOrder(), (std::vector<std::string>{"c 1", "c 2"}));
  // Digits compare by their value: "05" is 5 and goes after "c 2". Compared character by
  // character, "0" would put it before "c 1".
  StoreTestAccess(model).setNewConfigs({{"c 05", "m"}});
  EXPECT_EQ(model.configOrder(), (std::vector<std::string>{"c 1", "c 2", "c 05"}));
  // Saved under the same name: listed once, where it was.
  StoreTestAccess(model).setConfigs(storeOf({saved("c 05", "m"), saved("c 1", "m"), saved("c 2", "m")}));
  // Between the two setters "c 05" is both saved and unsaved. The order is read only after the
  // unsaved entry is gone, which is the state once a save is complete.
  StoreTestAccess(model).setNewConfigs({});
  EXPECT_EQ(model.configOrder(), (std::vector<std::string>{"c 1", "c 2", "c 05"}));
}

// The order is kept between changes of the configurations; after each kind of change it is the one a
// store that never listed them before gives.
TEST_F(ConfigQueries, OrderAfterEachChangeIsAFreshSort) {
  struct Step {
    const char* name;
    std::vector<Configuration> configs;
    store::DailyModel::TextMap unsaved;
  };
  // The steps build on one another in the long-lived model, so an order kept from an earlier step
  // would show. After "start" it is "b", "c 3", "c 19"; the rename of "c 3" to "c 30", with "c 4"
  // added before, must give "b", "c 4", "c 19", "c 30". The last step checks that an emptied store
  // leaves no names behind.
  const std::vector<Step> steps{
      {"start", {saved("c 3", "m"), saved("c 19", "m"), saved("b", "m")}, {}},
      {"add", {saved("c 3", "m"), saved("c 19", "m"), saved("b", "m"), saved("c 4", "m")}, {}},
      {"rename, same count",
       {saved("c 30", "m"), saved("c 19", "m"), saved("b", "m"), saved("c 4", "m")},
       {}},
      {"edit, same names", {saved("c 30", "m"), saved("c 19", "m"), saved("b", "m"), saved("c 4", "m2")}, {}},
      {"delete", {saved("c 30", "m"), saved("b", "m"), saved("c 4", "m")}, {}},
      {"unsaved added", {saved("c 30", "m"), saved("b", "m"), saved("c 4", "m")}, {{"c 5", "m"}}},
      {"unsaved saved", {saved("c 30", "m"), saved("b", "m"), saved("c 4", "m"), saved("c 5", "m")}, {}},
      {"saved turned unsaved", {saved("c 30", "m"), saved("b", "m"), saved("c 4", "m")}, {{"c 5", "m"}}},
      {"none", {}, {}},
  };
  // Both models get the same state through the same calls in the same order, so a difference
  // between their answers can come only from what the older one kept.
  auto show = [](store::DailyModel& shown, const Step& step) {
    StoreTestAccess(shown).setGpus({r9700()});
    DailyStatus status;
    status.health = "stopped";
    StoreTestAccess(shown).setStatus(status);
    StoreTestAccess(shown).setConfigs(storeOf(step.configs));
    StoreTestAccess(shown).setNewConfigs(step.unsaved);
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    show(model, step);
    store::DailyModel fresh{folder.dependencies(), false};
    show(fresh, step);
    EXPECT_EQ(model.configOrder(), fresh.configOrder());
    // The first call may have sorted and kept the order; the second must give the same from what
    // was kept, in both models.
    EXPECT_EQ(model.configOrder(), fresh.configOrder()) << "asked twice";
  }
}

// Reads compare by their texts, so an edit made on a copy of a read (a rename, a delete) must still be
// published as a change, and the read that follows it too; the same text read again publishes none.
TEST(ConfigPublishing, EveryChangeOfTheConfigurationsIsPublishedOnce) {
  LanguageScope language{"ja"};
  StoreFolder folder;
  auto dependencies = folder.dependencies();
  int published = 0;
  // The hook has to be set before the dependencies are moved into the model. It holds a reference
  // to the counter, which is declared before the model and so outlives it.
  dependencies.changeHook = [&published](const store::DailyModel&, store::DailyModel::Property property) {
    if (property == store::DailyModel::Property::configs) ++published;
  };
  store::DailyModel model{std::move(dependencies), false};
  const auto text = [](std::int64_t tokens) {
    return json{{"schema", 1},
                {"configurations", {{"a", {{"model", "m"}, {"settings", {{"default_max_tokens", tokens}}}}}}}}
        .dump();
  };
  struct Step {
    const char* what;
    std::function<ConfigStore()> store;
    int published;
  };
  // Each step starts from the state the one before it left, so their order is part of the test.
  // The fifth step gives the text of the first two again, but the model then holds the edited copy
  // with model "n", and going back to "m" is a change. A comparison that still took the edited
  // copy for its source text would publish 0 there instead of 1.
  const std::vector<Step> steps{
      {"a read", [&] { return *ConfigStore::make(text(1)); }, 1},
      {"the same text read again", [&] { return *ConfigStore::make(text(1)); }, 0},
      {"an edited copy of the read",
       [&] {
         // The edit must stay in the copy. If it reached the store the model holds as well, both
         // sides would be equal when the copy is set and nothing would be published.
         ConfigStore copy = model.configs();
         copy.configurations.at("a").edit().model = "n";
         return copy;
       },
       1},
      {"an unchanged copy", [&] { return ConfigStore(model.configs()); }, 0},
      {"the read that follows the edit", [&] { return *ConfigStore::make(text(1)); }, 1},
      {"another text", [&] { return *ConfigStore::make(text(2)); }, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    published = 0;
    StoreTestAccess(model).setConfigs(step.store());
    EXPECT_EQ(published, step.published);
  }
  EXPECT_EQ(model.configs().configurations.at("a")->model, "m");
}

TEST_F(ConfigQueries, NoteUsedKeepsTheNewestThreeInTheDefaults) {
  // The fourth name pushes out the oldest, "a", and leaves "d", "c", "b". Using "b" again moves it
  // to the front rather than adding it twice, and using the first one once more changes nothing.
  for (const char* name : {"a", "b", "c", "d"}) model.noteUsed(name);
  EXPECT_EQ(model.recentConfigs(), (std::vector<std::string>{"d", "c", "b"}));
  model.noteUsed("b");
  EXPECT_EQ(model.recentConfigs(), (std::vector<std::string>{"b", "d", "c"}));
  model.noteUsed("b");
  EXPECT_EQ(model.recentConfigs(), (std::vector<std::string>{"b", "d", "c"}));
  EXPECT_EQ(folder.settings->value("recentConfigurations").toStringList(), (QStringList{"b", "d", "c"}));
  // A later start reads them back, a list of one too.
  folder.reopen();
  EXPECT_EQ(store::DailyModel(folder.dependencies(), false).recentConfigs(),
            (std::vector<std::string>{"b", "d", "c"}));
  StoreFolder single;
  store::DailyModel(single.dependencies(), false).noteUsed("only");
  single.reopen();
  EXPECT_EQ(store::DailyModel(single.dependencies(), false).recentConfigs(),
            std::vector<std::string>{"only"});
}

TEST_F(ConfigQueries, RunningIsRecognisedByIdWhenTheStatusGivesOneElseByName) {
  struct Case {
    const char* name;
    std::optional<DailyStatus> status;
    std::optional<std::string> statusError;
    std::string config;
    bool running;
    // The name the running configuration is shown by: the saved one its id names, else the status's.
    std::optional<std::string> shown;
  };
  // Three conditions beside the match are varied: a status must be there, no status error may be
  // set, and the loaded model must be the configuration's own. A status error makes configRunning
  // false but leaves the shown name, as the last known status still gives it. With the id "42" the
  // match goes to "renamed", so "c" is not running even though the status names it.
  const std::vector<Case> cases = {
      {"by name", running("m", loadedAs("c", "m")), std::nullopt, "c", true, "c"},
      {"another name", running("m", loadedAs("c", "m")), std::nullopt, "c2", false, "c"},
      {"a status error", running("m", loadedAs("c", "m")), "e", "c", false, "c"},
      {"no status", std::nullopt, std::nullopt, "c", false, std::nullopt},
      {"no loaded configuration", running("m", std::nullopt), std::nullopt, "c", false, std::nullopt},
      {"another model runs", running("other", loadedAs("c", "m")), std::nullopt, "c", false, "c"},
      {"by id after a rename", running("m", loadedAs("old", "m", "42")), std::nullopt, "renamed", true,
       "renamed"},
      {"the old name without the id", running("m", loadedAs("c", "m", "42")), std::nullopt, "c", false,
       "renamed"},
      {"an unsaved one with the loaded name", running("m", loadedAs("n", "m", "42")), std::nullopt, "n",
       false, "renamed"},
      {"an id no saved one has", running("m", loadedAs("gone", "m", "7")), std::nullopt, "c", false, "gone"},
  };
  StoreTestAccess(model).setConfigs(
      storeOf({saved("c", "m"), saved("c2", "m"), saved("renamed", "m", {}, "42")}));
  StoreTestAccess(model).setNewConfigs({{"n", "m"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTestAccess(model).setStatus(c.status);
    StoreTestAccess(model).setStatusError(c.statusError);
    EXPECT_EQ(model.configRunning(c.config), c.running);
    EXPECT_EQ(model.loadedConfigName(), c.shown);
  }
  DailyStatus stopped = running("m", loadedAs("c", "m"));
  // The loaded configuration still matches "c" by name and model, so the health alone must make
  // the answer false.
  stopped.health = "stopped";
  StoreTestAccess(model).setStatusError(std::nullopt);
  StoreTestAccess(model).setStatus(stopped);
  EXPECT_FALSE(model.configRunning("c"));
}

TEST_F(ConfigQueries, LoadRefusalTable) {
  const PlacementPlan plan = configPlanOf("m");
  const ModelSettings edited = settingsWith(5);
  DailyStatus loading;
  loading.health = "loading";
  loading.model = "m";
  // The reservation names the R9700, the GPU that "c" is saved with. Its case also has an edited
  // draft, which on its own would let the Load through, so the refusal can come only from the
  // reservation.
  DailyStatus reserved = running("m", loadedAs("c", "m"));
  reserved.calibrationReservations =
      CalibrationReservations::known({CalibrationReservation{"r1", {configR9700}}});
  struct Case {
    const char* name;
    std::optional<DailyStatus> status;
    std::optional<std::string> statusError;
    std::optional<ModelSettings> draft;
    std::string config;
    std::optional<std::string> refusal;
  };
  const std::string cannotTell =
      "稼働中の構成を確認できないため、Load は送信していません。更新して状態を確認してください。";
  // A refusal of nullopt means that nothing speaks against the Load, which is also the answer for
  // a name that does not exist. While the model runs, the loaded configuration must first be
  // traced to a saved one; otherwise even "c2", which the status does not name, is refused as
  // undecidable. Once it is traced to "c", "c2" and the unsaved "n" may be loaded, and "c" itself
  // only with changed settings.
  const std::vector<Case> cases = {
      {"no such configuration", std::nullopt, std::nullopt, std::nullopt, "none", std::nullopt},
      {"the model loads", loading, std::nullopt, std::nullopt, "c",
       "このモデルは読み込み中です。Load は送信していません。"},
      {"running, no loaded configuration", running("m", std::nullopt), std::nullopt, std::nullopt, "c",
       cannotTell},
      {"running, a status error", running("m", loadedAs("c", "m")), "e", std::nullopt, "c", cannotTell},
      {"running under a name renamed since", running("m", loadedAs("gone", "m")), std::nullopt, std::nullopt,
       "c2", cannotTell},
      {"running under an id no longer saved", running("m", loadedAs("c", "m", "7")), std::nullopt,
       std::nullopt, "c", cannotTell},
      {"running and unchanged", running("m", loadedAs("c", "m")), std::nullopt, std::nullopt, "c",
       "この構成は稼働中です。Load は送信していません。"},
      {"running with an edited draft", running("m", loadedAs("c", "m")), std::nullopt, edited, "c",
       std::nullopt},
      {"a reservation on its GPU", reserved, std::nullopt, edited, "c",
       CalibrationReservations::loadRefusalText()},
      {"another configuration of the model", running("m", loadedAs("c", "m")), std::nullopt, std::nullopt,
       "c2", std::nullopt},
      {"an unsaved configuration", running("m", loadedAs("c", "m")), std::nullopt, std::nullopt, "n",
       std::nullopt},
  };
  StoreTestAccess(model).setConfigs(
      storeOf({saved("c", "m", {ConfigGPU{configR9700, "hip", "R9700"}}), saved("c2", "m")}));
  StoreTestAccess(model).setNewConfigs({{"n", "m"}});
  StoreTestAccess(model).setPlans({{"m", plan}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTestAccess(model).setStatus(c.status);
    StoreTestAccess(model).setStatusError(c.statusError);
    store::DailyModel::DraftMap drafts;
    // Drafts of configurations are keyed by this prefix and the name. The map replaces the model's
    // whole set, so a case without a draft also clears the one left by the case before.
    if (c.draft) drafts.emplace("◆config:" + c.config, *c.draft);
    model.setDrafts(drafts);
    EXPECT_EQ(model.configLoadRefusal(c.config), c.refusal);
  }
}

TEST_F(ConfigQueries, PlanDraftAndChangeOfAConfiguration) {
  PlacementPlan plan = configPlanOf("m");
  plan.known = {r9700()};  // replaced in every adapted plan
  const ConfigGPU r{configR9700, "hip", "R9700"}, w{W, "hip", "W7900"};
  // The plan's inventory holds the R9700 alone. "both" therefore has one GPU outside it, the
  // W7900, which its plan must list as detached, while "here" has none. "planless" belongs to a
  // model that has no plan.
  StoreTestAccess(model).setConfigs(
      storeOf({saved("both", "m", {r, w}), saved("here", "m", {r}), saved("planless", "p")}));
  StoreTestAccess(model).setNewConfigs({{"n", "m"}});
  StoreTestAccess(model).setPlans({{"m", plan}});

  EXPECT_EQ(model.plan("both")->known, std::vector<GPUDevice>{w.detached()});
  EXPECT_TRUE(model.plan("here")->known.empty());
  EXPECT_TRUE(model.plan("n")->known.empty());
  EXPECT_EQ(model.plan("n")->gpuInventory, plan.gpuInventory);
  EXPECT_FALSE(model.plan("planless"));
  EXPECT_FALSE(model.plan("none"));

  // A draft starts from the plan's initial settings, with the saved ones applied over them, and is
  // then reconnected to the plan. An unsaved configuration has no saved settings to apply, so its
  // draft is the reconnected initial settings.
  const ModelSettings savedBase = applying(ModelSettings::initial(plan), settingsWith(2));
  EXPECT_EQ(model.configDraft("here"), plan.reconnected(savedBase));
  EXPECT_FALSE(model.configChanged("here"));
  EXPECT_EQ(model.configDraft("n"), plan.reconnected(ModelSettings::initial(plan)));
  // A name with nothing saved under it counts as changed, and so does the unknown "none" below.
  // "planless" is saved but has no draft to compare, and counts as unchanged.
  EXPECT_TRUE(model.configChanged("n"));
  EXPECT_FALSE(model.configDraft("planless"));
  EXPECT_FALSE(model.configChanged("planless"));
  EXPECT_TRUE(model.configChanged("none"));
  EXPECT_EQ(model.configModel("here"), "m");
  EXPECT_EQ(model.configModel("n"), "m");
  EXPECT_FALSE(model.configModel("none"));

  model.setDrafts({{"◆config:here", settingsWith(9)}});
  EXPECT_EQ(model.configDraft("here"), plan.reconnected(settingsWith(9)));
  EXPECT_TRUE(model.configChanged("here"));
}

TEST_F(ConfigQueries, OnlineNeedsEverySavedGPUConnected) {
  const ConfigGPU r{configR9700, "hip", "R9700"}, w{W, "hip", "W7900"};
  // "none" is saved without a GPU, so there is nothing that could be disconnected and it is
  // online. The unsaved "n" has no GPUs either but is not online: being saved is a condition of
  // its own.
  StoreTestAccess(model).setConfigs(
      storeOf({saved("both", "m", {r, w}), saved("here", "m", {r}), saved("none", "m")}));
  StoreTestAccess(model).setNewConfigs({{"n", "m"}});
  StoreTestAccess(model).setGpus({r9700()});
  EXPECT_FALSE(model.configOnline("both"));
  EXPECT_TRUE(model.configOnline("here"));
  EXPECT_TRUE(model.configOnline("none"));
  EXPECT_FALSE(model.configOnline("n"));
  StoreTestAccess(model).setGpus({});
  EXPECT_FALSE(model.configOnline("here"));
}

// The configuration store through the stand-in's `configs --json`.
// A calibration read that failed while the configurations file cannot be read says that file's
// reason, on the page and as the measurement's refusal, rather than suspecting the bundle.
TEST_F(ConfigQueries, AFailedCalibrationReadWithAnUnreadableFileSaysTheFile) {
  StoreTestAccess(model).setConfigs(storeOf({saved("c", "m1")}));
  StoreTestAccess(model).setConfigCalibrations(
      {{"c", Calibration::unavailable("INVALID_REQUEST: configuration model missing")}});
  const std::string bundle =
      "推奨を読み込めません（INVALID_REQUEST: configuration model "
      "missing）。bundleのpimlaxが測定に未対応の可能性があります。";
  EXPECT_EQ(model.configCalibration("c")->message(), bundle);
  const std::string unreadable =
      "構成ファイルを読めません：/h/configurations.json: cannot be parsed at line 1, column 1";
  // The calibration is not set again, neither here nor when the error is cleared below. The
  // message must be put together from both states each time it is read, or the earlier text would
  // stay.
  StoreTestAccess(model).setConfigsError(unreadable);
  EXPECT_EQ(model.configCalibration("c")->message(), "推奨を読み込めません：" + unreadable);
  StoreTestAccess(model).setConfigsError(std::nullopt);
  EXPECT_EQ(model.configCalibration("c")->message(), bundle);
  EXPECT_FALSE(model.configCalibration("other"));
}

class ConfigReads : public testing::Test {
 protected:
  StandInHome h;
  std::unique_ptr<store::DailyModel> model;
  // The model reads on its own when it starts. Each test waits for those jobs to end, so that a
  // late start-up answer cannot overwrite what the test loads or upset its count of calls.
  void SetUp() override {
    model = std::make_unique<store::DailyModel>(h.dependencies(), true);
    ASSERT_TRUE(spinUntil([&] { return model->jobsInFlight() == 0 && !model->refreshing(); }));
  }
  static std::string storeText(const std::string& name) {
    return json{
        {"schema", 1},
        {"configurations",
         {{name,
           {{"model", "demo-7b"}, {"settings", {{"default_max_tokens", 4096}}}, {"gpus", json::array()}}}}},
        {"defaults", json::object()}}
        .dump();
  }
  void configsKnob(const json& knob) const { h.knobs(json{{"configs", knob}}.dump()); }
  bool settled() const { return model->jobsInFlight() == 0; }
};

TEST_F(ConfigReads, TheLastNonEmptyLineIsDecodedAndFailuresChangeNothing) {
  // The store is followed by an empty line, so taking simply the last line would decode nothing,
  // and taking the whole output would fail on "noise".
  configsKnob({{"output", "noise\n" + storeText("a") + "\n\n"}});
  model->loadConfigs(30);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  ASSERT_TRUE(model->configs().configurations.contains("a"));
  const ConfigStore kept = model->configs();

  struct Failure {
    const char* name;
    json knob;
    double timeout;
  };
  // Each failure is one that a laxer read would take for a success or an empty store. The first
  // prints a valid store but exits with 1. The second prints a valid store and then a last line
  // that is none, so falling back to the earlier line would bring in "b". The third needs 1 s and
  // is given 0.3 s.
  const std::vector<Failure> failures = {
      {"exit code 1", {{"output", storeText("b")}, {"exit", 1}}, 30},
      {"not a store", {{"output", storeText("b") + "\n{\"schema\": 2}"}}, 30},
      {"the time-out", {{"delay", 1}}, 0.3},
  };
  for (const auto& [name, knob, timeout] : failures) {
    SCOPED_TRACE(name);
    configsKnob(knob);
    model->loadConfigs(timeout);
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    EXPECT_EQ(model->configs(), kept);
  }
}

TEST_F(ConfigReads, AnAnswerAfterItsDeadlineOrANewerReadIsDropped) {
  configsKnob({{"output", storeText("late")}});
  QElapsedTimer since;
  since.start();
  // The call count is waited up to 2 because the start-up already made the first. Sleeping rather
  // than spinning keeps the main thread from handling the answer, so it is still undelivered when
  // the deadline passes.
  model->loadConfigs(2);
  // The main thread is held past the deadline while the tool answers in time;
  // a loaded machine gets most of the deadline to start it.
  while (h.count("configs --json") < 2 && since.elapsed() < 2000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.count("configs --json"), 2);
  // Fills the time up to 2.3 s after the start, 0.3 s past the deadline: if the tool was seen
  // after 500 ms, this sleeps 1800 ms. The maximum with 0 covers a wait that already took longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(0, 2300 - since.elapsed())));
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_FALSE(model->configs().configurations.contains("late"));

  // The older read answers last.
  const long before = h.count("configs --json");
  configsKnob({{"delay", 0.4}, {"output", storeText("older")}});
  model->loadConfigs(30);
  ASSERT_TRUE(spinUntil([&] { return h.count("configs --json") > before; }));
  // The condition never holds, so this only waits 100 ms. The knobs are shared by all runs;
  // changed too soon, they would make the older run print "newer" as well, and the test would pass
  // without testing the order.
  spinUntil([] { return false; }, 100);  // the run has read its knobs
  configsKnob({{"output", storeText("newer")}});
  model->loadConfigs(30);
  // Both reads must have ended before the check. The older one answers about 0.4 s after its
  // start, and only then could it replace "newer".
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_TRUE(model->configs().configurations.contains("newer"));
  EXPECT_FALSE(model->configs().configurations.contains("older"));
}

}  // namespace
