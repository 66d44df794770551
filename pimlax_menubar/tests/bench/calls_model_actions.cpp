// The bench's calls for the model actions: load, eject and the deferred
// eject, the eject menu, save, adopt, measure, engines, and their lookups.
#include "bench_records.h"
#include "bench_session.h"
#include "store/shell_model.h"

namespace {

using nlohmann::json;

const BenchCalls modelActions{
    {"load", bench::nameAction("load", &store::DailyModel::load)},
    {"measure", bench::nameAction("measure", &store::DailyModel::measure)},
    // [model or null]
    {"eject",
     [](BenchSession& s, const json& args) {
       s.model().eject(bench::optionalText(args, 0, "eject"));
       BenchSession::answer("eject", nullptr);
     }},
    {"deferEject",
     [](BenchSession& s, const json&) {
       s.model().deferEject();
       BenchSession::answer("deferEject", nullptr);
     }},
    {"ejectRadeon",
     [](BenchSession& s, const json&) {
       s.model().ejectRadeon();
       BenchSession::answer("ejectRadeon", nullptr);
     }},
    // [model, load]
    {"save",
     [](BenchSession& s, const json& args) {
       s.model().save(bench::text(args, 0, "save"), bench::flag(args, 1, "save"));
       BenchSession::answer("save", nullptr);
     }},
    // [model, profile]
    {"adopt",
     [](BenchSession& s, const json& args) {
       s.model().adopt(bench::text(args, 0, "adopt"), bench::text(args, 1, "adopt"));
       BenchSession::answer("adopt", nullptr);
     }},
    // [model, engine]
    {"setEngine",
     [](BenchSession& s, const json& args) {
       s.model().setEngine(bench::text(args, 0, "setEngine"), bench::text(args, 1, "setEngine"));
       BenchSession::answer("setEngine", nullptr);
     }},
    {"loadEngines",
     [](BenchSession& s, const json&) {
       s.model().loadEngines();
       BenchSession::answer("loadEngines", nullptr);
     }},
    {"ownsModel",
     [](BenchSession& s, const json& args) {
       BenchSession::answer("ownsModel", s.model().ownsModel(bench::text(args, 0, "ownsModel")));
     }},
    {"isConnected",
     [](BenchSession& s, const json& args) {
       BenchSession::answer("isConnected", s.model().isConnected(bench::text(args, 0, "isConnected")));
     }},
    {"registered",
     [](BenchSession& s, const json&) {
       json ids = json::array();
       for (const auto& row : s.model().registered()) ids.push_back(row.id);
       BenchSession::answer("registered", ids);
     }},
    {"canDeferEject",
     [](BenchSession& s, const json&) { BenchSession::answer("canDeferEject", s.model().canDeferEject()); }},
    {"canEjectRadeon",
     [](BenchSession& s, const json&) {
       BenchSession::answer("canEjectRadeon", s.model().canEjectRadeon());
     }},
    // [{"title", "enabled"}, ...]
    {"ejectables",
     [](BenchSession& s, const json&) {
       json entries = json::array();
       for (const auto& entry : s.model().shell().ejectables())
         entries.push_back({{"title", entry.title}, {"enabled", entry.enabled}});
       BenchSession::answer("ejectables", entries);
     }},
    // [index]: runs the action of that entry of the menu as it is now.
    {"ejectable",
     [](BenchSession& s, const json& args) {
       auto entries = s.model().shell().ejectables();
       auto index = std::size_t(bench::number(args, 0, "ejectable"));
       if (index >= entries.size()) throw BenchUsageError("ejectable: the menu has no entry " + args.dump());
       entries[index].eject();
       BenchSession::answer("ejectable", nullptr);
     }},
};

}  // namespace
