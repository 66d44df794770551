#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "language_scope.h"
#include "standin_home.h"
#include "stopped_children.h"
#include "store/agents_state.h"
#include "store/shell_model.h"
#include "store/status_state.h"
#include "store_bench_fixture.h"
#include "store_test_access.h"

namespace {

bool idle(const store::DailyModel& model) { return model.jobsInFlight() == 0 && !model.refreshing(); }

TEST(StoreStartUp, RecordsTheMetalBudgetAndPublishesTheStandInsStatus) {
  LanguageScope language("ja");
  StandInHome h;
  // The first status is read alone and published; the GPU list follows it, and its first listing
  // moves the observation generation: the status is read again, once.
  h.knobs(R"({"status": {"delay": 0.5}})");
  store::DailyModel model(h.dependencies(34359738368), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_EQ(readFile(h.home + "/metal-budget.json"),
            R"({"metal_budget_bytes":34359738368,"metal_work_reserve_bytes":4294967296,"schema":1})");
  ASSERT_TRUE(model.cli());
  ASSERT_TRUE(model.status()) << model.statusError().value_or("");
  EXPECT_EQ(model.status()->health, "stopped");
  EXPECT_EQ(model.statusGeneration(), model.observationGeneration());
  EXPECT_EQ(model.statusRevision(), 2);
  EXPECT_EQ(model.output(), "");
  // No service answers on the home's socket: reservations are unknown, and nothing can be started
  // through it, though the runtime reports its GPU stopped.
  EXPECT_EQ(model.calibrationObservation().reservations, CalibrationReservations::unknown());
  EXPECT_TRUE(model.serviceError());
  EXPECT_FALSE(model.canStart());
  EXPECT_EQ(h.count("status --json"), 2);
  EXPECT_EQ(h.count("metal status --json"), 2);
  EXPECT_EQ(h.count("gpus --json"), 1);
  // Every other read follows the first status, as it would share the processor with it.
  const std::vector<std::string> runs = h.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), "status --json");
  EXPECT_NE(std::find(runs.begin(), runs.end(), "models"), runs.end());
}

// The first status is read alone: until its run ends, no other read has started, the GPU list's
// neither (each run is a new interpreter, which would share the processor with the status and
// with the window being made).
TEST(StoreStartUp, TheFirstStatusIsReadAlone) {
  StandInHome h;
  const std::string release = h.folder.dir / "status-release";
  h.knobs(nlohmann::json{{"status", {{"hold", release}}}}.dump());
  auto deps = h.dependencies();
  deps.firstReadsWait = std::chrono::minutes(10);
  store::DailyModel model(std::move(deps), true);
  EXPECT_FALSE(model.loadingGPUs());
  EXPECT_EQ(model.jobsInFlight(), 1);
  ASSERT_TRUE(spinUntil([&] { return h.count("status --json") == 1; }));
  EXPECT_EQ(h.runs(), std::vector<std::string>{"status --json"});
  EXPECT_FALSE(model.loadingGPUs());
  EXPECT_EQ(model.jobsInFlight(), 1);

  h.folder.dir.write("status-release", "");
  ASSERT_TRUE(spinUntil([&] { return idle(model) && !model.loadingGPUs(); })) << observation(model);
  EXPECT_TRUE(model.status()) << observation(model);
  EXPECT_FALSE(model.gpus().empty());
  EXPECT_EQ(h.count("models"), 1);
}

// The first status is published as soon as its run (and the service's calibration answer) is in:
// the clients and the Metal server are read after it and published when they come.
TEST(StoreStartUp, TheFirstStatusDoesNotWaitForTheClientsOrTheMetalServer) {
  StandInHome h;
  const std::string release = h.folder.dir / "release";
  h.knobs(nlohmann::json{{"clients", {{"hold", release}}}, {"metal", {{"hold", release}}}}.dump());
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return model.status().has_value(); })) << observation(model);
  EXPECT_EQ(model.statusGeneration(), model.observationGeneration());
  EXPECT_TRUE(model.refreshing());
  EXPECT_EQ(model.metalState(), "unknown");
  EXPECT_FALSE(model.clients());

  h.folder.dir.write("release", "");
  ASSERT_TRUE(spinUntil([&] { return idle(model) && !model.loadingGPUs(); })) << observation(model);
  EXPECT_NE(model.metalState(), "unknown");
  EXPECT_TRUE(model.clients());
  EXPECT_EQ(model.statusGeneration(), model.observationGeneration());
  // Read again after the GPU list's first listing, which moved the observation generation.
  EXPECT_EQ(h.count("status --json"), 2);
}

// The first status does not wait for the GPU list: with the listing held, the status is read and
// published at once, and the catalogue follows it. The listing's arrival then moves the observation
// generation and the status is read again.
TEST(StoreStartUp, TheFirstStatusDoesNotWaitForTheGPUList) {
  StandInHome h;
  const std::string release = h.folder.dir / "gpus-release";
  h.knobs(nlohmann::json{{"gpus", {{"hold", release}}}}.dump());
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return model.status().has_value(); })) << observation(model);
  EXPECT_TRUE(model.loadingGPUs());
  EXPECT_EQ(model.statusGeneration(), model.observationGeneration());
  ASSERT_TRUE(spinUntil([&] { return h.count("models") == 1; }));
  EXPECT_TRUE(model.loadingGPUs());
  const std::int64_t before = model.observationGeneration();

  h.folder.dir.write("gpus-release", "");
  ASSERT_TRUE(spinUntil([&] { return idle(model) && !model.loadingGPUs(); }));
  EXPECT_GT(model.observationGeneration(), before);
  EXPECT_EQ(model.statusGeneration(), model.observationGeneration()) << observation(model);
  EXPECT_EQ(h.count("status --json"), 2);
  EXPECT_EQ(h.count("gpus --json"), 1);
}

// Once the first status is published, nothing else is read until the screens have drawn it: the
// refresh's clients and Metal server wait, and so do the GPU list, the catalogue and ComfyUI. They
// all start once the application says the status is drawn, and a store that goes while they wait
// ends without them.
TEST(StoreStartUp, TheReadsAfterTheFirstStatusWaitUntilItIsDrawn) {
  StandInHome h;
  int asked = 0;
  std::function<void()> drawn;
  auto deps = h.dependencies();
  deps.firstReadsWait = std::chrono::minutes(10);
  deps.afterFirstStatusDrawn = [&](std::function<void()> then) {
    ++asked;
    drawn = std::move(then);
  };
  store::DailyModel model(std::move(deps), true);
  ASSERT_TRUE(spinUntil([&] { return model.status().has_value(); })) << observation(model);
  ASSERT_EQ(asked, 1);
  EXPECT_FALSE(model.loadingGPUs());
  EXPECT_TRUE(model.refreshing());
  EXPECT_EQ(model.jobsInFlight(), 1);
  // A later turn of the loop starts nothing either.
  spinUntil([] { return false; }, 200);
  EXPECT_EQ(h.runs(), std::vector<std::string>{"status --json"});
  EXPECT_FALSE(model.clients());

  drawn();
  ASSERT_TRUE(spinUntil([&] { return idle(model) && !model.loadingGPUs(); })) << observation(model);
  EXPECT_TRUE(model.clients());
  EXPECT_NE(model.metalState(), "unknown");
  EXPECT_FALSE(model.gpus().empty());
  EXPECT_EQ(h.count("models"), 1);
  EXPECT_EQ(h.count("comfyui --json"), 1);
  // Only the first status waits for its frame.
  EXPECT_EQ(h.count("status --json"), 2);
  EXPECT_EQ(asked, 1);

  auto held = h.dependencies();
  held.afterFirstStatusDrawn = [](std::function<void()>) {};
  auto waiting = std::make_unique<store::DailyModel>(std::move(held), true);
  ASSERT_TRUE(spinUntil([&] { return waiting->status().has_value(); }));
  waiting.reset();
}

// A first status that hangs holds the catalogue back only for the start-up's wait.
TEST(StoreStartUp, AHungFirstStatusHoldsTheCatalogueForAWhileOnly) {
  StandInHome h;
  const std::string release = h.folder.dir / "status-release";
  h.knobs(nlohmann::json{{"status", {{"hold", release}}}}.dump());
  auto deps = h.dependencies();
  deps.firstReadsWait = std::chrono::milliseconds(50);
  store::DailyModel model(std::move(deps), true);
  EXPECT_TRUE(model.firstStatusPending());
  ASSERT_TRUE(spinUntil([&] { return h.count("models") == 1 && h.count("configs --json") == 1; }));
  EXPECT_TRUE(model.refreshing());
  EXPECT_FALSE(model.firstStatusPending());
  h.folder.dir.write("status-release", "");
  ASSERT_TRUE(spinUntil([&] { return idle(model) && !model.loadingGPUs(); }));
  EXPECT_EQ(h.count("models"), 1);
}

// A read whose tool hangs (a stopped process, which does not act on a request to stop) is asked
// to stop at its deadline and left running; until it ends, the next reads start no run of it and
// say that they still wait. Once it ends, the status is read again.
TEST(StoreRefresh, AHungStatusToolCostsOneRunHoweverOftenItIsRead) {
  StandInHome h;
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model) && !model.loadingGPUs(); }));
  ASSERT_TRUE(model.status());
  const long runs = h.count("status --json");
  const long clientRuns = h.count("clients --json");
  // The run is held until it is stopped, so that a quick run cannot end before the test finds it;
  // the deadline leaves a loaded machine time to start it.
  const std::string release = h.folder.dir / "status-release";
  h.knobs(nlohmann::json{{"status", {{"hold", release}}}}.dump());
  model.refresh(3);
  // Stopped once it has logged its start, where the hold keeps it.
  ASSERT_TRUE(spinUntil([&] { return h.count("status --json") == runs + 1; }));
  ASSERT_EQ(stopChildren({"status", "--json"}), 1);
  h.folder.dir.write("status-release", "");
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_NE(model.statusError().value_or("").find("status observation timed out"), std::string::npos)
      << observation(model);
  for (int tick = 0; tick < 3; ++tick) {
    model.refresh(30);
    ASSERT_TRUE(spinUntil([&] { return idle(model); }));
    EXPECT_NE(model.statusError().value_or("").find(store::OverrunReads::waitingText), std::string::npos)
        << observation(model);
  }
  // No status run but the stopped one (logged as it started); the refreshes' other reads ran.
  EXPECT_EQ(h.count("status --json"), runs + 1);
  EXPECT_GE(h.count("clients --json"), clientRuns + 3);
  int statusChildren = 0;
  forEachChild([&](pid_t, char, const std::vector<std::string>& line) {
    statusChildren += line.size() == 5 && line[3] == "status";
  });
  EXPECT_EQ(statusChildren, 1);

  ASSERT_EQ(continueStoppedChildren(), 1);
  ASSERT_TRUE(spinUntil([&] { return model.overrunReads() == 0; }));
  model.refresh(30);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_FALSE(model.statusError()) << observation(model);
  EXPECT_EQ(h.count("status --json"), runs + 2);
}

TEST(StoreStartUp, ReportsAMissingMetalDeviceAndAFailedGPUObserver) {
  StandInHome h;
  {
    store::DailyModel model(h.dependencies(), true);
    EXPECT_EQ(model.output(), "Metal budget unavailable: no Metal device");
    EXPECT_TRUE(spinUntil([&] { return idle(model); }));
  }
  auto deps = h.dependencies();
  deps.gpuObserverFactory = [](std::function<void()>) {
    return std::variant<std::unique_ptr<store::GPUConnectionObserver>, std::string>(std::string("boom"));
  };
  store::DailyModel model(std::move(deps), true);
  EXPECT_EQ(model.output(), "GPU connection notifications unavailable: boom");
  EXPECT_FALSE(model.hasGPUConnections());
}

TEST(StoreStartUp, StoredSelectionIsReadOnlyForNativeHomes) {
  for (bool metalOnly : {false, true}) {
    SCOPED_TRACE(metalOnly);
    StandInHome h(metalOnly);
    h.folder.settings->setValue("selectedNativeRuntime", QByteArray("garbage"));
    store::DailyModel model(h.dependencies(), true);
    EXPECT_FALSE(model.nativeRuntime());
    EXPECT_EQ(h.folder.settings->contains("selectedNativeRuntime"), metalOnly);
    EXPECT_TRUE(spinUntil([&] { return idle(model); }));
  }
}

TEST(StoreStartUp, WithoutObservingNothingRuns) {
  StandInHome h;
  store::DailyModel model(h.dependencies(), false);
  QCoreApplication::processEvents();
  EXPECT_FALSE(model.cli());
  EXPECT_FALSE(model.hasTimer());
  EXPECT_TRUE(h.runs().empty());
}

// A refresh that reads the same Metal state again publishes no change of it: every published change
// makes the screens anew, and the refresh runs every five seconds.
TEST(StoreRefresh, AnUnchangedMetalStatePublishesNoChange) {
  for (bool metalOnly : {false, true}) {
    SCOPED_TRACE(metalOnly);
    StandInHome h(metalOnly);
    store::DailyModel model(h.dependencies(), true);
    ASSERT_TRUE(spinUntil([&] { return idle(model); }));
    QCoreApplication::processEvents();
    const std::string state = model.metalState();
    ASSERT_NE(state, "unknown");
    bool metalChanged = false;
    QObject::connect(&model, &store::DailyModel::changed, [&](store::DailyModel::Changes changes) {
      metalChanged = metalChanged || changes.contains(store::DailyModel::Property::metalState);
    });
    model.refresh(30);
    ASSERT_TRUE(spinUntil([&] { return idle(model); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(model.metalState(), state);
    EXPECT_FALSE(metalChanged);
  }
}

// An action that ends makes the store wait for a fresh status before another may start; when that
// read finds the status as it was, no published value changes, yet the views that ask whether an
// action may start must hear of it.
TEST(StoreRefresh, AStatusReadThatLetsAnActionStartAgainIsPublished) {
  StandInHome h;
  // A service that answers (refusing what it does not serve): nothing starts through a silent one.
  storebench::FakeService service(h.home + "/daemon/control.sock", nlohmann::json::object(),
                                  h.folder.dir.path());
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(settledOnACurrentStatus(model, true, [&] { return idle(model); })) << observation(model);
  QCoreApplication::processEvents();
  ASSERT_TRUE(model.canStart()) << observation(model);
  StoreTestAccess(model).setCommand(std::string("save"));
  StoreTestAccess(model).setCommand(std::nullopt);
  QCoreApplication::processEvents();
  ASSERT_FALSE(model.canStart());
  int published = 0;
  QObject::connect(&model, &store::DailyModel::changed, [&](store::DailyModel::Changes) { ++published; });
  model.refresh(30);
  ASSERT_TRUE(spinUntil([&] { return idle(model) && model.canStart(); })) << observation(model);
  QCoreApplication::processEvents();
  EXPECT_GT(published, 0);
}

// A change of the GPUs makes the status read before it stale. When the GPU read ends after the
// status read, the store reads the status again by itself: an action may start without waiting
// for the timer (tests have none).
TEST(StoreRefresh, AGPUReadThatEndsAfterTheStatusReadReadsTheStatusAgain) {
  StandInHome h;
  const std::string release = h.folder.dir / "release";
  h.knobs(nlohmann::json{{"gpus", {{"hold", release}}}}.dump());
  storebench::FakeService service(h.home + "/daemon/control.sock", nlohmann::json::object(),
                                  h.folder.dir.path());
  store::DailyModel model(h.dependencies(), true);
  // The status is read while the GPU read waits.
  ASSERT_TRUE(spinUntil([&] { return !model.refreshing() && model.statusGeneration(); }));
  ASSERT_TRUE(model.gpus().empty());
  const long reads = h.count("status --json");
  std::ofstream(release) << "\n";
  ASSERT_TRUE(spinUntil([&] { return idle(model) && !model.gpus().empty(); }));
  EXPECT_GT(h.count("status --json"), reads);
  EXPECT_TRUE(model.canStart()) << observation(model);
}

TEST(StoreRefresh, ExitCodeThreeIsPublishedLikeZeroAndOtherCodesKeepTheStatus) {
  LanguageScope language("ja");
  StandInHome h;
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  ASSERT_TRUE(model.status());

  h.knobs(R"({"status": {"exit": 3, "health": "degraded"}})");
  model.refresh(30);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  ASSERT_TRUE(model.status());
  EXPECT_EQ(model.status()->health, "degraded");
  EXPECT_FALSE(model.statusError());

  h.knobs(R"({"status": {"exit": 1}})");
  model.refresh(30);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  ASSERT_TRUE(model.statusError());
  EXPECT_TRUE(
      model.statusError()->starts_with("zuNOR の状態を読めません：stand-in: status failing on purpose"))
      << *model.statusError();
  ASSERT_TRUE(model.status());
  EXPECT_EQ(model.status()->health, "degraded");
  EXPECT_FALSE(model.canStart());
}

// The runner reads the tool's two streams as one text: an answer among other lines is named by its
// run and last line, never shown as a slice of the JSON.
TEST(StoreRefresh, AnAnswerAmongOtherLinesNamesTheRunAndItsLastLine) {
  LanguageScope language("ja");
  StandInHome h;
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  const std::string noise =
      R"(pimlax-standin: {"entry": "pimlax_daily", "env": {"PIMLAX_TORCH_BUNDLE": null}})";
  h.knobs(
      nlohmann::json{{"status", {{"output", R"({"health": "healthy"})" + std::string("\n") + noise + "\n"}}}}
          .dump());
  model.refresh(30);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_EQ(model.statusError(), "zuNOR の状態を読めません：status --json: " + noise);
}

TEST(StoreRefresh, TimedOutObservationKeepsTheStatusAndResetsTheRest) {
  LanguageScope language("ja");
  StandInHome h;
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  ASSERT_TRUE(model.status());
  StoreTestAccess(model).setMetalState("running");
  StoreTestAccess(model).setCalibrationObservation(
      CalibrationObservation(CalibrationReservations::unsupported()));
  h.knobs(R"({"status": {"delay": 1}})");
  model.refresh(0.3);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_EQ(model.statusError(), "zuNOR の状態を読めません：status observation timed out");
  EXPECT_TRUE(model.status());
  EXPECT_EQ(model.metalState(), "unknown");
  EXPECT_EQ(model.calibrationObservation().reservations, CalibrationReservations::unknown());
}

TEST(StoreRefresh, AnObservationThatWentStaleIsDroppedAndReadAgainAtOnce) {
  StandInHome h;
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  StoreTestAccess(model).setStatus(std::nullopt);
  h.knobs(R"({"status": {"delay": 0.3}})");
  model.refresh(30);
  EXPECT_TRUE(model.refreshing());
  model.refresh(30);                                          // dropped, not queued
  StoreTestAccess(model).setCommand(std::string("serve m"));  // moves the observation generation
  ASSERT_TRUE(spinUntil([&] { return h.count("status --json") == 2 && !model.status(); }));
  // The first result was dropped and the second observation started at once.
  ASSERT_TRUE(spinUntil([&] { return h.count("status --json") == 3; }));
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_TRUE(model.status());
  EXPECT_EQ(model.statusGeneration(), model.observationGeneration());
  EXPECT_FALSE(model.canStart());  // busy
}

TEST(StoreRefresh, ANativeTargetIsObservedThroughItsController) {
  StandInHome h;
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  NativeRuntimeTarget target;
  target.bundle = PIMLAX_STANDIN_RUNTIME;
  target.controller_home = h.folder.dir / "controller";
  target.controller_binary = "/bin/true";
  target.registry_id = "0x1";
  target.controller_socket = h.folder.dir / "controller/daemon/control.sock";
  const auto clientsBefore = h.homesOf("clients --json").size();
  const auto metalBefore = h.homesOf("metal status --json").size();
  StoreTestAccess(model).setNativeRuntime(target);
  model.refresh(30);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_EQ(h.homesOf("--registry-id 0x1 status --json"), std::vector<std::string>{target.controller_home});
  // The client settings come from the target's bundle, without the prefix.
  auto clients = h.homesOf("clients --json");
  EXPECT_EQ(std::vector<std::string>(clients.begin() + long(clientsBefore), clients.end()),
            std::vector<std::string>{target.controller_home});
  // Metal is the store's own runner and home.
  auto metal = h.homesOf("metal status --json");
  EXPECT_EQ(std::vector<std::string>(metal.begin() + long(metalBefore), metal.end()),
            std::vector<std::string>{h.home});

  // A target with the same controller keeps what was observed.
  StoreTestAccess(model).setStatus(DailyStatus::make(R"({"health":"stopped"})").value());
  NativeRuntimeTarget sameController = target;
  sameController.bundle = "/elsewhere";
  StoreTestAccess(model).setNativeRuntime(sameController);
  EXPECT_TRUE(model.status());

  // Another controller while a read sleeps: the read is dropped and a new one starts at once.
  h.knobs(R"({"status": {"delay": 0.3}})");
  model.refresh(30);
  NativeRuntimeTarget other = target;
  other.controller_home = h.home;
  StoreTestAccess(model).setNativeRuntime(other);
  EXPECT_FALSE(model.status());
  EXPECT_FALSE(model.clients());
  ASSERT_TRUE(spinUntil([&] { return h.homesOf("--registry-id 0x1 status --json").size() == 3; }));
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_EQ(h.homesOf("--registry-id 0x1 status --json").back(), h.home);
}

TEST(StoreTick, RefreshesEveryFifthTickWhenIdleAndEveryTickWhenBusy) {
  StandInHome h;
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  const long atStart = h.count("status --json");
  auto statusRuns = [&] { return h.count("status --json") - atStart + 1; };
  for (int i = 1; i <= 4; ++i) {
    model.tick();
    ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  }
  EXPECT_EQ(statusRuns(), 1);
  model.tick();
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_EQ(statusRuns(), 2);
  StoreTestAccess(model).setCommand(std::string("doctor"));
  model.tick();
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  model.tick();
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_EQ(statusRuns(), 4);
}

TEST(StoreTick, AChangedRunnerIsRelocatedOnTheFifthTick) {
  StandInHome h;
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  ASSERT_TRUE(model.status());
  for (int i = 1; i <= 4; ++i) model.tick();
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  StoreTestAccess(model).setStatusError(std::string("old"));
  auto config = nlohmann::json::parse(readFile(h.home + "/config.json"));
  config["execution_mode"] = "metal-only";
  h.folder.dir.write("h/config.json", config.dump());
  auto before = model.observationGeneration();
  h.knobs(R"({"status": {"delay": 0.3}})");
  double wallClock =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  h.folder.dir.write(
      "h/load-request.json",
      nlohmann::json{{"schema", 1}, {"id", "r1"}, {"configuration", "c"}, {"requested_at", wallClock}}
          .dump());
  model.tick();
  EXPECT_TRUE(model.cli()->metalOnly);
  EXPECT_FALSE(model.status());
  EXPECT_FALSE(model.statusError());
  EXPECT_FALSE(model.clients());
  EXPECT_EQ(model.observationGeneration(), before + 1);
  EXPECT_TRUE(model.refreshing());
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_TRUE(model.status());
  EXPECT_FALSE(model.relocateIfChanged());
  // The re-locating tick read no load request; the next one does.
  EXPECT_FALSE(model.seenLoadRequest());
  model.tick();
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_EQ(model.seenLoadRequest(), "r1");
}

// A home stored by an earlier first-run set-up fills PIMLAX_DAILY_HOME only when the environment
// has none: beside the demo's ZUNOR_DAILY_HOME alone it conflicts, and the text says where each
// value came from; with both variables set (as the demo sets them) the environment's home is used.
TEST(StoreStoredHome, ConflictNamesTheStoredSettingAndBothVariablesWin) {
  LanguageScope language("en");
  StandInHome h;
  const std::string stored = h.folder.dir / "first-run";
  h.folder.settings->setValue("dailyHome", QString::fromStdString(stored));
  {
    auto deps = h.folder.dependencies({{"ZUNOR_DAILY_HOME", h.home}, {"PATH", "/usr/bin:/bin"}});
    store::DailyModel model(deps, true);
    ASSERT_TRUE(spinUntil([&] { return idle(model); }));
    EXPECT_FALSE(model.cli());
    const std::string whole = "ZUNOR_DAILY_HOME (from the environment: " + h.home +
                              ") and PIMLAX_DAILY_HOME (the home stored in " +
                              h.folder.settings->fileName().toStdString() + ": " + stored +
                              ") name different directories. Set PIMLAX_DAILY_HOME to the same "
                              "directory, or remove the stored dailyHome";
    // Long paths make the shown error a cut of the whole text (the log keeps all of it).
    ASSERT_TRUE(model.statusError());
    std::string shown = *model.statusError();
    const std::string ellipsis = "\u2026";
    if (shown != whole && shown.ends_with(ellipsis)) shown.resize(shown.size() - ellipsis.size());
    EXPECT_TRUE(whole.starts_with(shown) && shown.size() > 200) << shown;
  }
  auto deps = h.folder.dependencies(
      {{"ZUNOR_DAILY_HOME", h.home}, {"PIMLAX_DAILY_HOME", h.home}, {"PATH", "/usr/bin:/bin"}});
  store::DailyModel model(deps, true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  ASSERT_TRUE(model.cli()) << model.statusError().value_or("");
  EXPECT_EQ(model.cli()->home, h.home);
  EXPECT_FALSE(model.statusError());
}

TEST(StoreMetalHome, RefusesWhileBusyAndSwitchesOnlyAfterASuccessfulInit) {
  LanguageScope language("ja");
  StandInHome h;
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  std::optional<std::optional<std::string>> answer;
  auto done = [&](std::optional<std::string> text) { answer = std::move(text); };

  StoreTestAccess(model).setCommand(std::string("serve m"));
  model.shell().initMetalHome(h.folder.dir / "metal", PIMLAX_STANDIN_RUNTIME, done);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "実行中の操作が終わってから切り替えてください");
  StoreTestAccess(model).setCommand(std::nullopt);

  answer.reset();
  model.shell().initMetalHome("/proc/no-such-home", "/no-such-bundle", done);
  ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(answer->has_value());
  EXPECT_EQ(model.environment().at("PIMLAX_DAILY_HOME"), h.home);
  EXPECT_FALSE(h.folder.settings->contains("dailyHome"));

  h.folder.settings->setValue("selectedNativeRuntime", QByteArray("kept"));
  answer.reset();
  std::string metal = h.folder.dir / "metal";
  model.shell().initMetalHome(metal, PIMLAX_STANDIN_RUNTIME, done);
  ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->has_value()) << answer->value_or("");
  EXPECT_EQ(h.folder.settings->value("dailyHome").toString().toStdString(), metal);
  EXPECT_EQ(model.environment().at("PIMLAX_DAILY_HOME"), metal);
  EXPECT_EQ(h.folder.settings->value("selectedNativeRuntime").toByteArray(), QByteArray("kept"));
  ASSERT_TRUE(model.cli());
  EXPECT_TRUE(model.cli()->metalOnly);
  EXPECT_EQ(model.cli()->home, metal);
  ASSERT_TRUE(spinUntil([&] { return idle(model); }));
  EXPECT_EQ(model.shell().title().substr(0, 7), "Metal: ");
}

TEST(StoreDerived, SymbolTable) {
  StoreFolder folder;
  store::DailyModel model(folder.dependencies(), false);
  auto status = [](const char* health, std::optional<std::string> operation = std::nullopt) {
    auto made = DailyStatus::make(std::string(R"({"health":")") + health + "\"" +
                                  (operation ? R"(,"operation":")" + *operation + "\"" : "") + "}");
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::optional<DailyStatus>(made.value()) : std::nullopt;
  };
  struct Case {
    std::optional<std::string> command;
    std::optional<DailyStatus> status;
    const char* symbol;
  };
  const std::vector<Case> cases = {
      {"doctor", status("healthy"), "cpu.fill"},
      {"serve m", status("healthy"), "hourglass"},
      {std::nullopt, std::nullopt, "questionmark.circle"},
      {std::nullopt, status("stopped"), "cpu"},
      {std::nullopt, status("degraded"), "exclamationmark.circle"},
      {std::nullopt, status("recovery-required"), "exclamationmark.triangle.fill"},
  };
  for (const auto& c : cases) {
    StoreTestAccess(model).setCommand(c.command);
    StoreTestAccess(model).setStatus(c.status);
    EXPECT_EQ(model.shell().symbol(), c.symbol) << c.command.value_or("-");
  }
}

TEST(StoreDerived, TitleTable) {
  StoreFolder folder;
  store::DailyModel model(folder.dependencies(), false);
  struct Case {
    std::optional<DailyCLI> cli;
    std::optional<std::string> command;
    std::optional<std::string> statusError;
    const char* title;
  };
  const std::vector<Case> cases = {
      {DailyCLI{"py", "s", "/h", true}, "x", std::nullopt, "Metal: unknown"},
      {std::nullopt, "x", std::nullopt, "Radeon: zuNOR x … · Metal: unknown"},
      {std::nullopt, std::nullopt, std::nullopt, "Radeon: … · Metal: unknown"},
      {DailyCLI{"py", "s", "/h", false}, "x", "no runner", "Radeon: no runner · Metal: unknown"},
  };
  for (const auto& c : cases) {
    StoreTestAccess(model).setCli(c.cli);
    StoreTestAccess(model).setCommand(c.command);
    StoreTestAccess(model).setStatusError(c.statusError);
    EXPECT_EQ(model.shell().title(), c.title);
  }
}

}  // namespace
