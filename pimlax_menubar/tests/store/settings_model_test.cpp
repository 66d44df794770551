// The settings' object on its own: no store, no executor, no process. What it needs of the other
// concerns is the test's, the changes' runs are scripted, and its jobs run when the test says.

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>

#include "language_scope.h"
#include "records/shown_text.h"
#include "scripted_env.h"
#include "store/settings_model.h"

namespace {

using store::Property;
using store::SettingsModel;
using support::ScriptedEnv;
using Words = std::vector<std::vector<std::string>>;

const std::string genericRefusal = "保存できません";

// The model with everything it is handed: the runner is the test's to set, the changes' runs answer
// what `answer` says, jobs wait in a queue, and what it asks of the other concerns and the changes
// it tells of are written down. The user defaults are a file of the test's own.
struct SettingsRig {
  // `before` sets what the model reads as it is built: the user defaults, the chooser, the hook.
  explicit SettingsRig(const std::function<void(SettingsRig&)>& before = {}) {
    if (before) before(*this);
    model = std::make_unique<SettingsModel>(SettingsModel::Wiring{
        .env = env,
        .runner = [this]() -> const std::optional<DailyCLI>& { return runner; },
        .status = {},
        .command = {},
        .output = [this](std::string text) { output.push_back(std::move(text)); },
        .loadGPUs =
            [this](bool plans, double timeout) {
              asked.push_back({"loadGPUs", plans, timeout});
            },
        .reloadModels =
            [this](bool inventory, double timeout) {
              asked.push_back({"reloadModels", inventory, timeout});
            },
        .select = {},
        .comfy = {},
        .image = {},
        .imageMessage = {},
        .imageAction = {},
        .imageTool = {},
        .imageCommand = {},
        .loadComfy = {},
        .remoteComfyServers = {},
        .remoteComfyError = {},
        .remoteComfyBusy = {},
        .remoteComfyTool = {},
        .loadRemoteComfy = {},
        .addRemoteComfy = {},
        .runRemoteComfyMutation = {},
        .environment = [this]() -> const Environment& { return environment; },
        .settings = [this]() -> QSettings& { return *defaults; },
        .chooseFolder = chooser,
        .perform =
            [this](const store::StoreEnv&, const DailyCLI&, const std::vector<std::string>& words,
                   const Environment&, const std::stop_token&) {
              performed.push_back(words);
              return answer;
            },
        .background = [this](SettingsModel::Job job) { jobs.push_back(std::move(job)); },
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

  struct Asked {
    std::string what;
    bool flag;
    double timeout;
    bool operator==(const Asked&) const = default;
  };

  LanguageScope language{"ja"};
  QTemporaryDir dir;
  std::unique_ptr<QSettings> defaults =
      std::make_unique<QSettings>(dir.filePath("defaults.ini"), QSettings::IniFormat);
  ScriptedEnv env;
  std::optional<DailyCLI> runner = DailyCLI{"/usr/bin/python3", "/runner/pimlax_daily.py", "/daily", false};
  Environment environment{{"PIMLAX_DAILY_HOME", "/daily"}};
  CommandResult answer{0, ""};
  std::function<std::optional<std::string>(const std::string&)> chooser;
  std::function<void(const std::string&, const nlohmann::json&)> hook;
  Words performed;
  std::vector<std::string> hooked;
  std::vector<Asked> asked;
  std::vector<std::string> output;
  std::deque<SettingsModel::Job> jobs;
  std::vector<Property> changes;
  std::unique_ptr<SettingsModel> model;
};

// Each change of a list: the runner's words, where its refusal is told, and what is read again.
TEST(SettingsModel, AChangeEndsAsTheRunnerAnswers) {
  using Asked = SettingsRig::Asked;
  struct Case {
    const char* name;
    std::function<void(SettingsModel&)> change;
    CommandResult answer;
    std::vector<std::string> words;
    std::optional<std::string> folderError, apiError, nodeError, nodeMutationError;
    std::vector<std::string> output;
    std::vector<Asked> asked;
  };
  const auto folder = [](SettingsModel& m) { m.folder({"--add", "/m"}); };
  const auto api = [](SettingsModel& m) { m.externalAPI({"--check", "a"}); };
  const auto node = [](SettingsModel& m) { m.node({"--remove", "n"}); };
  const Asked models{"reloadModels", true, 60};
  const Asked gpus{"loadGPUs", true, 30};
  const Case cases[] = {
      {"a folder added", folder, {0, "ok\n"}, {"folders", "--add", "/m"}, {}, {}, {}, {}, {}, {models}},
      {"a folder refused: its last line, the output, no read",
       folder,
       {1, "usage\nno such folder\n\n"},
       {"folders", "--add", "/m"},
       "no such folder",
       {},
       {},
       {},
       {"usage\nno such folder\n\n"},
       {}},
      {"a folder refused without a word",
       folder,
       {2, "\n\n"},
       {"folders", "--add", "/m"},
       genericRefusal,
       {},
       {},
       {},
       {"\n\n"},
       {}},
      {"an API checked", api, {0, ""}, {"apis", "--check", "a"}, {}, {}, {}, {}, {}, {models}},
      {"an API refused: read again all the same",
       api,
       {1, "x\nbad key\n"},
       {"apis", "--check", "a"},
       {},
       "bad key",
       {},
       {},
       {},
       {models}},
      {"a node removed", node, {0, ""}, {"nodes", "--remove", "n"}, {}, {}, {}, {}, {}, {gpus}},
      {"a node refused: told as the nodes' error and kept apart",
       node,
       {1, "unknown node\n"},
       {"nodes", "--remove", "n"},
       {},
       {},
       "unknown node",
       "unknown node",
       {},
       {gpus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig s;
    s.answer = c.answer;
    c.change(*s.model);
    EXPECT_TRUE(s.performed.empty());
    s.drain();
    EXPECT_EQ(s.performed, Words{c.words});
    EXPECT_EQ(s.model->folderAddError(), c.folderError);
    EXPECT_EQ(s.model->apiError(), c.apiError);
    EXPECT_EQ(s.model->nodeError(), c.nodeError);
    EXPECT_EQ(s.model->nodeMutationError(), c.nodeMutationError);
    EXPECT_EQ(s.output, c.output);
    EXPECT_EQ(s.asked, c.asked);
  }
}

// What keeps a change from running, or its answer from being shown.
TEST(SettingsModel, AChangeIsRefusedOrItsAnswerDropped) {
  using Asked = SettingsRig::Asked;
  struct Case {
    const char* name;
    std::function<void(SettingsRig&)> before;  // before the model is built
    std::function<void(SettingsModel&)> change;
    std::function<void(SettingsRig&)> during;  // while its job runs
    Words performed;
    std::vector<std::string> hooked;
    std::vector<Asked> asked;
  };
  const auto folder = [](SettingsModel& m) { m.folder({"--remove", "m"}); };
  const auto addFolder = [](SettingsModel& m) { m.addFolder(); };
  const auto choose = [](std::optional<std::string> chosen) {
    return [chosen](SettingsRig& s) { s.chooser = [chosen](const std::string&) { return chosen; }; };
  };
  const auto hook = [](SettingsRig& s) {
    s.hook = [&s](const std::string& name, const nlohmann::json& arguments) {
      s.hooked.push_back(name + arguments.dump());
    };
  };
  const Asked models{"reloadModels", true, 60};
  const Case cases[] = {
      {"no runner", [](SettingsRig& s) { s.runner.reset(); }, folder, {}, {}, {}, {}},
      {"the runner changed meanwhile",
       {},
       folder,
       [](SettingsRig& s) {
         s.runner = DailyCLI{"/py", "/other.py", "/daily", false};
       },
       Words{{"folders", "--remove", "m"}},
       {},
       {}},
      {"recorded, not run", hook, folder, {}, {}, {R"(folder[["--remove","m"]])"}, {}},
      {"a folder to add, with nothing to ask", {}, addFolder, {}, {}, {}, {}},
      {"a folder to add, none chosen", choose(std::nullopt), addFolder, {}, {}, {}, {}},
      {"a folder to add, chosen",
       choose("/chosen"),
       addFolder,
       {},
       Words{{"folders", "--add", "/chosen"}},
       {},
       {models}},
      {"a folder to add, recorded", hook, addFolder, {}, {}, {"addFolder[]"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig s(c.before);
    c.change(*s.model);
    if (c.during) c.during(s);
    s.drain();
    EXPECT_EQ(s.performed, c.performed);
    EXPECT_EQ(s.hooked, c.hooked);
    EXPECT_EQ(s.asked, c.asked);
  }
}

// The two lists' reads: a list read replaces the entries, a refused read keeps those last read
// beside its reason, and a read that did not run to its end changes nothing.
TEST(SettingsModel, AListReadKeepsTheEntriesItCouldNotRead) {
  const std::string folders = R"([{"name":"m","path":"/m","enabled":true}])";
  const std::string apis = R"([{"name":"a","address":"http://a/v1"}])";
  struct Case {
    const char* name;
    CommandResult folders, apis;
    std::size_t folderCount, apiCount;
    std::optional<std::string> folderListError, apisError;
  };
  const Case cases[] = {
      {"both read", {0, "[]"}, {0, "[]"}, 0, 0, std::nullopt, std::nullopt},
      {"folders refused: the reason's last line",
       {1, "trace\nbroken file\n\n"},
       {0, "[]"},
       1,
       0,
       "モデルフォルダの一覧を読めません：broken file",
       std::nullopt},
      {"APIs refused without a line",
       {0, "[]"},
       {3, ""},
       0,
       1,
       std::nullopt,
       "外部 API の一覧を読めません："},
      {"neither ran to its end", {-1, ""}, {-1, ""}, 1, 1, "before", "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig s;
    s.model->setFolders(ModelFolder::parse(folders));
    s.model->setExternalAPIs(ExternalAPI::parse(apis));
    ASSERT_EQ(s.model->folders().size(), 1u);
    ASSERT_EQ(s.model->externalAPIs().size(), 1u);
    s.model->setFolderListError("before");
    s.model->setApisError("before");
    s.model->publishLists(SettingsModel::decodeLists(c.folders, c.apis));
    EXPECT_EQ(s.model->folders().size(), c.folderCount);
    EXPECT_EQ(s.model->externalAPIs().size(), c.apiCount);
    EXPECT_EQ(s.model->folderListError(), c.folderListError);
    EXPECT_EQ(s.model->apisError(), c.apisError);
  }
}

// A folder change refused while the folders file could not be read goes once the file reads again,
// and only then.
TEST(SettingsModel, AFolderRefusalGoesWhenTheFolderListReadsAgain) {
  SettingsRig s;
  s.model->setFolderAddError("refused");
  s.model->setFolderListError("unreadable");
  EXPECT_EQ(s.model->folderAddError(), "refused");
  s.model->setFolderListError("still unreadable");
  EXPECT_EQ(s.model->folderAddError(), "refused");
  s.model->setFolderListError(std::nullopt);
  EXPECT_EQ(s.model->folderAddError(), std::nullopt);
  // A read that was fine before clears nothing.
  s.model->setFolderAddError("refused again");
  s.model->setFolderListError(std::nullopt);
  EXPECT_EQ(s.model->folderAddError(), "refused again");
}

// The nodes' error: the last change's failure with the list read's own, each line kept; the
// change's failure stays apart so that it can go on its own.
TEST(SettingsModel, TheNodesErrorJoinsTheChangeAndTheRead) {
  struct Case {
    const char* name;
    std::optional<std::string> changeFailure, readFailure, shown;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"the change", "refused", std::nullopt, "refused"},
      {"the read", std::nullopt, "node b timed out", "node b timed out"},
      {"both, the change first", "refused", "node b timed out", "refused\nnode b timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig s;
    s.model->setNodeMutationError(c.changeFailure);
    s.model->publishNodes({NodeState{"b", "10.0.0.2:7000", "ok", std::nullopt, 2, std::nullopt}},
                          c.readFailure);
    EXPECT_EQ(s.model->nodeStates().size(), 1u);
    EXPECT_EQ(s.model->nodeError(), c.shown);
    EXPECT_EQ(s.model->nodeMutationError(), c.changeFailure);
  }
  SettingsRig s;
  s.model->setNodeMutationError("refused");
  s.model->setNodeError("refused");
  s.model->forgetNodeChange();
  EXPECT_EQ(s.model->nodeMutationError(), std::nullopt);
  EXPECT_EQ(s.model->nodeError(), std::nullopt);
}

// The notices of refused changes whose folder takes writes again go; the others stay. The nodes'
// error goes with its change's failure only while it is that failure alone.
TEST(SettingsModel, RefusalsGoWhenTheirFolderTakesWritesAgain) {
  struct Case {
    const char* name;
    std::set<std::string> gone;
    std::optional<std::string> nodeError;  // as the list read last showed it
    std::optional<std::string> folderError, apiError, nodeErrorAfter, nodeChangeAfter;
  };
  const Case cases[] = {
      {"none gone", {}, "n", "f", "a", "n", "n"},
      {"the folder's", {"f"}, "n", std::nullopt, "a", "n", "n"},
      {"the API's", {"a"}, "n", "f", std::nullopt, "n", "n"},
      {"the node's", {"n"}, "n", "f", "a", std::nullopt, std::nullopt},
      {"the node's, joined with the read's", {"n"}, "n\nread", "f", "a", "n\nread", std::nullopt},
      {"all", {"f", "a", "n"}, "n", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig s;
    s.model->setFolderAddError("f");
    s.model->setApiError("a");
    s.model->setNodeMutationError("n");
    s.model->setNodeError(c.nodeError);
    EXPECT_EQ(s.model->refusals(), (std::vector<std::string>{"f", "a", "n"}));
    s.model->dropRefusals(c.gone);
    EXPECT_EQ(s.model->folderAddError(), c.folderError);
    EXPECT_EQ(s.model->apiError(), c.apiError);
    EXPECT_EQ(s.model->nodeError(), c.nodeErrorAfter);
    EXPECT_EQ(s.model->nodeMutationError(), c.nodeChangeAfter);
  }
}

// The ComfyUI switch is read from the user defaults, kept there when set, and takes the image pages
// away when it turns ComfyUI off.
TEST(SettingsModel, TheComfySwitchIsKeptInTheDefaults) {
  struct Case {
    const char* name;
    std::optional<QVariant> stored;
    bool enabled;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, true},
      {"a flag", QVariant(false), false},
      {"the INI's text", QVariant(QStringLiteral("false")), false},
      {"anything else", QVariant(QStringLiteral("no")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig s([&c](SettingsRig& r) {
      if (c.stored) r.defaults->setValue(QStringLiteral("comfyEnabled"), *c.stored);
    });
    EXPECT_EQ(s.model->comfyEnabled(), c.enabled);
  }
  SettingsRig s;
  s.model->setShowImages(true);
  s.model->setComfyEnabled(true);
  EXPECT_TRUE(s.model->showImages());
  EXPECT_EQ(s.defaults->value(QStringLiteral("comfyEnabled")), QVariant(true));
  s.model->setComfyEnabled(false);
  EXPECT_FALSE(s.model->showImages());
  EXPECT_EQ(s.defaults->value(QStringLiteral("comfyEnabled")), QVariant(false));
  EXPECT_EQ(s.changes,
            (std::vector<Property>{Property::showImages, Property::comfyEnabled, Property::showImages}));
}

// The runner's words reach the panes bounded, each under its own name; a value set again tells of
// no change.
TEST(SettingsModel, TheRunnersWordsAreShownBoundedAndTheChangesTold) {
  SettingsRig s;
  std::vector<std::string> logged;
  records::setTextLog([&](std::string_view where, std::string_view) { logged.emplace_back(where); });
  const std::string overlong = std::string(2000, 'x') + "\n";
  s.answer = {1, overlong};
  s.model->folder({"--add", "/m"});
  s.model->externalAPI({"--check", "a"});
  s.model->node({"--add", "n"});
  s.drain();
  records::setTextLog({});
  for (const auto* shown : {&s.model->folderAddError(), &s.model->apiError(), &s.model->nodeError()}) {
    ASSERT_TRUE(*shown);
    EXPECT_LT((*shown)->size(), 1000u);
  }
  // The change's failure is kept whole, for the node list's read to join.
  EXPECT_EQ(s.model->nodeMutationError(), std::string(2000, 'x'));
  EXPECT_EQ(logged, (std::vector<std::string>{"folderError", "apiError", "nodeError"}));
  EXPECT_EQ(s.changes,
            (std::vector<Property>{Property::folderAddError, Property::apiError, Property::nodeError}));
  s.model->setFolders({});
  s.model->setNodeStates({});
  s.model->setShowImages(false);
  EXPECT_EQ(s.changes.size(), 3u);
}

}  // namespace
