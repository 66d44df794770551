// The image concern's object on its own: no store, no executor, no process. What it needs of the
// other concerns is the test's, the tool's and the service's runs are scripted, and its jobs run
// when the test says.

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "image/image_tool.h"
#include "language_scope.h"
#include "scripted_env.h"
#include "store/image_model.h"
#include "store/overrun_reads.h"

namespace {

using nlohmann::json;
using store::ImageModel;
using store::Property;
using support::ScriptedEnv;

const std::string warning = "\u26A0\uFE0E ";

// The model with everything it is handed: an image home naming a bundle that holds the image tool,
// the runner and the command running now are the test's to set, the tool's runs answer what
// `answers` says (by the first word after the language's), jobs wait in a queue, and what it asks of the
// other concerns and the changes it tells of are written down.
struct ImageRig {
  explicit ImageRig(const std::function<void(ImageRig&)>& before = {}) {
    env.tool = [this](const ScriptedEnv::Ask& ask) {
      const auto it = answers.find(verb(ask.words));
      return it == answers.end() ? CommandResult{0, ""} : it->second;
    };
    if (before) before(*this);
    const std::string bundle = dir.filePath("bundle").toStdString();
    const std::string script = bundle + "/" + std::string(image_tool::scriptInBundle);
    std::filesystem::create_directories(std::filesystem::path(script).parent_path());
    std::ofstream(script) << "# image tool\n";
    std::filesystem::create_directories(imageHome);
    if (withBundle) std::ofstream(imageHome + "/sd-config.json") << json{{"bundle", bundle}}.dump();
    model = std::make_unique<ImageModel>(ImageModel::Wiring{
        .env = env,
        .imageHome = imageHome,
        .runner = [this]() -> const std::optional<DailyCLI>& { return runner; },
        .command = [this]() -> const std::optional<std::string>& { return command; },
        .gpus = {},
        .refresh = [this](double timeout) { asked.push_back("refresh " + std::to_string(int(timeout))); },
        .languageModelLane =
            [this](std::optional<ImageStatus> reading) {
              if (reading && laneModel) {
                reading->phase = "llm";
                reading->model = laneModel;
              }
              return reading;
            },
        .refusedWhileSilent =
            [this](Property) {
              if (silent) asked.push_back("refusedWhileSilent");
              return silent;
            },
        .select = {},
        .environment = [this]() -> const Environment& { return environment; },
        .settings = {},
        .confirm = {},
        .menuAction = [this]() -> const std::optional<std::string>& { return menuAction; },
        .fromMenu = {},
        .tellFailure = {},
        .comfyRead = [this] { asked.push_back("comfyRead"); },
        .messageWritten =
            [this](const std::optional<std::string>& message) { written.push_back(message.value_or("-")); },
        .actionChanged = [this] { asked.push_back("actionChanged"); },
        .perform =
            [this](const store::StoreEnv&, const DailyCLI&, const std::vector<std::string>& words,
                   const Environment&, const std::stop_token&) {
              performed.push_back(words);
              return change;
            },
        .reads = std::make_shared<store::OverrunReads>(env),
        .metalRunLimit = 60,
        .idleWaitLimit = 60,
        .background = [this](ImageModel::Job job) { jobs.push_back(std::move(job)); },
        .post = [this](std::function<void()> call) { posted.push_back(std::move(call)); },
        .changed = [this](Property property) { changes.push_back(property); },
        .onChanged = {},
        .actionHook = hook,
    });
  }

  void drain() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job(std::stop_token{})();
    }
  }

  // A run's first word after the language's.
  static std::string verb(const std::vector<std::string>& words) {
    const std::size_t at = words.size() > 2 && words[0] == "--lang" ? 2 : 0;
    return at < words.size() ? words[at] : std::string();
  }
  // The tool's and the runner's runs, each by its first word.
  std::vector<std::string> toolRuns() const {
    std::vector<std::string> found;
    for (const auto& ask : env.asked())
      if (ask.kind == "tool") found.push_back(verb(ask.words));
    return found;
  }

  LanguageScope language{"ja"};
  QTemporaryDir dir;
  std::string imageHome = dir.filePath("img").toStdString();
  bool withBundle = true;
  ScriptedEnv env;
  std::optional<DailyCLI> runner = DailyCLI{"/usr/bin/python3", "/runner/pimlax_daily.py", "/daily", false};
  std::optional<std::string> command;
  std::optional<std::string> menuAction;
  std::optional<std::string> laneModel;
  bool silent = false;
  Environment environment{{"PIMLAX_DAILY_HOME", "/daily"}, {"LANG", "C"}};
  std::map<std::string, CommandResult> answers;
  CommandResult change{0, ""};
  std::function<void(const std::string&, const nlohmann::json&)> hook;
  std::vector<std::vector<std::string>> performed;
  std::vector<std::string> asked;
  std::vector<std::string> written;
  std::deque<ImageModel::Job> jobs;
  std::vector<std::function<void()>> posted;
  std::vector<Property> changes;
  std::unique_ptr<ImageModel> model;
};

std::string comfyLine(const std::string& bundle = "/sd") {
  return json{{"installs", json::array()},
              {"server", {{"url", "http://127.0.0.1:8188"}, {"running", true}, {"port", 8188}}},
              {"sd_bundle", bundle}}
      .dump();
}

// How an image status read ends: what is published, what the message says, and what the store's
// own lane adds to the tool's reading.
TEST(ImageModel, AStatusReadEndsAsTheToolAnswers) {
  struct Case {
    const char* name;
    CommandResult answer;
    double tick;
    std::optional<std::string> action;
    std::optional<std::string> laneModel;
    std::optional<std::string> phase;
    std::optional<std::string> readingPhase;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"read", {0, "noise\n{\"phase\": \"idle\"}\n"}, 0, {}, {}, "idle", "idle", {}},
      {"read, with the language model's lane",
       {0, "{\"phase\": \"idle\"}\n"},
       0,
       {},
       "qwen3",
       "llm",
       "idle",
       {}},
      {"refused: its output in the message",
       {1, "no GPU\n"},
       0,
       {},
       {},
       {},
       {},
       "画像生成の状態を読めません（no GPU）"},
      {"not a status", {0, "hello\n"}, 0, {}, {}, {}, {}, "画像生成の状態を読めません（hello）"},
      {"answered after its deadline",
       {0, "{\"phase\": \"idle\"}\n"},
       20,
       {},
       {},
       {},
       {},
       "画像生成の状態を読めません（image status observation timed out）"},
      {"refused while an action runs: the action's words stay", {1, "no GPU\n"}, 0, "切替", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRig rig([&](ImageRig& r) {
      r.answers["status"] = c.answer;
      r.laneModel = c.laneModel;
    });
    if (c.action) rig.model->setImageAction(c.action);
    rig.env.tick = c.tick;
    rig.model->loadImage(30);
    EXPECT_TRUE(rig.model->imageLoading());
    // A second read waits for the first.
    rig.model->loadImage(30);
    EXPECT_EQ(rig.jobs.size(), 1u);
    rig.drain();
    EXPECT_FALSE(rig.model->imageLoading());
    EXPECT_EQ(rig.model->image() ? std::optional(rig.model->image()->phase) : std::nullopt, c.phase);
    EXPECT_EQ(rig.model->imageReading() ? std::optional(rig.model->imageReading()->phase) : std::nullopt,
              c.readingPhase);
    EXPECT_EQ(rig.model->imageMessage(), c.message);
  }
}

// A read that answers again takes back the message its failure wrote, not one an action wrote since.
TEST(ImageModel, AnAnsweringReadTakesBackOnlyItsOwnFailure) {
  for (const bool overwritten : {false, true}) {
    SCOPED_TRACE(overwritten ? "an action wrote since" : "the failure's own");
    ImageRig rig;
    rig.answers["status"] = {1, "down\n"};
    rig.model->loadImage(30);
    rig.drain();
    ASSERT_TRUE(rig.model->imageMessage());
    if (overwritten) rig.model->setImageMessage("切替：完了");
    rig.answers["status"] = {0, "{\"phase\": \"idle\"}\n"};
    rig.model->loadImage(30);
    rig.drain();
    EXPECT_EQ(rig.model->imageMessage(),
              overwritten ? std::optional<std::string>("切替：完了") : std::nullopt);
  }
}

// A command of the image tool: refused while an action runs or without a tool; else its action is
// shown while it runs, its end is told in the message and the image's and ComfyUI's states are read.
TEST(ImageModel, ACommandShowsItsActionThenItsEnd) {
  struct Case {
    const char* name;
    bool bundle;
    std::optional<std::string> action;
    CommandResult answer;
    std::vector<std::string> runs;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"passed",
       true,
       {},
       {0, "{\"ok\": true, \"message\": \"done\"}\n"},
       {"purge", "status", "comfyui"},
       "掃除：done"},
      {"failed",
       true,
       {},
       {3, "{\"ok\": false, \"message\": \"busy\"}\n"},
       {"purge", "status", "comfyui"},
       warning + "掃除：今はできません：busy"},
      {"failed without words",
       true,
       {},
       {3, ""},
       {"purge", "status", "comfyui"},
       warning + "掃除：今はできません：exit 3"},
      {"an action runs", true, "切替", {0, ""}, {}, {}},
      {"no tool", false, {}, {0, ""}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRig rig([&](ImageRig& r) {
      r.withBundle = c.bundle;
      r.answers["purge"] = c.answer;
      r.answers["status"] = {0, "{\"phase\": \"idle\"}\n"};
    });
    if (c.action) rig.model->setImageAction(c.action);
    rig.model->imageCommand("掃除", {"purge"});
    if (c.runs.empty()) {
      EXPECT_TRUE(rig.jobs.empty());
      EXPECT_EQ(rig.model->imageAction(), c.action);
      continue;
    }
    EXPECT_EQ(rig.model->imageAction(), "掃除");
    rig.drain();
    EXPECT_EQ(rig.model->imageAction(), std::nullopt);
    EXPECT_EQ(rig.model->imageMessage(), c.message);
    EXPECT_EQ(rig.toolRuns(), c.runs);
    // ComfyUI is read again through the runner.
    EXPECT_EQ(rig.env.asked().back().words, (std::vector<std::string>{"comfyui", "--json"}));
  }
}

// How a ComfyUI read ends, with or without a change asked first.
TEST(ImageModel, AComfyReadEndsAsTheRunnerAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    CommandResult change;
    CommandResult read;
    double tick;
    bool comfy;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"read", {}, {0, ""}, {0, comfyLine() + "\n"}, 0, true, {}},
      {"changed",
       {"--port", "8190"},
       {0, ""},
       {0, comfyLine()},
       0,
       true,
       "変更しました。ComfyUI を再起動すると反映されます。"},
      {"change refused: its last line",
       {"--port", "1"},
       {1, "usage\nbad port\n\n"},
       {0, comfyLine()},
       0,
       true,
       "bad port"},
      {"change refused without words", {"--port", "1"}, {1, ""}, {0, comfyLine()}, 0, true, "失敗しました"},
      {"read refused",
       {},
       {0, ""},
       {2, "no comfy\n"},
       0,
       false,
       "ComfyUI の状態を読み取れません（no comfy）"},
      {"read refused without words",
       {},
       {0, ""},
       {2, ""},
       0,
       false,
       "ComfyUI の状態を読み取れません（exit 2）"},
      {"read late", {}, {0, ""}, {0, comfyLine()}, 40, false, "ComfyUI の状態取得がタイムアウトしました"},
      {"changed, read refused",
       {"--port", "8190"},
       {0, ""},
       {2, "gone\n"},
       0,
       false,
       "変更しました。ComfyUI を再起動すると反映されます。\nComfyUI の状態を読み取れません（gone）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRig rig([&](ImageRig& r) {
      r.answers["comfyui"] = c.read;
      r.change = c.change;
    });
    rig.model->setComfyMessage("earlier");
    rig.env.tick = c.tick;
    rig.model->loadComfy(c.servers, 30);
    // A change's outcome replaces what an earlier one said once it is known.
    EXPECT_EQ(rig.model->comfyMessage(),
              c.servers.empty() ? std::optional<std::string>("earlier") : std::nullopt);
    rig.drain();
    EXPECT_EQ(rig.model->comfy().has_value(), c.comfy);
    EXPECT_EQ(rig.model->comfyMessage(), c.message);
    if (!c.servers.empty()) {
      std::vector<std::string> words{"comfyui"};
      words.insert(words.end(), c.servers.begin(), c.servers.end());
      EXPECT_EQ(rig.performed, std::vector<std::vector<std::string>>{words});
    }
    EXPECT_EQ(rig.asked, std::vector<std::string>{"comfyRead"});
  }
}

// Reads whose answer no longer applies are dropped: nothing is published and nothing told.
TEST(ImageModel, ReadsOfAnotherToolAreDropped) {
  {
    SCOPED_TRACE("ComfyUI, the runner changed meanwhile");
    ImageRig rig([](ImageRig& r) { r.answers["comfyui"] = {0, comfyLine()}; });
    rig.model->loadComfy({}, 30);
    rig.runner = DailyCLI{"/usr/bin/python3", "/other/pimlax_daily.py", "/daily", false};
    rig.drain();
    EXPECT_FALSE(rig.model->comfy());
    EXPECT_TRUE(rig.asked.empty());
  }
  {
    SCOPED_TRACE("ComfyUI, no runner");
    ImageRig rig;
    rig.runner.reset();
    rig.model->loadComfy({"--port", "1"}, 30);
    EXPECT_TRUE(rig.jobs.empty());
  }
  {
    SCOPED_TRACE("unregistered files, a newer read began");
    ImageRig rig([](ImageRig& r) { r.answers["unregistered"] = {1, "first\n"}; });
    rig.model->loadUnregistered(30);
    auto first = std::move(rig.jobs.front());
    rig.jobs.pop_front();
    auto firstDone = first(std::stop_token{});
    rig.answers["unregistered"] = {1, "second\n"};
    rig.model->loadUnregistered(30);
    rig.drain();
    firstDone();
    EXPECT_EQ(rig.model->unregistered().message, "second");
  }
  {
    SCOPED_TRACE("unregistered files, late");
    ImageRig rig([](ImageRig& r) { r.answers["unregistered"] = {1, "x\n"}; });
    rig.model->loadUnregistered(30);
    rig.env.tick = 40;
    rig.drain();
    EXPECT_EQ(rig.model->unregistered().message, "未登録ファイルの取得がタイムアウトしました");
    EXPECT_FALSE(rig.model->unregistered().files);
  }
}

// Loads of an engine that go no further: the refusal, where it is written, and what is asked.
TEST(ImageModel, AnEngineLoadRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> phase;
    bool silent;
    bool comfy;
    std::optional<std::string> message;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"already running", "sd", false, true, {}, {}},
      {"no image status", {}, false, true, {}, {}},
      {"the service is silent", "idle", true, true, {}, {"refusedWhileSilent"}},
      {"ComfyUI unknown",
       "idle",
       false,
       false,
       warning + "ComfyUI の状態を読み取れないため、キューが空か確認できません",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRig rig;
    rig.silent = c.silent;
    if (c.phase) rig.model->setImage(ImageStatus::decode(json{{"phase", *c.phase}}.dump()).value());
    if (c.comfy) rig.model->setComfy(ComfyStatus::decode(comfyLine()).value());
    rig.model->loadEngine("sd");
    EXPECT_EQ(rig.model->imageMessage(), c.message);
    EXPECT_EQ(rig.asked, c.asked);
    EXPECT_TRUE(rig.jobs.empty());
  }
}

// Whether an engine can load now: not while anything runs, not when it runs already, not without
// the image tool's status.
TEST(ImageModel, AnEngineLoadsOnlyWhenNothingRuns) {
  struct Case {
    const char* name;
    std::optional<std::string> phase;
    std::optional<std::string> action;
    std::optional<std::string> command;
    bool running, canLoad;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"no status", {}, {}, {}, false, false, "状態を確認中…"},
      {"running", "sd", {}, {}, true, false, {}},
      {"an image action runs", "sd", "切替", {}, true, false, {}},
      {"a command runs", "idle", {}, "load", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRig rig;
    rig.command = c.command;
    if (c.phase) rig.model->setImage(ImageStatus::decode(json{{"phase", *c.phase}}.dump()).value());
    if (c.action) rig.model->setImageAction(c.action);
    EXPECT_EQ(rig.model->engineRunning("sd"), c.running);
    EXPECT_EQ(rig.model->canLoadEngine("sd"), c.canLoad);
    if (c.refusal) {
      EXPECT_EQ(rig.model->engineRefusal("sd"), c.refusal);
    }
  }
}

// What the setters publish: the tools' words bounded, each property told once per change; the image
// message's writes and the image action's changes told to the store.
TEST(ImageModel, WhatIsPublished) {
  ImageRig rig;
  const std::string longLine(1000, 'x');
  rig.model->setComfyMessage(longLine);
  rig.model->setImageMessage(longLine);
  rig.model->setPackageError("start" + longLine + "end");
  store::UnregisteredFiles unregistered{std::nullopt, longLine};
  rig.model->setUnregistered(unregistered);
  EXPECT_LT(rig.model->comfyMessage()->size(), 300u);
  EXPECT_LT(rig.model->imageMessage()->size(), 300u);
  EXPECT_LT(rig.model->unregistered().message->size(), 300u);
  // An install's failure keeps its end, where pip says what went wrong.
  EXPECT_TRUE(rig.model->packageError()->ends_with("xend"));
  EXPECT_FALSE(rig.model->packageError()->starts_with("start"));

  rig.changes.clear();
  rig.written.clear();
  rig.model->setImageMessage("a");
  rig.model->setImageMessage("a");
  rig.model->setImageAction("切替");
  rig.model->setImageAction("切替");
  rig.model->setImageAction(std::nullopt);
  EXPECT_EQ(rig.changes,
            (std::vector<Property>{Property::imageMessage, Property::imageAction, Property::imageAction}));
  EXPECT_EQ(rig.written, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"actionChanged", "actionChanged"}));
}

// With the hook set, an action is handed to it and nothing runs.
TEST(ImageModel, HookedActionsRunNothing) {
  std::vector<std::string> hooked;
  ImageRig rig([&](ImageRig& r) {
    r.hook = [&](const std::string& name, const nlohmann::json&) { hooked.push_back(name); };
  });
  rig.model->loadImage(30);
  rig.model->loadComfy({}, 30);
  rig.model->loadUnregistered(30);
  rig.model->imageCommand("掃除", {"purge"});
  rig.model->installRecommendedPackages();
  EXPECT_EQ(hooked, (std::vector<std::string>{"loadImage", "loadComfy", "loadUnregistered", "imageCommand",
                                              "installRecommendedPackages"}));
  EXPECT_TRUE(rig.jobs.empty());
}

}  // namespace
