// The shell's object on its own: no store, no executor, no process. What it shows and runs of the
// other concerns is the test's, the home's set-up is scripted, and its jobs run when the test says.

#include <gtest/gtest.h>

#include <QObject>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>

#include "catalog/model_row.h"
#include "image/image_status.h"
#include "language_scope.h"
#include "loading/load_progress.h"
#include "loading/load_request.h"
#include "status/daily_status.h"
#include "store/shell_model.h"

namespace {

using store::Property;
using store::ShellModel;

// Checks a ShellModel through hand-made wiring, comparing its title, symbol, Eject items, alerts
// and Metal set-up answers with tables of cases. Each test builds a ShellRig, sets its plain
// fields and then calls the model; the wiring's callbacks read those fields when called, so a
// state set after the model is built still counts. Calls the model makes outwards are appended to
// asked or told, and the end of a home switch is kept in switched. Background jobs stay queued
// until drain runs them on the test's own thread, which lets a test change a field between the
// request and its work.
std::optional<DailyStatus> shellStatus(const std::string& text) {
  auto made = DailyStatus::make(text);
  EXPECT_TRUE(made.ok()) << text;
  // EXPECT_TRUE does not leave the function, so a failed parse still gets here; the check keeps
  // value() from being read then, and the caller gets no status.
  return made.ok() ? std::optional<DailyStatus>(made.value()) : std::nullopt;
}

// A status whose model is `model`, or which loads `loading`, or which holds the configuration `config`.
DailyStatus shellHolding(std::optional<std::string> model, std::optional<std::string> loading = std::nullopt,
                         std::optional<std::string> config = std::nullopt) {
  DailyStatus status;
  // The health follows from the arguments: shellHolding(std::nullopt, "m2") gives "loading" with
  // no model and m2 as the load's model, while a model or a configuration alone gives "healthy".
  status.health = loading ? "loading" : "healthy";
  status.model = std::move(model);
  if (loading) {
    status.load.emplace();
    status.load->model = loading;
  }
  if (config) {
    status.loadedConfiguration.emplace();
    status.loadedConfiguration->name = *config;
    // The configuration's model is fixed, so a case that passes a configuration should pass "m1"
    // as the model too, or the status names two different models.
    status.loadedConfiguration->model = "m1";
  }
  return status;
}

ModelRow shellRow(const std::string& id, const std::string& title) {
  ModelRow row;
  row.id = id;
  row.title = title;
  return row;
}

ImageStatus shellImage(const std::string& phase) {
  ImageStatus image;
  image.phase = phase;
  return image;
}

// The object with everything it is handed: the other concerns' state is the test's to set, their
// actions are written down, the home's set-up answers `initialised`, jobs wait in a queue.
struct ShellRig {
  // Declared first, so the language is in force before the model is built and until after it is
  // destroyed. The Japanese answers expected below depend on it.
  LanguageScope language{"ja"};
  std::optional<pages::Selection> selection;
  bool showImages = false;
  bool comfyEnabled = true;
  std::vector<ModelRow> rows;
  std::optional<DailyCLI> runner = DailyCLI{"/usr/bin/python3", "/runner/pimlax_daily.py", "/daily", false};
  std::optional<DailyStatus> status;
  std::optional<std::string> command;
  std::optional<std::string> statusError;
  std::string metalState = "stopped";
  std::optional<std::string> metalModel;
  bool homeUnreadable = false;
  std::optional<LoadRequest> loadRequest;
  std::optional<std::string> loadedConfig;
  bool canDeferEject = false;
  std::optional<std::string> python;
  // Exit code and output of the scripted set-up. Success is the default; a failing case puts in
  // another code.
  CommandResult initialised{0, ""};
  std::optional<ImageStatus> image;
  std::optional<std::string> imageAction;
  bool radeonOwnedByImage = false;
  std::optional<std::string> radeonEngineLoad;
  bool canEjectRadeon = true;
  Environment environment{{"PIMLAX_DAILY_HOME", "/daily"}};
  // On the heap so that a test can destroy it before the rig. The wiring takes a reference to the
  // object itself, so it must exist before the model is built.
  std::unique_ptr<QObject> owner = std::make_unique<QObject>();
  // What the object asked of the others, in order, and the alerts it told.
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, std::string>> told;
  // The continuation given to switchHome, kept and not called. It is empty until a switch is asked
  // for, so testing it as a bool tells whether one was.
  std::function<void()> switched;
  std::deque<ShellModel::Job> jobs;
  // Must stay the last member: its initialiser calls wiring(), which reads owner and hands out
  // callbacks on the fields above. Members are built in declaration order and destroyed in
  // reverse, so the model never outlives what it refers to.
  ShellModel model;

  // `adjust`, when given, changes what the object is handed before it is built.
  explicit ShellRig(const std::function<void(ShellModel::Wiring&)>& adjust = {}) : model(wiring(adjust)) {}

  ShellModel::Wiring wiring(const std::function<void(ShellModel::Wiring&)>& adjust) {
    // The callbacks capture this, so a rig must stay where it was built. The accessors spell out a
    // const reference as their return type, because a plain lambda would return a copy. Designated
    // initialisers have to follow the order of Wiring's fields. Callbacks that no test here looks
    // at do nothing or give a fixed answer.
    ShellModel::Wiring handed{
        .selection = [this]() -> const std::optional<pages::Selection>& { return selection; },
        .select = [](std::optional<pages::Selection>) {},
        .selectedConfig = [] { return std::optional<std::string>(); },
        .configLoadRefusal = [](const std::string&) { return std::optional<std::string>(); },
        .configOnline = [](const std::string&) { return false; },
        .newConfig = [](const std::string&, const std::optional<GPUDevice>&) {},
        .loadConfig = [](const std::string&, bool) {},
        .loadedConfigName = [this] { return loadedConfig; },
        .showImages = [this]() -> const bool& { return showImages; },
        .setShowImages = [](bool) {},
        .comfyEnabled = [this]() -> const bool& { return comfyEnabled; },
        .rows = [this]() -> const std::vector<ModelRow>& { return rows; },
        .row = [this](const std::optional<std::string>& id) -> std::optional<ModelRow> {
          // An absent id matches no row, and neither does an unknown one. The Eject menu then has
          // no title to show and falls back to the id.
          for (const auto& row : rows)
            if (id && row.id == *id) return row;
          return std::nullopt;
        },
        .reloadModels = [](bool, double) {},
        .runner = [this]() -> const std::optional<DailyCLI>& { return runner; },
        .status = [this]() -> const std::optional<DailyStatus>& { return status; },
        .command = [this]() -> const std::optional<std::string>& { return command; },
        .statusError = [this]() -> const std::optional<std::string>& { return statusError; },
        .metalState = [this]() -> const std::string& { return metalState; },
        .metalModel = [this]() -> const std::optional<std::string>& { return metalModel; },
        .homeUnreadable = [this]() -> const bool& { return homeUnreadable; },
        .loadRequest = [this]() -> const std::optional<LoadRequest>& { return loadRequest; },
        .setLoadRequest = [](std::optional<LoadRequest>) {},
        .relocateIfChanged = [] { return false; },
        .refresh = [](double) {},
        .runSequence = [](std::vector<std::vector<std::string>>, std::optional<NativeRuntimeTarget>,
                          std::optional<std::string>, std::function<void()>) {},
        .canDeferEject = [this] { return canDeferEject; },
        .eject =
            [this](const std::optional<std::string>& id) { asked.push_back("eject " + id.value_or("-")); },
        .python = [this] { return python; },
        .initMetal =
            [this](const std::string& home, const std::string& bundle, const std::optional<std::string>& with,
                   const std::stop_token&) {
              asked.push_back("initMetal " + home + " " + bundle + " " + with.value_or("-"));
              return initialised;
            },
        .switchHome =
            [this](const std::string& home, std::function<void()> then) {
              asked.push_back("switchHome " + home);
              switched = std::move(then);
            },
        .image = [this]() -> const std::optional<ImageStatus>& { return image; },
        .imageAction = [this]() -> const std::optional<std::string>& { return imageAction; },
        .radeonOwnedByImage = [this] { return radeonOwnedByImage; },
        .radeonStatusTitle = [this] { return status ? "radeon " + status->title() : std::string(); },
        .radeonEngineLoad = [this] { return radeonEngineLoad; },
        .engineTitle = [](const std::string& id) { return "engine " + id; },
        .canEjectRadeon = [this] { return canEjectRadeon; },
        .ejectRadeon = [this] { asked.push_back("ejectRadeon"); },
        .environment = [this]() -> const Environment& { return environment; },
        .settings = {},
        .owner = *owner,
        .tell = [this](const std::string& title, const std::string& text) { told.emplace_back(title, text); },
        .background = [this](ShellModel::Job job) { jobs.push_back(std::move(job)); },
        .onChanged = {},
        .actionHook = {},
    };
    // Runs after the defaults are in place, so it can replace or clear a single entry. An empty
    // function tests false and leaves them all as they are.
    if (adjust) adjust(handed);
    return handed;
  }

  // Runs the jobs in the order they were queued. Each is taken off the queue before it runs, so a
  // job that queues another simply makes the loop go on.
  void drain() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // A job has two halves: called with a stop token it does its work and returns a second
      // function, which is called here at once to deliver the result. A default-made token never
      // asks for a stop.
      job(std::stop_token{})();
    }
  }
};

// The tray's title: the Metal side alone, or the Radeon's owner and state beside the Metal server's.
TEST(ShellModel, TheTitleTellsWhoHoldsTheRadeon) {
  // The image's title is of the language the rig shows.
  LanguageScope language{"ja"};
  struct Case {
    const char* name;
    std::function<void(ShellRig&)> set;
    std::string title;
  };
  // The table is built before any rig exists, so the image title in the second case is worked out
  // under this test's own language scope.
  const Case cases[] = {
      {"a Metal-only runner",
       [](ShellRig& s) {
         // The error is set as well to show the precedence: with a Metal-only runner the whole
         // Radeon part is dropped, error included.
         s.runner->metalOnly = true;
         s.statusError = "gone";
       },
       "Metal: stopped"},
      {"the image lanes hold it",
       [](ShellRig& s) {
         // Ownership by the image lanes also goes before a status error, so "gone" must not show
         // up in the title.
         s.radeonOwnedByImage = true;
         s.image = shellImage("sd");
         s.statusError = "gone";
       },
       "Radeon: " + shellImage("sd").title() + " · Metal: stopped"},
      {"the status read failed",
       [](ShellRig& s) {
         // A healthy status is still there from before; the error is shown in its place.
         s.statusError = "no answer";
         s.status = shellStatus(R"({"health":"healthy"})");
       },
       "Radeon: no answer · Metal: stopped"},
      {"no status yet, a command runs", [](ShellRig& s) { s.command = "serve m"; },
       "Radeon: zuNOR serve m … · Metal: stopped"},
      {"no status yet", [](ShellRig&) {}, "Radeon: … · Metal: stopped"},
      {"a status",
       [](ShellRig& s) {
         // The lower-case "radeon " is put in front by the rig's own radeonStatusTitle, so finding
         // it in the title proves that the text came through that callback.
         s.status = shellStatus(R"({"health":"stopped"})");
         s.metalState = "ready";
       },
       "Radeon: radeon Stopped · Metal: ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so nothing set by one case reaches the next.
    ShellRig s;
    c.set(s);
    EXPECT_EQ(s.model.title(), c.title);
  }
}

// The tray's symbol: a command at work (but the doctor's), else the status' phase.
TEST(ShellModel, TheSymbolFollowsTheCommandThenThePhase) {
  struct Case {
    std::optional<std::string> command;
    std::string status;
    const char* symbol;
  };
  // The first two rows share a healthy status and differ only in the command: "doctor" leaves the
  // symbol to the phase, "serve m" turns it into the hourglass. A health the model does not know
  // gets the same question mark as no status at all.
  const Case cases[] = {
      {"doctor", R"({"health":"healthy"})", "cpu.fill"},
      {"serve m", R"({"health":"healthy"})", "hourglass"},
      {std::nullopt, "", "questionmark.circle"},
      {std::nullopt, R"({"health":"loading"})", "hourglass"},
      {std::nullopt, R"({"health":"stopped"})", "cpu"},
      {std::nullopt, R"({"health":"busy"})", "exclamationmark.circle"},
      {std::nullopt, R"({"health":"recovery-required"})", "exclamationmark.triangle.fill"},
      {std::nullopt, R"({"health":"strange"})", "questionmark.circle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ShellRig s;
    s.command = c.command;
    // An empty text means that no status has been read yet, so it is not handed to the parser.
    if (!c.status.empty()) s.status = shellStatus(c.status);
    EXPECT_STREQ(s.model.symbol().c_str(), c.symbol);
  }
}

// The Eject menu: one item for what holds the Radeon, named as the user knows it, and one for a
// ready Metal server; each enabled only when its Eject can run (or wait for a load).
TEST(ShellModel, TheEjectMenuNamesWhatEachSideHolds) {
  using Items = std::vector<std::pair<std::string, bool>>;
  struct Case {
    const char* name;
    std::function<void(ShellRig&)> set;
    Items items;
  };
  const Case cases[] = {
      {"nothing loaded", [](ShellRig&) {}, {}},
      {"the image lanes, busy",
       [](ShellRig& s) {
         // The Eject may be deferred here, and the item is disabled all the same: waiting for a
         // load does not help while the image lanes hold the Radeon. Compare the next case, which
         // has the same two flags.
         s.radeonOwnedByImage = true;
         s.image = shellImage("sd");
         s.canEjectRadeon = false;
         s.canDeferEject = true;
       },
       {{"engine sd", false}}},
      {"an engine loading, its Eject waits",
       [](ShellRig& s) {
         // With an engine load under way, canDeferEject is enough to enable the item although the
         // Eject cannot run now.
         s.radeonEngineLoad = "qwen";
         s.canEjectRadeon = false;
         s.canDeferEject = true;
       },
       {{"engine qwen", true}}},
      {"a model by its row's title",
       [](ShellRig& s) {
         s.status = shellHolding("m1");
         s.rows = {shellRow("m1", "Model One")};
       },
       {{"Model One", true}}},
      {"a model loading, without a row",
       [](ShellRig& s) {
         // No row is known, so the id serves as the title. canDeferEject keeps its default of
         // false, so the item is disabled.
         s.status = shellHolding(std::nullopt, "m2");
         s.canEjectRadeon = false;
       },
       {{"m2", false}}},
      {"a configuration by its name",
       [](ShellRig& s) {
         // The row for m1 is there too, to show that the configuration's name wins over the
         // model's title and that the two give one item, not two.
         s.status = shellHolding("m1", std::nullopt, "c1");
         s.loadedConfig = "Config One";
         s.rows = {shellRow("m1", "Model One")};
       },
       {{"Config One", true}}},
      {"the Metal server ready, a command running",
       [](ShellRig& s) {
         // A running command disables the Metal item, even the doctor, which the tray's symbol
         // passes over. With no status set there is no Radeon item beside it.
         s.metalState = "ready";
         s.metalModel = "mm";
         s.command = "doctor";
       },
       {{"mm", false}}},
      {"the Metal server loading",
       [](ShellRig& s) {
         // The model's name is known already, but a Metal server that is not ready gets no item,
         // not even a disabled one.
         s.metalState = "loading";
         s.metalModel = "mm";
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig s;
    c.set(s);
    Items seen;
    // Only the title and the enabled flag are compared, in menu order. What an item's action does
    // is left to the next test.
    for (const auto& item : s.model.ejectables()) seen.emplace_back(item.title, item.enabled);
    EXPECT_EQ(seen, c.items);
  }
}

// An item ejects what it was made for, and nothing once the store is gone.
TEST(ShellModel, AnEjectItemActsOnWhatItWasMadeForWhileTheStoreLives) {
  ShellRig s;
  s.status = shellHolding("m1");
  s.metalState = "ready";
  s.metalModel = "mm";
  auto items = s.model.ejectables();
  // ASSERT, not EXPECT: the lines below index the items and must not run on a shorter list.
  ASSERT_EQ(items.size(), 2u);
  // Changed after the items were made. The Metal item has to keep "mm" and not look the model up
  // again when it is chosen.
  s.metalModel = "other";
  items[1].eject();
  items[0].eject();
  EXPECT_EQ(s.asked, (std::vector<std::string>{"eject mm", "ejectRadeon"}));
  // Stands for the store going away while a menu still holds its items. Their actions must notice
  // it themselves, so the count stays at the two calls made before.
  s.owner.reset();
  items[0].eject();
  items[1].eject();
  EXPECT_EQ(s.asked.size(), 2u);
}

// A menu's action shows nothing of its own: what its direct part writes to refuse is told once, in
// an alert under the item's title.
TEST(ShellModel, AMenuActionTellsItsRefusalOnce) {
  using Told = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::function<void(ShellModel&)> act;
    Told told;
  };
  // Each act runs inside a menu action titled "Item", so that is the title expected of every alert
  // except the nested one.
  const Case cases[] = {
      {"nothing refused", [](ShellModel&) {}, {}},
      {"the output's last line",
       [](ShellModel& m) { m.noteRefusal(Property::output, "usage\nnot now\n\n"); },
       {{"Item", "not now"}}},
      {"an output emptied after a refusal keeps it",
       [](ShellModel& m) {
         // Clearing the output is not a refusal, so the empty text must not overwrite the "no"
         // before it.
         m.noteRefusal(Property::output, "no");
         m.noteRefusal(Property::output, "");
       },
       {{"Item", "no"}}},
      {"a message, without its warning sign",
       [](ShellModel& m) { m.noteRefusal(Property::imageMessage, "\u26A0\uFE0E busy"); },
       {{"Item", "busy"}}},
      {"Eject's refusal",
       [](ShellModel& m) { m.noteRefusal(Property::ejectRefusal, "loading"); },
       {{"Item", "loading"}}},
      {"the last of several",
       [](ShellModel& m) {
         // The two refusals go to different properties and still share one slot: the later one
         // replaces the earlier, and a single alert is told.
         m.noteRefusal(Property::output, "first");
         m.noteRefusal(Property::ejectRefusal, "second");
       },
       {{"Item", "second"}}},
      {"a nested menu action tells its own, the outer keeps its",
       [](ShellModel& m) {
         // The inner action ends first, so its alert comes first. The outer refusal has to be set
         // aside meanwhile and put back, along with the outer title, or "outer" would be lost or
         // told under "Inner".
         m.noteRefusal(Property::output, "outer");
         m.fromMenu("Inner", [&m] {
           EXPECT_EQ(m.menuAction(), "Inner");
           m.noteRefusal(Property::output, "inner");
         });
         EXPECT_EQ(m.menuAction(), "Item");
       },
       {{"Inner", "inner"}, {"Item", "outer"}}},
      {"a blank refusal tells nothing",
       [](ShellModel& m) { m.noteRefusal(Property::imageMessage, "\n"); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig s;
    s.model.fromMenu("Item", [&] { c.act(s.model); });
    // The alert is told by the time fromMenu returns; no job has to be drained for it.
    EXPECT_EQ(s.told, c.told);
    EXPECT_EQ(s.model.menuAction(), std::nullopt);
    // Outside a menu nothing is a menu's refusal.
    s.model.noteRefusal(Property::output, "later");
    // An action with nothing to refuse. Had the "later" above been kept, it would be told now
    // under "Next", so an unchanged list shows that it was dropped.
    s.model.fromMenu("Next", [] {});
    EXPECT_EQ(s.told, c.told);
  }
}

// Nobody to tell (no interface): the refusal goes nowhere.
TEST(ShellModel, ARefusalWithNobodyToTellGoesNowhere) {
  ShellRig s([](ShellModel::Wiring& wiring) { wiring.tell = nullptr; });
  s.model.fromMenu("Item", [&] { s.model.noteRefusal(Property::output, "no"); });
  // This path does not go through fromMenu and needs its own check for an empty tell: calling an
  // empty std::function throws.
  s.model.tellFailure("Item", "no");
  EXPECT_TRUE(s.told.empty());
}

// The set-up of a new Metal home: refused while something runs, else the set-up's failure, or the
// home switched to and then answered.
TEST(ShellModel, AMetalHomeIsSetUpThenSwitchedTo) {
  struct Case {
    const char* name;
    std::function<void(ShellRig&)> set;
    std::vector<std::string> asked;
    bool switched;
    std::optional<std::string> answer;
  };
  // Written out in Japanese because the rig's language is "ja".
  const std::string busy = "実行中の操作が終わってから切り替えてください";
  const Case cases[] = {
      {"a command runs", [](ShellRig& s) { s.command = "serve m"; }, {}, false, busy},
      {"an image action runs", [](ShellRig& s) { s.imageAction = "Load"; }, {}, false, busy},
      {"set up and switched", [](ShellRig&) {}, {"initMetal /m /b -", "switchHome /m"}, true, std::nullopt},
      {"with the Python set apart",
       [](ShellRig& s) { s.python = "/py"; },
       {"initMetal /m /b /py", "switchHome /m"},
       true,
       std::nullopt},
      {"the set-up failed: its words",
       [](ShellRig& s) {
         // The output is handed on as it stands, with its trailing newline; it is not trimmed as a
         // menu's refusal is.
         s.initialised = {1, "no space\n"};
       },
       {"initMetal /m /b -"},
       false,
       "no space\n"},
      {"the set-up failed without a word",
       [](ShellRig& s) {
         // With no output to pass on, the answer falls back to a fixed sentence, so a failure is
         // never answered with an empty text.
         s.initialised = {2, ""};
       },
       {"initMetal /m /b -"},
       false,
       "初期化できませんでした"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig s;
    c.set(s);
    // A list, not a single value, so that a second answer or a missing one would be noticed.
    std::vector<std::optional<std::string>> answers;
    s.model.initMetalHome("/m", "/b", [&](std::optional<std::string> answer) { answers.push_back(answer); });
    // The Python is read when the set-up is asked for, on the store's thread, not in the job.
    s.python = "/late";
    s.drain();
    EXPECT_EQ(s.asked, c.asked);
    EXPECT_EQ(bool(s.switched), c.switched);
    // A successful set-up is not answered until the home switch reports its end. The test plays
    // that part by calling the kept continuation.
    if (c.switched) {
      EXPECT_TRUE(answers.empty()) << "answered before the home was read again";
      s.switched();
    }
    // Exactly one answer in every case; an entry without a value means success.
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{c.answer}));
  }
}

// With an action hook, the set-up is handed to it and nothing runs.
TEST(ShellModel, AHookedSetUpRunsNothing) {
  // Declared before the rig because the hook writes to it by reference.
  std::vector<std::pair<std::string, nlohmann::json>> hooked;
  ShellRig s([&hooked](ShellModel::Wiring& wiring) {
    wiring.actionHook = [&hooked](const std::string& name, const nlohmann::json& arguments) {
      hooked.emplace_back(name, arguments);
    };
  });
  s.model.initMetalHome("/m", "/b", [](std::optional<std::string>) { ADD_FAILURE() << "answered"; });
  // Nothing should be queued. Draining would bring out a job that was, either in asked or through
  // the callback's failure.
  s.drain();
  EXPECT_TRUE(s.asked.empty());
  // The record holds the home and the bundle; the completion callback has no place in it.
  EXPECT_EQ(hooked, (std::vector<std::pair<std::string, nlohmann::json>>{
                        {"initMetalHome", nlohmann::json::array({"/m", "/b"})}}));
}

}  // namespace
