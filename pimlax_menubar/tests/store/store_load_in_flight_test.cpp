// A load the service runs while the runtime's status does not show it yet (its run has not taken
// the lane: started by another client, or stopped before it began), and an Eject asked meanwhile,
// against the real service on the fake machine with the stand-in runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "language_scope.h"
#include "recording_relay.h"
#include "store/shell_model.h"
#include "store/status_state.h"
#include "store_fixture.h"
#include "support/serving_machine.h"

namespace {

using nlohmann::json;

class ServedLoadInFlight : public testing::Test {
 protected:
  LanguageScope language{"ja"};
  support::ServingMachine m;
  StoreFolder folder;
  RecordingRelay relay{m.home / "daemon/control.sock", m.socket, folder.dir / "service.jsonl"};
  std::unique_ptr<store::DailyModel> model;

  void SetUp() override {
    m.owners({{"llm", "operator"}});
    Environment environment(m.env.begin(), m.env.end());
    environment["PIMLAX_DAILY_HOME"] = m.home.string();
    model = std::make_unique<store::DailyModel>(folder.dependencies(environment), true);
    ASSERT_TRUE(settledOnACurrentStatus(*model, true, [&] { return settled() && model->status(); }))
        << observation(*model);
  }

  void TearDown() override {
    // A load a failed case left held goes on, so that the service ends with nothing in flight.
    for (const auto& go : held_) std::ofstream(go).put('\n');
    EXPECT_TRUE(m.settled());
  }

  bool settled() const { return model->jobsInFlight() == 0 && !model->refreshing() && !model->command(); }

  // An operation asked from another client, whose run waits for `go` before it takes the lane: only
  // the service's journal shows it.
  void heldFromElsewhere(const std::string& op, json params, const std::string& go) {
    held_.push_back(go);
    m.knobs({{"serve", {{"hold_unlocked", go}}}, {"stop", {{"hold_unlocked", go}}}});
    params["by"] = "operator";
    auto started = m.request(op, nlohmann::ordered_json::parse(params.dump()));
    ASSERT_TRUE(started["result"].contains("operation_id")) << started;
    model->refresh(30);
    ASSERT_TRUE(settledOnACurrentStatus(*model, true, [&] { return settled(); })) << observation(*model);
  }

  // Lets the held load go on and waits until every operation, a deferred stop too, has ended.
  void release(const std::string& go) {
    std::ofstream(go).put('\n');
    ASSERT_TRUE(m.settled());
  }

 private:
  std::vector<std::string> held_;
};

// Every place that shows the model's state reads it from the store's status: while the service
// loads or stops, the store says so, names the model, and offers only the Eject that the service
// defers (during a load).
TEST_F(ServedLoadInFlight, AnOperationTheServiceRunsShowsBeforeTheRuntimeShowsIt) {
  struct Case {
    const char* op;
    json params;
    bool loadedBefore;
    DailyPhase phase;
    const char* title;
    bool loading;
    bool deferrable;
    bool runningAfter;
  };
  const std::vector<Case> cases = {
      {"models.serve",
       {{"model", "demo-7b"}},
       false,
       DailyPhase::loading,
       "Loading\u2026 \u2014 demo-7b",
       true,
       true,
       true},
      {"workers.stop", json::object(), true, DailyPhase::stopping, "Stopping\u2026 \u2014 demo-7b", false,
       false, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string go = folder.dir / ("go-shown-" + std::to_string(round++));
    // (The load of the case before may be the one there.)
    if (c.loadedBefore && !model->isRunning("demo-7b")) {
      ASSERT_EQ(m.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);
    }
    heldFromElsewhere(c.op, c.params, go);
    ASSERT_TRUE(model->status());
    EXPECT_EQ(model->status()->phase(), c.phase) << model->status()->title();
    EXPECT_TRUE(model->status()->title().starts_with(c.title)) << model->status()->title();
    EXPECT_EQ(model->isLoading("demo-7b"), c.loading);
    EXPECT_FALSE(model->isRunning("demo-7b"));
    EXPECT_FALSE(model->canStop());
    EXPECT_EQ(model->canDeferEject(), c.deferrable);
    const auto ejectables = model->shell().ejectables();
    ASSERT_EQ(ejectables.size(), 1u);
    EXPECT_EQ(ejectables[0].title, "demo-7b");
    EXPECT_EQ(ejectables[0].enabled, c.deferrable);
    release(go);
    model->refresh(30);
    ASSERT_TRUE(settledOnACurrentStatus(*model, true, [&] { return settled(); })) << observation(*model);
    EXPECT_EQ(model->isRunning("demo-7b"), c.runningAfter) << model->status()->title();
    EXPECT_FALSE(model->isLoading("demo-7b"));
  }
}

// An Eject during another client's load is answered while the load still runs: kept by the service
// for the load's end, or refused with the service's reason, and the store says which.
TEST_F(ServedLoadInFlight, AnEjectDuringALoadIsAnsweredAtOnceAsDeferredOrRefused) {
  struct Case {
    const char* what;
    bool stopAskedBefore;  // a terminal's stop was deferred first: the service refuses a second one
    bool deferred;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"deferred", false, true, std::nullopt},
      {"refused", true, false,
       "読み込み中の Eject を受け付けられませんでした：OPERATION_IN_PROGRESS: \"serve\" in progress"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string go = folder.dir / ("go-" + std::to_string(round++));
    heldFromElsewhere("models.serve", {{"model", "demo-7b"}}, go);
    if (c.stopAskedBefore) {
      ASSERT_EQ(m.call("workers.stop", nlohmann::ordered_json::object(), {"--by", "operator"}).exit_code, 0);
    }
    const std::size_t deferralsBefore = m.records("stop-deferred").size();
    model->eject(std::nullopt);
    // Answered while the load is still held.
    ASSERT_TRUE(spinUntil([&] { return settled(); })) << observation(*model);
    EXPECT_TRUE(m.records("op-end").size() < m.records("op-start").size()) << "the load ended first";
    EXPECT_EQ(model->ejectDeferred(), c.deferred);
    EXPECT_EQ(model->ejectRefusal(), c.refusal);
    EXPECT_EQ(m.records("stop-deferred").size(), deferralsBefore + (c.deferred ? 1 : 0));
    release(go);
    // The deferred stop runs after the load's end: a read between the two shows the model still
    // running, and a refresh asked while another is out is dropped, so the status is read again
    // until it shows the stop (as the application's tick does).
    ASSERT_TRUE(spinUntil([&] {
      if (settled() && model->status() && model->status()->phase() == DailyPhase::stopped) return true;
      model->refresh(30);
      return false;
    })) << observation(*model);
    ASSERT_TRUE(settledOnACurrentStatus(*model, true, [&] {
      return settled() && model->status() && model->status()->phase() == DailyPhase::stopped;
    })) << observation(*model);
    EXPECT_FALSE(model->ejectDeferred());
  }
}

}  // namespace
