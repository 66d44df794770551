// The model actions: the predicates and the eject menu on set state, and
// load, eject, save, adopt, measure and engines against the real service on
// the fake machine behind the recording relay, with the stand-in runtime.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "client/daemon_client.h"
#include "l10n/localized.h"
#include "language_scope.h"
#include "native_controller.h"
#include "real_env_with.h"
#include "recording_relay.h"
#include "standin_home.h"
#include "store/configs_state.h"
#include "store/controller_start.h"
#include "store/image_state.h"
#include "store/models_state.h"
#include "store/shell_model.h"
#include "store/status_state.h"
#include "store/store_env.h"
#include "store_bench_fixture.h"
#include "store_test_access.h"
#include "support/serving_machine.h"

namespace {

using nlohmann::json;

// The plans' inventory, the reservations and the native target's placement all use this one id. A
// test that needs a reservation or a target to concern the plan's GPU depends on the ids being
// equal.
const std::string R9700 = "pci:1002:7551:03";

// The common condition for waiting: no job, no refresh and no named action. A command set by hand
// has no job that would end it, so a test must clear it before waiting on this, or wait on the
// first two parts alone.
bool settled(const store::DailyModel& model) {
  return model.jobsInFlight() == 0 && !model.refreshing() && !model.command();
}

// The title differs from the id on purpose: an expectation of "m title" shows that the row was
// looked up, and one of "x" that the bare id was used.
ModelRow modelRow(const std::string& id, bool metal = false, bool registered = true) {
  ModelRow r;
  r.id = id;
  r.title = id + " title";
  r.registered = registered;
  r.metal = metal;
  return r;
}

// The defaults leave nothing in the way of an action: the owner is ready, and the reservations are
// known and empty. Left unknown, they would make a measurement be refused before it starts.
DailyStatus statusOf(const std::string& health, std::optional<std::string> model = std::nullopt,
                     std::optional<std::string> owner = "ready") {
  DailyStatus s;
  s.health = health;
  s.model = std::move(model);
  s.ownerState = std::move(owner);
  s.calibrationReservations = CalibrationReservations::known({});
  return s;
}

// This sets no operation. Callers add one to the status themselves, because the deferred eject
// depends on it: the same progress can be deferred under "serve" but not under "stop".
LoadProgress loading(std::optional<std::string> model) {
  LoadProgress p;
  p.model = std::move(model);
  p.stage = "loading";
  return p;
}

// The whole-model plan the stand-in answers for a model on its one R9700.
PlacementPlan standinPlan(const std::string& model, const std::string& backend = "hip") {
  // Backend "hip" and epoch "1" are repeated in the native target's placement further down, so the
  // two have to change together. The memory size is 32 GiB (2 to the power 35), and the device
  // stays "hip" even when the plan itself is asked for as "metal".
  json gpu = {
      {"device_id", R9700},    {"backend", "hip"},       {"connection_epoch", "1"},      {"name", "R9700"},
      {"memory_kind", "VRAM"}, {"support", "supported"}, {"memory_bytes", 34359738368LL}};
  // The numbers describe a model that fits: 4 << 30 is 4 GiB against a budget of 30 GiB, 32 layers
  // without a split, and a context of 32768 tokens marked as fitting. Tests then spoil one field
  // at a time to get a refusal.
  json doc = {
      {"model", model},
      {"registered", true},
      {"split", false},
      {"backend", backend},
      {"layers", 32},
      {"amd_bytes", 4LL << 30},
      {"amd_budget", 30LL << 30},
      {"contexts", json::array({{{"tokens", 32768}, {"fits", true}}})},
      {"gpu_inventory", {{"devices", json::array({gpu})}, {"total_layers", 32}, {"executable", true}}},
      {"settings", {{"default_max_tokens", 4096}}}};
  // Going through the plan's own decoder gives the tests a plan as a service answer would produce
  // it, including whatever the decoder fills in for absent keys.
  auto decoded = PlacementPlan::decode(doc.dump());
  EXPECT_TRUE(decoded.ok());
  return decoded.value();
}

// Predicates and the eject menu, on state set by hand.
class ModelPredicates : public testing::Test {
 protected:
  // Declared before the store, so it is destroyed after it: the store's dependencies come from
  // this home and must outlive it.
  StandInHome h;
  std::unique_ptr<store::DailyModel> model;

  void SetUp() override {
    model = std::make_unique<store::DailyModel>(h.dependencies(), true);
    // The start-up reads have to be over before anything is set by hand, otherwise a late answer
    // could overwrite the state a test has just arranged.
    ASSERT_TRUE(spinUntil([&] { return settled(*model); }));
    // Two external rows and one Metal row. The tests use "x", "z" and "p" as ids without a row, so
    // adding one of these here would change what their cases mean.
    StoreTestAccess(*model).setRows({modelRow("m"), modelRow("q", true), modelRow("n")});
    // No service runs for these: the state is set by hand as one that answers would leave it,
    // whatever the start-up's readings came to (the status and its generation included).
    StoreTestAccess(*model).setServiceError(std::nullopt);
    StoreTestAccess(*model).setStatusError(std::nullopt);
    // The status set by hand has to belong to the store's present observation, since one from an
    // earlier generation is stale. An action that ends makes it stale again, which is why cases
    // with actions come late in the tables.
    StoreTestAccess(*model).setStatusGeneration(model->observationGeneration());
  }
};

TEST_F(ModelPredicates, OwnershipAndTheDeferredEjectFollowTheSideTheModelRunsOn) {
  struct Case {
    const char* name;
    std::string id;  // "m" external row, "q" Metal row, "x" no row
    std::optional<DailyStatus> status;
    std::string metalState;
    std::optional<std::string> metalModel;
    bool owns;
    bool canDefer;
  };
  // The status comes in by value, so each case gets its own changed copy and the temporaries from
  // statusOf can be passed directly.
  auto withLoad = [](DailyStatus s, std::optional<std::string> loadModel, std::optional<std::string> op) {
    s.load = loading(std::move(loadModel));
    s.operation = std::move(op);
    return s;
  };
  // No load progress is attached here. The owner's "loading" state together with the operation
  // "serve" must be enough for the eject to be deferrable.
  auto loadingOwner = statusOf("degraded", "m", "loading");
  loadingOwner.operation = "serve";
  // The two answers are independent. With "n" loaded and "m" loading under "serve", "m" is not
  // owned because the loaded model decides, yet the eject can be deferred because a load is under
  // way. For the Metal row "q" a healthy status naming it counts for nothing when the Metal side
  // is stopped.
  const std::vector<Case> cases = {
      {"no status", "m", std::nullopt, "stopped", std::nullopt, false, false},
      {"status names it", "m", statusOf("healthy", "m"), "stopped", std::nullopt, true, false},
      {"status names another", "m", statusOf("healthy", "n"), "stopped", std::nullopt, false, false},
      // The loaded model comes before the one being loaded.
      {"loaded model first", "m", withLoad(statusOf("loading", "n"), "m", "serve"), "stopped", std::nullopt,
       false, true},
      {"load model when none loaded", "m", withLoad(statusOf("loading"), "m", "serve"), "stopped",
       std::nullopt, true, true},
      {"a load under another operation", "m", withLoad(statusOf("loading"), "m", "stop"), "stopped",
       std::nullopt, true, false},
      {"owner loading without progress", "m", loadingOwner, "stopped", std::nullopt, true, true},
      {"no row is judged by status", "x", statusOf("healthy", "x"), "ready", "x", true, false},
      {"metal loading", "q", statusOf("healthy", "q"), "loading", "q", true, false},
      {"metal stopped", "q", statusOf("healthy", "q"), "stopped", "q", false, false},
      {"metal ready with another", "q", std::nullopt, "ready", "p", false, false},
  };
  // One store serves all cases, so each round sets every field the answers depend on. A field left
  // out would keep the value of the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTestAccess(*model).setStatus(c.status);
    StoreTestAccess(*model).setMetalState(c.metalState);
    StoreTestAccess(*model).setMetalModel(c.metalModel);
    EXPECT_EQ(model->ownsModel(c.id), c.owns);
    EXPECT_EQ(model->canDeferEject(), c.canDefer);
  }
  // Never with a native target, nor twice.
  StoreTestAccess(*model).setStatus(withLoad(statusOf("loading"), "m", "serve"));
  // The status just set is one the table showed to be deferrable, so the refusal here can come
  // from this flag alone.
  StoreTestAccess(*model).setEjectDeferred(true);
  EXPECT_FALSE(model->canDeferEject());
  StoreTestAccess(*model).setEjectDeferred(false);
  // The flag has been taken back first, which leaves the native target as the sole reason for the
  // second refusal.
  NativeRuntimeTarget target;
  target.registry_id = "0x1";
  StoreTestAccess(*model).setNativeRuntime(target);
  EXPECT_FALSE(model->canDeferEject());
}

TEST_F(ModelPredicates, LookupsReadRowsAndGPUs) {
  // "a" is a file that is not registered, and "c" is a Metal row. The expected list keeps the
  // order of the rows, drops "a" and counts the Metal row like any other.
  StoreTestAccess(*model).setRows({modelRow("a", false, false), modelRow("b"), modelRow("c", true)});
  std::vector<std::string> ids;
  for (const auto& r : model->registered()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
  GPUDevice gpu;
  gpu.device_id = R9700;
  StoreTestAccess(*model).setGpus({gpu});
  EXPECT_TRUE(model->isConnected(R9700));
  EXPECT_FALSE(model->isConnected("metal:"));
}

TEST_F(ModelPredicates, TheEjectMenuNamesWhatRunsOnEachSide) {
  LanguageScope ja("ja");
  struct Case {
    const char* name;
    std::optional<DailyStatus> status;
    std::optional<std::string> command;
    std::string metalState;
    std::optional<std::string> metalModel;
    std::vector<std::pair<std::string, bool>> entries;
  };
  // This status names both a configuration "c" and a model "m" that has a row. The expected title
  // is "c", so the configuration's name comes before the row's title, and the bare id is the last
  // resort.
  auto configured = statusOf("healthy", "m");
  configured.loadedConfiguration = DailyStatus::LoadedConfiguration{};
  configured.loadedConfiguration->name = "c";
  configured.loadedConfiguration->model = "m";
  // With the action "serve n" running, this entry stays enabled because the load can take a
  // deferred eject. The later busy case has a healthy model and no load, so both of its entries
  // are disabled.
  auto loadingOnly = statusOf("loading", std::nullopt, "loading");
  loadingOnly.load = loading("n");
  loadingOnly.operation = "serve";
  const std::vector<Case> cases = {
      {"nothing runs", statusOf("stopped"), std::nullopt, "stopped", std::nullopt, {}},
      {"metal not ready", statusOf("stopped"), std::nullopt, "loading", "q", {}},
      {"loaded configuration", configured, std::nullopt, "stopped", std::nullopt, {{"c", true}}},
      {"row title", statusOf("healthy", "m"), std::nullopt, "stopped", std::nullopt, {{"m title", true}}},
      {"no row", statusOf("healthy", "x"), std::nullopt, "stopped", std::nullopt, {{"x", true}}},
      {"both sides",
       statusOf("healthy", "m"),
       std::nullopt,
       "ready",
       "q",
       {{"m title", true}, {"q title", true}}},
      {"metal without row", std::nullopt, std::nullopt, "ready", "z", {{"z", true}}},
      // Actions last: the end of one makes the status stale. While one runs,
      // only a deferred eject can take the load.
      {"loading under an action", loadingOnly, "serve n", "stopped", std::nullopt, {{"n title", true}}},
      {"both sides while busy",
       statusOf("healthy", "m"),
       "x",
       "ready",
       "q",
       {{"m title", false}, {"q title", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTestAccess(*model).setStatus(c.status);
    StoreTestAccess(*model).setCommand(c.command);
    StoreTestAccess(*model).setMetalState(c.metalState);
    StoreTestAccess(*model).setMetalModel(c.metalModel);
    std::vector<std::pair<std::string, bool>> seen;
    // The order is part of the expectation: the external GPU's entry comes first and the Metal one
    // second.
    for (const auto& entry : model->shell().ejectables()) seen.emplace_back(entry.title, entry.enabled);
    EXPECT_EQ(seen, c.entries);
  }
  // The last case left an action running. The part below is about the image lane's own busy flag,
  // so the action has to be out of the way.
  StoreTestAccess(*model).setCommand(std::nullopt);

  // The image side owns the GPU: its engine, enabled while it is not busy.
  StoreTestAccess(*model).setStatus(statusOf("healthy", "m"));
  // The last case also left Metal ready with "q", which would add a second entry and break the
  // count of one below.
  StoreTestAccess(*model).setMetalState("stopped");
  ImageStatus image;
  image.phase = "sd";
  // The status still says that "m" is healthy, yet one entry is expected and it names the engine:
  // the image phase takes precedence over the language model's status. Busy greys the entry out
  // but does not remove it.
  image.busy = true;
  StoreTestAccess(*model).setImage(image);
  auto entries = model->shell().ejectables();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "SD1.5");
  EXPECT_FALSE(entries[0].enabled);
  image.busy = false;
  StoreTestAccess(*model).setImage(image);
  EXPECT_TRUE(model->shell().ejectables()[0].enabled);
  EXPECT_TRUE(model->canEjectRadeon());
  // A switch of engines in progress blocks the eject by itself, even though the lane was set to
  // not busy just before.
  StoreTestAccess(*model).setImageAction("x");
  EXPECT_FALSE(model->canEjectRadeon());
}

// Model › Load switching the external GPU to an image engine while a language model ran: the
// language-model lane's status names the load by the model the engine serves, and every place that
// names what the GPU loads names the engine from that first report (the status line of the tray, the
// menu and the GPU page, the Eject item, the image lane), not a language model called "sd".
TEST_F(ModelPredicates, AnImageEngineLoadIsNamedAsTheEngineEverywhere) {
  LanguageScope ja("ja");
  struct Case {
    const char* name;
    std::string loading;                     // the model the status's load names
    std::optional<std::string> imageAction;  // the store switches engines meanwhile
    std::string shown;                       // what each place names
    bool engine;
  };
  // A file name such as "v1-5-pruned" says nothing about an engine, so it is shown as SD1.5 on the
  // strength of the running switch. The model "n", which has a row, stays a language model under
  // that same switch, so the switch alone does not turn every load into an engine's.
  const std::vector<Case> cases = {
      {"SD1.5 by its id", "sd", "SD1.5 に切替", "SD1.5", true},
      {"SD1.5 started elsewhere", "sd", std::nullopt, "SD1.5", true},
      {"Qwen-Image by the model it serves", "qwen-image", std::nullopt, "Qwen-Image-2.1", true},
      {"a chosen file during a switch", "v1-5-pruned", "SD1.5 に切替", "SD1.5", true},
      {"a language model during a switch", "n", "SD1.5 に切替", "n title", false},
      {"a language model", "n", std::nullopt, "n title", false},
  };
  StoreTestAccess(*model).setMetalState("stopped");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = statusOf("loading", std::nullopt, "loading");
    status.load = loading(c.loading);
    status.operation = "serve";
    StoreTestAccess(*model).setStatus(status);
    StoreTestAccess(*model).setImageAction(c.imageAction);
    // The image lane reports idle in every case, so the engine's name can come from the status's
    // load and the switch alone.
    ImageStatus idle;
    idle.phase = "idle";
    StoreTestAccess(*model).setImage(idle);

    // The status line: the menu's and the tray's title, and the GPU page's state row.
    const std::string line = model->radeonStatusTitle();
    const std::string named = c.engine ? c.shown : c.loading;  // a language model by its id, as before
    // The suffix is built with the same format and the load's own label, so the comparison follows
    // the label's wording. What the case pins down is the name between the dash and the bracket.
    EXPECT_EQ(line, "Loading\u2026 \u2014 " + named + l10n::L("（%@）", status.load->label()));
    EXPECT_EQ(model->shell().title(), "Radeon: " + line + " · Metal: stopped");
    // The Eject item.
    std::vector<std::string> ejects;
    for (const auto& entry : model->shell().ejectables()) ejects.push_back(entry.title);
    // The menu uses the row's title where the status line uses the id: loading "n" gives "n title"
    // here and "n" in the line above. For an engine both show the same name.
    EXPECT_EQ(ejects, std::vector<std::string>{c.shown});
    // The image lane: an engine loading is no language model holding the GPU.
    const auto lane = model->withLanguageModelLane(idle);
    ASSERT_TRUE(lane.has_value());
    // A language model's load turns an idle image lane into "llm" and puts the model's id there.
    // An engine's load must leave the lane idle and without a model, or the engine would appear to
    // be blocked by itself.
    EXPECT_EQ(lane->phase, c.engine ? "idle" : "llm");
    EXPECT_EQ(lane->model, c.engine ? std::nullopt : std::optional<std::string>(c.loading));
  }
}

// Whether a model loads or holds the Radeon, asked by a language model's id or by an image
// engine's, over both kinds loading, running and idle: an engine's load, which the language-model
// lane reports by the model the engine serves or by a file chosen for it, is the engine's and no
// language model's.
TEST_F(ModelPredicates, LoadingAndHoldingTellAnEngineFromALanguageModel) {
  struct Case {
    const char* name;
    std::optional<std::string> loading;      // the model the status's load names
    std::optional<std::string> running;      // the model the status says runs
    std::string imagePhase;                  // the image tool's lane
    std::optional<std::string> imageAction;  // the store switches engines meanwhile
    std::set<std::string> isLoading, owns;
  };
  // The answers are given under the engine's own id, not under the reported name: a load reported
  // as "qwen-image" makes "qwen" loading and owned, while asking for "qwen-image" gives no. A load
  // counts for both questions, a running model for ownership alone.
  const std::vector<Case> cases = {
      {"a language model loading", "n", std::nullopt, "idle", std::nullopt, {"n"}, {"n"}},
      {"a language model running", std::nullopt, "n", "idle", std::nullopt, {}, {"n"}},
      {"idle", std::nullopt, std::nullopt, "idle", std::nullopt, {}, {}},
      {"SD1.5 loading by its id", "sd", std::nullopt, "idle", std::nullopt, {"sd"}, {"sd"}},
      {"SD1.5 loading a file chosen for it", "v1-5-pruned", std::nullopt, "idle", "switch", {"sd"}, {"sd"}},
      {"SD1.5 running", std::nullopt, std::nullopt, "sd", std::nullopt, {}, {"sd"}},
      {"Qwen-Image loading by the model it serves",
       "qwen-image",
       std::nullopt,
       "idle",
       std::nullopt,
       {"qwen"},
       {"qwen"}},
      {"Qwen-Image running", std::nullopt, std::nullopt, "qwen", std::nullopt, {}, {"qwen"}},
  };
  StoreTestAccess(*model).setMetalState("stopped");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading is looked at before running. A running engine falls through to the stopped status
    // with an idle owner, so its ownership can come from nothing but the image phase.
    auto status = c.loading   ? statusOf("loading", std::nullopt, "loading")
                  : c.running ? statusOf("healthy", c.running)
                              : statusOf("stopped", std::nullopt, "idle");
    if (c.loading) {
      status.load = loading(c.loading);
      status.operation = "serve";
    }
    StoreTestAccess(*model).setStatus(status);
    StoreTestAccess(*model).setImageAction(c.imageAction);
    ImageStatus image;
    image.phase = c.imagePhase;
    StoreTestAccess(*model).setImage(image);
    std::set<std::string> isLoading, owns;
    // More ids are asked than any case expects. "m", "torch" and the two reported names must get a
    // no throughout, which catches an answer that merely compares with the reported text.
    for (const std::string id : {"n", "m", "sd", "qwen", "torch", "qwen-image", "v1-5-pruned"}) {
      if (model->isLoading(id)) isLoading.insert(id);
      if (model->ownsModel(id)) owns.insert(id);
    }
    EXPECT_EQ(isLoading, c.isLoading);
    EXPECT_EQ(owns, c.owns);
  }
}

TEST_F(ModelPredicates, AnEjectItemActsOnlyWhileItsStoreLives) {
  StoreTestAccess(*model).setMetalState("ready");
  StoreTestAccess(*model).setMetalModel("q");
  const auto entries = model->shell().ejectables();
  ASSERT_EQ(entries.size(), 1u);
  // A second list, taken while "q" still runs: after the first item has stopped the server, a new
  // menu need not contain it, and this item has to survive the store.
  const auto kept = model->shell().ejectables();

  // While the store lives, the item stops the Metal server.
  entries[0].eject();
  // The command is set within the call itself, before any event is processed, so a second click
  // already finds the store busy.
  EXPECT_EQ(model->command(), "metal stop q");
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }));

  // The store is gone: the item starts nothing and touches nothing (the
  // address sanitizer reports a store used after its end).
  const auto runs = h.runs();
  // The count of runs was taken after the stop had settled, so a run that shows up later can come
  // from nothing but the kept item.
  model.reset();
  kept[0].eject();
  // Gives anything the item might have queued the chance to run, otherwise a start that was merely
  // posted would escape the comparison.
  QCoreApplication::processEvents();
  EXPECT_EQ(h.runs(), runs);
}

// The real service behind the recording relay on the home's socket, and a
// store on the machine's home.
class ServedModelActions : public testing::Test {
 protected:
  // The order of these members matters. The relay's paths come from the machine and the folder,
  // the tool log's from the folder, and the store uses all of them, so it is declared after them
  // and destroyed before them.
  support::ServingMachine m{{"--model", "q:metal"}, support::ServingMachine::Socket::data_root};
  StoreFolder folder;
  RecordingRelay relay{m.home / "daemon/control.sock", m.socket, folder.dir / "service.jsonl"};
  std::string toolLog = folder.dir / "tool.log";
  support::RealEnvWith env;
  std::unique_ptr<store::DailyModel> model;
  // The index of the first recorded request that belongs to the test. Tests move it forward to
  // leave the requests of an earlier step out of the next comparison.
  std::size_t baseline = 0;

  void SetUp() override {
    // Starts from the machine's own environment and then changes two entries: the home, which
    // leads the store to the relay's socket, and the log in which the tool's runs are read back.
    Environment environment(m.env.begin(), m.env.end());
    environment["PIMLAX_DAILY_HOME"] = m.home.string();
    environment["PIMLAX_STANDIN_LOG"] = toolLog;
    m.owners({{"llm", "operator"}});
    auto dependencies = folder.dependencies(environment);
    // The replaced environment has to be in place before the store is built from these
    // dependencies. A test can still change its queue probe afterwards, because the store holds a
    // pointer to it.
    dependencies.env = &env;
    model = std::make_unique<store::DailyModel>(dependencies, true);
    // Being settled is not enough here: the rows and the status must have arrived as well, and the
    // status must be current, or the first action would be judged on a missing or stale reading.
    ASSERT_TRUE(settledOnACurrentStatus(*model, true, [&] {
      return settled(*model) && !model->rows().empty() && model->status();
    })) << observation(*model);
    StoreTestAccess(*model).setOutput("");
    // Taken last, so that nothing the start-up asked for counts as sent by a test.
    baseline = relay.requests().size();
  }

  // The ops sent since the baseline, without the reads every exchange and
  // every refresh make, each {"op", "params" without "by"}.
  std::vector<json> sent() const {
    std::vector<json> out;
    auto all = relay.requests();
    for (std::size_t i = baseline; i < all.size(); ++i) {
      // This list hides reads from every expectation below. An op added here can no longer be
      // caught when it is sent by mistake, so changing operations must stay out of it.
      const std::string op = all[i]["op"];
      if (op == "status" || op == "operations.get" || op == "calibration.status" ||
          op == "calibration.show" || op == "doctor")
        continue;
      json params = all[i]["params"];
      params.erase("by");
      out.push_back({{"op", op}, {"params", params}});
    }
    return out;
  }
  std::vector<std::string> sentOps() const {
    std::vector<std::string> ops;
    for (const auto& r : sent()) ops.push_back(r["op"]);
    return ops;
  }
  std::vector<std::string> toolRuns() const {
    std::vector<std::string> lines;
    std::istringstream text(readFile(toolLog));
    for (std::string line; std::getline(text, line);) {
      // Whatever stands before the first brace on a line is cut off, and a record that does not
      // parse comes back as a discarded value instead of an exception, which the next line then
      // skips.
      auto record = json::parse(line.substr(line.find('{')), nullptr, false);
      if (!record.is_object()) continue;
      std::string words;
      const auto& argv = record["argv"];
      // The program's own name at index 0 is left out and the rest is joined with single spaces.
      // An empty argument still adds its space, so a run ending in an empty profile reads
      // "--http-profile " with a blank at the end.
      for (std::size_t i = 1; i < argv.size(); ++i) words += (i > 1 ? " " : "") + argv[i].get<std::string>();
      lines.push_back(words);
    }
    return lines;
  }
  bool done() {
    return spinUntil([&] { return settled(*model); });
  }
  // Settled, and the status read after the last action has come back: only
  // then does the store judge a new action on the status set by hand.
  bool doneAndCurrent() {
    return settledOnACurrentStatus(*model, true, [&] { return settled(*model); });
  }
  // Loads on the machine's GPU record the driver's registry id.
  void serveOnTheMachine(const std::string& id) {
    // This and the serve below go straight to the machine, not through the relay, so the store
    // learns of the model from the refresh that follows and not from an action of its own.
    auto status = m.request("status", nlohmann::ordered_json::object(), false);
    m.knobs({{"serve", {{"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}});
    ASSERT_EQ(m.call("models.serve", {{"model", id}}).exit_code, 0);
    model->refresh(30);
    // Waits until the store's own reading says that the model can be stopped. Without it a
    // following load could be judged on the old status and skip the stop.
    ASSERT_TRUE(spinUntil([&] { return settled(*model) && model->status() && model->status()->canStop(); }));
    baseline = relay.requests().size();
  }
};

TEST_F(ServedModelActions, RefusalsShowTheirTextAndSendNothing) {
  LanguageScope ja("ja");
  const std::string reserved =
      "このGPUはキャリブレーション中です。正常返却の確認が終わるまでLLMをLoadできません。";
  const std::string owner =
      "現在の所有者の状態では Load できません。設定変更・停止・Loadは送信していません。";
  CalibrationReservation reservation;
  reservation.id = "r1";
  reservation.deviceIDs = {R9700};
  auto reservedStatus = [&](DailyStatus s) {
    s.calibrationReservations = CalibrationReservations::known({reservation});
    return s;
  };
  // The model is named both as the status's model and as the one its load reports, so the load
  // refusal applies to it whichever of the two is looked at.
  auto loadingStatus = statusOf("loading", "demo-7b", "loading");
  loadingStatus.load = loading("demo-7b");
  const PlacementPlan plan = standinPlan("demo-7b");
  PlacementPlan pending = plan;
  pending.loadBlocker = "waiting for the runtime";
  PlacementPlan detached = plan;
  // The plan keeps its settings and loses its GPUs, which is how a saved configuration looks after
  // its device has gone. The plan it was copied from stays whole for the other cases.
  detached.gpuInventory->devices.clear();
  struct Case {
    const char* name;
    DailyStatus status;
    PlacementPlan plan;
    std::optional<std::string> command;
    std::string text;
  };
  // Apart from the last, each case puts one obstacle in front of a plan that could otherwise load.
  // The last one has two and shows which text wins.
  const std::vector<Case> cases = {
      {"loading", loadingStatus, plan, std::nullopt, "このモデルは読み込み中です。Load は送信していません。"},
      {"healthy", statusOf("healthy", "demo-7b"), plan, std::nullopt,
       "このモデルは稼働中です。Load は送信していません。"},
      {"degraded", statusOf("degraded", "demo-7b"), plan, std::nullopt,
       "このモデルは稼働中です。Load は送信していません。"},
      {"runtime pending", statusOf("stopped"), pending, std::nullopt,
       "保存済みのGPU配置は実行側の対応待ちです。モデル画面で確認してください。"},
      {"gpu missing", statusOf("stopped"), detached, std::nullopt,
       "保存済みの構成の GPU が接続されていないため Load できません。"},
      {"reserved", reservedStatus(statusOf("stopped")), plan, std::nullopt, reserved},
      {"another action", statusOf("stopped"), plan, "x", owner},
      // The order is fixed: loading before the reservation.
      {"loading and reserved", reservedStatus(loadingStatus), plan, std::nullopt,
       "このモデルは読み込み中です。Load は送信していません。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTestAccess(*model).setStatus(c.status);
    StoreTestAccess(*model).setPlans({{"demo-7b", c.plan}});
    StoreTestAccess(*model).setCommand(c.command);
    StoreTestAccess(*model).setOutput("");
    model->load("demo-7b");
    // Read directly after the call, without turning the event loop: a refusal is decided on the
    // state at hand and does not wait for the service. The command must also stay as it was, so
    // another action's title is not lost.
    EXPECT_EQ(model->output(), c.text);
    EXPECT_EQ(model->command(), c.command);
  }
  StoreTestAccess(*model).setCommand(std::nullopt);
  // A request sent in error would reach the relay only later, so the check for an empty list has
  // to come after this wait.
  ASSERT_TRUE(done());
  EXPECT_EQ(sent(), std::vector<json>{});
}

TEST_F(ServedModelActions, ALoadWithoutAPlanReadsItThenLoadsOnce) {
  // A stopped status means nothing has to be stopped first, which leaves the plan read and the
  // serve as the whole expected sequence.
  StoreTestAccess(*model).setStatus(statusOf("stopped"));
  ASSERT_FALSE(model->plans().contains("demo-7b"));
  model->load("demo-7b");
  // The plan and the settled state are asked for together: before the plan has arrived the load is
  // still to come, so being settled alone would prove nothing.
  ASSERT_TRUE(spinUntil([&] { return model->plans().contains("demo-7b") && settled(*model); }, 20000));
  EXPECT_EQ(sent(), (std::vector<json>{{{"op", "models.plan"}, {"params", {{"model", "demo-7b"}}}},
                                       {{"op", "models.serve"}, {"params", {{"model", "demo-7b"}}}}}));
}

TEST_F(ServedModelActions, AFailedPlanReadSendsNothingMore) {
  // The service's plan fails with exit code 1. The store keeps this as an error for the model, and
  // the load that was waiting for the plan must end with it instead of being served without one.
  m.knobs({{"plan", {{"exit", 1}, {"output", "no plan\n"}}}});
  StoreTestAccess(*model).setStatus(statusOf("stopped"));
  model->load("demo-7b");
  ASSERT_TRUE(spinUntil([&] { return model->planErrors().contains("demo-7b") && settled(*model); }, 20000));
  EXPECT_EQ(sentOps(), std::vector<std::string>{"models.plan"});
}

TEST_F(ServedModelActions, ALoadStopsTheModelThatRunsFirstAndAsksForTheCommonAPI) {
  // A model really runs on the machine, so the stop that comes first succeeds and the serve can
  // follow.
  serveOnTheMachine("demo-7b");
  PlacementPlan plan = standinPlan("demo-coder-14b");
  // This one flag shows up in two places: as "--common-api" in the action's title and as
  // "common_api": true in the serve's parameters.
  plan.usesCommonAPI = true;
  StoreTestAccess(*model).setPlans({{"demo-coder-14b", plan}});
  std::vector<std::optional<std::string>> commands;
  QObject::connect(model.get(), &store::DailyModel::changed, [&](store::DailyModel::Changes changes) {
    if (changes.contains(store::DailyModel::Property::command)) commands.push_back(model->command());
  });
  model->load("demo-coder-14b");
  // The title names all steps from the beginning, joined by an arrow, and not just the one that is
  // under way.
  EXPECT_EQ(model->command(), "stop → serve demo-coder-14b --common-api");
  ASSERT_TRUE(done());
  EXPECT_EQ(sent(), (std::vector<json>{{{"op", "workers.stop"}, {"params", json::object()}},
                                       {{"op", "models.serve"},
                                        {"params", {{"model", "demo-coder-14b"}, {"common_api", true}}}}}));
  EXPECT_EQ(model->nativeRuntime(), std::nullopt);
}

TEST_F(ServedModelActions, LoadCasesSendTheirSteps) {
  // No target on either side and a stopped status: no stop. With a Context
  // policy the settings go first only while the Context selection is unsaved.
  GPUContextPolicy policy;
  policy.shared_context_tokens = 32768;
  struct Case {
    const char* name;
    bool withPolicy;
    bool selectionSaved;
    std::vector<std::string> ops;
  };
  const std::vector<Case> cases = {
      {"no target, no policy", false, false, {"models.serve"}},
      {"policy, nothing to save", true, true, {"models.serve"}},
      {"policy, selection to save", true, false, {"settings.set", "models.serve"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementPlan plan = standinPlan("demo-7b");
    if (c.withPolicy) plan.contextPolicy = policy;
    // Writing the selection into the settings beforehand means that applying it again changes
    // nothing. This is how the second case differs from the third, where the same policy costs a
    // settings.set before the serve.
    if (c.selectionSaved) plan.settings = plan.withContextSelection(plan.settings);
    // The case before has loaded a model, and the reading after it would replace the status set by
    // hand. The next state is arranged once that reading has come back.
    ASSERT_TRUE(doneAndCurrent()) << observation(*model);
    StoreTestAccess(*model).setStatus(statusOf("stopped"));
    StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
    baseline = relay.requests().size();
    model->load("demo-7b");
    ASSERT_TRUE(done());
    EXPECT_EQ(sentOps(), c.ops) << model->output();
  }
}

TEST_F(ServedModelActions, AMetalModelWithNothingToSaveStartsAlone) {
  // The row's Metal flag sends the load to metal.start instead of models.serve. With the Metal
  // side stopped and no Context policy in the plan, neither a stop nor a settings step comes
  // before it.
  StoreTestAccess(*model).setRows({modelRow("m", true)});
  StoreTestAccess(*model).setStatus(statusOf("stopped"));
  StoreTestAccess(*model).setMetalState("stopped");
  StoreTestAccess(*model).setPlans({{"m", standinPlan("m", "metal")}});
  model->load("m");
  ASSERT_TRUE(done());
  EXPECT_EQ(sent(), (std::vector<json>{{{"op", "metal.start"}, {"params", {{"model", "m"}}}}}));
}

TEST_F(ServedModelActions, EjectingAMetalRowStopsItsServer) {
  StoreTestAccess(*model).setRows({modelRow("q", true)});
  // An eject by id follows the row's side, even though no Metal state has been set here. An eject
  // without an id, as in the next test, goes to the external GPU as workers.stop.
  model->eject("q");
  ASSERT_TRUE(done());
  EXPECT_EQ(sent(), (std::vector<json>{{{"op", "metal.stop"}, {"params", {{"model", "q"}}}}}));
}

TEST_F(ServedModelActions, AnEjectDuringAnActionIsSentAtOnceWhenTheLoadCanTakeIt) {
  LanguageScope ja("ja");
  // Nothing can be deferred: nothing sent, nothing shown.
  StoreTestAccess(*model).setCommand("serve demo-7b");
  StoreTestAccess(*model).setStatus(statusOf("stopped"));
  model->eject(std::nullopt);
  EXPECT_FALSE(model->ejectDeferred());
  EXPECT_EQ(model->output(), "");

  // A load in progress: the stop goes out while the action still runs. With
  // nothing loaded, the service refuses it.
  auto loadingStatus = statusOf("loading", std::nullopt, "loading");
  // Load progress under the operation "serve", while the owner is loading: together these make the
  // eject deferrable although another action is running.
  loadingStatus.load = loading("demo-7b");
  loadingStatus.operation = "serve";
  StoreTestAccess(*model).setStatus(loadingStatus);
  model->eject(std::nullopt);
  EXPECT_TRUE(model->ejectDeferred());
  EXPECT_EQ(model->ejectRefusal(), std::nullopt);
  // Waiting for a settled store would not end here, because the command was set by hand and
  // nothing clears it. The request itself is the sign to wait for.
  ASSERT_TRUE(spinUntil([&] { return !sent().empty(); }));
  EXPECT_EQ(model->command(), "serve demo-7b");
  EXPECT_EQ(sent(), (std::vector<json>{{{"op", "workers.stop"}, {"params", json::object()}}}));
  const std::int64_t revision = model->statusRevision();
  // For the same reason the command is left out of this wait. When the job and the refresh after
  // it are over, the refusal must be there and the deferral gone, so that the user can try again.
  ASSERT_TRUE(spinUntil([&] { return model->jobsInFlight() == 0 && !model->refreshing(); }));
  EXPECT_FALSE(model->ejectDeferred());
  EXPECT_EQ(model->ejectRefusal(),
            "読み込み中の Eject を受け付けられませんでした：NOT_READY: no active worker");
  EXPECT_GT(model->statusRevision(), revision) << "a refresh followed";
  StoreTestAccess(*model).setCommand(std::nullopt);
}

TEST_F(ServedModelActions, AFailedDeferredEjectShowsTheLastLineOfTheOperation) {
  LanguageScope ja("ja");
  serveOnTheMachine("demo-7b");
  // The message ends in blank lines on purpose. Of "a", "no stop" and the empty rest, the last
  // line that has text is shown, so the refusal ends in "no stop".
  m.knobs({{"stop", {{"exit", 1}, {"message", "a\nno stop\n\n"}}}});
  auto loadingStatus = statusOf("loading", std::nullopt, "loading");
  loadingStatus.load = loading("demo-7b");
  loadingStatus.operation = "serve";
  StoreTestAccess(*model).setCommand("serve demo-7b");
  StoreTestAccess(*model).setStatus(loadingStatus);
  model->deferEject();
  EXPECT_TRUE(model->ejectDeferred());
  ASSERT_TRUE(spinUntil([&] { return model->ejectRefusal().has_value(); }, 20000));
  EXPECT_FALSE(model->ejectDeferred());
  EXPECT_EQ(model->ejectRefusal(), "読み込み中の Eject を受け付けられませんでした：no stop");
  // The command was set by hand and would keep the final wait from ending.
  StoreTestAccess(*model).setCommand(std::nullopt);
  ASSERT_TRUE(done());
}

TEST_F(ServedModelActions, ARegisteredSaveWritesTheSettingsAndRereadsThePlan) {
  PlacementPlan plan = standinPlan("demo-7b");
  ModelSettings draft = plan.settings;
  // One value that differs from the plan, so the settings step can be recognised by 8192. The save
  // is made without a load, hence a plan read follows it and no serve.
  draft.contextTokens = 8192;
  StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
  model->setDrafts({{"demo-7b", draft}});
  model->save("demo-7b", false);
  ASSERT_TRUE(done());
  auto ops = sentOps();
  ASSERT_EQ(ops, (std::vector<std::string>{"settings.set", "models.plan"})) << model->output();
  auto settings = sent()[0]["params"];
  EXPECT_EQ(settings["model"], "demo-7b");
  EXPECT_EQ(settings["context_tokens"], 8192) << settings;
  EXPECT_TRUE(model->plans().contains("demo-7b"));
}

TEST_F(ServedModelActions, ASaveWithLoadRefusedByTheOwnerSendsNothingAtAll) {
  LanguageScope ja("ja");
  PlacementPlan plan = standinPlan("demo-7b");
  StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
  model->setDrafts({{"demo-7b", plan.settings}});
  StoreTestAccess(*model).setStatus(
      statusOf("busy", std::nullopt, "busy"));  // neither start nor stop possible
  model->save("demo-7b", true);
  EXPECT_EQ(model->output(),
            "現在の所有者の状態では Load できません。設定変更・停止・Loadは送信していません。");
  // The refusal must come before the settings are written: the text promises that nothing was
  // sent, and saving first and then failing to load would break that promise.
  EXPECT_FALSE(model->command());
  ASSERT_TRUE(done());
  EXPECT_EQ(sent(), std::vector<json>{});
}

TEST_F(ServedModelActions, ASaveWithLoadServesWithoutASecondSettingsStep) {
  PlacementPlan plan = standinPlan("demo-7b");
  plan.usesCommonAPI = true;
  ModelSettings draft = plan.settings;
  // The plan has 4096 here, so the 2048 found in the request must come from the draft. On the wire
  // the field is called max_tokens.
  draft.defaultMaxTokens = 2048;
  StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
  model->setDrafts({{"demo-7b", draft}});
  StoreTestAccess(*model).setStatus(statusOf("stopped"));
  model->save("demo-7b", true);
  // The serve follows the save as a further step, so a settled store alone would not show that it
  // has gone out. Counting exactly one serve also catches a second load.
  ASSERT_TRUE(spinUntil([&] {
    auto ops = sentOps();
    return std::count(ops.begin(), ops.end(), "models.serve") == 1 && settled(*model);
  })) << model->output();
  auto requests = sent();
  std::erase_if(requests,
                [](const json& r) { return r["op"] == "models.plan"; });  // the re-read may come between
  // Exactly two requests remain, which is the point of the test: the load after the save does not
  // write the settings once more.
  ASSERT_EQ(requests.size(), 2u) << model->output();
  EXPECT_EQ(requests[0]["op"], "settings.set");
  EXPECT_EQ(requests[0]["params"]["max_tokens"], 2048);
  EXPECT_EQ(requests[1],
            (json{{"op", "models.serve"}, {"params", {{"model", "demo-7b"}, {"common_api", true}}}}));
}

TEST_F(ServedModelActions, ASaveWithLoadOnAReservedGPUSendsNothing) {
  LanguageScope ja("ja");
  PlacementPlan plan = standinPlan("demo-7b");
  StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
  model->setDrafts({{"demo-7b", plan.settings}});
  CalibrationReservation reservation;
  reservation.id = "r1";
  reservation.deviceIDs = {R9700};
  auto status = statusOf("stopped");
  status.calibrationReservations = CalibrationReservations::known({reservation});
  StoreTestAccess(*model).setStatus(status);
  model->save("demo-7b", true);
  EXPECT_EQ(model->output(),
            "このGPUはキャリブレーション中です。正常返却の確認が終わるまでLLMをLoadできません。");
  EXPECT_FALSE(model->command());
  // A plan that cannot load the draft ends it without a word.
  PlacementPlan pending = plan;
  // The same draft is now held back by the plan itself and no longer by a reservation, which the
  // stopped status set below has removed.
  pending.loadBlocker = "waiting";
  StoreTestAccess(*model).setPlans({{"demo-7b", pending}});
  StoreTestAccess(*model).setStatus(statusOf("stopped"));
  // The reservation's text from the first half has to go, or the empty output expected below could
  // not show that the store kept silent.
  StoreTestAccess(*model).setOutput("");
  model->save("demo-7b", true);
  EXPECT_EQ(model->output(), "");
  EXPECT_FALSE(model->command());
  ASSERT_TRUE(done());
  EXPECT_EQ(sent(), std::vector<json>{});
}

TEST_F(ServedModelActions, AnUnregisteredFileIsAddedThenSelected) {
  ModelRow file = modelRow("a", false, false);
  file.path = "/m/a.gguf";
  StoreTestAccess(*model).setRows({file});
  PlacementPlan plan = standinPlan("a");
  ModelSettings draft = plan.settings;
  // The draft differs from the plan, so there is something to write once the file has an id. The
  // tool's run adds the file, and the settings then go to the service under "a".
  draft.amdLayers = 0;
  StoreTestAccess(*model).setPlans({{"a", plan}});
  model->setDrafts({{"a", draft}});
  model->save("a", false);
  ASSERT_TRUE(done());
  auto runs = toolRuns();
  // The blank at the end stands for the empty profile argument. A draft that has a profile does
  // not take this route but goes through the service.
  auto added = std::find(runs.begin(), runs.end(), "add-model /m/a.gguf --id a --http-profile ");
  ASSERT_NE(added, runs.end()) << model->output();
  EXPECT_EQ(sentOps(), std::vector<std::string>{"settings.set"}) << model->output();
  // The search begins at the add-model run and not at the first one: a model list read during
  // start-up would otherwise satisfy it.
  EXPECT_NE(std::find(added, runs.end(), "models"), runs.end()) << "the model list is read again";
  EXPECT_EQ(model->selection(), pages::Selection::model("a"));
  EXPECT_EQ(sentOps(), std::vector<std::string>{"settings.set"});
}

// A file whose plan names an id the service refuses (not plain ASCII) is not registered: every later
// settings write of it would be refused. The reason is said, and nothing runs.
TEST_F(ServedModelActions, AnIdTheServiceRefusesIsNotRegistered) {
  LanguageScope ja("ja");
  const std::string id = "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
  ModelRow file = modelRow(id, false, false);
  file.path = "/m/" + id + ".gguf";
  StoreTestAccess(*model).setRows({file});
  PlacementPlan plan = standinPlan(id);
  StoreTestAccess(*model).setPlans({{id, plan}});
  model->setDrafts({{id, plan.settings}});
  // The save asks for a load as well, so the refusal has to stop three things: the registration,
  // the settings and the serve.
  model->save(id, true);
  EXPECT_EQ(model->output(),
            "モデル ID「" + id +
                "」では登録できません。使えるのは半角英数字と . _ - : だけです（「-」で始めず、255 "
                "文字まで）。");
  EXPECT_FALSE(model->command());
  ASSERT_TRUE(done());
  const auto runs = toolRuns();
  // Other runs of the tool are allowed, since the store's start-up may have made some. What must
  // be absent is a registration or a settings write.
  EXPECT_TRUE(std::none_of(runs.begin(), runs.end(), [](const std::string& run) {
    return run.starts_with("add-model") || run.starts_with("settings");
  }));
  EXPECT_EQ(sent(), std::vector<json>{});
}

TEST_F(ServedModelActions, AFileWithAProfileIsRegisteredThroughTheService) {
  ModelRow file = modelRow("a", false, false);
  file.path = "/m/a.gguf";
  StoreTestAccess(*model).setRows({file});
  PlacementPlan plan = standinPlan("a");
  ModelSettings draft = plan.settings;
  draft.amdLayers = 3;
  // A profile that is not empty changes the route: the file is registered by components.register
  // instead of the tool's add-model.
  draft.httpProfileJSON = R"({"version": 1, "chat": {"template": "x"}})";
  StoreTestAccess(*model).setPlans({{"a", plan}});
  model->setDrafts({{"a", draft}});
  model->save("a", false);
  ASSERT_TRUE(done());
  auto requests = sent();
  ASSERT_FALSE(requests.empty()) << model->output();
  // The first request alone is pinned down. The registration has to come before anything that uses
  // the new id, and what follows it is left open here.
  EXPECT_EQ(requests[0]["op"], "components.register");
  const json& params = requests[0]["params"];
  EXPECT_EQ(params["kind"], "model");
  EXPECT_EQ(params["gguf"], "/m/a.gguf");
  EXPECT_EQ(params["id"], "a");
  // The profile travels as a JSON object and not as the text typed in the draft, so it is compared
  // as a value and its spacing does not matter.
  EXPECT_EQ(params["http_profile"], (json{{"version", 1}, {"chat", {{"template", "x"}}}}));
}

TEST_F(ServedModelActions, AConfigurationOnlyRowPutsItsPlanBackAndOpensANewConfiguration) {
  ModelRow file = modelRow("a", false, false);
  file.path = "/m/a.gguf";
  // This flag, on a file that is not registered, leads the save to an unsaved configuration in the
  // store where the same file without it would be registered.
  file.configurationOnly = true;
  StoreTestAccess(*model).setRows({file});
  PlacementPlan plan = standinPlan("a");
  StoreTestAccess(*model).setPlans({{"a", plan}});
  model->setDrafts({{"a", plan.settings}});
  // The plans as the turn of the save's completion left them (a later GPU
  // read replaces them all).
  std::vector<store::DailyModel::PlanMap> published;
  QObject::connect(model.get(), &store::DailyModel::changed, [&](store::DailyModel::Changes changes) {
    if (changes.contains(store::DailyModel::Property::plans)) published.push_back(model->plans());
  });
  model->save("a", false);
  ASSERT_TRUE(done());
  ASSERT_FALSE(published.empty()) << model->output();
  // The first published map is the one that counts. It must hold the very plan the test put in, so
  // the new page has a plan to show at once.
  EXPECT_EQ(published[0], (store::DailyModel::PlanMap{{"a", plan}}));
  // The new configuration's page opens instead of the model's.
  EXPECT_EQ(model->newConfigs(), (store::DailyModel::TextMap{{"a", "a"}}));
  EXPECT_EQ(model->selection(), pages::Selection::config("a"));

  // A second save finds the name taken by the unsaved one (the model list
  // read after the first one knows no file "a").
  StoreTestAccess(*model).setRows({file});
  StoreTestAccess(*model).setPlans({{"a", plan}});
  model->setDrafts({{"a", plan.settings}});
  model->save("a", false);
  ASSERT_TRUE(done());
  // The key is the configuration's name and the value its model. With "a" taken, the next free
  // name is "a 2", and both entries point to the model "a".
  EXPECT_EQ(model->newConfigs(), (store::DailyModel::TextMap{{"a", "a"}, {"a 2", "a"}})) << model->output();
  EXPECT_EQ(model->selection(), pages::Selection::config("a 2"));
}

TEST_F(ServedModelActions, ASaveWithLoadOfAReadyMetalModelRestartsIt) {
  StoreTestAccess(*model).setRows({modelRow("q", true)});
  PlacementPlan plan = standinPlan("q", "metal");
  StoreTestAccess(*model).setPlans({{"q", plan}});
  model->setDrafts({{"q", plan.settings}});
  // Ready with this very model is what makes a restart necessary. The new settings take effect
  // with a start, so the running server is stopped in between.
  StoreTestAccess(*model).setMetalState("ready");
  StoreTestAccess(*model).setMetalModel("q");
  model->save("q", true);
  // The wait counts metal.start, the last of the three steps, because the store could be looked at
  // before the restart has begun.
  ASSERT_TRUE(spinUntil([&] {
    auto ops = sentOps();
    return std::count(ops.begin(), ops.end(), "metal.start") == 1 && settled(*model);
  })) << model->output();
  auto ops = sentOps();
  ops.erase(std::remove(ops.begin(), ops.end(), "models.plan"), ops.end());  // the re-read may come between
  EXPECT_EQ(ops, (std::vector<std::string>{"settings.set", "metal.stop", "metal.start"})) << model->output();
}

TEST_F(ServedModelActions, MeasureAdoptAndEngines) {
  LanguageScope ja("ja");
  StoreTestAccess(*model).setStatus(std::nullopt);
  model->measure("demo-7b");
  EXPECT_EQ(model->output(),
            "このdaemonはキャリブレーションの予約に未対応のため測定できません（更新が必要です）。");
  auto unknown = statusOf("stopped");
  // Not the same as having no status at all: here the service answers but its reservations cannot
  // be read, and the text says so. Both cases refuse, since a measurement must not run into a
  // reservation that nobody can see.
  unknown.calibrationReservations = CalibrationReservations::unknown();
  StoreTestAccess(*model).setStatus(unknown);
  model->measure("demo-7b");
  EXPECT_EQ(model->output(), "キャリブレーションの予約状態を読めないため測定できません。");
  EXPECT_FALSE(model->command());

  // While another action runs, none of these sends or shows anything.
  StoreTestAccess(*model).setOutput("");
  StoreTestAccess(*model).setStatus(statusOf("stopped"));
  // The four calls below share one rule: a running action is neither replaced nor commented on.
  // The check for sent requests follows after the command has been cleared and the store has
  // settled.
  StoreTestAccess(*model).setCommand("x");
  model->measure("demo-7b");
  model->adopt("demo-7b", "fast");
  model->setEngine("demo-7b", "llama");
  model->save("demo-7b", false);
  EXPECT_EQ(model->command(), "x");
  EXPECT_EQ(model->output(), "");
  StoreTestAccess(*model).setCommand(std::nullopt);
  ASSERT_TRUE(done());
  EXPECT_EQ(sent(), std::vector<json>{});

  // With a duration of 0 the calibration ends at once, so the test does not have to sit through a
  // measurement.
  m.knobs({{"calibrate", {{"duration", 0}}}});
  StoreTestAccess(*model).setStatus(statusOf("stopped"));
  model->measure("demo-7b");
  ASSERT_TRUE(done());
  ASSERT_FALSE(sent().empty());
  // The first request alone is compared, because further requests may follow a finished
  // measurement.
  EXPECT_EQ(sent()[0], (json{{"op", "calibration.run"}, {"params", {{"model", "demo-7b"}}}}));

  baseline = relay.requests().size();
  StoreTestAccess(*model).setPlans({{"demo-7b", standinPlan("demo-7b")}});
  model->adopt("demo-7b", "fast");
  ASSERT_TRUE(done());
  // Adopting writes the profile's name and nothing else of the settings, then reads the plan
  // again, since the plan on hand was made before the profile changed.
  EXPECT_EQ(sent(), (std::vector<json>{
                        {{"op", "settings.set"}, {"params", {{"model", "demo-7b"}, {"profile", "fast"}}}},
                        {{"op", "models.plan"}, {"params", {{"model", "demo-7b"}}}}}));

  baseline = relay.requests().size();
  model->setEngine("demo-7b", "llama");
  EXPECT_EQ(model->command(), "エンジンを「llama」に保存");
  // The engine list arrives after the save through a read of its own, so the wait includes a
  // filled list. That is also why models.list is expected as the last request.
  ASSERT_TRUE(spinUntil([&] { return settled(*model) && !model->engines().empty(); }));
  auto ops = sentOps();
  ASSERT_FALSE(ops.empty());
  // The engine is saved with the target "engine" beside the model, unlike the model settings
  // above, which carry no target.
  EXPECT_EQ(sent()[0], (json{{"op", "settings.set"},
                             {"params", {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}}}}));
  EXPECT_EQ(ops.back(), "models.list");
}

TEST_F(ServedModelActions, EnginesAreReadAgainEvenAfterAFailedSaveAndDroppedWhenTheRunnerChanged) {
  // A model the service does not know makes the save fail. The list must be read again all the
  // same, so the page shows the engine that is in force and not the one that was asked for.
  model->setEngine("no-such-model", "vllm");
  ASSERT_TRUE(spinUntil([&] {
    auto ops = sentOps();
    return !ops.empty() && ops.back() == "models.list" && settled(*model);
  }));
  EXPECT_EQ(sentOps().front(), "settings.set");
  EXPECT_FALSE(model->engines().empty());

  // Emptied first, so that an answer wrongly accepted below would show as a filled list.
  StoreTestAccess(*model).setEngines({});
  model->loadEngines();
  DailyCLI other = *model->cli();
  // One changed field is enough to make it a different runner. The event loop does not turn
  // between the request and this change, so the answer is bound to arrive under the new one and
  // has to be dropped.
  other.metalOnly = !other.metalOnly;
  StoreTestAccess(*model).setCli(other);  // before the answer comes back
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }));
  EXPECT_TRUE(model->engines().empty());
}

}  // namespace

namespace {

TEST_F(ServedModelActions, TheImageEngineEntryChecksTheQueuesBeforeItStopsTheLane) {
  std::vector<std::vector<int>> probed;
  // The probe is replaced to record which ports are asked about. It returns no number, and the
  // eject goes on to stop the lane.
  env.queues = [&](const std::vector<int>& ports) -> std::optional<int> {
    probed.push_back(ports);
    return std::nullopt;
  };
  ComfyStatus comfy;
  comfy.port = 8188;
  StoreTestAccess(*model).setComfy(comfy);
  ImageStatus image;
  image.phase = "sd";
  StoreTestAccess(*model).setImage(image);
  auto entries = model->shell().ejectables();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].title, "SD1.5");
  EXPECT_TRUE(entries[0].enabled);
  entries[0].eject();
  // An image eject is tracked by the image action and not by the command, so the usual settled
  // condition would not cover it.
  ASSERT_TRUE(
      spinUntil([&] { return !sent().empty() && model->jobsInFlight() == 0 && !model->imageAction(); }));
  // Both ports are asked about in a single call, the first being the one set in the status above.
  // A probe for each port would give two inner lists.
  EXPECT_EQ(probed, (std::vector<std::vector<int>>{{8188, 8190}}));
  // The stop names its lane. A language model's stop is the same op with empty parameters, so a
  // missing lane would stop the wrong side.
  EXPECT_EQ(sent(), (std::vector<json>{{{"op", "workers.stop"}, {"params", {{"lane", "sd"}}}}}));
}

// The machine's service gives way to a controller of the GPU's provider on
// the same socket, which the store starts; the relay on the home's socket
// stays the standard socket.
class NativeTargetLoad : public ServedModelActions {
 protected:
  NativeRuntimeTarget target;
  std::vector<std::string> controllerLine;

  void SetUp() override {
    ServedModelActions::SetUp();
    // A fatal assertion in the base set-up returns from that function alone. Without this check
    // the code below would go on with a store that may not be ready.
    if (HasFatalFailure()) return;
    // All 32 layers on the one GPU, with the backend and the epoch of the plan's inventory. The
    // plan has 32 layers too, so the placement covers the whole model.
    target.placement = GPUPlacementRequest(32, {{R9700, "hip", "1", 32}});
    target.context_tokens = 32768;
    controllerLine = native_controller::replaceService(m, target);
    // Started once beforehand, so that the standard socket's relay has a
    // service behind it when the settings go out.
    store::DailyModel::perform(store::StoreEnv::real(), *model->cli(), {"stop"}, target, 10,
                               model->environment());
    ASSERT_EQ(native_controller::processesRunning(controllerLine).size(), 1u);
  }
  void TearDown() override {
    // The controllers are separate processes and would outlive the test. They are found by their
    // command line, because the store starts them and the test holds no process ids.
    for (pid_t pid : native_controller::processesRunning(controllerLine)) kill(pid, SIGTERM);
  }
};

TEST_F(NativeTargetLoad, MovingToATargetSelectsItFirstSendsTheSettingsAndServesOnItsController) {
  PlacementPlan plan = standinPlan("demo-7b");
  // The placement has to equal the target's, since the plan finds the target through its settings.
  // The assertion below makes sure of this before the load relies on it.
  plan.settings.gpuPlacement = target.placement;
  plan.nativeRuntimeTargets = {target};
  ASSERT_EQ(plan.nativeRuntime(plan.settings), target);
  StoreTestAccess(*model).setStatus(
      statusOf("healthy", "demo-coder-14b"));  // could stop, but another side serves it
  StoreTestAccess(*model).setPlans({{"demo-7b", plan}});
  baseline = relay.requests().size();
  model->load("demo-7b");
  // Checked before any waiting: the target is selected within the call, so the steps that follow
  // already know which controller to address.
  EXPECT_EQ(model->nativeRuntime(), target);
  ASSERT_TRUE(model->command().has_value()) << model->output();
  ASSERT_TRUE(done());
  // The settings are the one request that crosses the relay. No workers.stop appears although the
  // status says a model is healthy, because that model is served by another side.
  EXPECT_EQ(sentOps(), std::vector<std::string>{"settings.set"}) << model->output();
  EXPECT_EQ(sent()[0]["params"]["model"], "demo-7b");
  // The serve went past the relay to the controller, whose runs keep their
  // state under the provider's folder of the home.
  EXPECT_NE(model->output().find("$ pimlax serve demo-7b  (exit 0)\n"), std::string::npos) << model->output();
  // The folder's name is the registry id without its first two characters, the "0x" in front of
  // the number.
  std::string session = readFile(m.home / "devices" / target.registry_id.substr(2) / "session.json");
  EXPECT_NE(session.find("\"demo-7b\""), std::string::npos) << session;
  EXPECT_EQ(model->nativeRuntime(), target);
}

}  // namespace

namespace {

// The calls of the bench: a failed engine save still reads the engines again.
TEST(StoreBenchModelActions, AnEngineSaveShowsItsTitleAndReadsTheEnginesAfterwards) {
  storebench::RelayedService service;
  // The words form a script that runs in order. The second "idle" lets the save and the read after
  // it finish, so the two calls that follow see the final state.
  auto run = service.run({"idle", "call", "setEngine", R"(["demo-7b", "llama"])", "idle", "call",
                          "ejectables", "[]", "call", "ownsModel", R"(["demo-7b"])"},
                         {"--trace", "command"}, "ja");
  ASSERT_EQ(run.code, 0) << run.errors;
  // The traced values of the command are its title and then null. A third value would mean that
  // another action had been announced in between.
  EXPECT_EQ(run.values("TRACE", "command"), (std::vector<json>{"エンジンを「llama」に保存", nullptr}));
  EXPECT_EQ(run.values("CALL", "ejectables"), std::vector<json>{json::array()});
  EXPECT_EQ(run.values("CALL", "ownsModel"), std::vector<json>{false});
  std::vector<json> sent;
  for (auto request : service.relay.requests()) {
    // Start-up and refresh ask for other things as well. Keeping just these two ops makes the
    // order comparable: the save first, the list afterwards, each once.
    if (request["op"] != "settings.set" && request["op"] != "models.list") continue;
    request["params"].erase("by");
    sent.push_back(request);
  }
  EXPECT_EQ(sent, (std::vector<json>{
                      {{"op", "settings.set"},
                       {"params", {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}}}},
                      {{"op", "models.list"}, {"params", json::object()}}}));
}

}  // namespace
