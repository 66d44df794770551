/*
 * Answers control requests by looking the op up in a fixed table and running the body found there
 * under the daemon mutex. Most bodies live in other modules; the pairing and diagnostic ones are
 * here, next to the checks and helpers that bodies call for themselves. A body returns either a
 * JSON value or a ControlError, and `handle` alone turns that into a reply carrying the request's
 * id. Whatever a body reads from the daemon holds just as long as the mutex is held.
 */
#include "handler.h"

#include "catalog.h"
#include "diagnostic_reservation.h"
#include "facts.h"
#include "json_forms.h"
#include "lifecycle.h"
#include "lifecycle_ops.h"
#include "mcp_http.h"
#include "query_ops.h"
#include "write_ops.h"

#include <array>
#include <vector>

namespace handler {
namespace {

using protocol::ErrorCode;

// The agent pairing ops: no stale-state or lane check; a refusal text is an
// INVALID_REQUEST.
Outcome pairing(Call& call) {
  // Works from the daemon folder that `startup::serve` also gives to the endpoint, and does not
  // touch the journal through the record.
  auto outcome = mcp_http::control(call.daemon.daemon_dir, call.request.op, call.request.params);
  if (!outcome) return refuse(ErrorCode::INVALID_REQUEST, outcome.error());
  return std::move(outcome).value();
}

// The external diagnostic ops: the writer is checked before the stale state,
// so an undesignated tool learns nothing about the daemon's state.
Outcome diagnostic(Call& call) {
  Daemon& daemon = call.daemon;
  const protocol::Request& request = call.request;
  auto model_home = catalog::model_home(daemon.home);
  if (!model_home) return refuse(ErrorCode::NOT_READY, model_home.error());
  // The value is kept as well as tested: `apply` below receives the writer that was authorized
  // here.
  auto writer = diagnostic_reservation::authorize(daemon.daemon_dir, request.params);
  if (!writer) return refuse(ErrorCode::SETTING_UNSUPPORTED, writer.error());
  // This error already is a ControlError, so it is passed on with its own code; the steps around
  // it have plain texts and choose a code through `refuse`.
  if (auto fresh = daemon.fresh(request); !fresh) return result::Failure<ControlError>{fresh.error()};
  std::string registry;
  // The other two diagnostic ops, update and accept_return, go on with an empty registry text, so
  // a registry that cannot be read does not stop them.
  if (request.op == "diagnostics.reserve" || request.op == "diagnostics.resolve" ||
      request.op == "diagnostics.reconcile") {
    auto snapshot = daemon.live_registry();
    if (!snapshot) return refuse(ErrorCode::NOT_READY, snapshot.error());
    registry = std::move(*snapshot);
  }
  auto boot = facts::boot();
  // Read afresh for each request, and a failure refuses the op before anything is applied.
  if (!boot) return refuse(ErrorCode::NOT_READY, boot.error());
  auto applied = diagnostic_reservation::apply(*model_home, request.op, request.params, *boot, registry, *writer,
                                               daemon.daemon_dir / "journal.jsonl");
  if (!applied) return refuse(ErrorCode::PREFLIGHT_REFUSED, applied.error());
  return std::move(applied).value();
}

// Every parsed op, with its admission and body. A body that is not built
// yet answers "unsupported"; filling one in changes only its entry.
constexpr std::array<Route, 30> kRoutes = {{
    {"status", Class::inline_read, query_ops::status},
    {"doctor", Class::inline_read, query_ops::doctor},
    {"models.list", Class::inline_read, query_ops::models_list},
    {"operations.get", Class::inline_read, query_ops::operations_get},
    {"calibration.status", Class::inline_read, query_ops::calibration_status},
    {"models.plan", Class::read_adapter, query_ops::read_adapter},
    {"settings.get", Class::read_adapter, query_ops::read_adapter},
    {"metal.status", Class::read_adapter, query_ops::read_adapter},
    {"components.list", Class::read_adapter, query_ops::read_adapter},
    {"calibration.show", Class::read_adapter, query_ops::read_adapter},
    {"models.serve", Class::lifecycle, lifecycle_ops::serve},
    {"workers.stop", Class::lifecycle, lifecycle_ops::stop},
    {"calibration.run", Class::write, write_ops::calibration_run},
    {"calibration.cancel", Class::cancel, write_ops::calibration_cancel},
    {"settings.set", Class::write, write_ops::write},
    {"components.register", Class::write, write_ops::write},
    {"metal.start", Class::write, write_ops::write},
    {"metal.stop", Class::write, write_ops::write},
    {"diagnostics.reserve", Class::diagnostic, diagnostic},
    {"diagnostics.update", Class::diagnostic, diagnostic},
    {"diagnostics.accept_return", Class::diagnostic, diagnostic},
    {"diagnostics.resolve", Class::diagnostic, diagnostic},
    {"diagnostics.reconcile", Class::diagnostic, diagnostic},
    {"mcp.pairing.code", Class::pairing, pairing},
    {"mcp.pairing.renew", Class::pairing, pairing},
    {"mcp.pairings.list", Class::pairing, pairing},
    {"mcp.pairings.revoke", Class::pairing, pairing},
    {"requests.cancel", Class::unsupported, unsupported},
    {"recipes.list", Class::unsupported, unsupported},
    {"recipes.apply", Class::unsupported, unsupported},
}};

}  // namespace

// Matches the whole name, so "models" finds nothing although "models.list" exists. The pointer
// leads into a constant table and stays valid for the life of the process.
const Route* route(std::string_view op) {
  for (const auto& r : kRoutes)
    if (r.op == op) return &r;
  return nullptr;
}

// Locking the weak reference gives null when no shared_ptr owns the record, where shared_from_this
// would throw. Callers must therefore test the handle before giving it to a thread.
DaemonHandle handle_of(const Call& call) { return call.shared ? call.shared->weak_from_this().lock() : nullptr; }

Outcome unsupported(Call&) { return refuse(ErrorCode::INVALID_REQUEST, "unsupported"); }

// The admission class in the route is not consulted here; a body that should run without the mutex
// has to release it itself.
ordered_json handle(SharedDaemon& shared, const protocol::Request& request) {
  // A unique_lock rather than a lock_guard, because a body may unlock it through `call.lock`; the
  // destructor then unlocks only if it is still held. For the same reason nothing after the body
  // touches the daemon.
  std::unique_lock lock(shared.mutex);
  const Route* r = route(request.op);
  Call call{shared.daemon, lock, request, &shared};
  // A name outside the table gets the same answer as a row marked unsupported.
  Outcome outcome = r ? r->body(call) : unsupported(call);
  if (!outcome) return protocol::failure(request.id, outcome.error());
  return protocol::success(request.id, std::move(outcome).value());
}

// The answer can go stale as soon as the mutex is released, so a body should check and append
// under one hold of it.
Check not_in_flight(const Daemon& daemon) {
  if (daemon.journal.in_flight()) return refuse(ErrorCode::OPERATION_IN_PROGRESS, "another operation is in progress");
  return {};
}

// An owner entry may be one name or a list: "x" and ["x", "y"] both work, and list items that are
// not strings are skipped. With ["x", "y"], a `by` of "y" passes and "z" is refused with a text
// naming both writers.
Check lane_writer(const std::filesystem::path& daemon_dir, std::string_view lane,
                  const std::optional<std::string>& by) {
  const ordered_json owners = lifecycle::load(daemon_dir / "owners.json");
  std::vector<std::string> writers;
  if (owners.is_object()) {
    auto entry = owners.find(std::string(lane));
    if (entry != owners.end()) {
      if (entry->is_string()) {
        writers.push_back(entry->get<std::string>());
      } else if (entry->is_array()) {
        for (const auto& w : *entry)
          if (w.is_string()) writers.push_back(w.get<std::string>());
      }
    }
  }
  const std::string name(lane);
  // A missing lane, an empty list and a file that is not an object all end here, so a lane without
  // an owner can be written by nobody.
  if (writers.empty())
    return refuse(ErrorCode::SETTING_UNSUPPORTED, "no owner for lane " + name + " in owners.json (operator)");
  // A request without `by` matches no writer and falls through to the refusal.
  for (const auto& w : writers)
    if (by && *by == w) return {};
  return refuse(ErrorCode::SETTING_UNSUPPORTED, "lane " + name + " is written by " + json_forms::list_text(writers) +
                                                    "; " + json_forms::optional_text(by) + " may only request it");
}

// A missing key and a value of another type look the same to the caller: {"port": 5} gives none
// for "port". An empty string is still a value.
std::optional<std::string> text_param(const ordered_json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// On success the outcome is the appended record itself, so a body can return it directly as its
// reply. The record is shared, so the mutex must be held.
Outcome append(Daemon& daemon, std::string_view kind, ordered_json fields) {
  auto record = daemon.journal.append(kind, std::move(fields));
  if (!record) return refuse(ErrorCode::NOT_READY, record.error());
  return std::move(record).value();
}

}  // namespace handler
