#include "ops/handler.h"

#include "mcp/pairing.h"
#include "observe/facts.h"
#include "ops/lifecycle_ops.h"
#include "ops/query_ops.h"
#include "ops/write_ops.h"
#include "reservations/external_diagnostics.h"
#include "store/catalog.h"
#include "workers/worker.h"

#include <array>
#include <iostream>

namespace handler {
namespace {

using op::refuse;
using protocol::ErrorCode;

// The agent pairing ops: no stale-state or lane check; a refusal text is an
// INVALID_REQUEST.
Outcome pairing(Call& call) {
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
  auto writer = external_diagnostics::authorize(daemon.daemon_dir, request.params);
  if (!writer) return refuse(ErrorCode::SETTING_UNSUPPORTED, writer.error());
  if (auto fresh = daemon.fresh(request); !fresh) return result::Failure<ControlError>{fresh.error()};
  std::string registry;
  if (request.op == "diagnostics.reserve" || request.op == "diagnostics.resolve" ||
      request.op == "diagnostics.reconcile") {
    auto snapshot = daemon.live_registry();
    if (!snapshot) return refuse(ErrorCode::NOT_READY, snapshot.error());
    registry = std::move(*snapshot);
  }
  auto boot = facts::boot();
  if (!boot) return refuse(ErrorCode::NOT_READY, boot.error());
  auto applied = external_diagnostics::apply(*model_home, request.op, request.params, *boot, registry,
                                             *writer, daemon.daemon_dir / "journal.jsonl");
  if (!applied) return refuse(ErrorCode::PREFLIGHT_REFUSED, applied.error());
  return std::move(applied).value();
}

// The body of each op of the table, by name. A body that is not built yet
// answers "unsupported"; filling one in changes only its line.
struct Binding {
  std::string_view op;
  Body body;
};

constexpr std::array<Binding, protocol::kOperationTable.size()> kBodies = {{
    {"status", query_ops::status},
    {"doctor", query_ops::doctor},
    {"models.list", query_ops::models_list},
    {"operations.get", query_ops::operations_get},
    {"calibration.status", query_ops::calibration_status},
    {"models.plan", query_ops::read_adapter},
    {"settings.get", query_ops::read_adapter},
    {"metal.status", query_ops::read_adapter},
    {"components.list", query_ops::read_adapter},
    {"calibration.show", query_ops::read_adapter},
    {"models.serve", lifecycle_ops::serve},
    {"workers.stop", lifecycle_ops::stop},
    {"calibration.run", write_ops::calibration_run},
    {"calibration.cancel", write_ops::calibration_cancel},
    {"settings.set", write_ops::write},
    {"components.register", write_ops::write},
    {"metal.start", write_ops::write},
    {"metal.stop", write_ops::write},
    {"diagnostics.reserve", diagnostic},
    {"diagnostics.update", diagnostic},
    {"diagnostics.accept_return", diagnostic},
    {"diagnostics.resolve", diagnostic},
    {"diagnostics.reconcile", diagnostic},
    {"mcp.pairing.code", pairing},
    {"mcp.pairing.renew", pairing},
    {"mcp.pairings.list", pairing},
    {"mcp.pairings.revoke", pairing},
    {"requests.cancel", unsupported},
    {"recipes.list", unsupported},
    {"recipes.apply", unsupported},
}};

// How many bodies name `op`.
constexpr std::size_t bodies_of(std::string_view op) {
  std::size_t n = 0;
  for (const auto& binding : kBodies) n += binding.op == op;
  return n;
}

// Every op of the table has exactly one body, and every body names an op of
// the table. Names only: under GCC's undefined-behaviour sanitizer a pointer
// comparison is no constant expression, so which body an unserved op has is
// left to the handler's test.
constexpr bool bodies_match_table() {
  for (const auto& entry : protocol::kOperationTable)
    if (bodies_of(entry.name) != 1) return false;
  for (const auto& binding : kBodies) {
    bool named = false;
    for (const auto& entry : protocol::kOperationTable) named = named || entry.name == binding.op;
    if (!named) return false;
  }
  return true;
}
static_assert(bodies_match_table(), "the op table and the handler's bodies disagree");

// The table's ops with their bodies, in table order.
constexpr auto kRoutes = [] {
  std::array<Route, protocol::kOperationTable.size()> routes{};
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const protocol::Operation& entry = protocol::kOperationTable[i];
    for (const auto& binding : kBodies)
      if (binding.op == entry.name) routes[i] = Route{entry.name, entry.admission, binding.body};
  }
  return routes;
}();

}  // namespace

const Route* route(std::string_view op) {
  for (const auto& r : kRoutes)
    if (r.op == op) return &r;
  return nullptr;
}

Outcome unsupported(Call&) { return refuse(ErrorCode::INVALID_REQUEST, "unsupported"); }

ordered_json handle(SharedDaemon& shared, const protocol::Request& request) {
  locking::Lock lock(shared.mutex);
  // Records an operation's end could not write wait for no one: every
  // request, a status among them, tries them first. A failure is not this
  // request's to report: the records stay kept, and an op that journals
  // anything tries them again first and refuses with the write error.
  if (shared.daemon.journal.kept() != 0) {
    if (auto written = shared.daemon.journal.write_kept()) std::cerr << "journal: kept records written\n";
  }
  // So are the calibration settlements that could not be written: the
  // reservation they let go stays held until they are.
  worker::write_kept_settlements(shared.daemon);
  const Route* r = route(request.op);
  Call call{shared.daemon, lock, request, &shared};
  Outcome outcome = r ? r->body(call) : unsupported(call);
  if (!outcome) return protocol::failure(request.id, outcome.error());
  return protocol::success(request.id, std::move(outcome).value());
}

}  // namespace handler
