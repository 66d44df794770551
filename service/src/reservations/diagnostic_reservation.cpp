/*
 * Judges the JSON of external diagnostics: the identity, the moves between states, and the
 * evidence that may end a hold on GPUs. The functions keep no state and write nothing; they report
 * a broken rule as an error text and leave the journal to their callers. The validators of
 * evidence check the exact set of fields first, then the texts, then the flags that must be true.
 * Device lists, whether from an identity or from later evidence, pass through validate_identity,
 * so one set of device rules covers both.
 */
#include "reservations/diagnostic_reservation.h"

#include "base/json_forms.h"
#include "protocol/protocol.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <set>

namespace diagnostic_reservation {
namespace {

using result::fail;

// Counted in bytes and inclusive: 256 bytes pass, 257 do not. The diagnostic's own id is held to
// the tighter 128 bytes of protocol::valid_id.
constexpr std::size_t kMaxTextBytes = 256;
constexpr std::size_t kMaxDevices = 16;
constexpr std::string_view kMetal = "metal:builtin";

using json_forms::member;

// A key that is present with a null value counts as present, which the Metal entry depends on: its
// provider must be written out as null, not left off.
bool has(const ordered_json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

using json_forms::is_true;

// The first of `keys` whose value is not the boolean true, if any.
std::optional<std::string_view> first_untrue(const ordered_json& object,
                                             std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (!is_true(member(object, key))) return key;
  return std::nullopt;
}

// Compares the device ids and ignores the providers, which may differ between the two sides.
// Walking both in step relies on the two maps iterating in the same key order.
bool same_ids(const Bindings& a, const Bindings& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first) return false;
  return true;
}

// Bindings of the identity's devices and of "current_devices", which must
// name the same device ids.
result::Result<std::pair<Bindings, Bindings>> paired_bindings(const ordered_json& identity,
                                                              const ordered_json& object,
                                                              const char* uncovered) {
  auto original = bindings(member(identity, "devices"));
  if (!original) return fail(original.error());
  auto current = bindings(member(object, "current_devices"));
  if (!current) return fail(current.error());
  if (!same_ids(*original, *current)) return fail(uncovered);
  return std::pair<Bindings, Bindings>{std::move(*original), std::move(*current)};
}

}  // namespace

// The usual path is reserved, running, returning, and each of these may fall back to retained.
// From retained the way leads to returning, not back to running. Staying in the same state is
// refused, as is a state not named here, including "returned", which needs a receipt and is
// handled by the caller.
bool transition(std::string_view from, std::string_view to) {
  if (from == "reserved") return to == "running" || to == "retained";
  if (from == "running") return to == "returning" || to == "retained";
  if (from == "retained") return to == "returning";
  if (from == "returning") return to == "retained";
  return false;
}

result::Status exact_fields(const ordered_json& value, std::initializer_list<std::string_view> keys) {
  return exact_fields(value, std::span<const std::string_view>(keys.begin(), keys.size()));
}

// Equal counts plus the presence of each wanted key rule out unknown keys, provided the wanted
// keys are distinct. For wanted keys id and boot, {id, note} fails on the missing boot and {id,
// boot, note} on the count.
result::Status exact_fields(const ordered_json& value, std::span<const std::string_view> keys) {
  if (!value.is_object()) return fail("diagnostic receipt must be an object");
  bool exact = value.size() == keys.size();
  for (std::string_view key : keys)
    if (!has(value, key)) exact = false;
  if (!exact) return fail("diagnostic receipt fields are missing or unknown");
  return {};
}

// Empty text is refused like a missing field, so a blank "evidence" or "accepted_by" cannot pass.
// The error names the key, as in "diagnostic boot required".
result::Result<std::string> text(const ordered_json& value, std::string_view key) {
  const ordered_json& field = member(value, key);
  if (field.is_string()) {
    const auto& s = field.get_ref<const std::string&>();
    if (!s.empty() && s.size() <= kMaxTextBytes) return s;
  }
  return fail("diagnostic " + std::string(key) + " required");
}

// Keeps the order of the entries, which external_reserve compares. Accepts 1 to 16 entries and
// does not look for duplicates; validate_identity does that.
result::Result<std::vector<std::string>> device_ids(const ordered_json& identity) {
  const ordered_json& devices = member(identity, "devices");
  if (!devices.is_array() || devices.empty() || devices.size() > kMaxDevices)
    return fail("diagnostic devices required");
  std::vector<std::string> ids;
  for (const ordered_json& entry : devices) {
    auto id = text(entry, "device_id");
    if (!id) return fail(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

result::Status validate_identity(const ordered_json& identity) {
  if (!identity.is_object()) return fail("diagnostic identity required");
  if (!exact_fields(identity, {"id", "run_id", "executor", "boot", "devices"}))
    return fail("diagnostic identity requires id/run_id/executor/boot/devices only");
  for (std::string_view key : {"id", "run_id", "executor", "boot"}) {
    auto field = text(identity, key);
    if (!field) return fail(field.error());
  }
  // get_ref throws on a value that is not a string, so this line must stay after the text checks
  // above. The loop over devices depends on device_ids in the same way.
  if (!protocol::valid_id(member(identity, "id").get_ref<const std::string&>()))
    return fail("invalid diagnostic id");
  auto ids = device_ids(identity);
  if (!ids) return fail(ids.error());
  std::set<std::string> seen;
  for (const ordered_json& entry : member(identity, "devices")) {
    const std::string& id = member(entry, "device_id").get_ref<const std::string&>();
    // device_ids has shown that device_id is there, so a size of 2 with provider_registry_id
    // present means exactly these two keys. The insert reports false for a repeated id.
    if (!seen.insert(id).second || entry.size() != 2 || !has(entry, "provider_registry_id"))
      return fail("diagnostic devices require unique device_id/provider_registry_id pairs");
    if (id == kMetal) {
      if (!member(entry, "provider_registry_id").is_null()) return fail("Metal has no PCI provider");
    } else if (id.size() >= 4 && id.compare(0, 4, "pci:") == 0) {
      auto provider = text(entry, "provider_registry_id");
      if (!provider) return fail(provider.error());
      // Parsed to prove the form; the value is dropped, and bindings() parses it again when it is
      // needed.
      auto parsed = device_identity::parse_registry_id(*provider);
      if (!parsed) return fail(parsed.error());
    } else {
      return fail("external diagnostic supports exact local PCI/Metal targets only");
    }
  }
  return {};
}

// Wraps the list in a made-up identity so that validate_identity applies its device rules;
// "binding-check" merely has to satisfy the text and id rules. The result maps a PCI device to its
// parsed provider and Metal to no provider. Duplicates were refused by then, so emplace drops
// nothing.
result::Result<Bindings> bindings(const ordered_json& devices) {
  ordered_json check = {{"id", "binding-check"},
                        {"run_id", "binding-check"},
                        {"executor", "binding-check"},
                        {"boot", "binding-check"},
                        {"devices", devices}};
  if (auto valid = validate_identity(check); !valid) return fail(valid.error());
  Bindings out;
  for (const ordered_json& entry : devices) {
    auto id = text(entry, "device_id");
    if (!id) return fail(id.error());
    if (*id == kMetal) {
      out.emplace(*id, std::nullopt);
      continue;
    }
    auto provider = text(entry, "provider_registry_id");
    if (!provider) return fail(provider.error());
    auto parsed = device_identity::parse_registry_id(*provider);
    if (!parsed) return fail(parsed.error());
    out.emplace(*id, *parsed);
  }
  return out;
}

// The identity must match as a whole, so a receipt for the same id but another run, boot or device
// list is refused.
result::Status validate_receipt(const ordered_json& identity, const ordered_json& receipt) {
  if (auto exact = exact_fields(receipt, {"identity", "kind", "accepted_by", "evidence", "checked_stop",
                                          "native_absent", "user_clients_absent", "markers_clear"});
      !exact)
    return exact;
  if (!json_forms::equal(member(receipt, "identity"), identity) ||
      member(receipt, "kind") != "checked_return")
    return fail("Manager checked return must match the whole diagnostic identity");
  for (std::string_view key : {"accepted_by", "evidence"})
    if (auto field = text(receipt, key); !field) return fail(field.error());
  if (auto key =
          first_untrue(receipt, {"checked_stop", "native_absent", "user_clients_absent", "markers_clear"}))
    return fail("Manager return requires " + std::string(*key));
  return {};
}

// The kind is read before the field set is checked because it decides which further flags belong
// to that set. It also decides which state and boot are acceptable at the end.
result::Status validate_resolution(const ordered_json& identity, std::string_view state,
                                   const ordered_json& resolution) {
  auto kind = text(resolution, "kind");
  if (!kind) return fail(kind.error());
  std::vector<std::string_view> own;
  if (*kind == "recovered") {
    own = {"recovery_complete"};
  } else if (*kind == "reconciled_after_reboot") {
    own = {"current_generation_verified"};
  } else if (*kind == "cancelled_before_start") {
    own = {"never_started", "start_authority_revoked"};
  } else {
    return fail("unknown diagnostic resolution kind");
  }
  std::vector<std::string_view> keys = {
      "kind",         "identity",        "accepted_by",   "evidence",
      "current_boot", "current_devices", "native_absent", "user_clients_absent",
      "markers_clear"};
  // Nine shared keys plus the kind's own: "recovered" needs exactly 10 and
  // "cancelled_before_start" 11. A flag belonging to another kind is thereby an unknown field.
  keys.insert(keys.end(), own.begin(), own.end());
  auto exact = exact_fields(resolution, keys);
  if (!exact) return exact;
  if (!json_forms::equal(member(resolution, "identity"), identity))
    return fail("diagnostic resolution identity mismatch");
  for (std::string_view key : {"accepted_by", "evidence", "current_boot"})
    if (auto field = text(resolution, key); !field) return fail(field.error());
  if (auto key = first_untrue(resolution, {"native_absent", "user_clients_absent", "markers_clear"}))
    return fail("diagnostic resolution requires " + std::string(*key));
  for (std::string_view key : own)
    if (!is_true(member(resolution, key))) return fail("diagnostic resolution requires " + std::string(key));
  // Requires the same device ids on both sides but lets the providers differ; the stricter
  // comparison for a cancelled start follows below.
  auto pair = paired_bindings(identity, resolution, "diagnostic resolution must cover every original target");
  if (!pair) return fail(pair.error());

  const ordered_json& boot = member(identity, "boot");
  const ordered_json& current_boot = member(resolution, "current_boot");
  bool fits = false;
  // Recovery and cancellation hold within the original boot, the reboot kind only outside it. A
  // diagnostic "running" in boot b1 can be settled by "reconciled_after_reboot" with current_boot
  // b2, while "recovered" is refused there on both state and boot. A cancelled start must also
  // show unchanged providers, since pair->first == pair->second compares them along with the ids.
  if (*kind == "recovered") {
    fits = state == "retained" && current_boot == boot;
  } else if (*kind == "cancelled_before_start") {
    fits = state == "reserved" && current_boot == boot && pair->first == pair->second;
  } else {
    fits = (state == "reserved" || state == "running" || state == "returning" || state == "retained") &&
           current_boot != boot;
  }
  if (!fits) return fail("diagnostic resolution state or generation mismatch");
  return {};
}

// Takes no state and does not compare current_boot with the identity's boot, so a terminal write
// can be reconciled in the same boot or a later one. The providers may have changed too; the
// device ids may not.
result::Status validate_reconciliation(const ordered_json& identity, const ordered_json& verification) {
  if (auto exact = exact_fields(
          verification, {"accepted_by", "evidence", "current_boot", "current_devices", "native_absent",
                         "user_clients_absent", "markers_clear", "current_generation_verified"});
      !exact)
    return exact;
  for (std::string_view key : {"accepted_by", "evidence", "current_boot"})
    if (auto field = text(verification, key); !field) return fail(field.error());
  if (auto key = first_untrue(verification, {"native_absent", "user_clients_absent", "markers_clear",
                                             "current_generation_verified"}))
    return fail("reconciliation requires " + std::string(*key));
  auto pair = paired_bindings(identity, verification, "reconciliation must cover every original target");
  if (!pair) return fail(pair.error());
  return {};
}

// Looks up which device the registry text now places behind the recorded provider and demands the
// recorded device id. A provider id that has come to stand for another device is refused even
// though both values are well formed.
result::Status require_live_bindings(const ordered_json& devices, std::string_view registry_text) {
  auto bound = bindings(devices);
  if (!bound) return fail(bound.error());
  for (const auto& [device_id, provider] : *bound) {
    // Metal has no provider to look up, so there is nothing to compare.
    if (!provider) continue;
    auto placement = device_identity::placement_device_id(registry_text, *provider);
    if (!placement) return fail(placement.error());
    if (*placement != device_id) return fail("diagnostic stable device/current provider mismatch");
  }
  return {};
}

}  // namespace diagnostic_reservation
