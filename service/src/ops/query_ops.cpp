/*
 * Answers the read ops in two ways. status, doctor, models_list, operations_get and
 * calibration_status build their reply in the process, from the daemon record, its journal and the
 * files under its home, with the daemon mutex held throughout. read_adapter instead translates the
 * request into a command under the mutex, and run_reader releases the mutex, runs that command as
 * a child with a deadline and turns its output into the reply.
 */
#include "ops/query_ops.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "commands/engines.h"
#include "commands/lifecycle.h"
#include "commands/writes.h"
#include "observe/facts.h"
#include "platform/reads.h"
#include "reservations/calibration_reservation.h"
#include "reservations/projection.h"
#include "store/catalog.h"
#include "store/journal.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>

namespace query_ops {
namespace {

using ordered_json = nlohmann::ordered_json;
using op::refuse;
using protocol::ErrorCode;

constexpr std::size_t kJournalTail = 20;
constexpr auto kReaderDeadline = std::chrono::seconds(20);

constexpr std::string_view kOutsideChangeAction =
    "make the change through the daemon (owner of the lane), or ask the operator";

// The runtime tool's command for a read op, as the settings-write
// translation builds it.
result::Result<ReaderCommand, writes::Refusal> reader_command(const Daemon& daemon,
                                                              const protocol::Request& request) {
  auto command = writes::command(daemon.home, daemon.repo, request.op, request.params);
  if (!command) return result::Failure<writes::Refusal>{command.error()};
  return ReaderCommand{std::move(command->argv), std::move(command->lane)};
}

ordered_json problems_since_state(const Daemon& daemon) {
  ordered_json problems = ordered_json::array();
  // Compares the watched files as they are now with the fingerprints in the newest state record.
  // If that record has seq 41, a file that differs is reported as changed "after journal #41".
  // Without a state record there is nothing to compare with, so no problem is listed.
  const auto& state = daemon.journal.newest_state();
  if (!state) return problems;
  const ordered_json current = journal::watched_fingerprints(daemon.home);
  const auto& recorded = json_forms::member(*state, "files");
  const std::string seq = json_forms::compact(json_forms::member(*state, "seq"));
  // The watched files come in their fixed order.
  for (const auto& [name, print] : current.items()) {
    if (json_forms::equal(print, json_forms::member(recorded, name))) continue;
    problems.push_back({{"reason", name + " changed outside the daemon (after journal #" + seq + ")"},
                        {"action", kOutsideChangeAction}});
  }
  return problems;
}

// The exit status has a meaning only after a normal exit, so a child ended by a signal counts as
// failed.
bool exited_zero(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// A plan counts only when it is a registered plan of the model asked for.
bool registered_plan(const ordered_json& plan, const ordered_json& params) {
  if (!plan.is_object()) return false;
  const auto& model = json_forms::member(plan, "model");
  const auto requested = op::text_param(params, "model");
  // A plan that names a model must match the requested one exactly. A plan without a model name
  // passes this step only if the request named none either; a mismatch in one direction or the
  // other is refused.
  if (model.is_string()) {
    if (!requested || *requested != model.get<std::string>()) return false;
  } else if (requested) {
    return false;
  }
  const auto& registered = json_forms::member(plan, "registered");
  return registered.is_boolean() && registered.get<bool>() &&
         json_forms::member(plan, "settings").is_object();
}

}  // namespace

Outcome status(Call& call) {
  auto record = call.daemon.status();
  if (!record) return refuse(ErrorCode::NOT_READY, record.error());
  json_forms::swap_remove(*record, "daily_health");
  json_forms::swap_remove(*record, "problems");
  return std::move(record).value();
}

Outcome doctor(Call& call) {
  const Daemon& daemon = call.daemon;
  ordered_json result = ordered_json::object();
  result["problems"] = problems_since_state(daemon);
  auto in_flight = daemon.journal.in_flight();
  // With no operation in flight the key is still present and holds null.
  result["in_flight"] = in_flight ? *in_flight : ordered_json();
  auto newest = daemon.journal.tail(kJournalTail);
  if (!newest) return refuse(ErrorCode::NOT_READY, newest.error());
  ordered_json tail = ordered_json::array();
  for (auto& record : *newest) tail.push_back(std::move(record));
  result["journal_tail"] = std::move(tail);
  return result;
}

Outcome models_list(Call& call) {
  auto models = catalog::models(call.daemon.home);
  if (!models) return refuse(ErrorCode::NOT_READY, models.error());
  ordered_json entries = ordered_json::array();
  // Read once before the loop, so the choices of every entry are worked out from the same
  // settings.
  const auto settings = engines::settings(call.daemon.home);
  for (auto& entry : *models) {
    engines::list_choices(call.daemon.home, settings, entry);
    entries.push_back(std::move(entry));
  }
  return ordered_json{{"models", std::move(entries)}};
}

Outcome operations_get(Call& call) {
  // No id (or one that is not text) matches nothing: the answer is the one
  // fixed text for every id the journal cannot show, which callers match.
  const std::string id = op::text_param(call.request.params, "operation_id").value_or("");
  // The journal's index knows the operation's records; only they are read.
  auto mine = call.daemon.journal.of_op(id);
  if (!mine) return refuse(ErrorCode::NOT_READY, mine.error());
  ordered_json records = ordered_json::array();
  for (auto& record : *mine) records.push_back(std::move(record));
  if (records.empty()) return refuse(ErrorCode::INVALID_REQUEST, "unknown operation_id");
  ordered_json log_tail;
  // The log path is taken from the operation's first record. The tail stays null when that record
  // has no text there, or when neither the kept output nor the file gives one; the records are
  // returned all the same.
  const auto& log = json_forms::member(records.front(), "log");
  if (log.is_string()) {
    // A log the disk refused has its tail, and why, kept by the service.
    if (auto kept = lifecycle::kept_output(log.get<std::string>()))
      log_tail = *kept;
    else if (auto tail = facts::log_tail(log.get<std::string>()))
      log_tail = *tail;
  }
  return ordered_json{{"records", std::move(records)}, {"log_tail", std::move(log_tail)}};
}

Outcome calibration_status(Call& call) {
  auto model_home = catalog::model_home(call.daemon.home);
  if (!model_home) return refuse(ErrorCode::NOT_READY, model_home.error());
  return ordered_json{{"calibration_reservations", calibration_reservation::status(*model_home)},
                      {"diagnostic_return_pending", calibration_reservation::pending_intent(*model_home)}};
}

Outcome read_adapter(Call& call) {
  auto command = reader_command(call.daemon, call.request);
  // The command is built while the mutex is still held, since it reads the daemon record. The
  // refusal path gives the mutex back too, so read_adapter returns with it released on either
  // path.
  if (!command) {
    call.unlock();
    return refuse(command.error().home ? ErrorCode::NOT_READY : ErrorCode::INVALID_REQUEST,
                  command.error().text);
  }
  return run_reader(call, *command);
}

// Must be entered with the daemon mutex held and returns with it released, so a caller must not
// touch the daemon afterwards.
Outcome run_reader(Call& call, const ReaderCommand& command) {
  const Daemon& daemon = call.daemon;
  const lifecycle::Lane* lane = lifecycle::lane(command.lane);
  // A command whose lane name is unknown runs with the daemon's own Python, not a lane's. The -B
  // below keeps Python from writing bytecode files.
  reads::Command child(lane ? lifecycle::python(daemon.home, *lane, daemon.python) : daemon.python);
  child.arg("-B");
  for (auto& word : lifecycle::daily_selection_argv(command.argv, daemon.registry_id))
    child.arg(std::move(word));
  child.env("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  child.env("PIMLAX_DAILY_HOME", daemon.home.string());
  child.env("ZUNOR_DAILY_HOME", daemon.home.string());
  lifecycle::selection_env(child, daemon.registry_id);
  // Copied before the unlock, so the checks on the child's output work on local values alone.
  const std::string op = call.request.op;
  const ordered_json params = call.request.params;

  // From here on the daemon is not touched: other requests go ahead while
  // the child runs.
  call.unlock();
  // The 20 seconds start here, so time spent waiting for the mutex does not shorten the child's
  // run.
  auto run = reads::capture_until(child, reads::Clock::now() + kReaderDeadline);
  if (!run) return refuse(ErrorCode::NOT_READY, run.error().message);
  const std::string out = text::lossy_utf8(run->out);
  // Standard output goes into the refusal ahead of standard error, so a reason the child printed
  // on either is kept. Bytes that are not UTF-8 are replaced, as a JSON string must hold valid
  // text.
  if (!exited_zero(run->status)) return refuse(ErrorCode::NOT_READY, out + text::lossy_utf8(run->err));

  auto parsed = json_forms::read(run->out);
  if (op == "models.plan") {
    if (!parsed) return refuse(ErrorCode::NOT_READY, "models.plan returned invalid JSON: " + parsed.error());
    if (!registered_plan(*parsed, params))
      return refuse(ErrorCode::NOT_READY, "models.plan returned no registered model plan");
    return std::move(parsed).value();
  }
  // Only models.plan insists on JSON. For the other ops, output that does not parse is still a
  // success and is returned as plain text under "text".
  if (!parsed) return ordered_json{{"text", out}};
  return std::move(parsed).value();
}

}  // namespace query_ops
