/*
 * Drives the main store object directly and checks what it starts with, what it announces and what
 * the write of one field does to others. Tests write single fields through StoreTestAccess, then
 * look at the model's getters, its `changed` signal or the folder's settings. The signal is
 * queued, so a test has to turn the event loop before it can see one. Several tests compare
 * generation counters before and after a write, which shows whether the store took it as a real
 * change. The last tests take the latest-read token alone, with no store.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "configs/settings_objects.h"
#include "image/remote_comfy.h"
#include "language_scope.h"
#include "store/agents_model.h"
#include "store/agents_state.h"
#include "store/app_info.h"
#include "store/configs_state.h"
#include "store/image_state.h"
#include "store/latest_read.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store_fixture.h"
#include "store_test_access.h"

namespace {

// The socket path is derived from the controller home, so another home means another controller in
// both fields, while the bundle can change with the controller left as it is.
NativeRuntimeTarget target(const std::string& controllerHome, const std::string& bundle = "/bundle") {
  NativeRuntimeTarget t;
  t.bundle = bundle;
  t.controller_home = controllerHome;
  t.controller_binary = "/bin/pimlax-service";
  t.controller_binary_sha256 = std::string(64, 'a');
  t.registry_id = "R";
  t.controller_socket = controllerHome + "/daemon/control.sock";
  return t;
}

// All other fields keep their defaults, so two statuses made from the same health differ only in
// what a test then changes.
DailyStatus statusWithHealth(const std::string& health) {
  DailyStatus s;
  s.health = health;
  return s;
}

class DailyModelTest : public testing::Test {
 protected:
  // Has to come before the model, which is built from its dependencies and must be destroyed
  // first.
  StoreFolder folder;
  store::DailyModel model{folder.dependencies(), false};

  // Turns the event loop and returns the change sets sent meanwhile. Writes made before the call
  // are seen although the connection is new, because the emission itself is what waits in the
  // queue.
  std::vector<store::DailyModel::Changes> collect() {
    std::vector<store::DailyModel::Changes> seen;
    auto connection = QObject::connect(&model, &store::DailyModel::changed,
                                       [&](store::DailyModel::Changes changes) { seen.push_back(changes); });
    QCoreApplication::processEvents();
    // The slot refers to the local `seen`, so it must be gone before this returns; a later signal
    // would otherwise write into a dead vector.
    QObject::disconnect(connection);
    return seen;
  }
};

TEST_F(DailyModelTest, InitialValuesFollowTheTable) {
  EXPECT_EQ(model.metalState(), "unknown");
  EXPECT_EQ(model.selection(), pages::Selection::dashboard());
  EXPECT_EQ(model.calibrationObservation(), CalibrationObservation(CalibrationReservations::unknown()));
  EXPECT_TRUE(model.comfyEnabled());
  EXPECT_TRUE(model.recentConfigs().empty());
  EXPECT_FALSE(model.cli());
  EXPECT_EQ(model.imageHome(), store::DailyModel::home());
  EXPECT_FALSE(model.hasTimer());
  // Building the store must not count as a change: nothing is waiting in the queue for a listener
  // that connects now.
  EXPECT_TRUE(collect().empty());
}

TEST_F(DailyModelTest, WritesInOneTurnPostOneQueuedSignalWithEveryMark) {
  QSignalSpy spy(&model, &store::DailyModel::changed);
  StoreTestAccess(model).setOutput("a");
  StoreTestAccess(model).setOutput("b");
  StoreTestAccess(model).setGpuError(std::string("x"));
  StoreTestAccess(model).setSavingPort(false);  // unchanged: no mark
  StoreTestAccess(model).setTicks(4);           // unpublished: never signals
  EXPECT_EQ(spy.count(), 0);                    // queued, not sent at the write
  auto seen = collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].contains(store::DailyModel::Property::output));
  EXPECT_TRUE(seen[0].contains(store::DailyModel::Property::gpuError));
  EXPECT_FALSE(seen[0].contains(store::DailyModel::Property::savingPort));
  // Counts the marks to rule out extra ones: `output`, written twice, is one bit and `gpuError`
  // the other.
  EXPECT_EQ(std::popcount(seen[0].bits()), 2);
  EXPECT_EQ(model.output(), "b");
  // Equal to the value already held, so there is no mark and no signal to collect.
  StoreTestAccess(model).setOutput("b");
  EXPECT_TRUE(collect().empty());
  StoreTestAccess(model).setRecentConfigs({"c"});
  seen = collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].contains(store::DailyModel::Property::recentConfigs));
}

// The test builds keep the store's thread check: a write from another thread ends the program at once
// instead of racing the main thread, in the store and in each concern's own object.
TEST_F(DailyModelTest, AWriteOffTheStoreThreadEndsTheProgram) {
  // In this style the child process runs the test again from its start instead of going on from a
  // bare fork, which suits a check whose statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"the store", [this] { StoreTestAccess(model).setOutput("from another thread"); }},
      {"the settings", [this] { StoreTestAccess(model).setFolders({ModelFolder{}}); }},
      {"the agents", [this] { StoreTestAccess(model).setClients(ClientSettings{}); }},
      {"the remote servers", [this] { StoreTestAccess(model).setRemoteComfyServers({RemoteComfyServer{}}); }},
  };
  for (const auto& [owner, write] : writes) {
    SCOPED_TRACE(owner);
    EXPECT_DEATH(std::thread(write).join(), "used off the thread that owns it");
  }
  // The fatal writes ran in child processes, so the model of this process must still hold its
  // initial values.
  EXPECT_EQ(model.output(), "");
  EXPECT_TRUE(model.folders().empty());
}

// Moves the selected runtime from one value to another and checks what survives. A real change
// moves the observation generation, but the status, the errors and the client read are forgotten
// only when the controller changes: /h1 with another bundle moves the generation and keeps the
// status. Going to or from no target counts as a change of controller.
TEST_F(DailyModelTest, NativeRuntimeObserverTable) {
  struct Case {
    const char* name;
    std::optional<NativeRuntimeTarget> from, to;
    bool generationMoves, forgets;
    std::optional<std::string> stored;  // the controller home stored, absent = key removed
  };
  const std::vector<Case> cases = {
      {"absent to absent", std::nullopt, std::nullopt, false, false, std::nullopt},
      {"absent to present", std::nullopt, target("/h1"), true, true, "/h1"},
      {"same target again", target("/h1"), target("/h1"), false, false, "/h1"},
      {"same controller, other bundle", target("/h1"), target("/h1", "/other"), true, false, "/h1"},
      {"other controller", target("/h1"), target("/h2"), true, true, "/h2"},
      {"present to absent", target("/h1"), std::nullopt, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting target goes first because this write runs the observer too and can clear the
    // very fields filled in below. The generations are read last, so that they count only the move
    // under test.
    StoreTestAccess(model).setNativeRuntime(c.from);
    StoreTestAccess(model).setStatus(statusWithHealth("ok"));
    StoreTestAccess(model).setStatusError(std::string("e"));
    StoreTestAccess(model).setClients(ClientSettings::decode(R"({"base_url":"http://127.0.0.1:8080/v1"})"));
    StoreTestAccess(model).setPortError(std::string("p"));
    StoreTestAccess(model).setPortReadbackFailed(true);
    auto generation = model.observationGeneration();
    auto clientGeneration = model.agents().clientReadGeneration();
    StoreTestAccess(model).setNativeRuntime(c.to);
    EXPECT_EQ(model.observationGeneration(), generation + (c.generationMoves ? 1 : 0));
    EXPECT_EQ(!model.status(), c.forgets);
    EXPECT_EQ(!model.statusError(), c.forgets);
    EXPECT_EQ(!model.portError(), c.forgets);
    EXPECT_EQ(model.portReadbackFailed(), !c.forgets);
    EXPECT_EQ(model.agents().clientReadGeneration(), clientGeneration + (c.forgets ? 1 : 0));
    // The setting holds the encoded target as bytes, so it is decoded before its home is compared.
    // With no target the key itself is removed, not left with an empty value.
    QVariant stored = folder.settings->value("selectedNativeRuntime");
    if (c.stored) {
      ASSERT_EQ(stored.typeId(), QMetaType::QByteArray);
      auto decoded = NativeRuntimeTarget::stored(stored.toByteArray().toStdString());
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->controller_home, *c.stored);
    } else {
      EXPECT_FALSE(stored.isValid());
    }
  }
}

TEST_F(DailyModelTest, NativeRuntimeIsNotStoredForMetalOnlyRunnerOrWhileSwitchingHome) {
  // A marker under the key shows both kinds of interference: a stored target would replace it, and
  // a cleared target would remove it.
  folder.settings->setValue("selectedNativeRuntime", QByteArray("kept"));
  StoreTestAccess(model).setCli(DailyCLI{"py", "s", "/h", true});
  StoreTestAccess(model).setNativeRuntime(target("/h1"));
  EXPECT_EQ(folder.settings->value("selectedNativeRuntime").toByteArray(), QByteArray("kept"));
  StoreTestAccess(model).setCli(DailyCLI{"py", "s", "/h", false});
  // The runner no longer prevents storing, so the switch of home alone must keep the cleared
  // target from removing the key.
  StoreTestAccess(model).setSwitchingHome(true);
  StoreTestAccess(model).setNativeRuntime(std::nullopt);
  EXPECT_EQ(folder.settings->value("selectedNativeRuntime").toByteArray(), QByteArray("kept"));
}

TEST_F(DailyModelTest, StatusObserverResetsCalibrationAndTracksRebindFields) {
  StoreTestAccess(model).setCalibrationObservation(
      CalibrationObservation(CalibrationReservations::unsupported()));
  StoreTestAccess(model).setStatus(statusWithHealth("ok"));
  EXPECT_EQ(model.calibrationObservation().reservations, CalibrationReservations::unsupported());

  // 7 is only a mark to watch. It survives a new status that differs in no watched field and is
  // dropped by one that does.
  StoreTestAccess(model).setLegacyRebindAttemptGeneration(7);
  DailyStatus sameFields = statusWithHealth("ok");
  sameFields.warmStart = true;  // not one of the watched fields
  StoreTestAccess(model).setStatus(sameFields);
  EXPECT_EQ(model.legacyRebindAttemptGeneration(), 7);

  // One change for each watched field. Every round first returns to the plain status and only then
  // sets the mark, since that return is itself a change and would clear a mark set before it.
  for (auto change : std::vector<std::function<void(DailyStatus&)>>{
           [](DailyStatus& s) { s.health = "degraded"; }, [](DailyStatus& s) { s.operation = "serve"; },
           [](DailyStatus& s) { s.ownerState = "owned"; }, [](DailyStatus& s) { s.pending = "load"; },
           [](DailyStatus& s) { s.model = "m"; }, [](DailyStatus& s) { s.problems = {"p"}; }}) {
    StoreTestAccess(model).setStatus(statusWithHealth("ok"));
    StoreTestAccess(model).setLegacyRebindAttemptGeneration(7);
    DailyStatus next = statusWithHealth("ok");
    change(next);
    StoreTestAccess(model).setStatus(next);
    EXPECT_FALSE(model.legacyRebindAttemptGeneration());
  }

  // Losing the status altogether also clears the mark, and it takes the calibration observation
  // back to unknown, which the statuses above had left at unsupported.
  StoreTestAccess(model).setLegacyRebindAttemptGeneration(7);
  StoreTestAccess(model).setStatus(std::nullopt);
  EXPECT_FALSE(model.legacyRebindAttemptGeneration());
  EXPECT_EQ(model.calibrationObservation(), CalibrationObservation(CalibrationReservations::unknown()));
}

// A status error drops the rebind mark only when its value changes: none to none keeps 3, none to
// "x" clears it, and "x" to "x" keeps it again.
TEST_F(DailyModelTest, StatusErrorAndBusyTextObservers) {
  StoreTestAccess(model).setLegacyRebindAttemptGeneration(3);
  StoreTestAccess(model).setStatusError(std::nullopt);
  EXPECT_EQ(model.legacyRebindAttemptGeneration(), 3);
  StoreTestAccess(model).setStatusError(std::string("x"));
  EXPECT_FALSE(model.legacyRebindAttemptGeneration());
  StoreTestAccess(model).setLegacyRebindAttemptGeneration(3);
  StoreTestAccess(model).setStatusError(std::string("x"));
  EXPECT_EQ(model.legacyRebindAttemptGeneration(), 3);

  // Five writes make four changes: the command set, the image action set and cleared, and the
  // command cleared. The repeated "serve m" moves nothing.
  auto generation = model.observationGeneration();
  StoreTestAccess(model).setCommand(std::string("serve m"));
  StoreTestAccess(model).setCommand(std::string("serve m"));
  StoreTestAccess(model).setImageAction(std::string("sd"));
  StoreTestAccess(model).setImageAction(std::nullopt);
  StoreTestAccess(model).setCommand(std::nullopt);
  EXPECT_EQ(model.observationGeneration(), generation + 4);
}

// The flag is off only for a stored false or the text "false"; an absent key, "no" and the number
// 0 all leave it on. QSettings can hand a list of one back as plain text, so a single name must
// still read as a list, and empty text as no names.
TEST(DailyModelDefaults, ReadBackRules) {
  struct Case {
    const char* name;
    std::function<void(QSettings&)> write;
    bool comfyEnabled;
    std::vector<std::string> recent;
  };
  const std::vector<Case> cases = {
      {"absent", [](QSettings&) {}, true, {}},
      {"flag false", [](QSettings& s) { s.setValue("comfyEnabled", false); }, false, {}},
      {"text false", [](QSettings& s) { s.setValue("comfyEnabled", "false"); }, false, {}},
      {"other text", [](QSettings& s) { s.setValue("comfyEnabled", "no"); }, true, {}},
      {"number", [](QSettings& s) { s.setValue("comfyEnabled", 0); }, true, {}},
      {"list of two",
       [](QSettings& s) {
         s.setValue("recentConfigurations", QStringList{"a", "b"});
       },
       true,
       {"a", "b"}},
      {"list of one",
       [](QSettings& s) { s.setValue("recentConfigurations", QStringList{"a"}); },
       true,
       {"a"}},
      {"empty list", [](QSettings& s) { s.setValue("recentConfigurations", QStringList{}); }, true, {}},
      {"empty text", [](QSettings& s) { s.setValue("recentConfigurations", ""); }, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder folder;
    c.write(*folder.settings);
    // Comes before the store is built, because the model takes these values when it is
    // constructed.
    folder.reopen();
    store::DailyModel model(folder.dependencies(), false);
    EXPECT_EQ(model.comfyEnabled(), c.comfyEnabled);
    EXPECT_EQ(model.recentConfigs(), c.recent);
  }
}

// No folder, no info.json, a value that is not text and a file that is not JSON all give no value.
// One unusable entry does not spoil the others: with PimlaxPython as 3, Other still reads as "x".
TEST(AppInfo, ReadsTextValuesOnly) {
  TempDir dir;
  EXPECT_FALSE(store::appInfoText(std::nullopt, "PimlaxPython"));
  EXPECT_FALSE(store::appInfoText(dir.path(), "PimlaxPython"));
  dir.write("info.json", R"({"PimlaxPython": 3, "Other": "x"})");
  EXPECT_FALSE(store::appInfoText(dir.path(), "PimlaxPython"));
  EXPECT_EQ(store::appInfoText(dir.path(), "Other"), "x");
  // The same path and key now give the new text, so an answer must not be kept from an earlier
  // call.
  dir.write("info.json", R"({"PimlaxPython": "/opt/python3"})");
  EXPECT_EQ(store::appInfoText(dir.path(), "PimlaxPython"), "/opt/python3");
  dir.write("info.json", "not json");
  EXPECT_FALSE(store::appInfoText(dir.path(), "PimlaxPython"));
}

}  // namespace

TEST_F(DailyModelTest, SelectedConfigAndIsComfyReadTheSelectionAndTheStore) {
  ConfigStore store;
  store.configurations.emplace("pics",
                               Configuration("pics", "sd", Configuration::Kind::comfyui, placeholder(), {}));
  store.configurations.emplace("chat",
                               Configuration("chat", "m", Configuration::Kind::llm, placeholder(), {}));
  StoreTestAccess(model).setConfigs(store);
  EXPECT_TRUE(model.isComfy("pics"));
  EXPECT_FALSE(model.isComfy("chat"));
  EXPECT_FALSE(model.isComfy("absent"));

  // An empty config name is still a selection and gives "", unlike no selection. The GPU row named
  // "config:x" gives nothing, so the kind of the selection decides and not how its text looks.
  const std::vector<std::pair<std::optional<pages::Selection>, std::optional<std::string>>> cases = {
      {pages::Selection::config("chat"), "chat"},
      {pages::Selection::config(""), ""},
      {pages::Selection::dashboard(), std::nullopt},
      {pages::Selection::gpu("config:x"), std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [selection, expected] : cases) {
    model.setSelection(selection);
    EXPECT_EQ(model.selectedConfig(), expected) << (selection ? selection->token() : "(none)");
  }
}

// With Metal, loading is allowed when its server is stopped, or when it is ready and the model
// being reloaded is the one it holds; a server still loading refuses even its own model. Without
// Metal, a change of controller allows it, where having no target counts as a different one. A
// running command refuses before any of this.
TEST_F(DailyModelTest, OwnerCheckFollowsTheMetalServerOrTheControllerChange) {
  struct Case {
    const char* name;
    std::optional<std::string> command;
    bool metal;
    std::string metalState;
    std::optional<std::string> metalModel;
    std::optional<std::string> reloading;
    bool targetBefore;
    std::optional<std::string> targetAfter;  // controller home of the load's target
    bool expected;
  };
  const std::vector<Case> cases = {
      {"an action runs", "x", true, "stopped", {}, {}, false, {}, false},
      {"metal stopped", {}, true, "stopped", {}, {}, false, {}, true},
      {"metal loading", {}, true, "loading", "q", "q", false, {}, false},
      {"metal ready, reloading it", {}, true, "ready", "q", "q", false, {}, true},
      {"metal ready, another model", {}, true, "ready", "q", "r", false, {}, false},
      {"metal ready, no reload", {}, true, "ready", "q", {}, false, {}, false},
      {"to a target", {}, false, "stopped", {}, {}, false, "/c1", true},
      {"from a target", {}, false, "stopped", {}, {}, true, {}, true},
      {"another controller", {}, false, "stopped", {}, {}, true, "/c2", true},
      {"same controller, no status", {}, false, "stopped", {}, {}, true, "/c1", false},
      {"no target either side, no status", {}, false, "stopped", {}, {}, false, {}, false},
  };
  // Every row sets all the fields it depends on, because the model is shared. No status is ever
  // set, so the rows that keep their controller have nothing that would allow the load.
  for (const auto& c : cases) {
    StoreTestAccess(model).setCommand(c.command);
    StoreTestAccess(model).setMetalState(c.metalState);
    StoreTestAccess(model).setMetalModel(c.metalModel);
    StoreTestAccess(model).setNativeRuntime(c.targetBefore ? std::optional(target("/c1")) : std::nullopt);
    const auto after = c.targetAfter ? std::optional(target(*c.targetAfter)) : std::nullopt;
    EXPECT_EQ(model.canLoadOwner(c.metal, after, c.reloading), c.expected) << c.name;
  }
}

TEST_F(DailyModelTest, CalibrationCannotStartWithoutKnownReservations) {
  // The expected refusals are Japanese, so the language is fixed while the test runs.
  LanguageScope language("ja");
  // Without any status the answer is the one for a daemon that does not support reservations, not
  // the one for reservations that cannot be read.
  EXPECT_EQ(model.calibrationStartRefusal(),
            "このdaemonはキャリブレーションの予約に未対応のため測定できません（更新が必要です）。");
  DailyStatus status = statusWithHealth("stopped");
  status.calibrationReservations = CalibrationReservations::unknown();
  StoreTestAccess(model).setStatus(status);
  EXPECT_EQ(model.calibrationStartRefusal(), "キャリブレーションの予約状態を読めないため測定できません。");
  // Known and empty is enough to start: nothing is reserved, and the health "stopped" does not
  // stand in the way.
  status.calibrationReservations = CalibrationReservations::known({});
  StoreTestAccess(model).setStatus(status);
  EXPECT_EQ(model.calibrationStartRefusal(), std::nullopt);
}

// Rows are found by id through an index: a new set of rows is what the lookups see at once, the
// first of equal ids wins, and a Metal row's state comes from the Metal fields.
TEST_F(DailyModelTest, RowLookupsFollowEveryNewSetOfRows) {
  auto row = [](std::string id, bool metal, std::string title = {}) {
    ModelRow r;
    r.id = std::move(id);
    r.metal = metal;
    r.title = std::move(title);
    return r;
  };
  StoreTestAccess(model).setMetalModel(std::string("a"));
  StoreTestAccess(model).setMetalState("ready");
  // The Metal fields already name "a" as ready, and a later row of that id is Metal, yet the first
  // one is native. isRunning must therefore follow the same first row as the lookup.
  StoreTestAccess(model).setRows({row("a", false, "first"), row("b", false), row("a", true, "second")});
  ASSERT_TRUE(model.row(std::string("a")));
  EXPECT_EQ(model.row(std::string("a"))->title, "first");
  EXPECT_FALSE(model.isRunning("a"));  // a native row: no status, not running
  EXPECT_FALSE(model.row(std::string("c")));

  // The Metal fields are not written again: "a" starts to count as running only because its row is
  // now a Metal one. "b" has to vanish from the index along with its row.
  StoreTestAccess(model).setRows({row("a", true), row("c", false)});
  EXPECT_TRUE(model.isRunning("a"));  // now a Metal row, and the Metal model is ready
  EXPECT_FALSE(model.row(std::string("b")));
  ASSERT_TRUE(model.findRow("c"));
  EXPECT_EQ(model.findRow("c")->id, "c");

  // An empty set has to empty the index too, or findRow would lead to rows that no longer exist.
  StoreTestAccess(model).setRows({});
  EXPECT_EQ(model.findRow("a"), nullptr);
  EXPECT_FALSE(model.isRunning("a"));
}

// "The latest read wins", the mechanism behind every read the store publishes.
namespace {

// Only a tag and never defined. It gives these reads a token type of their own, so a token from
// another kind of read does not fit here.
struct TestReads;
using LatestRead = store::LatestRead<TestReads>;

TEST(LatestRead, TheResultOfTheLatestReadAloneApplies) {
  LatestRead reads;
  // Each begin() takes a new token and makes the one before it stale, so `older` is out of date
  // before any result is back.
  auto older = reads.begin();
  auto newer = reads.begin();
  // The older read's result comes back after the newer one's: it is dropped, whichever comes first.
  EXPECT_TRUE(reads.applies(newer));
  EXPECT_FALSE(reads.applies(older));
  // A read begun after a result came back is the latest in turn.
  auto next = reads.begin();
  EXPECT_TRUE(reads.applies(next));
  // `newer` did apply above, but that gives it no lasting right: the token is compared with the
  // latest one at every call.
  EXPECT_FALSE(reads.applies(newer));
}

TEST(LatestRead, AChangeTheReadsDidNotSeeMakesThemStale) {
  LatestRead reads;
  // latest() hands out the current token without moving it, unlike begin(), so neither read makes
  // the other stale.
  auto first = reads.latest();
  auto second = reads.latest();
  // Reads that wait for nothing newer share the latest token and all apply...
  EXPECT_EQ(first, second);
  EXPECT_TRUE(reads.applies(first));
  EXPECT_TRUE(reads.applies(second));
  // ...until something they did not see happens.
  reads.outdate();
  EXPECT_FALSE(reads.applies(first));
  EXPECT_FALSE(reads.applies(second));
  // Only tokens handed out before outdate() are stale; one taken after it applies at once, with no
  // begin() needed.
  EXPECT_TRUE(reads.applies(reads.latest()));
  // A token carried as a count elsewhere (the bench) is the same token.
  EXPECT_TRUE(reads.applies(LatestRead::Token(reads.latest().count())));
}

}  // namespace
