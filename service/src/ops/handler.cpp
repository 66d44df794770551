#include "ops/handler.h"

#include "mcp/pairing.h"
#include "observe/facts.h"
#include "ops/lifecycle_ops.h"
#include "ops/query_ops.h"
#include "ops/write_ops.h"
#include "reservations/external_diagnostics.h"
#include "store/catalog.h"

#include <array>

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
  auto applied = external_diagnostics::apply(*model_home, request.op, request.params, *boot, registry, *writer,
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

const Route* route(std::string_view op) {
  for (const auto& r : kRoutes)
    if (r.op == op) return &r;
  return nullptr;
}

Outcome unsupported(Call&) { return refuse(ErrorCode::INVALID_REQUEST, "unsupported"); }

ordered_json handle(SharedDaemon& shared, const protocol::Request& request) {
  std::unique_lock lock(shared.mutex);
  const Route* r = route(request.op);
  Call call{shared.daemon, lock, request, &shared};
  Outcome outcome = r ? r->body(call) : unsupported(call);
  if (!outcome) return protocol::failure(request.id, outcome.error());
  return protocol::success(request.id, std::move(outcome).value());
}

}  // namespace handler
