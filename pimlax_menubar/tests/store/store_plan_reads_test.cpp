// Plan and calibration reads: files through the stand-in tool, registered
// models through the real service on the fake machine, and the service's
// busy and refusing answers through a scripted socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "client/daemon_client.h"
#include "language_scope.h"
#include "real_env_with.h"
#include "standin_home.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/status_state.h"
#include "store_records.h"
#include "store_test_access.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"
#include "support/unix_socket.h"

namespace {

using nlohmann::json;

// Plans, errors and completions are compared after this holds. Before that a read may still be
// under way, or a refresh may start further ones.
bool quiet(const store::DailyModel& model) { return model.jobsInFlight() == 0 && !model.refreshing(); }

// Has no file path: such a row is read by its id through the service, while a file row goes to the
// tool.
ModelRow registeredRow(const std::string& id) {
  ModelRow row;
  row.id = id;
  row.registered = true;
  return row;
}

// The service's control socket as a script: each connection is answered on a
// thread of its own after the script's delay, so that requests can overlap.
class ScriptedService {
 public:
  // A reply with "error" is sent as a refusal, any other as a success with its "result". The delay
  // is in seconds and passes while the connection counts as open.
  struct Answer {
    double delay = 0;
    json reply;  // {"result": …} or {"error": {"code": …, "message": …}}
  };
  using Script = std::function<Answer(const std::string& op, const json& params)>;
  // The time is taken once the request has been read in full, before the script and its delay.
  struct Request {
    double at;
    std::string op;
    json params;
  };

  // The socket listens before the constructor returns, so a test can start reads at once. The
  // thread comes last, when the listener it uses is set.
  ScriptedService(const std::string& path, Script script) : path_(path), script_(std::move(script)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    listener_ = support::listen_unix(path, 16);
    EXPECT_GE(listener_, 0) << std::strerror(errno);
    accepter_ = std::thread([this] { accept(); });
  }
  ~ScriptedService() {
    // Wakes the accepting thread out of accept4 with an error, which is how its loop ends.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    // After this join no further answering thread can be added, so the loop below meets a list
    // that no longer grows.
    accepter_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : answering_) t.join();
    // Leaves the path free for the next service, as a test may start several one after another on
    // the same path.
    std::filesystem::remove(path_);
  }

  // Hands out copies made under the lock, so a test can look while other requests are still being
  // answered. They come in the order in which they were recorded.
  std::vector<Request> requests(const std::string& op) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> found;
    for (const auto& r : requests_)
      if (r.op == op) found.push_back(r);
    return found;
  }
  int mostOpen() const { return mostOpen_; }

 private:
  // Runs on accepter_. A thread for each connection keeps one delayed answer from holding back the
  // next request, without which overlapping reads could not be seen.
  void accept() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      answering_.emplace_back([this, fd] { answer(fd); });
    }
  }
  // Serves one connection: one request line, one reply line, then the close.
  void answer(int fd) {
    int open = ++open_;
    // Raises the maximum without a lock. A failed exchange reloads seen and the comparison is made
    // again: if a thread with open 2 stored its value first, the one with open 1 stops, as 1 > 2
    // is false.
    for (int seen = mostOpen_; open > seen && !mostOpen_.compare_exchange_weak(seen, open);) {
    }
    std::string line;
    char buffer[4096];
    // The request is one line but may arrive in several pieces, so reading goes on until the text
    // ends with a newline.
    while (line.empty() || line.back() != '\n') {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, std::size_t(n));
    }
    json request = json::parse(line, nullptr, false);
    std::string op = request.value("op", "");
    json params = request.value("params", json::object());
    {
      // Recorded before the answer is worked out, so that a test can see a request that still
      // waits. The lock ends with this block, since holding it through the delay would make the
      // answers run one after another.
      std::lock_guard lock(mutex_);
      requests_.push_back({DaemonClient::now(), op, params});
    }
    // Called without the lock and possibly from several threads at once, so a script that keeps
    // state has to guard it itself.
    Answer a = script_(op, params);
    std::this_thread::sleep_for(std::chrono::duration<double>(a.delay));
    // Carries the id of the request, which ties the reply to it.
    json reply = {{"v", 1}, {"kind", "response"}, {"id", request.value("id", "")}};
    if (a.reply.contains("error")) {
      reply["ok"] = false;
      reply["error"] = a.reply["error"];
      // Every refusal says that it is not retryable, so a retry seen in these tests rests on the
      // code and message, not on this flag.
      reply["error"]["retryable"] = false;
    } else {
      reply["ok"] = true;
      reply["result"] = a.reply["result"];
    }
    // Lowered before the reply goes out. A client may open its next connection as soon as it has
    // the reply, and counting the old one still would show three where two were open.
    --open_;
    // The newline ends the reply. A client that has given up by now must not end the test with a
    // signal, hence MSG_NOSIGNAL and the ignored result.
    std::string text = reply.dump() + "\n";
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    close(fd);
  }

  std::string path_;
  Script script_;
  int listener_ = -1;
  std::thread accepter_;
  mutable std::mutex mutex_;
  std::vector<std::thread> answering_;
  std::vector<Request> requests_;
  std::atomic<int> open_{0};
  std::atomic<int> mostOpen_{0};
};

// The "split" member has to be there: a plan without it is turned down, as the table of failed
// reads shows.
json servicePlanOf(const std::string& model) {
  return {
      {"model", model}, {"registered", true}, {"split", false}, {"settings", {{"default_max_tokens", 4096}}}};
}

// Answers at once, with no delay, in the shape that answer() turns into a refusal.
ScriptedService::Answer refusal(const std::string& code, const std::string& message) {
  return {0, {{"error", {{"code", code}, {"message", message}}}}};
}

class StandInPlans : public StartedStandInStore {
 protected:
  void planKnob(const json& knob) const { h.knobs(json{{"plan", knob}}.dump()); }
};

TEST_F(StandInPlans, AFileIsPlannedThroughTheToolWithoutACalibrationAndItsDraftFollowsPreserveDraft) {
  const std::string a = "file:/m/a.gguf";
  StoreTestAccess(*model).setRows({fileRow("/m/a.gguf", "a"), fileRow("/m/b.gguf", std::nullopt)});
  // Put there beforehand so that its absence after the read shows that planning a file removes an
  // old calibration.
  StoreTestAccess(*model).setCalibrations({{a, Calibration::unavailable("old")}});
  // The first caller adds 1 and the joining one 10, so the total of 11 shows that both went on,
  // though the tool ran once.
  int completions = 0;
  model->loadPlan(a, false, false, DaemonClient::now() + 30, [&] { ++completions; });
  // In flight: no second read, but this caller goes on when the first ends.
  model->loadPlan(a, true, false, DaemonClient::now() + 30, [&] { completions += 10; });
  EXPECT_TRUE(model->planning().contains(a));
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  EXPECT_EQ(completions, 11);
  EXPECT_EQ(h.runs().back(), "plan --gguf /m/a.gguf --name a --json");
  EXPECT_EQ(h.count("plan --gguf /m/a.gguf --name a --json"), 1);
  ASSERT_TRUE(model->plans().contains(a));
  // A copy, because the forced reads below replace the stored plan while the drafts are still
  // compared with this one.
  const PlacementPlan plan = model->plans().at(a);
  EXPECT_EQ(plan.model, "a");
  EXPECT_FALSE(plan.registered);
  EXPECT_FALSE(model->calibrations().contains(a));
  EXPECT_FALSE(model->planning().contains(a));
  // With preserveDraft false the draft starts anew from the plan's initial settings.
  EXPECT_EQ(model->drafts().at(a), plan.reconnected(ModelSettings::initial(plan)));

  // Held: a read without force does nothing.
  model->loadPlan(a, false, false, DaemonClient::now() + 30);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  EXPECT_EQ(h.count("plan --gguf /m/a.gguf --name a --json"), 1);

  ModelSettings edited = model->drafts().at(a);
  // An edit that tells the two forced reads apart: the first keeps the draft with its 7 layers,
  // the second puts the initial settings in its place.
  edited.amdLayers = 7;
  model->setDrafts({{a, edited}});
  model->loadPlan(a, true, true, DaemonClient::now() + 30);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  EXPECT_EQ(model->drafts().at(a), plan.reconnected(edited));
  model->loadPlan(a, true, false, DaemonClient::now() + 30);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  EXPECT_EQ(model->drafts().at(a), plan.reconnected(ModelSettings::initial(plan)));

  // A file without a name; a row that is not listed is never read.
  model->loadPlan("file:/m/b.gguf", false, false, DaemonClient::now() + 30);
  model->loadPlan("file:/m/c.gguf", false, false, DaemonClient::now() + 30);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  EXPECT_EQ(h.count("plan --gguf /m/b.gguf --json"), 1);
  EXPECT_EQ(h.count("plan --gguf /m/c.gguf --json"), 0);
  EXPECT_EQ(h.count("calibrate"), 0);
}

TEST_F(StandInPlans, AFailedReadRemovesThePlanAndShowsItsLastLine) {
  const std::string a = "file:/m/a.gguf";
  struct Case {
    const char* name;
    json knob;
    double timeout;
    std::string error;
  };
  // The error shown is the last line that is not blank: "x\nboom\n\n" gives "boom", and output
  // that cannot be decoded is treated alike. Empty output has no such line, so the decoder's own
  // description takes its place.
  const std::vector<Case> cases = {
      {"a failing tool", {{"exit", 1}, {"output", "x\nboom\n\n"}}, 30, "boom"},
      {"output that is no plan", {{"output", "probe\nnot a plan"}}, 30, "not a plan"},
      {"a plan without its split flag", {{"output", R"({"model":"a"})"}}, 30, R"({"model":"a"})"},
      {"no output at all", {{"output", ""}}, 30, PlacementPlan::decode("").error().description()},
      {"the time-out", {{"delay", 1}}, 0.3, "配置プランの取得がタイムアウトしました"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTestAccess(*model).setRows({fileRow("/m/a.gguf", "a")});
    // A plan is held from the start, which makes its removal visible and is why the reads have to
    // be forced.
    StoreTestAccess(*model).setPlans({{a, PlacementPlan{}}});
    planKnob(c.knob);
    bool completed = false;
    bool joined = false;
    model->loadPlan(a, true, false, DaemonClient::now() + c.timeout, [&] { completed = true; });
    model->loadPlan(a, true, false, DaemonClient::now() + c.timeout, [&] { joined = true; });
    ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
    // A failed read does not call its completion, so a caller cannot take it for a sign that the
    // read has ended.
    EXPECT_FALSE(completed);
    EXPECT_FALSE(model->plans().contains(a));
    EXPECT_EQ(model->planErrors().at(a), c.error);
    // The recommendations say the plan's own failure as their cause, not the bundle.
    Calibration unread = Calibration::unavailable(c.error);
    unread.reason = c.error;
    EXPECT_EQ(model->calibrations().at(a), unread);
    // A caller that joined the failed read is let go with it, not kept for the next one. A run that
    // outlived its time holds back the next of its kind until it has ended: asked again until read.
    planKnob(json::object());
    ASSERT_TRUE(spinUntil([&] {
      if (!quiet(*model)) return false;
      if (model->plans().contains(a)) return true;
      model->loadPlan(a, true, false, DaemonClient::now() + 30);
      return false;
    }));
    // Checked after a later read has succeeded. Had the joined completion been kept, that read
    // would have called it.
    EXPECT_FALSE(joined);
  }
}

// A plan read against the old inventory must not be published. The read starts over instead,
// within the time it was given at first.
TEST_F(StandInPlans, AReadThatStartedBeforeAGPUChangeRestartsWithItsDeadlineAndCompletion) {
  const std::string a = "file:/m/a.gguf";
  const std::string planRun = "plan --gguf /m/a.gguf --name a --json";
  StoreTestAccess(*model).setRows({fileRow("/m/a.gguf", "a")});
  struct Case {
    const char* name;
    double timeout;
    json restart;  // the knobs of the second run
    bool published;
  };
  // No file of this name is ever written, so a run held by it goes on until the read gives up.
  const std::string never = h.folder.dir / "never";
  const std::vector<Case> cases = {{"time enough for both", 30, {{"delay", 0.2}}, true},
                                   {"the same deadline ends the restart", 4, {{"hold", never}}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTestAccess(*model).setPlans({});
    // The first run holds until the GPU read has moved the inventory
    // generation; the runs of each case count from the first.
    const std::string gate = h.folder.dir / (std::string("gate-") + c.name);
    std::filesystem::remove(h.home + "/standin-reads.json");
    // The first run waits for the gate and the second follows c.restart, which fixes the order of
    // events without relying on timing.
    planKnob({{"sequence", json::array({{{"hold", gate}}, c.restart})}});
    const long before = h.count(planRun);
    const std::int64_t generation = model->inventoryGeneration();
    int completions = 0;
    model->loadPlan(a, false, false, DaemonClient::now() + c.timeout, [&] { ++completions; });
    // Moves the inventory generation while the first run is still held.
    model->loadGPUs(true, 30);
    ASSERT_TRUE(
        spinUntil([&] { return h.count(planRun) > before && model->inventoryGeneration() != generation; }));
    // The gate opens only after the run has started and the generation has moved. Opened earlier,
    // the first run could be published with no restart.
    h.folder.dir.write(std::filesystem::path(gate).filename().string(), "");
    ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
    // Both cases have two runs. In the second case the restart begins, but the deadline of 4
    // seconds, set before the first run, ends it.
    EXPECT_EQ(h.count(planRun) - before, 2);
    // The completion belongs to the read and not to a run: it comes once, after the restart, and
    // not for the dropped result.
    EXPECT_EQ(completions, c.published ? 1 : 0);
    EXPECT_EQ(model->plans().contains(a), c.published);
    if (!c.published) {
      EXPECT_EQ(model->planErrors().at(a), "配置プランの取得がタイムアウトしました");
    }
  }
}

// The service's busy and refusing answers, which the fake machine never gives on cue. The store's
// pauses between reads are written down and passed at once.
class ScriptedPlans : public StandInPlans {
 protected:
  support::RealEnvWith env;

  // Does not call the inherited SetUp but builds the store itself, as the environment has to be
  // among its dependencies from the start.
  void SetUp() override {
    env.passPauses = true;
    auto dependencies = h.dependencies();
    dependencies.env = &env;
    model = std::make_unique<store::DailyModel>(dependencies, true);
    ASSERT_TRUE(spinUntil([&] { return model->jobsInFlight() == 0 && !model->refreshing(); }));
  }
  // The store goes before the env it was given.
  void TearDown() override { model.reset(); }
  // Nothing listens here until a test creates its ScriptedService, which has to happen before the
  // reads it should answer.
  std::string socket() const { return h.home + "/daemon/control.sock"; }
};

TEST_F(ScriptedPlans, ABusyReadAdapterIsRetriedAfterAQuarterHalfAndWholeSecond) {
  // Counted down by plan requests alone: with 3, 2 and 1 the service is busy, and the fourth
  // request finds 0 and gets the plan.
  int busy = 3;
  // The script runs on the threads of the connections, so the counter is guarded here.
  std::mutex mutex;
  ScriptedService service(socket(), [&](const std::string& op, const json& params) {
    std::lock_guard lock(mutex);
    if (op == "models.plan" && busy-- > 0) return refusal("NOT_READY", "read adapters busy; retry later");
    if (op == "models.plan") return ScriptedService::Answer{0, {{"result", servicePlanOf(params["model"])}}};
    return ScriptedService::Answer{0, {{"result", {{"status", "not-measured"}}}}};
  });
  StoreTestAccess(*model).setRows({registeredRow("m1")});
  model->loadPlan("m1", false, false, DaemonClient::now() + 30);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  ASSERT_TRUE(model->plans().contains("m1")) << model->planErrors().begin()->second;
  EXPECT_EQ(model->calibrations().at("m1").status, "not-measured");
  auto asked = service.requests("models.plan");
  // Three refusals and one plan make four requests, with one pause between each two of them.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(env.pauses(), (std::vector<double>{0.25, 0.5, 1.0}));
  // Read ops go out with "call": no "by".
  EXPECT_EQ(asked[0].params, json({{"model", "m1"}}));
  EXPECT_EQ(service.requests("calibration.show").at(0).params, json({{"model", "m1"}}));
}

TEST_F(ScriptedPlans, OtherRefusalsEndTheReadWithTheirTextAndNoToolRun) {
  struct Case {
    const char* name;
    ScriptedService::Answer answer;
    std::string error;
  };
  // The second case has the same code as a busy adapter but another text. It must not be retried,
  // so the code alone does not decide.
  const std::vector<Case> cases = {
      {"a refusal", refusal("INVALID_REQUEST", "x"), "INVALID_REQUEST: x"},
      {"not ready for another reason", refusal("NOT_READY", "models.plan returned no registered model plan"),
       "NOT_READY: models.plan returned no registered model plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case. Its destructor frees the path for the next, and after the last one
    // nobody answers there.
    ScriptedService service(socket(), [&](const std::string&, const json&) { return c.answer; });
    StoreTestAccess(*model).setRows({registeredRow("m1")});
    model->loadPlan("m1", true, false, DaemonClient::now() + 30);
    ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
    EXPECT_EQ(model->planErrors().at("m1"), c.error);
    // One request means no retry, and the calibration is not asked for once the plan was refused.
    EXPECT_EQ(service.requests("models.plan").size(), 1u);
    EXPECT_TRUE(service.requests("calibration.show").empty());
  }
  EXPECT_EQ(h.count("plan m1 --json"), 0);
  // Nobody answers: the service's own text, still no tool run.
  model->loadPlan("m1", true, false, DaemonClient::now() + 30);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  EXPECT_TRUE(model->planErrors().at("m1").starts_with("zuNOR daemon unreachable: "))
      << model->planErrors().at("m1");
  EXPECT_EQ(h.count("plan m1 --json"), 0);
}

TEST_F(ScriptedPlans, AtMostTwoReadsAreOpenAndAWaitForAPermitEndsAtTheDeadline) {
  // The 0.4 seconds keep a permit in use long enough for the other reads to queue up behind it.
  ScriptedService service(socket(), [&](const std::string& op, const json& params) {
    if (op == "models.plan")
      return ScriptedService::Answer{0.4, {{"result", servicePlanOf(params["model"])}}};
    return ScriptedService::Answer{0, {{"result", {{"status", "not-measured"}}}}};
  });
  std::vector<ModelRow> rows;
  for (const char* id : {"m1", "m2", "m3", "m4", "m5", "late"}) rows.push_back(registeredRow(id));
  StoreTestAccess(*model).setRows(rows);
  for (const char* id : {"m1", "m2", "m3", "m4", "m5"})
    model->loadPlan(id, false, false, DaemonClient::now() + 30);
  // Once both permits are held, a read with little time waits for one in vain.
  ASSERT_TRUE(spinUntil([&] { return service.requests("models.plan").size() == 2; }));
  // Both permits are held for about 0.4 seconds and three reads already wait, so 0.2 seconds are
  // not enough. This read ends without having sent a request, which is why five and not six are
  // counted below.
  model->loadPlan("late", false, false, DaemonClient::now() + 0.2);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  // Exactly 2 shows both that reads overlapped and that no third was let in. Calibration requests
  // count towards it as well.
  EXPECT_EQ(service.mostOpen(), 2);
  EXPECT_EQ(model->plans().size(), 5u);
  EXPECT_EQ(model->planErrors().at("late"), "配置プランの取得がタイムアウトしました");
  EXPECT_EQ(service.requests("models.plan").size(), 5u);
}

// Registered models against the real service on the fake machine.
class ServicePlans : public testing::Test {
 protected:
  LanguageScope language{"ja"};
  TempDir logs;
  // The members are built in this order: the folder, the log path in it, then the variable that
  // names it. The model comes last and so goes before the machine and the folder it uses.
  std::string log = logs / "tool.log";
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", log}};
  support::ServingMachine m{{"--model", "m1:metal"}, support::ServingMachine::Socket::home};
  StoreFolder folder;
  std::unique_ptr<store::DailyModel> model;

  void SetUp() override {
    Environment environment;
    for (const auto& [name, value] : m.env) environment[name] = value;
    // Set after the machine's own variables, so these two values win where a name occurs in both.
    environment["PIMLAX_DAILY_HOME"] = m.home.string();
    environment["PIMLAX_STANDIN_LOG"] = log;
    model = std::make_unique<store::DailyModel>(folder.dependencies(environment), true);
    ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
    // The tests need both rows listed, since a plan read for an unlisted row does nothing.
    ASSERT_TRUE(model->row(std::string("demo-7b")));
    ASSERT_TRUE(model->row(std::string("m1")));
  }
  // The tool runs logged so far, as "word …" after the script, without a
  // leading registry id.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    for (auto run : toolRuns(log)) {
      // Drops the option and its value when they lead the arguments: "--registry-id X plan demo-7b
      // --json" becomes "plan demo-7b --json", so the tests need not know the id.
      if (run.arguments.size() >= 2 && run.arguments[0] == "--registry-id")
        run.arguments.erase(run.arguments.begin(), run.arguments.begin() + 2);
      lines.push_back(run.words());
    }
    return lines;
  }
};

TEST_F(ServicePlans, ARegisteredRowReadsItsPlanThenItsCalibrationAndAMetalRowNoCalibration) {
  model->loadPlan("demo-7b", false, false, DaemonClient::now() + 30);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  ASSERT_TRUE(model->plans().contains("demo-7b")) << model->planErrors().begin()->second;
  EXPECT_TRUE(model->plans().at("demo-7b").registered);
  EXPECT_EQ(model->calibrations().at("demo-7b").status, "not-measured");
  auto seen = runs();
  // A missing run gives end(). The calibration is checked not to be end() and the plan to lie
  // before it, so together the checks prove that both ran, in this order.
  auto plan = std::find(seen.begin(), seen.end(), "plan demo-7b --json");
  auto calibration = std::find(seen.begin(), seen.end(), "calibrate demo-7b --show --json");
  EXPECT_LT(plan, calibration);
  ASSERT_NE(calibration, seen.end());

  model->loadPlan("m1", false, false, DaemonClient::now() + 30);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  ASSERT_TRUE(model->plans().contains("m1")) << model->planErrors().at("m1");
  EXPECT_TRUE(model->plans().at("m1").metal);
  EXPECT_FALSE(model->calibrations().contains("m1"));
  seen = runs();
  // The map alone would not show a calibration that was read and then thrown away, so the runs are
  // checked too.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "calibrate m1 --show --json"), 0);
}

TEST_F(ServicePlans, AFailingCalibrationIsUnavailableAndThePlanStillPublished) {
  // The noise line comes before the real reason, so the test also shows that the last line is the
  // one kept.
  m.knobs({{"calibrate", {{"exit", 1}, {"message", "noise\ncalibration store unreadable"}}}});
  model->loadPlan("demo-7b", false, false, DaemonClient::now() + 30);
  ASSERT_TRUE(spinUntil([&] { return quiet(*model); }));
  ASSERT_TRUE(model->plans().contains("demo-7b")) << model->planErrors().begin()->second;
  // The failure ends up in the calibration and not in the plan's errors, with its text as the one
  // entry of changed.
  const Calibration& calibration = model->calibrations().at("demo-7b");
  EXPECT_EQ(calibration.status, "unavailable");
  EXPECT_EQ(calibration.changed, std::vector<std::string>{"calibration store unreadable"});
}

}  // namespace
