#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "image/image_tool.h"
#include "scripted_env.h"
#include "store/daily_model.h"
#include "store/image_model.h"
#include "store/store_env.h"

namespace {

using Ask = support::ScriptedEnv::Ask;

const DailyCLI runner{"/usr/bin/python3", "/rt/pimlax_daily.py", "/h/home", false};
const Environment runnerEnvironment{{"PIMLAX_DAILY_HOME", "/h/home"}};
const std::string runnerSocket = "/h/home/daemon/control.sock";

NativeRuntimeTarget controllerTarget() {
  NativeRuntimeTarget target;
  target.bundle = "/b";
  target.controller_home = "/ch";
  target.controller_socket = "/ch/c.sock";
  target.controller_binary = "/no/such/controller";
  target.registry_id = "reg-1";
  return target;
}

// Where each command line of an action goes: a list the service performs goes to the service (the
// native controller for a load's ops, the default service for settings), any other runs the tool
// (the target's own bundle, under its home and registry id).
TEST(StoreDispatch, EachCommandLineGoesWhereItIsServed) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool native;
    std::vector<Ask> asked;
  };
  const std::vector<Case> cases{
      {"a read runs the tool",
       {"status", "--json"},
       false,
       {{"tool", "/rt/pimlax_daily.py", {"status", "--json"}, "/h/home", std::nullopt}}},
      {"a load goes to the service",
       {"serve", "m"},
       false,
       {{"run", runnerSocket, {"models.serve"}, std::nullopt, std::nullopt}}},
      {"a target's read runs its bundle",
       {"status", "--json"},
       true,
       {{"tool",
         "/b/native-hip/pimlax_daily.py",
         {"--registry-id", "reg-1", "status", "--json"},
         "/ch",
         std::nullopt}}},
      {"a target's settings go to the service",
       {"settings", "m", "--context", "4096"},
       true,
       {{"run", runnerSocket, {"settings.set"}, std::nullopt, std::nullopt}}},
      {"a target's load asks its controller first",
       {"serve", "m"},
       true,
       {{"call", "/ch/c.sock", {"status"}, std::nullopt, "reg-1"},
        {"run", "/ch/c.sock", {"models.serve"}, std::nullopt, "reg-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScriptedEnv env;
    env.tool = [](const Ask&) { return CommandResult{0, "read"}; };
    env.operation = [](const Ask&) { return DaemonClient::Result<CommandResult>(CommandResult{0, "done"}); };
    const auto target = c.native ? std::optional(controllerTarget()) : std::nullopt;
    const CommandResult result =
        store::DailyModel::perform(env, runner, c.words, target, 10, runnerEnvironment);
    EXPECT_EQ(result, (CommandResult{0, c.asked.back().kind == "tool" ? "read" : "done"}));
    EXPECT_EQ(env.asked(), c.asked);
  }
}

// An op's failure comes back as the action's: unconfirmed only when it went out and the service
// stopped answering; a controller silent past the deadline gets no op and is not started.
TEST(StoreDispatch, FailuresOfTheServiceAndASilentController) {
  support::ScriptedEnv env;
  env.operation = [](const Ask&) {
    return DaemonClient::Result<CommandResult>(DaemonClient::Failure::makeUnconfirmed("went silent"));
  };
  EXPECT_EQ(store::DailyModel::perform(env, runner, {"serve", "m"}, std::nullopt, 10, runnerEnvironment),
            (CommandResult{-1, "went silent", true}));
  env.operation = [](const Ask&) {
    return DaemonClient::Result<CommandResult>(DaemonClient::Failure::makeRefused("BUSY", "busy"));
  };
  const CommandResult refused =
      store::DailyModel::perform(env, runner, {"serve", "m"}, std::nullopt, 10, runnerEnvironment);
  EXPECT_EQ(refused.code, -1);
  EXPECT_FALSE(refused.unconfirmed);

  support::ScriptedEnv silent;
  silent.service = [](const Ask&) {
    return DaemonClient::Result<nlohmann::json>(DaemonClient::Failure::makeUnreachable("no answer"));
  };
  silent.tick = 20;  // the probe alone outlasts the start-up's 10 seconds
  EXPECT_EQ(
      store::DailyModel::perform(silent, runner, {"serve", "m"}, controllerTarget(), 10, runnerEnvironment),
      (CommandResult{3, "Blackmagic controller did not become ready; no operation sent"}));
  EXPECT_EQ(silent.asked(), (std::vector<Ask>{{"call", "/ch/c.sock", {"status"}, std::nullopt, "reg-1"}}));
}

// The wait for the image tool's "idle" between a stop and the next step: it reads until the tool
// says idle, a second apart, and gives up at the first failed read or once the store's clock passes
// the limit.
TEST(StoreDispatch, WaitForIdleReadsUntilIdleOrTheLimit) {
  struct Case {
    const char* name;
    std::vector<CommandResult> reads;  // the last one repeats
    bool idle;
    std::size_t runs;
  };
  const CommandResult idle{0, R"({"phase":"idle"})"};
  const CommandResult busy{0, R"({"phase":"sd"})"};
  const std::vector<Case> cases{
      {"idle at once", {idle}, true, 1},
      {"idle after two busy reads", {busy, busy, idle}, true, 3},
      {"a failed read", {busy, {1, "no tool"}}, false, 2},
      {"never idle: a read a second for ten minutes", {busy}, false, 600},
  };
  const DailyCLI imageTool{"/usr/bin/python3", "/sd/pimlax_image.py", std::nullopt, false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten minutes on the store's clock, which moves only by the pauses between reads: the limit is
    // reached without the wait being sat out.
    support::ScriptedEnv env;
    std::size_t runs = 0;
    env.tool = [&](const Ask&) { return c.reads[std::min(runs++, c.reads.size() - 1)]; };
    EXPECT_EQ(store::ImageModel::waitIdle(env, imageTool, 600, {"--lang", "en"}, {}), c.idle);
    EXPECT_EQ(runs, c.runs);
  }
  support::ScriptedEnv none;
  EXPECT_FALSE(store::ImageModel::waitIdle(none, std::nullopt, 600, {"--lang", "en"}, {}));
  EXPECT_TRUE(none.asked().empty());
}

}  // namespace
