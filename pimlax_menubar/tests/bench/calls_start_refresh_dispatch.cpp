// The bench's calls for the store's start-up, timer, status refresh, client
// settings reads and action dispatch.
#include "bench_records.h"
#include "bench_session.h"
#include "client/daemon_client.h"
#include "store/agents_model.h"
#include "store/agents_state.h"
#include "store/shell_model.h"
#include "store/status_state.h"
#include "store/store_env.h"

namespace {

using nlohmann::json;

// Gives the handlers below the model's runner, or throws a usage error that starts with the call's
// name when the model has none. The three off-thread calls use it to initialise a by-value
// capture, so the check runs before any work is handed over and the work keeps its own copy.
const DailyCLI& runner(BenchSession& session, const char* call) {
  if (!session.model().cli()) throw BenchUsageError(std::string(call) + ": the store has no runner");
  return *session.model().cli();
}

// Turns JSON steps into op and params pairs, keeping order and duplicates. For example,
// [["models.serve", {"model": "demo-7b"}]] gives one pair, and an empty list gives an empty
// vector. The params may be any JSON value, since only the op's type is checked here.
std::vector<std::pair<std::string, json>> serviceSteps(const json& value) {
  std::vector<std::pair<std::string, json>> steps;
  // Iterating a JSON null yields nothing and iterating an object yields its values, so without
  // this check a wrong type could pass for a list of steps.
  if (!value.is_array()) throw BenchUsageError("runDaemon: the steps are a list of [op, params]");
  for (const auto& step : value) {
    // The order of the tests matters: step[0] may only be read once the step is known to be an
    // array with two elements.
    if (!step.is_array() || step.size() != 2 || !step[0].is_string()) {
      throw BenchUsageError("runDaemon: " + step.dump() + " is not [op, params]");
    }
    steps.emplace_back(step[0].get<std::string>(), step[1]);
  }
  return steps;
}

// Each entry pairs a call's name with its handler. A handler whose work completes through a
// callback answers null once that work is handed over, and reports the outcome later through
// finished() under the same name. The others put their result, or null, straight into the answer.
const BenchCalls startRefreshDispatch{
    // [timeout]
    {"refresh",
     [](BenchSession& s, const json& args) {
       s.model().refresh(bench::number(args, 0, "refresh"));
       BenchSession::answer("refresh", nullptr);
     }},
    // []: DONE when the runner was located (the embedded runtime's
    // preparation may come later).
    {"locate",
     [](BenchSession& s, const json&) {
       // expect() comes before the work starts and arrived() comes first in the completion, so the
       // two stay in order even if the completion runs before locate returns. The completion holds
       // the session by reference, so the session must outlive it.
       s.expect();
       s.model().locate([&s] {
         s.arrived();
         BenchSession::finished("locate", nullptr);
       });
       BenchSession::answer("locate", nullptr);
     }},
    {"relocateIfChanged",
     [](BenchSession& s, const json&) {
       BenchSession::answer("relocateIfChanged", s.model().relocateIfChanged());
     }},
    {"checkLoadRequest",
     [](BenchSession& s, const json&) {
       s.model().checkLoadRequest();
       BenchSession::answer("checkLoadRequest", nullptr);
     }},
    // [target or null, generation]
    {"acceptsStatusObservation",
     [](BenchSession& s, const json& args) {
       auto target =
           bench::target(bench::argument(args, 0, "acceptsStatusObservation"), "acceptsStatusObservation");
       // The generation comes from the caller, not from the model, so a test can offer a current,
       // an old or a never-issued token and see which the store accepts.
       auto generation = std::int64_t(bench::number(args, 1, "acceptsStatusObservation"));
       BenchSession::answer(
           "acceptsStatusObservation",
           s.model().acceptsStatusObservation(target, store::StatusObservations::Token(generation)));
     }},
    {"acceptsClientObservation",
     [](BenchSession& s, const json& args) {
       auto target =
           bench::target(bench::argument(args, 0, "acceptsClientObservation"), "acceptsClientObservation");
       auto generation = std::int64_t(bench::number(args, 1, "acceptsClientObservation"));
       BenchSession::answer("acceptsClientObservation", s.model().agents().acceptsClientObservation(
                                                            target, store::ClientReads::Token(generation)));
     }},
    // [timeout]: with the store's runner, a deadline that many seconds away.
    {"readCalibrationObservation",
     [](BenchSession& s, const json& args) {
       // The deadline is fixed here, before the hand-over, so time spent waiting for the work to
       // begin counts against it. A timeout of 2 taken when now() is 100 gives 102, however late
       // the read starts.
       double deadline = DaemonClient::now() + bench::number(args, 0, "readCalibrationObservation");
       // The first function does the work and the second receives its return value. The work
       // captures the runner, deadline and environment by value and does not refer to the session
       // or its model.
       s.offThread(
           [cli = runner(s, "readCalibrationObservation"), deadline,
            environment = s.model().environment()](std::stop_token stop) {
             return store::DailyModel::readCalibrationObservation(store::StoreEnv::real(), cli, deadline,
                                                                  environment, stop);
           },
           [](CalibrationObservation observation) {
             BenchSession::finished("readCalibrationObservation", bench::observationJSON(observation));
           });
       BenchSession::answer("readCalibrationObservation", nullptr);
     }},
    // [target or null, timeout]
    {"readClients",
     [](BenchSession& s, const json& args) {
       auto target = bench::target(bench::argument(args, 0, "readClients"), "readClients");
       double deadline = DaemonClient::now() + bench::number(args, 1, "readClients");
       s.offThread(
           [cli = runner(s, "readClients"), target, deadline,
            environment = s.model().environment()](std::stop_token stop) {
             // The result goes only into the DONE record. To put a client result into the store, a
             // test calls publishClients separately.
             return store::AgentsModel::readClients(store::StoreEnv::real(), cli, target, deadline,
                                                    environment, stop);
           },
           [](CommandResult result) { BenchSession::finished("readClients", bench::resultJSON(result)); });
       BenchSession::answer("readClients", nullptr);
     }},
    // [{"code": N, "output": TEXT}, preserveOnFailure]
    {"publishClients",
     [](BenchSession& s, const json& args) {
       const json& result = bench::argument(args, 0, "publishClients");
       // Type and presence are tested before each lookup, because indexing a const JSON object
       // needs the key to exist. {"code": 0, "output": ""} passes, while a code of "0" or 1.5 is
       // refused.
       if (!result.is_object() || !result.contains("code") || !result["code"].is_number_integer() ||
           !result.contains("output") || !result["output"].is_string()) {
         throw BenchUsageError("publishClients: " + result.dump() + " is not {\"code\", \"output\"}");
       }
       s.model().agents().publishClients(
           {result["code"].get<std::int32_t>(), result["output"].get<std::string>()},
           bench::flag(args, 1, "publishClients"));
       BenchSession::answer("publishClients", nullptr);
     }},
    // [home, bundle]: DONE with the completion's text, null on success.
    {"initMetalHome",
     [](BenchSession& s, const json& args) {
       s.expect();
       s.model().shell().initMetalHome(bench::text(args, 0, "initMetalHome"),
                                       bench::text(args, 1, "initMetalHome"),
                                       [&s](std::optional<std::string> text) {
                                         s.arrived();
                                         // Only a missing text becomes null. An empty string is
                                         // still reported as a string, so it is not mistaken for
                                         // success.
                                         BenchSession::finished("initMetalHome", text ? json(*text) : json());
                                       });
       BenchSession::answer("initMetalHome", nullptr);
     }},
    // [arguments, target or null, start-up time-out]: with the store's
    // runner and environment, on the store's executor.
    {"perform",
     [](BenchSession& s, const json& args) {
       auto words = bench::words(bench::argument(args, 0, "perform"), "perform");
       auto target = bench::target(bench::argument(args, 1, "perform"), "perform");
       // Unlike the two reads above, this passes the time-out on as a duration and does not turn
       // it into a deadline first.
       double timeout = bench::number(args, 2, "perform");
       s.offThread(
           [cli = runner(s, "perform"), words, target, timeout,
            environment = s.model().environment()](std::stop_token stop) {
             return store::DailyModel::perform(store::StoreEnv::real(), cli, words, target, timeout,
                                               environment, stop);
           },
           [](CommandResult result) { BenchSession::finished("perform", bench::resultJSON(result)); });
       BenchSession::answer("perform", nullptr);
     }},
    // [steps, target or null, model to re-read or null]: DONE when the
    // completion is called (only after every step passed).
    {"runSequence",
     [](BenchSession& s, const json& args) {
       std::vector<std::vector<std::string>> steps;
       const json& list = bench::argument(args, 0, "runSequence");
       // Iterating a JSON scalar yields the scalar itself once, so a bare string would otherwise
       // be taken for a single step.
       if (!list.is_array()) throw BenchUsageError("runSequence: the steps are a list of argument lists");
       for (const auto& step : list) steps.push_back(bench::words(step, "runSequence"));
       // The position is checked before args[1] is read, so a call may leave out the trailing
       // arguments. A missing target gives nullopt.
       auto target = bench::hasArgument(args, 1) ? bench::target(args[1], "runSequence") : std::nullopt;
       std::optional<std::string> reread;
       // A missing third argument and an explicit null both leave reread empty; anything else is
       // read as text.
       if (bench::hasArgument(args, 2) && !args[2].is_null()) reread = bench::text(args, 2, "runSequence");
       s.model().runSequence(std::move(steps), std::move(target), std::move(reread),
                             [] { BenchSession::finished("runSequence", nullptr); });
       BenchSession::answer("runSequence", nullptr);
     }},
    // [title, [[op, params], ...]]: DONE with the completion's flag.
    {"runDaemon",
     [](BenchSession& s, const json& args) {
       // The steps are converted while the arguments are evaluated, so a malformed step throws
       // before runDaemon is entered. DONE comes with false as well as true, whereas runSequence
       // reports only completion.
       s.model().runDaemon(bench::text(args, 0, "runDaemon"),
                           serviceSteps(bench::argument(args, 1, "runDaemon")),
                           [](bool passed) { BenchSession::finished("runDaemon", passed); });
       BenchSession::answer("runDaemon", nullptr);
     }},
    {"symbol",
     [](BenchSession& s, const json&) { BenchSession::answer("symbol", s.model().shell().symbol()); }},
    {"title", [](BenchSession& s, const json&) { BenchSession::answer("title", s.model().shell().title()); }},
    {"canStart",
     [](BenchSession& s, const json&) { BenchSession::answer("canStart", s.model().canStart()); }},
    {"canStop", [](BenchSession& s, const json&) { BenchSession::answer("canStop", s.model().canStop()); }},
    {"radeonOwnedByImage",
     [](BenchSession& s, const json&) {
       BenchSession::answer("radeonOwnedByImage", s.model().radeonOwnedByImage());
     }},
    {"home", [](BenchSession&, const json&) { BenchSession::answer("home", store::DailyModel::home()); }},
    {"suggestedHome",
     [](BenchSession&, const json&) {
       // Called on the class, without a model, so the answer does not depend on this session.
       BenchSession::answer("suggestedHome", store::DailyModel::suggestedHome());
     }},
    // The store's unpublished counters and flags that tests look at.
    {"counters",
     [](BenchSession& s, const json&) {
       const store::DailyModel& m = s.model();
       // Each inner pair starts with a string, which makes the JSON library build an object from
       // the braces. Unset optionals are written as null and not left out, so the keys stay the
       // same and a generation of 0 differs from none. Without a runner the whole "runner" value
       // is null; with one that has no home, only its "home" is.
       BenchSession::answer(
           "counters", {{"ticks", m.ticks()},
                        {"observationGeneration", m.observationGeneration()},
                        {"statusGeneration", m.statusGeneration() ? json(*m.statusGeneration()) : json()},
                        {"statusRevision", m.statusRevision()},
                        {"clientReadGeneration", m.agents().clientReadGeneration()},
                        {"inventoryGeneration", m.inventoryGeneration()},
                        {"seenLoadRequest", m.seenLoadRequest() ? json(*m.seenLoadRequest()) : json()},
                        {"refreshing", m.refreshing()},
                        {"runner", m.cli() ? json({{"python", m.cli()->python},
                                                   {"script", m.cli()->script},
                                                   {"home", m.cli()->home ? json(*m.cli()->home) : json()},
                                                   {"metal_only", m.cli()->metalOnly}})
                                           : json()}});
     }},
};

}  // namespace
