/*
 * Carries out the ops that change something: settings the daemon writes itself, runs of the
 * runtime tool, and the start and cancel of a calibration. The gates come first: a fresh status
 * and no operation in flight for writes and calibration runs, then the writer check of the lane.
 * After them a request either changes a settings file and is journalled, or becomes a worker
 * operation through tool_run. Cancelling goes the other way round, as it needs an operation in
 * flight and leaves its request in a file.
 */
#include "ops/write_ops.h"

#include "base/fd.h"
#include "base/json_forms.h"
#include "base/text.h"
#include "commands/engines.h"
#include "commands/lifecycle.h"
#include "commands/writes.h"
#include "ops/worker_run.h"
#include "platform/durable.h"
#include "store/journal.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>

namespace write_ops {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using op::refuse;
using op::text_param;
using protocol::ErrorCode;

// Moves an error from a Result of one value type to a Result of another; call it only on a failed
// result.
template <class T>
result::Failure<ControlError> pass(const result::Result<T, ControlError>& failed) {
  return {failed.error()};
}

// An absent text becomes JSON null, so the key "by" is present in a record even when the request
// names nobody.
ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json();
}

// The daemon's own write of a settings file: "write", then "state" with the
// watched files as they are now, so that doctor does not take the change
// for one made outside the daemon.
op::Check journal_write(Daemon& daemon, ordered_json record) {
  if (auto written = op::append(daemon, "write", std::move(record)); !written) return pass(written);
  // The fingerprints are taken at this moment, so the settings file must already have its new
  // content when this function is called.
  if (auto state = op::append(daemon, "state", {{"files", journal::watched_fingerprints(daemon.home)}});
      !state)
    return pass(state);
  return {};
}

Outcome sd_write(Call& call) {
  Daemon& daemon = call.daemon;
  const auto by = text_param(call.request.params, "by");
  // The writer check stands before the call that takes the choices, so a refused caller gets no
  // further than this.
  if (auto writer = op::lane_writer(daemon.daemon_dir, "sd", by); !writer) return pass(writer);
  auto keys = writes::sd_choices(daemon.home, call.request.params);
  if (!keys) return refuse(ErrorCode::INVALID_REQUEST, keys.error());
  // The keys are copied into the record rather than moved, because the reply below names them
  // again.
  ordered_json record = {
      {"lane", "sd"}, {"file", "sd-config.json"}, {"keys", *keys}, {"by", text_or_null(by)}};
  if (auto journalled = journal_write(daemon, std::move(record)); !journalled) return pass(journalled);
  return ordered_json{{"written", *keys}};
}

Outcome engine_write(Call& call) {
  Daemon& daemon = call.daemon;
  const auto& params = call.request.params;
  const auto by = text_param(params, "by");
  if (auto writer = op::lane_writer(daemon.daemon_dir, "llm", by); !writer) return pass(writer);
  const auto model = text_param(params, "model");
  if (!model) return refuse(ErrorCode::INVALID_REQUEST, "model is required");
  // The engine may be absent from the request; it is then handed on as an empty optional, while a
  // missing model has already been refused.
  if (auto set = engines::set(daemon.home, *model, text_param(params, "engine")); !set)
    return refuse(ErrorCode::INVALID_REQUEST, set.error());
  ordered_json record = {{"lane", "llm"},
                         {"file", "settings.json"},
                         {"model", *model},
                         {"keys", {"engine"}},
                         {"by", text_or_null(by)}};
  if (auto journalled = journal_write(daemon, std::move(record)); !journalled) return pass(journalled);
  return ordered_json{{"written", {"engine"}}};
}

// The tool's command for the op, after the writer check of its lane, run as
// an operation of that lane.
Outcome tool_run(Call& call) {
  Daemon& daemon = call.daemon;
  const auto& params = call.request.params;
  // The translation has to precede the writer check, since the command it builds is what names the
  // lane.
  auto command = writes::command(daemon.home, daemon.repo, call.request.op, params);
  // A failure marked `home` is answered as NOT_READY, any other as INVALID_REQUEST, so the caller
  // can tell a daemon-side condition from a bad request.
  if (!command)
    return refuse(command.error().home ? ErrorCode::NOT_READY : ErrorCode::INVALID_REQUEST,
                  command.error().text);
  const auto by = text_param(params, "by");
  if (auto writer = op::lane_writer(daemon.daemon_dir, command->lane, by); !writer) return pass(writer);
  const lifecycle::Lane* lane = lifecycle::lane(command->lane);
  if (!lane) return refuse(ErrorCode::INVALID_REQUEST, "unknown lane");
  return worker_run::run(call, *lane, call.request.op, text_param(params, "model"), by, command->argv,
                         std::nullopt, std::move(command->snapshot));
}

}  // namespace

Outcome write(Call& call) {
  Daemon& daemon = call.daemon;
  if (auto status = daemon.fresh(call.request); !status) return pass(status);
  if (auto busy = op::not_in_flight(daemon); !busy) return pass(busy);
  // Only the targets "sd" and "engine" are handled here; another target, or none, falls through to
  // the tool like the other ops.
  if (call.request.op == "settings.set") {
    const auto target = text_param(call.request.params, "target");
    if (target == "sd") return sd_write(call);
    if (target == "engine") return engine_write(call);
  }
  return tool_run(call);
}

Outcome calibration_run(Call& call) {
  Daemon& daemon = call.daemon;
  auto status = daemon.fresh(call.request);
  if (!status) return pass(status);
  // Whatever is not exactly the text "stopped", a missing state included, refuses the run.
  if (json_forms::member(*status, "state") != "stopped")
    return refuse(ErrorCode::NOT_READY, "calibration requires a checked-stopped target GPU");
  if (auto busy = op::not_in_flight(daemon); !busy) return pass(busy);
  return tool_run(call);
}

Outcome calibration_cancel(Call& call) {
  Daemon& daemon = call.daemon;
  const auto& params = call.request.params;
  const auto id = text_param(params, "operation_id");
  if (!id) return refuse(ErrorCode::INVALID_REQUEST, "operation_id is required");

  const auto running = daemon.journal.in_flight();
  // The id has to match the operation in flight and that operation has to be a calibration, so
  // neither a finished calibration nor a running model load can be cancelled here.
  if (!running || json_forms::member(*running, "op_id") != *id ||
      json_forms::member(*running, "op") != "calibration.run")
    return refuse(ErrorCode::INVALID_REQUEST, *id + " is not a running calibration");

  const auto by = text_param(params, "by");
  const auto& lane = json_forms::member(*running, "lane");
  // A lane that is not a string is checked as the empty name instead of throwing from get.
  if (auto writer = op::lane_writer(daemon.daemon_dir, lane.is_string() ? lane.get<std::string>() : "", by);
      !writer)
    return pass(writer);

  const auto& log = json_forms::member(*running, "log");
  if (!log.is_string())
    return refuse(ErrorCode::NOT_READY, *id + " has no operation log to place a cancel request beside");

  // A repeated cancel finds its record in the journal, skips both steps and gets the same reply as
  // the first one.
  if (!daemon.journal.names("cancel-requested", ordered_json(*id))) {
    // The request file shares the log's folder and stem: a log at /d/op-7.log gives
    // /d/op-7.cancel.
    const fs::path cancel = fs::path(log.get<std::string>()).replace_extension("cancel");
    // An empty file put in place whole: a link or a FIFO planted at the
    // name is replaced, never written through or waited on. Owner-only, as
    // every file of the daemon directory.
    if (auto placed = durable::write_atomic(cancel, "", 0600); !placed)
      return refuse(ErrorCode::NOT_READY, cancel.string() + ": " + placed.error().text());
    // The record follows the file on purpose. If the append fails, a retry finds no record and
    // places the file again; with the order reversed, a failed file write would leave a record
    // that makes every retry skip it.
    if (auto appended = op::append(daemon, "cancel-requested", {{"op_id", *id}, {"by", text_or_null(by)}});
        !appended)
      return pass(appended);
  }
  // The reply confirms only that the request has been lodged; nothing here waits for the
  // calibration to end.
  return ordered_json{{"operation_id", *id}, {"deferred", true}, {"cancel_requested", true}};
}

}  // namespace write_ops
