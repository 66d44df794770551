// The remote ComfyUI servers' object on its own: no store, no executor, no process. What it needs
// of the other concerns is the test's, its tool runs are scripted, and its jobs run when the test
// says.

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "image/image_tool.h"
#include "language_scope.h"
#include "records/shown_text.h"
#include "scripted_env.h"
#include "store/remote_comfy_model.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using store::Property;
using store::RemoteComfyModel;
using support::ScriptedEnv;

const std::string toolScript(image_tool::scriptInBundle);

// A bundle with the image tool's script in `dir`: its path.
std::string makeBundle(const TempDir& dir, const std::string& name) {
  dir.write(name + "/" + toolScript, "");
  return dir / name;
}

std::string serversReply(const std::vector<std::string>& ids) {
  json servers = json::array();
  for (const auto& id : ids)
    servers.push_back({{"id", id},
                       {"name", id},
                       {"url", "http://" + id},
                       {"state", "ready"},
                       {"running", json::array()},
                       {"pending", json::array()}});
  return json{{"servers", servers}}.dump() + "\n";
}

// The model with everything it is handed: the runner, ComfyUI's bundle and the environment are
// the test's to set, jobs wait in a queue, and the changes are written down.
struct Remote {
  LanguageScope language{"ja"};
  TempDir dir;
  ScriptedEnv env;
  std::optional<DailyCLI> runner;
  std::optional<std::string> comfyBundle;
  Environment environment{{"PIMLAX_DAILY_HOME", "/elsewhere"}, {"KEPT", "1"}};
  std::deque<RemoteComfyModel::Job> jobs;
  std::vector<Property> changes;
  RemoteComfyModel model{{
      .env = env,
      .imageHome = dir / "img",
      .runner = [this]() -> const std::optional<DailyCLI>& { return runner; },
      .comfyBundle = [this] { return comfyBundle; },
      .environment = [this]() -> const Environment& { return environment; },
      .background = [this](RemoteComfyModel::Job job) { jobs.push_back(std::move(job)); },
      .changed = [this](Property property) { changes.push_back(property); },
      .actionHook = {},
  }};

  // Runs the jobs waiting, and those they queue, in order.
  void drain() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job(std::stop_token{})();
    }
  }
  // The words of each tool run after the language.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> words;
    for (const auto& ask : env.asked()) words.emplace_back(ask.words.begin() + 2, ask.words.end());
    return words;
  }
};

// Which tool the remote commands run and which daily home they see, by what names the tool.
TEST(RemoteComfyModel, TheToolAndItsHomeFollowWhatNamesThem) {
  struct Case {
    const char* name;
    bool homeBundle;   // the image home's settings name a bundle
    bool comfyBundle;  // ComfyUI's status names another
    std::optional<std::string> runnerHome;
    bool runner;
    const char* tool;  // the bundle whose script runs: "home", "comfy", "runner" or none
    std::optional<std::string> daily;
  };
  const Case cases[] = {
      {"the home's bundle first", true, true, "/daily", true, "home", "/daily"},
      {"ComfyUI's bundle next", false, true, "/daily", true, "comfy", "/daily"},
      {"beside the runner last", false, false, "/daily", true, "runner", "/daily"},
      {"a runner without a home keeps the process's", false, true, std::nullopt, true, "comfy", "/elsewhere"},
      {"no runner", false, true, std::nullopt, false, "comfy", "/elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remote r;
    const std::string home = makeBundle(r.dir, "home-bundle");
    const std::string comfy = makeBundle(r.dir, "comfy-bundle");
    makeBundle(r.dir, "runner-bundle");
    if (c.homeBundle) r.dir.write("img/sd-config.json", json{{"bundle", home}}.dump());
    if (c.comfyBundle) r.comfyBundle = comfy;
    if (c.runner)
      r.runner = DailyCLI{"/usr/bin/python3", r.dir / "runner-bundle/native-hip/pimlax_daily.py",
                          c.runnerHome, false};
    r.env.tool = [](const ScriptedEnv::Ask&) { return CommandResult{0, serversReply({"lan1"})}; };
    r.model.loadRemoteComfy();
    r.drain();
    const auto asked = r.env.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].where, r.dir / (std::string(c.tool) + "-bundle/" + toolScript));
    EXPECT_EQ(asked[0].home, c.daily);
    EXPECT_EQ(r.runs()[0], (std::vector<std::string>{"remote", "status"}));
    ASSERT_EQ(r.model.remoteComfyServers().size(), 1u);
  }
}

TEST(RemoteComfyModel, WithoutAToolTheListEmptiesAndNothingRuns) {
  Remote r;
  r.model.setRemoteComfyServers(
      {{"lan1", "lan1", "http://lan1", std::nullopt, "ready", {}, {}, std::nullopt}});
  r.model.setRemoteComfyError("old");
  r.changes.clear();
  r.model.loadRemoteComfy();
  r.model.addRemoteComfy("lan2", "http://g", "", "");
  EXPECT_TRUE(r.jobs.empty());
  EXPECT_TRUE(r.env.asked().empty());
  EXPECT_TRUE(r.model.remoteComfyServers().empty());
  EXPECT_EQ(r.model.remoteComfyError(), std::nullopt);
  EXPECT_EQ(r.changes, (std::vector<Property>{Property::remoteComfyServers, Property::remoteComfyError}));
}

// A change runs once at a time, trimmed, and the list is read again after it, whatever it ended with.
TEST(RemoteComfyModel, AChangeRunsAloneAndTheListIsReadAfterIt) {
  Remote r;
  r.comfyBundle = makeBundle(r.dir, "comfy-bundle");
  int run = 0;
  r.env.tool = [&run](const ScriptedEnv::Ask&) {
    return ++run == 1 ? CommandResult{0, "{\"ok\": true, \"message\": \"added\"}\n"}
                      : CommandResult{0, serversReply({"lan1"})};
  };
  r.model.addRemoteComfy(" lan1 ", " http://h:8188\n", "  ", "\tTOKEN ");
  EXPECT_TRUE(r.model.remoteComfyBusy());
  r.model.addRemoteComfy("lan2", "http://g", "", "");  // refused while the first runs
  EXPECT_EQ(r.jobs.size(), 1u);
  r.drain();
  EXPECT_FALSE(r.model.remoteComfyBusy());
  EXPECT_EQ(r.runs(),
            (std::vector<std::vector<std::string>>{
                {"remote", "add", "lan1", "http://h:8188", "--auth-env", "TOKEN"}, {"remote", "status"}}));
  ASSERT_EQ(r.model.remoteComfyServers().size(), 1u);
  EXPECT_EQ(r.model.remoteComfyServers()[0].id, "lan1");
  EXPECT_EQ(r.changes, (std::vector<Property>{Property::remoteComfyBusy, Property::remoteComfyBusy,
                                              Property::remoteComfyServers}));
}

TEST(RemoteComfyModel, FailuresAreShownBoundedAndKeepTheList) {
  Remote r;
  r.comfyBundle = makeBundle(r.dir, "comfy-bundle");
  const std::vector<RemoteComfyServer> kept{
      {"lan1", "lan1", "http://lan1", std::nullopt, "ready", {}, {}, std::nullopt}};
  r.model.setRemoteComfyServers(kept);

  // A refused change, then a list read that fails too: the read's failure is what stays.
  std::vector<CommandResult> answers{{0, "{\"ok\": false, \"message\": \"taken\"}\n"}, {1, "gone\n"}};
  r.env.tool = [&](const ScriptedEnv::Ask&) {
    CommandResult next = answers.front();
    answers.erase(answers.begin());
    return next;
  };
  r.model.runRemoteComfyMutation(*r.model.remoteComfyTool(), image_tool::remoteRemove("lan1"));
  r.jobs.front()(std::stop_token{})();
  r.jobs.pop_front();
  EXPECT_EQ(r.model.remoteComfyError(), "taken");
  r.drain();
  EXPECT_EQ(r.model.remoteComfyError(), "gone");
  EXPECT_EQ(r.model.remoteComfyServers(), kept);

  // The tool's words reach the pane cut short; the whole goes to the log, named.
  std::vector<std::string> logged;
  records::setTextLog([&](std::string_view where, std::string_view) { logged.emplace_back(where); });
  r.env.tool = [](const ScriptedEnv::Ask&) { return CommandResult{1, std::string(2000, 'x') + "\n"}; };
  r.model.loadRemoteComfy();
  r.drain();
  records::setTextLog({});
  ASSERT_TRUE(r.model.remoteComfyError());
  EXPECT_LT(r.model.remoteComfyError()->size(), 1000u);
  EXPECT_EQ(logged, std::vector<std::string>{"remoteComfyError"});

  // A good read ends the failure.
  r.env.tool = [](const ScriptedEnv::Ask&) { return CommandResult{0, serversReply({})}; };
  r.model.loadRemoteComfy();
  r.drain();
  EXPECT_EQ(r.model.remoteComfyError(), std::nullopt);
  EXPECT_TRUE(r.model.remoteComfyServers().empty());
}

}  // namespace
