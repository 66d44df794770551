#include <gtest/gtest.h>

#include <fstream>

#include "language_scope.h"
#include "stopped_children.h"
#include "store/image_model.h"
#include "store/image_state.h"
#include "store/shell_model.h"
#include "store/status_state.h"
#include "store_image_support.h"
#include "store_test_access.h"

namespace {

using namespace image_test;

// The script for the fake service. It spells out only a status reply, so the tests using it judge
// the store by the requests it sends, not by what a settings or worker request returns.
const json kImageService = {{"status", {{"epoch", "e"}, {"revision", 1}, {"registry_id", nullptr}}}};

// Every action that goes through the service, while it does not answer: refused where it was chosen
// (one alert from a menu; the image engines' or the dashboard's message otherwise), the message
// gone once the service answers again, and nothing run meanwhile.
TEST(StoreImageEngines, ActionsThroughASilentServiceAreRefusedWhereChosenUntilItAnswers) {
  LanguageScope ja("ja");
  const std::string silent = "zuNOR のサービスに接続できません";
  // fromMenu decides whether the action runs inside shell().fromMenu, which adds an alert to the
  // message. The last field says which of the two message properties has to carry the refusal.
  struct Case {
    const char* name;
    bool fromMenu;
    std::function<void(store::DailyModel&)> act;
    store::DailyModel::Property shown;
  };
  using P = store::DailyModel::Property;
  // The image status is set to "sd" for all cases. The loads therefore name other engines and the
  // engine eject names "sd": a load of the running engine, or an eject of one that is not running,
  // would end quietly before the service mattered.
  const std::vector<Case> cases = {
      {"engine load from the menu", true, [](store::DailyModel& m) { m.imageModel().loadEngine("qwen"); },
       P::imageMessage},
      {"engine load on its page", false, [](store::DailyModel& m) { m.imageModel().loadEngine("torch"); },
       P::imageMessage},
      {"engine eject", false, [](store::DailyModel& m) { m.ejectEngine("sd"); }, P::ejectRefusal},
      {"dashboard eject", false, [](store::DailyModel& m) { m.eject(std::string("demo-7b")); },
       P::ejectRefusal},
      {"menu eject", true, [](store::DailyModel& m) { m.ejectRadeon(); }, P::ejectRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder folder;
    RecordingUi ui;
    auto deps = folder.dependencies();
    deps.ui = &ui;
    // Built with false, the store makes no image read of its own at the start, so the status and
    // the service error set next stay as the test put them.
    store::DailyModel model(deps, false);
    StoreTestAccess(model).setImage(status("sd"));
    StoreTestAccess(model).setServiceError(silent);
    if (c.fromMenu) {
      model.shell().fromMenu("T", [&] { c.act(model); });
    } else {
      c.act(model);
    }
    // Reads the property anew at each call, because it is checked twice: once with the refusal in
    // place and once after the service error is gone.
    const auto shown = [&] {
      return c.shown == P::imageMessage ? model.imageMessage() : model.ejectRefusal();
    };
    ASSERT_TRUE(shown().has_value());
    // The property may carry words around the service error, so it is only searched for the text.
    // The alert from a menu has to be exactly that text, under the title given to fromMenu.
    EXPECT_NE(shown()->find(silent), std::string::npos) << *shown();
    // Lets events already queued run before the alerts are counted, so that a late or second alert
    // would be noticed.
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.told.size(), c.fromMenu ? 1u : 0u);
    if (c.fromMenu && !ui.told.empty()) {
      EXPECT_EQ(ui.told[0], std::pair(std::string("T"), silent));
    }
    EXPECT_FALSE(model.imageAction());
    EXPECT_FALSE(model.command());
    // Clearing the error is enough to take the message back; no new action or read is made in
    // between.
    StoreTestAccess(model).setServiceError(std::nullopt);
    EXPECT_EQ(shown(), std::nullopt);
  }
}

// Forces one status per row and asks the three questions the page depends on. In each row loading
// is allowed exactly when the engine is not running and there is no refusal. A missing refusal
// alone is not enough: phase "sd" with id "sd" has none, yet cannot be loaded again.
TEST(StoreImageEngines, StateTable) {
  LanguageScope ja("ja");
  ImageHome h;
  store::DailyModel model(h.dependencies(), false, h.imageHome);
  // The values are positional: the first says running, the second loading, the last holds an error
  // text. The second has three states. With {false, false} a load is allowed, with {false, true}
  // it is refused as loading, and with {false, unset} it is refused as unknown.
  ImageStatus::MetalLLM up{true, {}, {}, {}, {}, {}};
  ImageStatus::MetalLLM loading{false, true, {}, {}, {}, {}};
  ImageStatus::MetalLLM unknown{false, {}, {}, {}, {}, {}};
  ImageStatus::MetalLLM down{false, false, {}, {}, {}, {}};
  ImageStatus::MetalLLM broken{false, {}, {}, {}, {}, "model file missing"};
  struct Case {
    std::optional<std::string> phase;
    std::optional<ImageStatus::MetalLLM> metal;
    std::string id;
    bool running;
    std::optional<std::string> refusal;
    bool canLoad;
  };
  // Once a status exists, the "i2p" rows turn on the Mac-GPU record and the other ids on the
  // phase. For example, "idle" with no record refuses "i2p" but lets "sd" load. Another engine
  // holding the GPU is no refusal, as "llm" with "torch" shows, and an id the store does not know
  // is treated like any other.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "sd", false, "状態を確認中…", false},
      {std::nullopt, std::nullopt, "i2p", false, "状態を確認中…", false},
      {"idle", std::nullopt, "i2p", false, "状態を確認中…", false},
      {"idle", broken, "i2p", false, "model file missing", false},
      {"idle", unknown, "i2p", false, "状態不明", false},
      {"idle", down, "i2p", false, std::nullopt, true},
      {"idle", loading, "i2p", false, "読み込み中…", false},
      {"idle", up, "i2p", true, std::nullopt, false},
      {"idle", std::nullopt, "sd", false, std::nullopt, true},
      {"sd", std::nullopt, "sd", true, std::nullopt, false},
      {"sd", std::nullopt, "qwen", false, std::nullopt, true},
      {"llm", std::nullopt, "torch", false, std::nullopt, true},
      {"switching", std::nullopt, "torch", false, "切替中・処理中は切り替えられません", false},
      {"error", std::nullopt, "qwen", false, "Radeon が異常のため起動できません", false},
      {"torch", std::nullopt, "torch", true, std::nullopt, false},
      {"idle", std::nullopt, "foo", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase.value_or("none") + " " + c.id);
    std::optional<ImageStatus> image;
    if (c.phase) {
      image = status(*c.phase);
      image->metalLlm = c.metal;
    }
    StoreTestAccess(model).setImage(image);
    EXPECT_EQ(model.imageModel().engineRunning(c.id), c.running);
    EXPECT_EQ(model.imageModel().engineRefusal(c.id), c.refusal);
    EXPECT_EQ(model.imageModel().canLoadEngine(c.id), c.canLoad);
  }
  // Busy texts close every Load button.
  StoreTestAccess(model).setImage(status("idle"));
  StoreTestAccess(model).setImageAction("x");
  EXPECT_FALSE(model.imageModel().canLoadEngine("sd"));
  // The image action is cleared before the command is set, so that each busy text is shown to
  // close the button by itself.
  StoreTestAccess(model).setImageAction(std::nullopt);
  StoreTestAccess(model).setCommand("serve m");
  EXPECT_FALSE(model.imageModel().canLoadEngine("sd"));

  // An unknown id is its own title. Of the known ones checked in English below, "qwen" keeps its
  // title while "torch" is translated.
  const std::vector<std::pair<std::string, std::string>> titles = {{"sd", "SD1.5"},
                                                                   {"qwen", "Qwen-Image-2.1"},
                                                                   {"torch", "標準ノード（PyTorch）"},
                                                                   {"i2p", "画像→プロンプト（Mac GPU）"},
                                                                   {"foo", "foo"}};
  for (const auto& [id, title] : titles) EXPECT_EQ(store::ImageStore::engineTitle(id), title) << id;
  LanguageScope en("en");
  EXPECT_EQ(store::ImageStore::engineTitle("qwen"), "Qwen-Image-2.1");
  EXPECT_NE(store::ImageStore::engineTitle("torch"), "標準ノード（PyTorch）");
}

// One store goes through the first steps in turn, so each step sets the status it needs and waits
// until the store has settled before the next begins. A bounded second store then takes the last
// step.
TEST(StoreImageSteps, LoadsEjectsAndRegistrations) {
  LanguageScope ja("ja");
  ServedStore s;
  s.m.owners({{"llm", "operator"}, {"sd", "operator"}});
  auto store = s.store();
  store::DailyModel& model = *store;

  // The engine that already runs: nothing sent, nothing published.
  StoreTestAccess(model).setImage(status("sd"));
  // Emptied so that a message found after the two calls could only have come from them.
  StoreTestAccess(model).setImageMessage(std::nullopt);
  model.imageModel().loadEngine("sd");
  model.ejectEngine("qwen");
  EXPECT_FALSE(model.imageAction());
  EXPECT_FALSE(model.imageMessage());
  EXPECT_EQ(model.jobsInFlight(), 0);

  // "i2p" goes through the image tool whatever the state.
  StoreTestAccess(model).setImage(std::nullopt);
  model.ejectEngine("i2p");
  EXPECT_EQ(model.imageAction(), "Mac GPU の LLM を停止");
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  // A finished action's message is its title, a full-width colon and the tool's text. A failure
  // puts the warning sign in front of the same form.
  EXPECT_EQ(model.imageMessage(), "Mac GPU の LLM を停止：metal stop");
  auto runs = s.runs("pimlax_image");
  // The image status read at start-up is not this action's.
  std::erase_if(runs, [](const auto& run) {
    return run.arguments == std::vector<std::string>{"--lang", "ja", "status", "--json"};
  });
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"--lang", "ja", "metal", "stop"}));
  // The store's environment was given PIMLAX_DAILY_HOME, so null here shows that it is taken out
  // for the image tool's runs.
  EXPECT_TRUE(runs[0].env["PIMLAX_DAILY_HOME"].is_null());

  // A failed tool command is a warning.
  s.imageKnobs({{"metal", {{"output", "{\"ok\": false, \"message\": \"no model\"}\n"}}}});
  StoreTestAccess(model).setImage(status("idle"));
  model.imageModel().loadEngine("i2p");  // refused: the Mac-GPU record is missing
  EXPECT_EQ(model.imageMessage(), "⚠︎ 状態を確認中…");
  // imageCommand does not ask engineRefusal: it starts the tool in the very state in which
  // loadEngine was just refused.
  model.imageModel().imageCommand("T", {"metal", "start"});
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  EXPECT_EQ(model.imageMessage(), "⚠︎ T：no model");

  model.imageModel().registerSD("vae", "/m/v.safetensors");
  // The test never asks for the unregistered files itself, so the wait has to cover the read the
  // store makes on its own, not just the registration.
  ASSERT_TRUE(spinUntil([&] { return settled(model) && model.unregistered().files.has_value(); }));
  EXPECT_EQ(
      s.service.sent(),
      (std::vector<json>{request("components.register",
                                 {{"kind", "sd-model"}, {"type", "vae"}, {"path", "/m/v.safetensors"}})}));
  EXPECT_EQ(model.imageMessage(), "検査して登録：完了");
  bool listed = false;
  for (const auto& run : s.runs("pimlax_image"))
    listed = listed || run.arguments == std::vector<std::string>{"--lang", "ja", "unregistered", "--json"};
  EXPECT_TRUE(listed);

  // A start that hangs releases the action at its limit, with the runner's words for it.
  const std::string held = s.folder.dir / "never";
  s.imageKnobs({{"metal", {{"hold", held}}}});
  // The first store is destroyed before the second is built on the same folder, so the two never
  // run side by side.
  store.reset();
  auto bounded = s.store([](store::DailyModel::Dependencies& given) { given.metalRunLimit = 0; });
  bounded->imageModel().imageCommand("T", {"metal", "start"});
  EXPECT_EQ(bounded->imageAction(), "T");
  ASSERT_TRUE(spinUntil([&] { return settled(*bounded); }));
  EXPECT_FALSE(bounded->imageAction());
  EXPECT_TRUE(bounded->imageMessage()->starts_with("⚠︎ T：no reply within "))
      << *bounded->imageMessage();
  // The limit freed the action, but the tool's run may still be waiting for this file. Creating it
  // lets that run end.
  std::ofstream(held).put('\n');
}

TEST(StoreImageSteps, ChoosingSDFilesSavesThroughTheService) {
  LanguageScope ja("ja");
  ImageHome h;
  FakeService service(h.socket(), kImageService, h.folder.dir.path());
  store::DailyModel model(h.dependencies(), true, h.imageHome);
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  // Set only after the start-up work has settled, so that no start-up read can put a ComfyUI
  // status back. The two saves without a restart go through regardless.
  StoreTestAccess(model).setComfy(std::nullopt);
  // No target is given, so the request is sent with "sd" filled in, while the next call's "other"
  // is kept. A null vae is sent as null, not dropped.
  model.imageModel().chooseSD({{"model", "/m/a.safetensors"}, {"vae", nullptr}}, false);
  EXPECT_EQ(model.imageAction(), "SD1.5 の設定を保存");
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  model.imageModel().chooseSD({{"target", "other"}}, false);
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  EXPECT_EQ(service.sent(),
            (std::vector<json>{
                request("settings.set", {{"target", "sd"}, {"model", "/m/a.safetensors"}, {"vae", nullptr}}),
                request("settings.set", {{"target", "other"}})}));
  // A restart waits for the queue check: without ComfyUI's status nothing goes.
  model.imageModel().chooseSD({{"model", "/m/b.safetensors"}}, true);
  ASSERT_TRUE(spinUntil([&] { return settled(model); }));
  EXPECT_EQ(service.sent().size(), 2u);
  EXPECT_EQ(model.imageMessage(),
            "⚠︎ ComfyUI の状態を読み取れないため、キューが空か確認できません");
}

TEST(StoreImageTool, LanguageAndEnvironmentOfEveryRun) {
  ImageHome h;
  Environment environment = h.environment();
  // A value is planted here so that its absence from the image environment proves a removal. The
  // log path checked next shows that other variables are kept.
  environment["PIMLAX_DAILY_HOME"] = "/elsewhere";
  store::DailyModel model(h.dependencies(environment), false, h.imageHome);
  EXPECT_FALSE(model.imageModel().imageEnvironment().contains("PIMLAX_DAILY_HOME"));
  EXPECT_EQ(model.imageModel().imageEnvironment().at("PIMLAX_STANDIN_LOG"), h.log);
  struct Case {
    std::optional<std::string> choice;
    std::vector<std::string> preferred;
    std::string word;
  };
  // An explicit choice wins over the preferred languages. Without one the first preference
  // decides: "zh-CN" becomes "zh-Hans", and "fr-FR" falls back to "en".
  for (const auto& c : std::vector<Case>{{"zh", {"ja-JP"}, "zh-Hans"},
                                         {"en", {"ja-JP"}, "en"},
                                         {"ja", {"en-US"}, "ja"},
                                         {std::nullopt, {"fr-FR"}, "en"},
                                         {std::nullopt, {"zh-CN"}, "zh-Hans"}}) {
    LanguageScope scope(c.choice, c.preferred);
    EXPECT_EQ(store::ImageModel::imageLang(), (std::vector<std::string>{"--lang", c.word}));
  }
  LanguageScope zh("zh");
  model.imageModel().loadImage(30);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  auto runs = h.runs("pimlax_image");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"--lang", "zh-Hans", "status", "--json"}));
  EXPECT_TRUE(runs[0].env["PIMLAX_DAILY_HOME"].is_null());
  ASSERT_TRUE(model.image());
  EXPECT_EQ(model.image()->phase, "idle");
}

TEST(StoreImageStatus, FailedReadsTimeOutsAndAChangedTool) {
  LanguageScope ja("ja");
  ImageHome h;
  store::DailyModel model(h.dependencies(), false, h.imageHome);
  // The output is 201 characters before its line feed: one é and 200 x. The message keeps the last
  // 159 behind an ellipsis, 160 in all, so the é falls in the part cut off.
  std::string noise(200, 'x');
  h.imageKnobs({{"status", {{"output", "é" + noise + "\n"}, {"exit", 1}}}});
  model.imageModel().loadImage(30);
  EXPECT_TRUE(model.imageLoading());
  model.imageModel().loadImage(30);  // one read at a time
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  EXPECT_FALSE(model.image());
  // The output's end, cut with an ellipsis, without its line feed.
  EXPECT_EQ(model.imageMessage(), "画像生成の状態を読めません（…" + noise.substr(0, 159) + "）");
  // Two calls but one logged run: the second call was dropped while the first read was out, not
  // queued behind it.
  EXPECT_EQ(h.runs("pimlax_image").size(), 1u);

  h.imageKnobs({{"status", {{"delay", 0.5}}}});
  // An old status is put in place so that the check after the read shows a failed read removing
  // it. The tool's delay of 0.5 seconds outlasts the limit of 0.2.
  StoreTestAccess(model).setImage(status("sd"));
  model.imageModel().loadImage(0.2);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  EXPECT_FALSE(model.image());
  EXPECT_EQ(model.imageMessage(), "画像生成の状態を読めません（image status observation timed out）");

  // A running image action keeps its message.
  StoreTestAccess(model).setImageAction("T");
  StoreTestAccess(model).setImageMessage("m");
  // The delay knob still stands, so this read fails as well. Without the running action its text
  // would replace "m".
  model.imageModel().loadImage(0.2);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  EXPECT_EQ(model.imageMessage(), "m");
  StoreTestAccess(model).setImageAction(std::nullopt);

  // No tool: no status, no message, nothing run.
  h.folder.dir.write("img/sd-config.json", "{}");
  StoreTestAccess(model).setImageMessage(std::nullopt);
  StoreTestAccess(model).setImage(status("sd"));
  // With no bundle named in the configuration the call finishes on the spot, so the checks follow
  // without a spin.
  model.imageModel().loadImage(30);
  EXPECT_FALSE(model.image());
  EXPECT_FALSE(model.imageMessage());
  EXPECT_EQ(model.jobsInFlight(), 0);
}

// The image tool hangs (a stopped process) and answers again: the hung run is asked to stop and
// left running, later reads start no run of it until it ends, and the first read that succeeds
// takes back the message the failed reads wrote. A message an action wrote stays.
TEST(StoreImageStatus, AHungToolCostsOneRunAndItsAnswerClearsTheReadFailure) {
  LanguageScope ja("ja");
  ImageHome h;
  store::DailyModel model(h.dependencies(), false, h.imageHome);
  // Held until it is stopped, so that a quick run cannot end before the test finds it.
  const std::string release = h.folder.dir / "image-status-release";
  h.imageKnobs({{"status", {{"hold", release}}}});
  model.imageModel().loadImage(3);
  // Stopped once it has logged its start, where the hold keeps it.
  ASSERT_TRUE(spinUntil([&] { return h.runs("pimlax_image").size() == 1; }));
  ASSERT_EQ(stopChildren({"--lang", "ja", "status", "--json"}), 1);
  // The hold is lifted while the process is stopped and cannot notice. Once continued, it finds
  // the file and ends, and later runs under the same knob are not held either.
  h.folder.dir.write("image-status-release", "");
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  EXPECT_EQ(model.imageMessage(), "画像生成の状態を読めません（image status observation timed out）");
  // These reads have a limit of 30 seconds but end with the waiting text instead of starting a
  // run, since the hung one still counts as an overrun.
  for (int tick = 0; tick < 3; ++tick) {
    model.imageModel().loadImage(30);
    ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
    EXPECT_EQ(model.imageMessage(),
              "画像生成の状態を読めません（" + std::string(store::OverrunReads::waitingText) + "）");
  }
  EXPECT_EQ(model.overrunReads(), 1u);
  int children = 0;
  forEachChild([&](pid_t, char, const std::vector<std::string>&) { ++children; });
  EXPECT_EQ(children, 1);

  ASSERT_EQ(continueStoppedChildren(), 1);
  // The overrun has to be gone before the next read, which would otherwise be turned away with the
  // waiting text.
  ASSERT_TRUE(spinUntil([&] { return model.overrunReads() == 0; }));
  model.imageModel().loadImage(30);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  ASSERT_TRUE(model.image());
  EXPECT_FALSE(model.imageMessage());
  // The hung run and the one that succeeded; the three reads in between logged none.
  EXPECT_EQ(h.runs("pimlax_image").size(), 2u);

  // A failed read's message, then an action's: the next good read leaves the action's.
  h.imageKnobs({{"status", {{"exit", 1}}}});
  model.imageModel().loadImage(30);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  ASSERT_TRUE(model.imageMessage());
  h.imageKnobs(json::object());
  model.imageModel().loadImage(30);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  EXPECT_FALSE(model.imageMessage());
  h.imageKnobs({{"status", {{"exit", 1}}}});
  model.imageModel().loadImage(30);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  // Stands in for an action that finished after the failed read. The message is no longer the
  // read's own, so the next good read must leave it.
  StoreTestAccess(model).setImageMessage("停止：完了");
  h.imageKnobs(json::object());
  model.imageModel().loadImage(30);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  ASSERT_TRUE(model.image());
  EXPECT_EQ(model.imageMessage(), "停止：完了");
}

TEST(StoreImageStatus, UnregisteredFilesFollowTheNewestReadAndTheTool) {
  LanguageScope ja("ja");
  ImageHome h;
  store::DailyModel model(h.dependencies(), false, h.imageHome);
  // The runs take the sequence in order: the first answers late with one file, the second at once
  // with an empty list. If the late answer were accepted, "old" would replace the newer result.
  h.imageKnobs({{"unregistered",
                 {{"sequence", json::array({{{"delay", 0.5},
                                             {"output",
                                              "{\"files\": [{\"kind\": \"vae\", "
                                              "\"name\": \"old\", \"path\": \"/o\"}]}\n"}},
                                            {{"output", "{\"files\": []}\n"}}})}}}});
  model.imageModel().loadUnregistered(120);
  // The first run must have started before the second is asked for, so that each gets the answer
  // meant for it.
  ASSERT_TRUE(spinUntil([&] { return !h.runs("pimlax_image").empty(); }));
  model.imageModel().loadUnregistered(120);  // the first read's answer is dropped
  EXPECT_EQ(model.unregistered(), store::DailyModel::UnregisteredFiles{});
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  // An empty list means the read found nothing. An absent one, as after the timeout below, means
  // there is no result to show.
  EXPECT_EQ(model.unregistered().files, std::vector<UnregisteredFile>{});

  model.imageModel().loadUnregistered(0);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  EXPECT_EQ(model.unregistered().message, "未登録ファイルの取得がタイムアウトしました");
  EXPECT_FALSE(model.unregistered().files);

  // A tool that went away throws the list away at the next status read.
  model.imageModel().loadUnregistered(120);
  ASSERT_TRUE(spinUntil([&] { return model.jobsInFlight() == 0; }));
  h.folder.dir.write("img/sd-config.json", "{}");
  model.imageModel().loadImage(30);
  EXPECT_EQ(model.unregistered(), store::DailyModel::UnregisteredFiles{});
  EXPECT_EQ(model.unregisteredCLI(), std::nullopt);
}

}  // namespace

namespace {

using namespace image_test;

TEST(StoreImageTeardown, DestroyingTheStoreEndsAnIdleWait) {
  ImageHome h;
  FakeService service(h.socket(), kImageService, h.folder.dir.path());
  // The phase never leaves "switching", so the wait for idle between the two steps cannot end by
  // itself.
  h.imageKnobs({{"status", {{"output", "{\"phase\": \"switching\"}\n"}}}});
  auto model = std::make_unique<store::DailyModel>(h.dependencies(), true, h.imageHome);
  ASSERT_TRUE(spinUntil([&] { return settled(*model); }));
  model->imageModel().runImage("T", {{"workers.stop", {{"lane", "sd"}}}, {"models.serve", {{"lane", "sd"}}}});
  // One status run belongs to the start-up read. A second one, after the first request was sent,
  // shows that the store is now waiting for idle.
  ASSERT_TRUE(spinUntil([&] { return !service.sent().empty() && h.runs("pimlax_image").size() >= 2; }));
  auto began = DaemonClient::now();
  model.reset();
  EXPECT_LT(DaemonClient::now() - began, 10) << "the idle wait was not sat out";
  // Only the first step was sent: destroying the store must not let the second one through.
  EXPECT_EQ(service.sent().size(), 1u);
}

}  // namespace

// The question before a switch is modal: reads and ticks go on while it is
// open. The switch goes ahead only when what the answer was about still holds.
TEST(StoreImageEngines, ASwitchConfirmedAfterItsGroundsChangedDoesNothing) {
  LanguageScope ja("ja");
  // Runs the change inside confirm, while the question is open, and then answers yes whatever the
  // base class returns. Only a check made after the answer can stop the switch.
  struct HookUi : RecordingUi {
    std::function<void()> meanwhile;
    bool confirm(const std::string& message, const std::string& informative) override {
      RecordingUi::confirm(message, informative);
      if (meanwhile) meanwhile();
      return true;
    }
  };
  struct Case {
    const char* name;
    std::function<void(store::DailyModel&)> meanwhile;
    std::optional<std::string> action;  // the image action afterwards
  };
  // Each row starts from "llm" and breaks one ground of the switch to "qwen". In the last, the
  // other action's title must survive, so the switch may neither replace nor clear it.
  const std::vector<Case> cases = {
      {"the image status failed to read",
       [](store::DailyModel& m) { StoreTestAccess(m).setImage(std::nullopt); }, std::nullopt},
      {"another engine holds the GPU now",
       [](store::DailyModel& m) { StoreTestAccess(m).setImage(status("sd")); }, std::nullopt},
      {"another image action started",
       [](store::DailyModel& m) { StoreTestAccess(m).setImageAction("停止"); }, "停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageHome h;
    HookUi ui;
    auto deps = h.dependencies();
    deps.ui = &ui;
    store::DailyModel model(deps, false, h.imageHome);
    StoreTestAccess(model).setImage(status("llm"));
    // The hook captures the model, so it can only be set once the model exists.
    ui.meanwhile = [&] { c.meanwhile(model); };
    model.imageModel().switchEngine(ImageChoice::qwen);
    // Exactly one question shows that the switch was stopped after the answer, not before it was
    // asked.
    EXPECT_EQ(ui.confirms.size(), 1u);
    EXPECT_EQ(model.imageAction(), c.action);
  }
}
