#include <gtest/gtest.h>

#include <QUrl>

#include <fstream>

#include "language_scope.h"
#include "store/agents_model.h"
#include "store/agents_state.h"
#include "store/configs_state.h"
#include "store/image_model.h"
#include "store/image_state.h"
#include "store/settings_model.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store_image_support.h"
#include "store_test_access.h"

namespace {

using namespace image_test;

const json kSettingsService = {{"status", {{"epoch", "e"}, {"revision", 1}, {"registry_id", nullptr}}}};

// Works on a copy of the shared script, so other tests keep a service whose changes succeed. The
// scripted end carries return code 1 with the tail as its log, from which the store has to derive
// its message: "port in use\n" is shown as "port in use".
json failingSettings(const std::string& tail) {
  json script = kSettingsService;
  script["ops"]["settings.set"] = {{"op_end", {{"rc", 1}, {"log_tail", tail}}}};
  return script;
}

// Builds one complete, readable clients answer ending in a line feed. The port goes into both the
// URL and the port field, so two answers made with different ports can be told apart by the port
// the store ends up showing.
std::string clientsLine(int port) {
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  return json{{"base_url", base},           {"port", port},
              {"model", "zunor"},           {"note", ""},
              {"opencode", json::object()}, {"env", {{"OPENAI_BASE_URL", base}}}}
             .dump() +
         "\n";
}

// Runs one change per case and checks four things: the single request sent, the texts left in the
// store, and how many model and GPU reads follow. The expected reads differ by kind: a failed
// folder change triggers none, an API change triggers both even when it fails, and a node change
// triggers only the GPU read either way.
TEST(StoreSettings, MutationOutcomes) {
  LanguageScope ja("ja");
  struct Case {
    std::string name;
    std::optional<std::string> tail;  // the settings tool's output as it fails; none: the change succeeds
    std::function<void(store::DailyModel&)> call;
    // The one request the case may send. Its target also names the knob that makes the tool fail,
    // so the two cannot drift apart.
    json sent;
    std::function<void(const store::DailyModel&)> check;
    long modelReads;  // runs of "models" that follow
    long gpuReads;    // runs of "gpus --json" that follow
  };
  const std::vector<Case> cases = {
      {"folder ok", std::nullopt,
       [](store::DailyModel& m) {
         m.settingsModel().folder({"--add", "/m"});
       },
       request("settings.set", {{"target", "folders"}, {"add", "/m"}}),
       [](const store::DailyModel& m) { EXPECT_EQ(m.output(), "before"); }, 1, 1},
      {"folder fails", "bad\nworse\n",
       [](store::DailyModel& m) {
         // A failed folder change puts the whole tool output into the output text, line feeds
         // included, whereas a successful one leaves the earlier text alone.
         m.settingsModel().folder({"--remove", "m"});
       },
       request("settings.set", {{"target", "folders"}, {"remove", "m"}}),
       [](const store::DailyModel& m) { EXPECT_EQ(m.output(), "bad\nworse\n"); }, 0, 0},
      {"api fails", "x\nerr\n\n",
       [](store::DailyModel& m) {
         // Only the last line with text in it becomes the API error: "x\nerr\n\n" gives "err",
         // skipping the empty line at the end.
         m.settingsModel().externalAPI({"--check", "a"});
       },
       request("settings.set", {{"target", "apis"}, {"check", "a"}}),
       [](const store::DailyModel& m) { EXPECT_EQ(m.apiError(), "err"); }, 1, 1},
      {"api ok", std::nullopt,
       [](store::DailyModel& m) {
         m.settingsModel().externalAPI({"--check", "a"});
       },
       request("settings.set", {{"target", "apis"}, {"check", "a"}}),
       [](const store::DailyModel& m) { EXPECT_EQ(m.apiError(), std::nullopt); }, 1, 1},
      {"node fails silently", "",
       [](store::DailyModel& m) {
         // With no output to quote, the store falls back to a general localized message and sets
         // it in both node error fields.
         m.settingsModel().node({"--add", "n"});
       },
       request("settings.set", {{"target", "nodes"}, {"add", "n"}}),
       [](const store::DailyModel& m) {
         EXPECT_EQ(m.nodeError(), "保存できません");
         EXPECT_EQ(m.nodeMutationError(), "保存できません");
       },
       0, 1},
      {"node ok", std::nullopt,
       [](store::DailyModel& m) {
         m.settingsModel().node({"--add", "n"});
       },
       request("settings.set", {{"target", "nodes"}, {"add", "n"}}),
       [](const store::DailyModel& m) {
         EXPECT_EQ(m.nodeError(), std::nullopt);
         EXPECT_EQ(m.nodeMutationError(), std::nullopt);
       },
       0, 1},
  };
  // One service and one store for every case: each case sets the knobs and
  // the fields it looks at, and counts only what it sent and read itself.
  ServedStore s;
  s.m.owners({{"llm", "operator"}});
  // The runtime checks only an API it lists.
  std::ofstream(s.m.home / "apis.json") << R"([{"name": "a", "address": "127.0.0.1:9", "models": []}])";
  auto model = s.store();
  const std::string log = s.folder.dir / "tool.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string word = c.sent["params"]["target"];
    // The empty object also matters for passing cases: it removes the failure that the case before
    // may have set, as all cases share one home.
    s.m.knobs(c.tail ? json{{word, {{"output", *c.tail}, {"exit", 1}}}} : json::object());
    // Old values are planted so that a cleared field differs from one never touched: "old" must be
    // replaced or removed where the case checks it, and "before" must survive unless a folder
    // change fails.
    StoreTestAccess(*model).setOutput("before");
    StoreTestAccess(*model).setApiError("old");
    StoreTestAccess(*model).setNodeError("old");
    StoreTestAccess(*model).setNodeMutationError("old");
    // The log and the list of requests keep growing across the cases, so only differences count.
    // In the third case, for example, two requests are already recorded and the comparison starts
    // at index 2.
    const long models = countRuns(log, "models"), gpus = countRuns(log, "gpus --json");
    const auto sentBefore = s.service.sent().size();
    c.call(*model);
    // The reads are started as a consequence of the change, so the counts below are final only
    // once the store has settled.
    ASSERT_TRUE(spinUntil([&] { return settled(*model); }));
    const auto sent = s.service.sent();
    EXPECT_EQ(std::vector<json>(sent.begin() + static_cast<std::ptrdiff_t>(sentBefore), sent.end()),
              std::vector<json>{c.sent});
    c.check(*model);
    EXPECT_EQ(countRuns(log, "models") - models, c.modelReads);
    EXPECT_EQ(countRuns(log, "gpus --json") - gpus, c.gpuReads);
  }
}

TEST(StoreSettings, AMutationWhoseRunnerChangedPublishesNothing) {
  ServedStore s;
  s.m.owners({{"llm", "operator"}});
  s.m.knobs({{"folders", {{"output", "bad\n"}, {"exit", 1}}}, {"apis", {{"output", "bad\n"}, {"exit", 1}}}});
  auto model = s.store();
  DailyCLI other = *model->cli();
  // Flipping this one flag is enough for the store to treat the runner as a different one.
  other.metalOnly = !other.metalOnly;
  StoreTestAccess(*model).setOutput("before");
  model->settingsModel().folder({"--add", "/m"});
  model->settingsModel().externalAPI({"--check", "a"});
  // The swap has to come after both calls and before the loop spins. The requests still reach the
  // service, hence two of them, but their failures come back under another runner and must be
  // dropped: the output stays "before" and no API error appears.
  StoreTestAccess(*model).setCli(other);
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }));
  EXPECT_EQ(s.service.sent().size(), 2u);
  EXPECT_EQ(model->output(), "before");
  EXPECT_EQ(model->apiError(), std::nullopt);
  StoreTestAccess(*model).setCli(std::nullopt);
  model->settingsModel().folder({"--add", "/m"});  // no runner: nothing runs
  EXPECT_EQ(model->jobsInFlight(), 0);
}

TEST(StoreSettings, AddFolderAsksForAFolder) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.owners({{"llm", "operator"}});
  auto model = s.store();
  model->settingsModel().addFolder();  // cancelled
  s.ui.folder = "/models/more";
  model->settingsModel().addFolder();
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }));
  // The chooser opens both times and so records its label twice, but only the second call, which
  // has a folder to return, leads to a request.
  EXPECT_EQ(s.ui.chooserLabels, (std::vector<std::string>{"追加", "追加"}));
  EXPECT_EQ(s.service.sent(),
            std::vector<json>{request("settings.set", {{"target", "folders"}, {"add", "/models/more"}})});
}

TEST(StorePort, RefusedForANativeTargetAndTimedOutWithoutAReadBack) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.owners({{"llm", "operator"}});
  auto store = s.store();
  store::DailyModel& model = *store;
  ASSERT_TRUE(spinUntil([&] { return settled(model) && model.clients(); }));

  NativeRuntimeTarget target;
  target.bundle = PIMLAX_STANDIN_RUNTIME;
  target.controller_home = s.m.home.string();
  target.registry_id = "0x1";
  StoreTestAccess(model).setNativeRuntime(target);
  // The refusal happens within the call itself: the message is there and saving is off before the
  // loop spins, and the empty request list checked further down proves that nothing was sent.
  model.agents().setPort(8081, 30);
  EXPECT_EQ(model.portError(), "選択中の実行環境はポートの変更に対応していません。");
  EXPECT_FALSE(model.savingPort());
  StoreTestAccess(model).setNativeRuntime(std::nullopt);
  model.refresh(30);
  ASSERT_TRUE(spinUntil([&] { return settled(model) && model.clients(); }));
  EXPECT_TRUE(s.service.sent().empty());

  // Counts the runs whose last two arguments are "clients" and "--json". This is the baseline
  // taken after the refresh has settled, so any later increase would come from the port change.
  std::size_t clientReads = 0;
  for (const auto& run : toolRuns(s.folder.dir / "tool.log"))
    clientReads += run.arguments.back() == "--json" && run.arguments.size() >= 2 &&
                   run.arguments[run.arguments.size() - 2] == "clients";
  // A limit of 0 leaves no time for the read-back but does not stop the write. The request is
  // sent, the count of client reads stays the same, the old clients are dropped because they may
  // show the former port, and the message says that the port was saved.
  model.agents().setPort(8081, 0);
  EXPECT_TRUE(model.savingPort());
  model.agents().setPort(8082, 0);  // ignored while the first runs
  ASSERT_TRUE(spinUntil([&] { return !model.savingPort() && model.jobsInFlight() == 0; }));
  EXPECT_EQ(s.service.sent(),
            std::vector<json>{request("settings.set", {{"target", "listen"}, {"port", 8081}})});
  std::size_t after = 0;
  for (const auto& run : toolRuns(s.folder.dir / "tool.log"))
    after += run.arguments.back() == "--json" && run.arguments.size() >= 2 &&
             run.arguments[run.arguments.size() - 2] == "clients";
  EXPECT_EQ(after, clientReads);
  EXPECT_FALSE(model.clients());
  EXPECT_EQ(model.portError(),
            "ポートは保存しましたが、接続情報の確認がタイムアウトしました。「更新」で再取得してください。");
  EXPECT_TRUE(model.portReadbackFailed());
}

TEST(StorePort, AnUnreadableReadBackIsClearedByTheNextGoodRead) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.owners({{"llm", "operator"}});
  auto store = s.store();
  store::DailyModel& model = *store;
  // The service's port write and the store's read-back both print it.
  s.m.knobs({{"clients", {{"output", "nope\n"}}}});
  // The write succeeds and only the answer after it cannot be parsed, so the message must say that
  // the port was saved. Reporting a failed write here would mislead the user about the port in
  // force.
  model.agents().setPort(8081, 30);
  ASSERT_TRUE(spinUntil([&] { return !model.savingPort() && model.jobsInFlight() == 0; }));
  EXPECT_FALSE(model.clients());
  EXPECT_EQ(model.portError(),
            "ポートは保存しましたが、接続情報を読み取れません。「更新」で再取得してください。");
  s.m.knobs(json::object());
  model.refresh(30);
  ASSERT_TRUE(spinUntil([&] { return settled(model) && model.clients(); }));
  EXPECT_EQ(model.portError(), std::nullopt);
  EXPECT_FALSE(model.portReadbackFailed());
}

TEST(StorePort, AFailedWriteShowsItsLastLine) {
  LanguageScope ja("ja");
  ImageHome h;
  // Declared before the store so that it is destroyed after it; the store can then still reach its
  // service while it shuts down.
  FakeService service(h.socket(), failingSettings("port in use\n"), h.folder.dir.path());
  store::DailyModel model(h.dependencies(), true, h.imageHome);
  ASSERT_TRUE(spinUntil([&] { return settled(model) && model.clients(); }));
  model.agents().setPort(8081, 30);
  ASSERT_TRUE(spinUntil([&] { return !model.savingPort() && model.jobsInFlight() == 0; }));
  EXPECT_EQ(model.portError(), "port in use");
  EXPECT_TRUE(model.clients());  // the read-back still answered
}

TEST(StorePort, ARefreshThatStartedBeforeTheChangeNeverOverwritesItsReadBack) {
  ImageHome h;
  FakeService service(h.socket(), kSettingsService, h.folder.dir.path());
  store::DailyModel model(h.dependencies(), true, h.imageHome);
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  // The refresh reads its clients beside the status, so which client run comes first, its read or
  // the change's, is the scheduler's choice: the first is held and answers one port, every later
  // run the other. Whichever it was, the port shown is the change's read-back, never the refresh's.
  const std::filesystem::path held = std::filesystem::path(h.folder.dir.path()) / "release-clients";
  h.homeKnobs({{"clients",
                {{"sequence", json::array({{{"hold", held.string()}, {"output", clientsLine(9999)}},
                                           {{"output", clientsLine(8081)}}})}}}});
  model.refresh(30);
  model.agents().setPort(8081, 30);
  // Held, the change cannot end; else the refresh's read is the one held and the change ends.
  const bool changeHeld = !spinUntil([&] { return !model.savingPort(); }, 3000);
  // Creating the file lets the held run go on and print its answer.
  std::ofstream(held) << "go";
  ASSERT_TRUE(spinUntil([&] { return settled(model) && !model.savingPort(); }));
  ASSERT_TRUE(model.clients());
  // If the change read first, it gets 9999 and the refresh gets 8081, so 9999 must stay. If the
  // refresh read first, it gets 9999 and the change gets 8081, so 8081 must stay.
  EXPECT_EQ(model.clients()->port, changeHeld ? 9999 : 8081);
  EXPECT_TRUE(model.status());
}

TEST(StoreComfy, ChangesAreFollowedByAFullRead) {
  LanguageScope ja("ja");
  ImageHome h;
  json script = kSettingsService;
  // The change's own exchange is slow: the read still gets its whole time.
  script["ops"]["status"] = {
      {"answers", json::array({{{"result", kSettingsService["status"]}, {"delay", 3.0}}})}};
  FakeService service(h.socket(), script, h.folder.dir.path());
  store::DailyModel model(h.dependencies(), true, h.imageHome);
  ASSERT_TRUE(spinUntil([&] { return settled(model) && model.comfy(); }));
  EXPECT_EQ(model.comfy()->port, 8188);
  EXPECT_FALSE(model.comfyMessage());

  h.homeKnobs({{"comfyui", {{"exit", 2}, {"output", ""}}}});
  // The service takes 3.0 to answer while the limit is 2.5. Were the limit counted from this call,
  // the read would end as a timeout; the "exit 2" text below shows that its time starts after the
  // change.
  model.loadComfy({"--port", "8189"}, 2.5);
  ASSERT_TRUE(spinUntil([&] { return settled(model) && !model.comfy(); }));
  EXPECT_EQ(service.sent(),
            std::vector<json>{request("settings.set", {{"target", "comfyui"}, {"port", 8189}})});
  // The message has two parts joined by a line feed: the outcome of the change, then the failure
  // of the read. The exit code is quoted because the tool printed nothing.
  EXPECT_EQ(model.comfyMessage(),
            "変更しました。ComfyUI を再起動すると反映されます。\nComfyUI の状態を読み取れません（exit 2）");

  h.homeKnobs(json::object());
  // Empty arguments mean a read without a change. A good one brings the state back and clears the
  // message.
  model.loadComfy({}, 30);
  ASSERT_TRUE(spinUntil([&] { return settled(model) && model.comfy(); }));
  EXPECT_FALSE(model.comfyMessage());
}

TEST(StoreComfy, ReadTextsAndStaleRunners) {
  LanguageScope ja("ja");
  ImageHome h;
  FakeService service(h.socket(), failingSettings("no such port\n"), h.folder.dir.path());
  store::DailyModel model(h.dependencies(), true, h.imageHome);
  ASSERT_TRUE(spinUntil([&] { return settled(model) && model.comfy(); }));

  // Longer than what the message quotes: of these 130 characters the first 120 are shown, without
  // the line feeds that follow. The failed change contributes its own line in front.
  std::string line(130, 'y');
  h.homeKnobs({{"comfyui", {{"output", line + "\n\n"}}}});
  model.loadComfy({"--port", "1"}, 30);
  ASSERT_TRUE(spinUntil([&] { return settled(model) && !model.comfy(); }));
  EXPECT_EQ(model.comfyMessage(),
            "no such port\nComfyUI の状態を読み取れません（" + line.substr(0, 120) + "）");

  h.homeKnobs({{"comfyui", {{"delay", 0.5}}}});
  // The tool needs 0.5 and gets 0.2. As no change was asked for, the timeout text stands alone and
  // nothing of the earlier two-part message remains.
  model.loadComfy({}, 0.2);
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  EXPECT_EQ(model.comfyMessage(), "ComfyUI の状態取得がタイムアウトしました");

  // A runner that changed meanwhile drops the result.
  h.homeKnobs(json::object());
  // The knobs are clear again, so this read would succeed. Had its result been published, the
  // message would be gone and the ComfyUI state, empty since the failed reads, would be filled.
  StoreTestAccess(model).setComfyMessage("kept");
  model.loadComfy({}, 30);
  DailyCLI other = *model.cli();
  other.metalOnly = !other.metalOnly;
  StoreTestAccess(model).setCli(other);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  EXPECT_EQ(model.comfyMessage(), "kept");
  EXPECT_FALSE(model.comfy());
}

TEST(StoreComfy, TheImageSwitchIsStoredAndHidesTheImagesWhenOff) {
  ImageHome h;
  store::DailyModel model(h.dependencies(), false, h.imageHome);
  model.setShowImages(true);
  model.setComfyEnabled(false);
  EXPECT_FALSE(model.showImages());
  EXPECT_EQ(h.folder.settings->value("comfyEnabled").toBool(), false);
  model.setComfyEnabled(true);
  // Switching off clears the image view for good; switching on again only allows it and does not
  // bring it back.
  EXPECT_FALSE(model.showImages());
  EXPECT_EQ(h.folder.settings->value("comfyEnabled").toBool(), true);
  // The second store reads the reopened settings, which shows that the switch was written out and
  // not just kept in memory.
  h.folder.reopen();
  store::DailyModel again(h.folder.dependencies(h.environment()), false, h.imageHome);
  EXPECT_TRUE(again.comfyEnabled());
}

TEST(StoreUrls, SchemeTable) {
  struct Case {
    std::string url;
    bool enabled;
    bool showImages;
    std::optional<pages::Selection> selection;
    int activations;
  };
  // Scheme and host match in any case, and a path after the host is ignored. The image address
  // works only while ComfyUI is enabled and keeps the selection; the llm address works regardless,
  // leaves the image view and selects the dashboard. An unknown host, another scheme, or
  // "zunor:image", which has no host, changes nothing and activates nothing.
  const std::vector<Case> cases = {
      {"ZUNOR://IMAGE", true, true, pages::Selection::config("a"), 1},
      {"zunor://image", false, false, pages::Selection::config("a"), 0},
      {"zunor://llm", true, false, pages::Selection::dashboard(), 1},
      {"Zunor://LLM/x", false, false, pages::Selection::dashboard(), 1},
      {"zunor://x", true, false, pages::Selection::config("a"), 0},
      {"https://image", true, false, pages::Selection::config("a"), 0},
      {"zunor:image", true, false, pages::Selection::config("a"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ImageHome h;
    store::DailyModel model(h.dependencies(), false, h.imageHome);
    model.setComfyEnabled(c.enabled);
    model.setSelection(pages::Selection::config("a"));
    // The llm rows start with the images shown, so ending at false proves that the address hid
    // them. This has to follow setComfyEnabled, because switching off resets the image view
    // itself.
    model.setShowImages(c.url.find("llm") != std::string::npos || c.url.find("LLM") != std::string::npos);
    model.open(QUrl(QString::fromStdString(c.url)));
    EXPECT_EQ(model.showImages(), c.showImages);
    EXPECT_EQ(model.selection(), c.selection);
    EXPECT_EQ(h.ui.activations, c.activations);
  }
}

TEST(StorePackages, InstallRunsThePackageToolOfTheLane) {
  ImageHome h;
  store::DailyModel model(h.dependencies(), true, h.imageHome);
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  model.imageModel().installRecommendedPackages();
  EXPECT_TRUE(model.installingPackages());
  model.imageModel().installRecommendedPackages();  // one at a time
  ASSERT_TRUE(spinUntil([&] { return !model.installingPackages(); }));
  ASSERT_TRUE(model.packageResult());
  EXPECT_EQ(model.packageResult()->status, "ok");
  EXPECT_FALSE(model.packageError());

  // Rewritten while the store is alive: the next install picks up the data folder and adds a
  // --target, which the first run lacks. The lane is thus looked up at each install, not once at
  // the start.
  h.folder.dir.write("h/torch-config.json",
                     json{{"bundle", PIMLAX_STANDIN_RUNTIME}, {"comfy_data", h.folder.dir / "data"}}.dump());
  std::string noise;
  // Every 100th character is a line feed, so the 700 characters also end with one, at index 699.
  for (int i = 0; i < 700; ++i) noise += i % 100 == 99 ? '\n' : 'z';
  h.homeKnobs({{"pimlax_comfy_pip install", {{"output", "é" + noise}, {"exit", 1}}}});
  model.imageModel().installRecommendedPackages();
  // The earlier result is dropped as soon as a new install starts, and a failed one leaves it
  // empty.
  EXPECT_FALSE(model.packageResult());
  ASSERT_TRUE(spinUntil([&] { return !model.installingPackages(); }));
  EXPECT_FALSE(model.packageResult());
  // The end of the output: its last 600 characters (the final line feed aside), after an ellipsis.
  EXPECT_EQ(model.packageError(), "…" + noise.substr(699 - 600, 600));

  auto runs = h.runs("pimlax_comfy_pip");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"--recommended", "--json"}));
  EXPECT_EQ(runs[1].arguments, (std::vector<std::string>{"--recommended", "--json", "--target",
                                                         h.folder.dir / "data/python-packages"}));
  EXPECT_EQ(runs[1].env["PIMLAX_DAILY_HOME"], h.home);

  // No lane: nothing runs.
  std::filesystem::remove(h.home + "/torch-config.json");
  model.imageModel().installRecommendedPackages();
  EXPECT_FALSE(model.installingPackages());
}

TEST(StoreRemoteComfy, AddTrimsAndTheListFollowsTheDailyHome) {
  LanguageScope ja("ja");
  ImageHome h;
  // Started with another daily home: the remote commands see the runner's.
  Environment environment = h.environment();
  environment["PIMLAX_DAILY_HOME"] = "/elsewhere";
  store::DailyModel model(h.dependencies(environment), false, h.imageHome);
  StoreTestAccess(model).setCli(
      DailyCLI{"/usr/bin/python3", PIMLAX_STANDIN_RUNTIME "/native-hip/pimlax_daily.py", h.home, false});
  // The name and URL are trimmed, line feed included, and the two blank fields add no arguments at
  // all, as the recorded command shows.
  model.settingsModel().addRemoteComfy(" lan1 ", " http://h:8188\n", "  ", "");
  EXPECT_TRUE(model.remoteComfyBusy());
  model.settingsModel().addRemoteComfy("lan2", "http://g", "", "");  // ignored while busy
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0 && !model.remoteComfyBusy(); }));
  ASSERT_EQ(model.remoteComfyServers().size(), 1u);
  EXPECT_EQ(model.remoteComfyServers()[0].id, "lan1");
  auto runs = h.runs("pimlax_image");
  // One run for the addition and one for the list read that follows it; the second addition,
  // refused while busy, leaves no trace.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].arguments,
            (std::vector<std::string>{"--lang", "ja", "remote", "add", "lan1", "http://h:8188"}));
  EXPECT_EQ(runs[1].arguments, (std::vector<std::string>{"--lang", "ja", "remote", "status"}));
  for (const auto& run : runs) EXPECT_EQ(run.env["PIMLAX_DAILY_HOME"], h.home);

  // A failed change followed by a good list read ends without an error.
  h.imageKnobs({{"remote",
                 {{"sequence", json::array({{{"output", "{\"ok\": false, \"message\": \"taken\"}\n"}},
                                            json::object()})}}}});
  // The first answer reports "taken", the second is the tool's normal one. The list read comes
  // after the change, and its success clears the error the change had set. The tool is
  // dereferenced here, so it must be available at this point.
  model.settingsModel().runRemoteComfyMutation(*model.settingsModel().remoteComfyTool(),
                                               {"remote", "remove", "lan1"});
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0 && !model.remoteComfyBusy(); }));
  EXPECT_EQ(model.remoteComfyError(), std::nullopt);
  EXPECT_EQ(model.remoteComfyServers().size(), 1u);

  // A failed list read keeps the list.
  h.imageKnobs({{"remote", {{"output", "gone\n"}, {"exit", 1}}}});
  model.settingsModel().loadRemoteComfy();
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  EXPECT_EQ(model.remoteComfyError(), "gone");
  EXPECT_EQ(model.remoteComfyServers().size(), 1u);

  // No tool: an empty list and no error.
  h.folder.dir.write("img/sd-config.json", "{}");
  StoreTestAccess(model).setComfy(std::nullopt);
  StoreTestAccess(model).setCli(std::nullopt);
  // With the configuration emptied and both the ComfyUI state and the runner removed, no tool can
  // be found. The list and the former "gone" error are cleared within the call, so no spinning is
  // needed before the checks.
  model.settingsModel().loadRemoteComfy();
  EXPECT_TRUE(model.remoteComfyServers().empty());
  EXPECT_EQ(model.remoteComfyError(), std::nullopt);
}

TEST(StoreAgentSettings, HiddenWhileTheStatusCannotBeRead) {
  ImageHome h;
  store::DailyModel model(h.dependencies(), false, h.imageHome);
  EXPECT_FALSE(model.agentSettings());
  DailyStatus status;
  status.agentSettings = AgentSettingsRecommendation::make("m", 8192, 1024);
  StoreTestAccess(model).setStatus(status);
  EXPECT_EQ(model.agentSettings(), status.agentSettings);
  // The status itself stays in place; the error alone is enough to hide its recommendation, so
  // outdated values are not offered.
  StoreTestAccess(model).setStatusError("x");
  EXPECT_FALSE(model.agentSettings());
}

}  // namespace
