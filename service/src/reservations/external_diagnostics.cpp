/*
 * Answers two questions for an external diagnostic: may this writer act, and what does the
 * requested op do to the reservation store. The run narrows step by step: op name and parameter
 * names, then the identity and, for three of the ops, its boot, and only then the guard, under
 * which the checks of the single op and its change take place. The writer arrives as an argument
 * and is compared with receipts, never looked up again, so authorize has to come first. A
 * successful run ends by listing the reservations through the guard that made the change.
 */
#include "reservations/external_diagnostics.h"

#include "base/json_forms.h"
#include "reservations/calibration_reservation.h"
#include "reservations/diagnostic_reservation.h"
#include "reservations/idle_admission.h"
#include "store/catalog.h"

#include <nlohmann/json.hpp>

#include <array>

namespace external_diagnostics {
namespace {

using diagnostic_reservation::device_ids;
using diagnostic_reservation::require_live_bindings;
using diagnostic_reservation::validate_identity;
using diagnostic_reservation::validate_receipt;
using diagnostic_reservation::validate_reconciliation;
using json_forms::is_text;
using json_forms::member;
using result::fail;

// A key that holds null counts as present, so null has to be turned away by the checks that
// follow.
bool has(const ordered_json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

constexpr std::string_view kNotDesignated = "external diagnostic writer is not designated by the operator";

// An op has at most three parameters; an empty name fills an unused slot.
struct OpShape {
  std::string_view op;
  std::array<std::string_view, 3> params;
};

// "by" stands in each row although apply does not read it: authorize takes it from the parameters,
// and the same object would otherwise be refused here as having an unknown key.
constexpr std::array<OpShape, 5> kOps = {{
    {"diagnostics.reserve", {"by", "identity", ""}},
    {"diagnostics.update", {"by", "identity", "state"}},
    {"diagnostics.accept_return", {"by", "identity", "receipt"}},
    {"diagnostics.resolve", {"by", "identity", "receipt"}},
    {"diagnostics.reconcile", {"by", "intent", "verification"}},
}};

// The filler must not match, or a parameter whose key is the empty string would pass for reserve,
// the op with a free slot.
bool allowed(const OpShape& shape, std::string_view key) {
  for (std::string_view name : shape.params)
    if (!name.empty() && name == key) return true;
  return false;
}

}  // namespace

result::Result<std::string> authorize(const std::filesystem::path& daemon_dir, const ordered_json& params) {
  // The file is read on each call, so a changed designation counts from the next call on. A file
  // that cannot be read gives the same refusal as a writer who is not listed.
  auto content = catalog::read_bytes(daemon_dir / "owners.json");
  if (!content) return fail(std::string(kNotDesignated));
  auto owners = json_forms::read(*content);
  if (!owners) return fail("external diagnostic owners are unreadable");

  const ordered_json& by = member(params, "by");
  // Must precede the comparison below: a missing "by" and a missing "external_diagnostics" would
  // otherwise be equal as two nulls.
  if (!by.is_string()) return fail("external diagnostic writer required");
  const ordered_json& writers = member(*owners, "external_diagnostics");
  // The designation is one name or an array of names: "tool" and ["tool", "other"] both admit
  // "tool".
  bool designated = writers == by;
  if (writers.is_array())
    for (const ordered_json& writer : writers)
      if (writer == by) designated = true;
  if (!designated) return fail(std::string(kNotDesignated));
  return by.get<std::string>();
}

result::Result<ordered_json> apply(const std::filesystem::path& model_home, std::string_view op,
                                   const ordered_json& params, std::string_view boot,
                                   std::string_view registry_text, std::string_view writer,
                                   const std::filesystem::path& journal_path) {
  const OpShape* shape = nullptr;
  for (const OpShape& candidate : kOps)
    if (candidate.op == op) shape = &candidate;
  if (!shape) return fail("unsupported diagnostic reservation operation");
  // Parameters that are no object skip this loop and are refused by the has test below.
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it)
      if (!allowed(*shape, it.key())) return fail("unknown diagnostic reservation parameter");

  // Reconcile carries no identity of its own. It is taken from fields.receipt.identity inside the
  // intent, and a path broken further in is left to validate_identity.
  const bool reconcile = op == "diagnostics.reconcile";
  const char* source = reconcile ? "intent" : "identity";
  if (!has(params, source)) return fail("diagnostic identity required");
  const ordered_json& intent = member(params, "intent");
  const ordered_json& identity = reconcile ? member(member(member(intent, "fields"), "receipt"), "identity")
                                           : member(params, "identity");
  if (auto valid = validate_identity(identity); !valid) return fail(valid.error());
  // Resolve and reconcile exist for runs that outlived a reboot: they check
  // the current boot of their own receipt or verification instead.
  if (op == "diagnostics.reserve" || op == "diagnostics.update" || op == "diagnostics.accept_return") {
    if (!is_text(member(identity, "boot"), boot))
      return fail("diagnostic boot identity mismatch; hold is preserved");
  }
  auto ids = device_ids(identity);
  if (!ids) return fail(ids.error());

  // The guard lives until apply returns, so the checks below, the change and the final listing
  // share one hold. The flag is true for reconcile alone, the op that settles an interrupted
  // hand-back.
  auto guard = calibration_reservation::Guard::open_with_pending(model_home, reconcile);
  if (!guard) return fail(guard.error());

  if (op == "diagnostics.reserve") {
    // Registration comes before the idle check, which examines the journals of registered
    // controllers too.
    if (auto registered = guard->register_controller(journal_path); !registered)
      return fail(registered.error());
    if (auto live = require_live_bindings(member(identity, "devices"), registry_text); !live)
      return fail(live.error());
    // The null tag exempts no session: even the language-model lane counts as busy when it holds
    // one of these devices.
    if (auto idle = calibration_reservation::require_idle_except(model_home, *ids, registry_text, nullptr);
        !idle)
      return fail(idle.error().text);
    if (auto reserved = guard->external_reserve(identity, *ids); !reserved) return fail(reserved.error());
  } else if (op == "diagnostics.update") {
    const ordered_json& state = member(params, "state");
    // Just the type is checked here; the value goes on to external_update, with no receipt beside
    // it.
    if (!state.is_string()) return fail("diagnostic state required");
    if (auto updated = guard->external_update(identity, state.get_ref<const std::string&>(), nullptr);
        !updated)
      return fail(updated.error());
  } else if (op == "diagnostics.accept_return") {
    if (!has(params, "receipt")) return fail("Manager receipt required");
    const ordered_json& receipt = member(params, "receipt");
    if (auto valid = validate_receipt(identity, receipt); !valid) return fail(valid.error());
    // One designated writer cannot hand in a receipt that another one accepted.
    if (!is_text(member(receipt, "accepted_by"), writer)) return fail("Manager receipt writer mismatch");
    if (auto updated = guard->external_update(identity, "returned", &receipt); !updated)
      return fail(updated.error());
  } else if (op == "diagnostics.resolve") {
    if (!has(params, "receipt")) return fail("Manager resolution receipt required");
    const ordered_json& resolution = member(params, "receipt");
    if (!is_text(member(resolution, "accepted_by"), writer) ||
        !is_text(member(resolution, "current_boot"), boot))
      return fail("diagnostic resolution writer/current boot mismatch");
    // The devices compared with the registry are those of the resolution, not of the identity,
    // which may date from an earlier boot.
    if (auto live = require_live_bindings(member(resolution, "current_devices"), registry_text); !live)
      return fail(live.error());
    if (auto resolved = guard->external_resolve(identity, resolution); !resolved)
      return fail(resolved.error());
  } else {
    if (!has(params, "verification")) return fail("current Manager verification required");
    const ordered_json& verification = member(params, "verification");
    if (auto valid = validate_reconciliation(identity, verification); !valid) return fail(valid.error());
    if (!is_text(member(verification, "accepted_by"), writer) ||
        !is_text(member(verification, "current_boot"), boot))
      return fail("reconciliation writer/current boot mismatch");
    if (auto live = require_live_bindings(member(verification, "current_devices"), registry_text); !live)
      return fail(live.error());
    // The whole intent is handed over, not just the identity found in it.
    if (auto reconciled = guard->reconcile_external_return(intent, verification); !reconciled)
      return fail(reconciled.error());
  }

  // Read after the change, so the answer already shows its effect.
  auto live = guard->reservations();
  if (!live) return fail(live.error());
  ordered_json out = {{"calibration_reservations", ordered_json::array()}};
  for (ordered_json& reservation : *live) out["calibration_reservations"].push_back(std::move(reservation));
  if (op == "diagnostics.resolve") out["resolution"] = member(params, "receipt");
  if (reconcile) out["reconciled_intent"] = intent;
  return out;
}

}  // namespace external_diagnostics
