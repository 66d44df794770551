#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>

#include <filesystem>

#include "file_digest.h"
#include "language_scope.h"
#include "standin_home.h"
#include "store/controller_start.h"
#include "store/models_state.h"
#include "store/status_state.h"
#include "store/store_env.h"
#include "store_test_access.h"

namespace {

// The caller picks whether the digest matches the binary, which decides how far a start gets. The
// socket path lies in the test's own folder and nothing here listens on it, so a start that passes
// the digest check still gets no answer.
NativeRuntimeTarget silentController(const StandInHome& h, const std::string& binary, std::string digest) {
  NativeRuntimeTarget t;
  t.bundle = PIMLAX_STANDIN_RUNTIME;
  t.controller_home = h.home;
  t.controller_binary = binary;
  t.controller_binary_sha256 = std::move(digest);
  t.registry_id = "0x1";
  t.controller_socket = h.folder.dir / "controller.sock";
  return t;
}

// All three must be quiet at once. Tests wait for this before a run too, because a run asked for
// while another is going is ignored.
bool actionsSettled(const store::DailyModel& model) {
  return model.jobsInFlight() == 0 && !model.refreshing() && !model.command();
}

TEST(StoreActions, SequenceStopsAtTheFirstFailingStepAndStillRereadsThePlan) {
  StandInHome h;
  h.folder.dir.write("h/standin-knobs.json", R"({"metal": {"exit": 1}})");
  store::DailyModel model(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return actionsSettled(model); }));
  // Seeded only once start-up has settled. "m" is the plan the sequence names below, and "n" is
  // there to show that other plans are left alone.
  StoreTestAccess(model).setPlans({{"m", PlacementPlan{}}, {"n", PlacementPlan{}}});
  bool completed = false;
  model.runSequence({{"status", "--json"}, {"metal", "status", "--json"}, {"doctor"}}, std::nullopt, "m",
                    [&] { completed = true; });
  EXPECT_EQ(model.command(), "status --json → metal status --json → doctor");
  // Both calls set the same flag, so the later check that it is still false covers the ignored
  // call as well as the failed sequence.
  model.runSequence({{"status", "--json"}}, std::nullopt, std::nullopt,
                    [&] { completed = true; });  // busy: ignored
  ASSERT_TRUE(spinUntil([&] { return actionsSettled(model); }));
  EXPECT_FALSE(completed);
  const std::string& out = model.output();
  EXPECT_TRUE(out.starts_with("$ pimlax status --json  (exit 0)\n{")) << out;
  EXPECT_NE(out.find("\n$ pimlax metal status --json  (exit 1)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("doctor"), std::string::npos);
  // The plan named in the call is dropped even though the sequence failed at its second step.
  EXPECT_FALSE(model.plans().contains("m"));
  EXPECT_TRUE(model.plans().contains("n"));

  std::string before = model.output();
  // An empty sequence is no run at all: it sets no command and does not report completion.
  model.runSequence({}, std::nullopt, std::nullopt, [&] { completed = true; });
  EXPECT_FALSE(model.command());
  EXPECT_FALSE(completed);

  // With the knob cleared, the step that failed above now passes on the same model, so an earlier
  // failure does not block later runs.
  h.folder.dir.write("h/standin-knobs.json", "{}");
  model.runSequence({{"metal", "status", "--json"}}, std::nullopt, std::nullopt, [&] { completed = true; });
  ASSERT_TRUE(spinUntil([&] { return actionsSettled(model); }));
  EXPECT_TRUE(completed);
  // Matching from the start shows that the new run replaced the old output, which began with the
  // status step.
  EXPECT_TRUE(model.output().starts_with("$ pimlax metal status --json  (exit 0)\n"));
}

TEST(StoreActions, AFailingDaemonStepIsMarkedInTheOutput) {
  for (const char* language : {"ja", "en"}) {
    // Set before the model is built; the failure heading differs by language, down to the
    // full-width colon in Japanese.
    LanguageScope scope(language);
    StandInHome h;
    store::DailyModel model(h.dependencies(), true);
    ASSERT_TRUE(spinUntil([&] { return actionsSettled(model); }));
    // Empty until the callback comes, which keeps "not called yet" apart from "called with false".
    std::optional<bool> passed;
    model.runDaemon("T", {{"workers.stop", nlohmann::json::object()}, {"models.serve", {{"model", "m"}}}},
                    [&](bool ok) { passed = ok; });
    EXPECT_EQ(model.command(), "T");
    ASSERT_TRUE(spinUntil([&] { return passed.has_value() && actionsSettled(model); }));
    EXPECT_FALSE(*passed);
    std::string head = std::string(language) == "ja" ? "⚠︎ T：失敗\n$ workers.stop   (exit -1)\n"
                                                     : "⚠︎ T: failed\n$ workers.stop   (exit -1)\n";
    EXPECT_TRUE(model.output().starts_with(head)) << model.output();
    EXPECT_EQ(model.output().find("models.serve"), std::string::npos);
  }
}

TEST(StoreActions, ControllerStartChecksTheDigestAndTheAnswer) {
  StandInHome h;
  DailyCLI cli{"/usr/bin/python3", std::string(PIMLAX_STANDIN_RUNTIME) + "/native-hip/pimlax_daily.py",
               h.home, false};
  Environment environment = h.environment();

  // Sixty-four zeros are not the digest of /bin/true, so the start is refused with code 3 before
  // any wait.
  auto wrong = silentController(h, "/bin/true", std::string(64, '0'));
  EXPECT_EQ(store::DailyModel::perform(store::StoreEnv::real(), cli, {"serve", "m"}, wrong, 1, environment),
            (CommandResult{3, "Blackmagic controller identity changed"}));

  // A helper that exits at once ends the wait before the time-out.
  auto exits = silentController(h, "/bin/true", digestOf("/bin/true"));
  auto began = DaemonClient::now();
  // A time-out far past the bound, so that a busy machine cannot pass for a wait sat out.
  EXPECT_EQ(store::DailyModel::perform(store::StoreEnv::real(), cli, {"serve", "m"}, exits, 30, environment),
            (CommandResult{3, "Blackmagic controller did not become ready; no operation sent"}));
  EXPECT_LT(DaemonClient::now() - began, 15);

  // This digest is wrong too, but a file that cannot be read gives -1 and the system's message
  // instead of the identity error.
  auto missing = silentController(h, h.folder.dir / "no-such-binary", std::string(64, '0'));
  auto unreadable =
      store::DailyModel::perform(store::StoreEnv::real(), cli, {"serve", "m"}, missing, 1, environment);
  EXPECT_EQ(unreadable.code, -1);
  EXPECT_EQ(unreadable.output, "No such file or directory");

  // A checked file that cannot be started is a failed launch, not a controller
  // that never answered.
  std::string plain = h.folder.dir / "not-executable";
  std::filesystem::copy_file("/bin/true", plain);
  // copy_file carries the execute bits over, so they are taken away here. The file stays readable,
  // and its digest can still be computed and matched.
  std::filesystem::permissions(plain,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto refused = silentController(h, plain, digestOf(plain));
  EXPECT_EQ(store::DailyModel::perform(store::StoreEnv::real(), cli, {"serve", "m"}, refused, 1, environment),
            (CommandResult{-1, "Permission denied"}));

  // "settings." ops go to the standard socket; the controller plays no part.
  auto settings = store::DailyModel::perform(store::StoreEnv::real(), cli,
                                             {"settings", "m", "--context", "4096"}, wrong, 1, environment);
  EXPECT_EQ(settings.code, -1);
  EXPECT_NE(settings.output, "Blackmagic controller identity changed");

  // A list no op covers runs through the target's bundle with its registry id.
  auto status =
      store::DailyModel::perform(store::StoreEnv::real(), cli, {"status", "--json"}, wrong, 1, environment);
  // The target still has the wrong digest, so success here shows that this path does not check it.
  EXPECT_EQ(status.code, 0) << status.output;
  std::ifstream log(h.log);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("--registry-id", "0x1", "status", "--json"])"), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(StoreTeardown, DestroyingTheStoreEndsBlockedToolRuns) {
  StandInHome h;
  auto model = std::make_unique<store::DailyModel>(h.dependencies(), true);
  ASSERT_TRUE(spinUntil([&] { return actionsSettled(*model); }));
  // Written after start-up has settled, so the delay falls only on runs started below.
  h.folder.dir.write("h/standin-knobs.json", R"({"status": {"delay": 30}})");
  model->runSequence({{"status", "--json"}}, std::nullopt);  // a tool run without a deadline
  model->refresh(30);
  ASSERT_TRUE(spinUntil([&] { return model->refreshing(); }));
  QCoreApplication::processEvents();
  auto began = DaemonClient::now();
  // The destructor has to end the running tools itself. The 10 s bound lies well under their 30 s
  // delay, so waiting for them would fail the check.
  model.reset();
  EXPECT_LT(DaemonClient::now() - began, 10) << "the 30-s run was not waited out";
}

}  // namespace
