// The bench's calls for the model list, plans and GPUs, the configuration
// read side and the native runtime's re-selection.
#include "bench_records.h"
#include "bench_session.h"
#include "client/daemon_client.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"

namespace {

using nlohmann::json;

// A query of one configuration name answering `value(model, name)`.
template <class Query>
BenchCall byName(const char* call, Query query) {
  return [call, query](BenchSession& s, const json& args) {
    BenchSession::answer(call, query(s.model(), bench::text(args, 0, call)));
  };
}

const BenchCalls modelsConfigsNative{
    // [reloadPlans, timeout]
    {"loadGPUs",
     [](BenchSession& s, const json& args) {
       s.model().loadGPUs(bench::flag(args, 0, "loadGPUs"), bench::number(args, 1, "loadGPUs"));
       BenchSession::answer("loadGPUs", nullptr);
     }},
    // [refreshInventory, timeout]
    {"reloadModels",
     [](BenchSession& s, const json& args) {
       s.model().reloadModels(bench::flag(args, 0, "reloadModels"), bench::number(args, 1, "reloadModels"));
       BenchSession::answer("reloadModels", nullptr);
     }},
    // [model, force, preserveDraft, timeout]: a deadline that many seconds
    // away; DONE with the model when the completion is called (a read that
    // fails never calls it, so `idle` does not wait for it).
    {"loadPlan",
     [](BenchSession& s, const json& args) {
       std::string model = bench::text(args, 0, "loadPlan");
       double deadline = DaemonClient::now() + bench::number(args, 3, "loadPlan");
       s.model().loadPlan(model, bench::flag(args, 1, "loadPlan"), bench::flag(args, 2, "loadPlan"), deadline,
                          [model] { BenchSession::finished("loadPlan", model); });
       BenchSession::answer("loadPlan", nullptr);
     }},
    // [arguments, timeout]: with the store's runner and environment, on the
    // store's executor; DONE with the result.
    {"readPlanCommand",
     [](BenchSession& s, const json& args) {
       if (!s.model().cli()) throw BenchUsageError("readPlanCommand: the store has no runner");
       auto words = bench::words(bench::argument(args, 0, "readPlanCommand"), "readPlanCommand");
       double deadline = DaemonClient::now() + bench::number(args, 1, "readPlanCommand");
       s.offThread(
           [model = &s.model(), cli = *s.model().cli(), words, deadline,
            environment = s.model().environment()](std::stop_token stop) {
             return model->readPlanCommand(cli, words, deadline, environment, stop);
           },
           [](CommandResult result) {
             BenchSession::finished("readPlanCommand", bench::resultJSON(result));
           });
       BenchSession::answer("readPlanCommand", nullptr);
     }},
    {"gpuCollection",
     [](BenchSession& s, const json&) {
       json gpus = json::array();
       for (const auto& gpu : s.model().gpuCollection()) gpus.push_back(gpu.encoded());
       BenchSession::answer("gpuCollection", gpus);
     }},
    {"selectedGPU",
     [](BenchSession& s, const json&) {
       BenchSession::answer("selectedGPU", bench::textOrNull(s.model().selectedGPU()));
     }},
    {"selectedImage",
     [](BenchSession& s, const json&) {
       BenchSession::answer("selectedImage", bench::textOrNull(s.model().selectedImage()));
     }},
    // [model or null]
    {"row",
     [](BenchSession& s, const json& args) {
       auto row = s.model().row(bench::optionalText(args, 0, "row"));
       BenchSession::answer("row", row ? bench::rowJSON(*row) : json());
     }},
    {"isLoading",
     [](BenchSession& s, const json& args) {
       BenchSession::answer("isLoading", s.model().isLoading(bench::text(args, 0, "isLoading")));
     }},
    {"isRunning",
     [](BenchSession& s, const json& args) {
       BenchSession::answer("isRunning", s.model().isRunning(bench::text(args, 0, "isRunning")));
     }},
    // [model, settings or null]: the held plan of that model against the
    // given settings (the model's draft when null).
    {"calibrationRefusal",
     [](BenchSession& s, const json& args) {
       std::string model = bench::text(args, 0, "calibrationRefusal");
       const auto& plans = s.model().plans();
       if (!plans.contains(model)) throw BenchUsageError("calibrationRefusal: no plan of " + model);
       std::optional<ModelSettings> settings;
       if (bench::hasArgument(args, 1) && !args[1].is_null()) {
         settings = bench::settings(args[1], "calibrationRefusal");
       } else if (s.model().drafts().contains(model)) {
         settings = s.model().drafts().at(model);
       } else {
         settings = plans.at(model).settings;
       }
       BenchSession::answer("calibrationRefusal",
                            bench::textOrNull(s.model().calibrationRefusal(plans.at(model), *settings)));
     }},
    {"configModel",
     byName("configModel", [](const store::DailyModel& m,
                              const std::string& name) { return bench::textOrNull(m.configModel(name)); })},
    {"plan", byName("plan",
                    [](const store::DailyModel& m, const std::string& name) {
                      auto plan = m.plan(name);
                      return plan ? bench::planJSON(*plan) : json();
                    })},
    {"configDraft", byName("configDraft",
                           [](const store::DailyModel& m, const std::string& name) {
                             auto draft = m.configDraft(name);
                             return draft ? bench::settingsJSON(*draft) : json();
                           })},
    {"configChanged",
     byName("configChanged",
            [](const store::DailyModel& m, const std::string& name) { return json(m.configChanged(name)); })},
    {"configOnline",
     byName("configOnline",
            [](const store::DailyModel& m, const std::string& name) { return json(m.configOnline(name)); })},
    {"configRunning",
     byName("configRunning",
            [](const store::DailyModel& m, const std::string& name) { return json(m.configRunning(name)); })},
    {"configLoadRefusal", byName("configLoadRefusal",
                                 [](const store::DailyModel& m, const std::string& name) {
                                   return bench::textOrNull(m.configLoadRefusal(name));
                                 })},
    {"isComfy", byName("isComfy", [](const store::DailyModel& m,
                                     const std::string& name) { return json(m.isComfy(name)); })},
    {"configOrder",
     [](BenchSession& s, const json&) { BenchSession::answer("configOrder", s.model().configOrder()); }},
    {"recentOrDefault",
     [](BenchSession& s, const json&) {
       BenchSession::answer("recentOrDefault", s.model().recentOrDefault());
     }},
    {"selectedConfig",
     [](BenchSession& s, const json&) {
       BenchSession::answer("selectedConfig", bench::textOrNull(s.model().selectedConfig()));
     }},
    // [name]
    {"noteUsed",
     [](BenchSession& s, const json& args) {
       s.model().noteUsed(bench::text(args, 0, "noteUsed"));
       BenchSession::answer("noteUsed", nullptr);
     }},
    // [timeout]
    {"loadConfigs",
     [](BenchSession& s, const json& args) {
       s.model().loadConfigs(bench::number(args, 0, "loadConfigs"));
       BenchSession::answer("loadConfigs", nullptr);
     }},
    // [legacyOwnerFree]
    {"reconcileNativeSelection",
     [](BenchSession& s, const json& args) {
       s.model().reconcileNativeSelection(bench::flag(args, 0, "reconcileNativeSelection"));
       BenchSession::answer("reconcileNativeSelection", nullptr);
     }},
    // [target, timeout]
    {"observeLegacySelection",
     [](BenchSession& s, const json& args) {
       auto target =
           bench::target(bench::argument(args, 0, "observeLegacySelection"), "observeLegacySelection");
       if (!target) throw BenchUsageError("observeLegacySelection: the target is required");
       s.model().observeLegacySelection(*target, bench::number(args, 1, "observeLegacySelection"));
       BenchSession::answer("observeLegacySelection", nullptr);
     }},
    // [target, generation, revision]
    {"acceptsLegacySelectionObservation",
     [](BenchSession& s, const json& args) {
       const char* call = "acceptsLegacySelectionObservation";
       auto target = bench::target(bench::argument(args, 0, call), call);
       if (!target) throw BenchUsageError(std::string(call) + ": the target is required");
       BenchSession::answer(
           call, s.model().acceptsLegacySelectionObservation(
                     *target, store::StatusObservations::Token(std::int64_t(bench::number(args, 1, call))),
                     std::int64_t(bench::number(args, 2, call))));
     }},
    {"loadSelectedNativePlans",
     [](BenchSession& s, const json&) {
       s.model().loadSelectedNativePlans();
       BenchSession::answer("loadSelectedNativePlans", nullptr);
     }},
    // [gpus]
    {"connectionIDs",
     [](BenchSession&, const json& args) {
       BenchSession::answer("connectionIDs",
                            store::DailyModel::connectionIDs(
                                bench::gpus(bench::argument(args, 0, "connectionIDs"), "connectionIDs")));
     }},
    // The unpublished state of these reads that tests look at.
    {"modelReads",
     [](BenchSession& s, const json&) {
       const store::DailyModel& m = s.model();
       BenchSession::answer(
           "modelReads",
           {{"planning", m.planning()},
            {"loadingGPUs", m.loadingGPUs()},
            {"gpuRefreshPending", m.gpuRefreshPending()},
            {"gpuPlansPending", m.gpuPlansPending()},
            {"inventoryGeneration", m.inventoryGeneration()},
            {"legacyRebindInFlight", m.legacyRebindInFlight()},
            {"legacyRebindAttemptGeneration",
             m.legacyRebindAttemptGeneration() ? json(*m.legacyRebindAttemptGeneration()) : json()},
            {"nodeMutationError", bench::textOrNull(m.nodeMutationError())}});
     }},
};

}  // namespace
