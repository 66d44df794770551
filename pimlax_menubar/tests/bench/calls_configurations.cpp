// The bench's calls for loading a configuration, the configuration edits and
// the configuration calibration.
#include "bench_records.h"
#include "bench_session.h"
#include "store/status_state.h"

namespace {

using nlohmann::json;

json opJSON(const std::pair<std::string, json>& op) { return {{"op", op.first}, {"params", op.second}}; }

// A call [old, new] whose completion prints DONE with the new name. The
// completion runs only on success, so `idle` does not wait for it.
BenchCall renaming(const char* name, void (store::DailyModel::*method)(const std::string&, const std::string&,
                                                                       std::function<void()>)) {
  return [name, method](BenchSession& s, const json& args) {
    std::string newName = bench::text(args, 1, name);
    (s.model().*method)(bench::text(args, 0, name), newName,
                        [name, newName] { BenchSession::finished(name, newName); });
    BenchSession::answer(name, nullptr);
  };
}

const BenchCalls configurations{
    // [model, gpu or null]
    {"newConfig",
     [](BenchSession& s, const json& args) {
       std::optional<GPUDevice> gpu;
       if (bench::hasArgument(args, 1) && !args[1].is_null())
         gpu = bench::gpus(json::array({args[1]}), "newConfig").at(0);
       s.model().newConfig(bench::text(args, 0, "newConfig"), gpu);
       BenchSession::answer("newConfig", nullptr);
     }},
    // [name, rebind]
    {"loadConfig",
     [](BenchSession& s, const json& args) {
       s.model().loadConfig(bench::text(args, 0, "loadConfig"), bench::flag(args, 1, "loadConfig"));
       BenchSession::answer("loadConfig", nullptr);
     }},
    {"duplicateConfig", bench::nameAction("duplicateConfig", &store::DailyModel::duplicateConfig)},
    {"renameNew", renaming("renameNew", &store::DailyModel::renameNew)},
    // {"op", "params"} or null
    {"saveOp",
     [](BenchSession& s, const json& args) {
       auto op = s.model().saveOp(bench::text(args, 0, "saveOp"));
       BenchSession::answer("saveOp", op ? opJSON(*op) : json());
     }},
    // [action, name, extra or absent]
    {"configOp",
     [](BenchSession&, const json& args) {
       json extra = bench::hasArgument(args, 2) ? args[2] : json::object();
       if (!extra.is_object()) throw BenchUsageError("configOp: the extra params are an object");
       BenchSession::answer("configOp",
                            opJSON(store::DailyModel::configOp(bench::text(args, 0, "configOp"),
                                                               bench::text(args, 1, "configOp"), extra)));
     }},
    // [name]: DONE with the name after a save that succeeded.
    {"saveConfig",
     [](BenchSession& s, const json& args) {
       std::string name = bench::text(args, 0, "saveConfig");
       s.model().saveConfig(name, [name] { BenchSession::finished("saveConfig", name); });
       BenchSession::answer("saveConfig", nullptr);
     }},
    {"setDefaultConfig", bench::nameAction("setDefaultConfig", &store::DailyModel::setDefaultConfig)},
    {"renameConfig", renaming("renameConfig", &store::DailyModel::renameConfig)},
    {"deleteConfig", bench::nameAction("deleteConfig", &store::DailyModel::deleteConfig)},
    {"forgetConfig", bench::nameAction("forgetConfig", &store::DailyModel::forgetConfig)},
    // {"config", "generation"} or null
    {"calibrationSource",
     [](BenchSession& s, const json& args) {
       auto source = s.model().calibrationSource(bench::text(args, 0, "calibrationSource"));
       BenchSession::answer("calibrationSource", source ? json{{"config", source->config.object()},
                                                               {"generation", source->generation.count()}}
                                                        : json());
     }},
    {"loadConfigCalibration",
     bench::nameAction("loadConfigCalibration", &store::DailyModel::loadConfigCalibration)},
    {"configMeasureRefusal",
     [](BenchSession& s, const json& args) {
       BenchSession::answer(
           "configMeasureRefusal",
           bench::textOrNull(s.model().configMeasureRefusal(bench::text(args, 0, "configMeasureRefusal"))));
     }},
    {"measureConfig", bench::nameAction("measureConfig", &store::DailyModel::measureConfig)},
    // [name, pick as the calibration result writes one]
    {"adoptConfig",
     [](BenchSession& s, const json& args) {
       auto pick = Calibration::Pick::decode(bench::argument(args, 1, "adoptConfig"));
       if (!pick) throw BenchUsageError("adoptConfig: the pick needs a number \"amd_layers\"");
       s.model().adoptConfig(bench::text(args, 0, "adoptConfig"), *pick);
       BenchSession::answer("adoptConfig", nullptr);
     }},
};

}  // namespace
