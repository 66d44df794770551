// The bench's calls for the image engines and image-tool actions, the
// settings mutations and the URL scheme, the ComfyUI status and the remote
// ComfyUI servers.
#include <QUrl>

#include "bench_records.h"
#include "bench_session.h"
#include "store/agents_model.h"
#include "store/image_model.h"
#include "store/settings_model.h"
#include "store/store_env.h"

namespace {

using nlohmann::json;

json cliJSON(const std::optional<DailyCLI>& cli) {
  if (!cli) return nullptr;
  return {{"python", cli->python},
          {"script", cli->script},
          {"home", cli->home ? json(*cli->home) : json()},
          {"metal_only", cli->metalOnly}};
}

std::vector<store::ImageModel::ServiceStep> serviceSteps(const json& value, const char* call) {
  std::vector<store::ImageModel::ServiceStep> steps;
  if (!value.is_array()) throw BenchUsageError(std::string(call) + ": the steps are a list of [op, params]");
  for (const auto& step : value) {
    if (!step.is_array() || step.size() != 2 || !step[0].is_string()) {
      throw BenchUsageError(std::string(call) + ": " + step.dump() + " is not [op, params]");
    }
    steps.emplace_back(step[0].get<std::string>(), step[1]);
  }
  return steps;
}

// A call taking one engine id and answering what `query` gives.
template <class Query>
BenchCall byEngine(const char* call, Query query) {
  return [call, query](BenchSession& s, const json& args) {
    BenchSession::answer(call, query(s.model(), bench::text(args, 0, call)));
  };
}

// A call taking one list of words, answering nothing.
template <class Action>
BenchCall byWords(const char* call, Action action) {
  return [call, action](BenchSession& s, const json& args) {
    action(s.model(), bench::words(bench::argument(args, 0, call), call));
    BenchSession::answer(call, nullptr);
  };
}

// A call without arguments that answers nothing.
template <class Action>
BenchCall plain(const char* call, Action action) {
  return [call, action](BenchSession& s, const json&) {
    action(s.model());
    BenchSession::answer(call, nullptr);
  };
}

const BenchCalls imageSettingsComfy{
    // [timeout]
    {"loadImage",
     [](BenchSession& s, const json& args) {
       s.model().imageModel().loadImage(bench::number(args, 0, "loadImage"));
       BenchSession::answer("loadImage", nullptr);
     }},
    {"imageLang",
     [](BenchSession&, const json&) { BenchSession::answer("imageLang", store::ImageModel::imageLang()); }},
    {"imageEnvironment",
     [](BenchSession& s, const json&) {
       BenchSession::answer("imageEnvironment", json(s.model().imageModel().imageEnvironment()));
     }},
    {"imageTool",
     [](BenchSession& s, const json&) {
       BenchSession::answer("imageTool", cliJSON(s.model().imageModel().imageTool()));
     }},
    {"remoteComfyTool",
     [](BenchSession& s, const json&) {
       BenchSession::answer("remoteComfyTool", cliJSON(s.model().settingsModel().remoteComfyTool()));
     }},
    // [title, arguments]
    {"imageCommand",
     [](BenchSession& s, const json& args) {
       s.model().imageModel().imageCommand(
           bench::text(args, 0, "imageCommand"),
           bench::words(bench::argument(args, 1, "imageCommand"), "imageCommand"));
       BenchSession::answer("imageCommand", nullptr);
     }},
    // [title, [[op, params], ...]]: DONE with the continuation's flag.
    {"runImage",
     [](BenchSession& s, const json& args) {
       s.model().imageModel().runImage(bench::text(args, 0, "runImage"),
                                       serviceSteps(bench::argument(args, 1, "runImage"), "runImage"),
                                       [](bool passed) { BenchSession::finished("runImage", passed); });
       BenchSession::answer("runImage", nullptr);
     }},
    // [timeout]: with the store's image tool, language and environment, on
    // the store's executor; DONE with the flag.
    {"waitIdle",
     [](BenchSession& s, const json& args) {
       double timeout = bench::number(args, 0, "waitIdle");
       s.offThread(
           [tool = s.model().imageModel().imageTool(), timeout, lang = store::ImageModel::imageLang(),
            environment = s.model().imageModel().imageEnvironment()](std::stop_token stop) {
             return store::ImageModel::waitIdle(store::StoreEnv::real(), tool, timeout, lang, environment,
                                                stop);
           },
           [](bool idle) { BenchSession::finished("waitIdle", idle); });
       BenchSession::answer("waitIdle", nullptr);
     }},
    {"engineRunning",
     byEngine("engineRunning", [](const store::DailyModel& m,
                                  const std::string& id) { return json(m.imageModel().engineRunning(id)); })},
    {"engineRefusal", byEngine("engineRefusal",
                               [](const store::DailyModel& m, const std::string& id) {
                                 return bench::textOrNull(m.imageModel().engineRefusal(id));
                               })},
    {"canLoadEngine",
     byEngine("canLoadEngine", [](const store::DailyModel& m,
                                  const std::string& id) { return json(m.imageModel().canLoadEngine(id)); })},
    {"engineTitle",
     byEngine("engineTitle", [](const store::DailyModel&,
                                const std::string& id) { return json(store::ImageStore::engineTitle(id)); })},
    {"loadEngine",
     [](BenchSession& s, const json& args) {
       s.model().imageModel().loadEngine(bench::text(args, 0, "loadEngine"));
       BenchSession::answer("loadEngine", nullptr);
     }},
    // [engine id]: "sd", "qwen" or "torch".
    {"switchEngine",
     [](BenchSession& s, const json& args) {
       std::string id = bench::text(args, 0, "switchEngine");
       auto choice = ImageChoice::fromId(id);
       if (!choice) throw BenchUsageError("switchEngine: no engine " + id);
       s.model().imageModel().switchEngine(*choice);
       BenchSession::answer("switchEngine", nullptr);
     }},
    {"ejectEngine",
     [](BenchSession& s, const json& args) {
       s.model().ejectEngine(bench::text(args, 0, "ejectEngine"));
       BenchSession::answer("ejectEngine", nullptr);
     }},
    {"stopImage", plain("stopImage", [](store::DailyModel& m) { m.imageModel().stopImage(); })},
    // [action]: DONE with the action when the queues let it go on.
    {"afterQueues",
     [](BenchSession& s, const json& args) {
       std::string action = bench::text(args, 0, "afterQueues");
       s.model().imageModel().afterQueues(action,
                                          [action] { BenchSession::finished("afterQueues", action); });
       BenchSession::answer("afterQueues", nullptr);
     }},
    // [message, informative]
    {"confirm",
     [](BenchSession& s, const json& args) {
       BenchSession::answer(
           "confirm", s.model().confirm(bench::text(args, 0, "confirm"), bench::text(args, 1, "confirm")));
     }},
    // [choice object, restart]
    {"chooseSD",
     [](BenchSession& s, const json& args) {
       const json& choice = bench::argument(args, 0, "chooseSD");
       if (!choice.is_object()) throw BenchUsageError("chooseSD: " + choice.dump() + " is not an object");
       s.model().imageModel().chooseSD(choice, bench::flag(args, 1, "chooseSD"));
       BenchSession::answer("chooseSD", nullptr);
     }},
    // [type, path]
    {"registerSD",
     [](BenchSession& s, const json& args) {
       s.model().imageModel().registerSD(bench::text(args, 0, "registerSD"),
                                         bench::text(args, 1, "registerSD"));
       BenchSession::answer("registerSD", nullptr);
     }},
    // [timeout]
    {"loadUnregistered",
     [](BenchSession& s, const json& args) {
       s.model().imageModel().loadUnregistered(bench::number(args, 0, "loadUnregistered"));
       BenchSession::answer("loadUnregistered", nullptr);
     }},
    {"folder",
     byWords("folder", [](store::DailyModel& m,
                          std::vector<std::string> words) { m.settingsModel().folder(std::move(words)); })},
    {"addFolder", plain("addFolder", [](store::DailyModel& m) { m.settingsModel().addFolder(); })},
    {"externalAPI", byWords("externalAPI",
                            [](store::DailyModel& m, std::vector<std::string> words) {
                              m.settingsModel().externalAPI(std::move(words));
                            })},
    {"node",
     byWords("node", [](store::DailyModel& m,
                        std::vector<std::string> words) { m.settingsModel().node(std::move(words)); })},
    // [port, timeout]
    {"setPort",
     [](BenchSession& s, const json& args) {
       s.model().agents().setPort(std::int64_t(bench::number(args, 0, "setPort")),
                                  bench::number(args, 1, "setPort"));
       BenchSession::answer("setPort", nullptr);
     }},
    {"installRecommendedPackages",
     plain("installRecommendedPackages",
           [](store::DailyModel& m) { m.imageModel().installRecommendedPackages(); })},
    {"agentSettings",
     [](BenchSession& s, const json&) {
       auto settings = s.model().agentSettings();
       BenchSession::answer("agentSettings", settings ? json{{"model", settings->model},
                                                             {"context_tokens", settings->contextTokens},
                                                             {"max_output_tokens", settings->maxOutputTokens}}
                                                      : json());
     }},
    // [url]
    {"open",
     [](BenchSession& s, const json& args) {
       s.model().open(QUrl(QString::fromStdString(bench::text(args, 0, "open"))));
       BenchSession::answer("open", nullptr);
     }},
    // [servers, timeout]: the words of a change (none for a plain read).
    {"loadComfy",
     [](BenchSession& s, const json& args) {
       s.model().loadComfy(bench::words(bench::argument(args, 0, "loadComfy"), "loadComfy"),
                           bench::number(args, 1, "loadComfy"));
       BenchSession::answer("loadComfy", nullptr);
     }},
    {"loadRemoteComfy",
     plain("loadRemoteComfy", [](store::DailyModel& m) { m.settingsModel().loadRemoteComfy(); })},
    // [id, url, name, authEnv]
    {"addRemoteComfy",
     [](BenchSession& s, const json& args) {
       s.model().settingsModel().addRemoteComfy(
           bench::text(args, 0, "addRemoteComfy"), bench::text(args, 1, "addRemoteComfy"),
           bench::text(args, 2, "addRemoteComfy"), bench::text(args, 3, "addRemoteComfy"));
       BenchSession::answer("addRemoteComfy", nullptr);
     }},
    // [arguments]: through the store's remote ComfyUI tool.
    {"runRemoteComfyMutation",
     [](BenchSession& s, const json& args) {
       auto tool = s.model().settingsModel().remoteComfyTool();
       if (!tool) throw BenchUsageError("runRemoteComfyMutation: the store has no remote ComfyUI tool");
       s.model().settingsModel().runRemoteComfyMutation(
           *tool, bench::words(bench::argument(args, 0, "runRemoteComfyMutation"), "runRemoteComfyMutation"));
       BenchSession::answer("runRemoteComfyMutation", nullptr);
     }},
};

}  // namespace
