/*
 * Folds the journal's records, in the order given, into a map of reservations still held. A record
 * can open a reservation, change its state or remove it, and it is checked against what the
 * earlier ones left, so order matters. The end of an external diagnostic also leaves a summary in
 * a second map, which a later reconciliation must match. The status query runs the same replay
 * over a journal read from disk, once no return is pending, and turns each failure into an error
 * object.
 */
#include "reservations/projection.h"

#include "base/json_forms.h"
#include "reservations/calibration_reservation.h"
#include "reservations/diagnostic_reservation.h"
#include "reservations/reservation_files.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace calibration_reservation {

// Works in one pass. For example, reserve "a", retain "a", reserve "b", return "a" leaves only
// "b", in state "running".
result::Result<std::vector<ordered_json>> project(const std::vector<ordered_json>& records) {
  // Both keyed by id in plain byte order.
  std::map<std::string, ordered_json> live;
  // Outlives the live entry, so that a reconciliation arriving after the end can still be compared
  // with it.
  std::map<std::string, ordered_json> settled;

  for (const ordered_json& r : records) {
    const ordered_json& kind_value = member(r, "kind");
    // These records name a journal and hold no GPU, so they are handled before the id check that
    // the other kinds must pass.
    if (kind_value == "calibration-controller") {
      const ordered_json& path = member(r, "journal_path");
      if (!path.is_string()) return fail("invalid controller journal path");
      if (!fs::path(path.get<std::string>()).is_absolute())
        return fail("controller journal path must be absolute");
      continue;
    }
    const ordered_json& id_value = member(r, "id");
    if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty())
      return fail("invalid calibration journal identity");
    if (!kind_value.is_string()) return fail("invalid calibration reservation event");
    const std::string& id = id_value.get_ref<const std::string&>();
    const std::string& kind = kind_value.get_ref<const std::string&>();
    auto found = live.find(id);

    if (kind == "calibration-reserved") {
      const ordered_json& devices = member(r, "device_ids");
      bool valid = devices.is_array() && !devices.empty();
      if (valid)
        for (const ordered_json& device : devices)
          if (!device.is_string() || device.get_ref<const std::string&>().empty()) valid = false;
      if (!valid) return fail("invalid calibration device set");
      // Only ids still live are caught here; Guard::reserve scans the whole journal to refuse one
      // that was already returned.
      if (found != live.end()) return fail("duplicate calibration reservation");
      // The whole record is kept, because a later return is matched on its home, registry id and
      // boot. The state exists only in this replayed copy.
      ordered_json reservation = r;
      reservation["state"] = "running";
      live.emplace(id, std::move(reservation));
    } else if (kind == "calibration-retained") {
      if (found == live.end()) return fail("unknown retained calibration");
      // A later retain of the same id overwrites the tag, so the last one counts.
      found->second["state"] = "retained";
      found->second["active_tag"] = member(r, "active_tag");
    } else if (kind == "calibration-returned") {
      if (!member(r, "evidence").is_object()) return fail("invalid calibration reservation event");
      if (found == live.end()) return fail("unknown returned calibration");
      live.erase(found);
    } else if (kind == "diagnostic-reserved") {
      const ordered_json& identity = member(r, "identity");
      if (auto valid = diagnostic_reservation::validate_identity(identity); !valid)
        return fail(valid.error());
      auto ids = diagnostic_reservation::device_ids(identity);
      if (!ids) return fail(ids.error());
      // The device list is rebuilt from the validated identity and compared with the recorded one,
      // because availability checks read only the recorded list.
      ordered_json id_array = ordered_json::array();
      for (const std::string& device : *ids) id_array.push_back(device);
      if (member(identity, "id") != id_value || !json_forms::equal(member(r, "device_ids"), id_array) ||
          member(r, "source") != "external_diagnostic" || found != live.end())
        return fail("invalid external diagnostic reservation");
      ordered_json reservation = r;
      reservation["state"] = "reserved";
      live.emplace(id, std::move(reservation));
    } else if (kind == "diagnostic-state") {
      // The source check keeps a diagnostic event from changing a calibration that has the same
      // id.
      if (found == live.end() || !is_external(found->second))
        return fail("unknown external diagnostic reservation");
      if (!diagnostic_reservation::transition(text_or_empty(member(found->second, "state")),
                                              text_or_empty(member(r, "state"))))
        return fail("invalid diagnostic reservation state");
      found->second["state"] = member(r, "state");
    } else if (kind == "diagnostic-returned" || kind == "diagnostic-resolved") {
      // A return needs the state "returning" first. A resolution may come from another state,
      // which its validator is given to judge.
      const bool returned = kind == "diagnostic-returned";
      if (found == live.end() || !is_external(found->second) ||
          (returned && member(found->second, "state") != "returning"))
        return fail(returned ? "unknown external diagnostic return" : "unknown resolved external diagnostic");
      const ordered_json& identity = member(found->second, "identity");
      auto valid = returned
                       ? diagnostic_reservation::validate_receipt(identity, member(r, "receipt"))
                       : diagnostic_reservation::validate_resolution(
                             identity, text_or_empty(member(found->second, "state")), member(r, "receipt"));
      if (!valid) return fail(valid.error());
      // Has the shape of the intent that append_return writes. The two are equal only if this
      // record got the sequence foreseen there: with 7 records in the journal, 8.
      settled.insert_or_assign(
          id, ordered_json{{"kind", kind},
                           {"sequence", member(r, "seq")},
                           {"fields", {{"id", id_value}, {"receipt", member(r, "receipt")}}}});
      // Erased last, since `identity` refers into this entry.
      live.erase(found);
    } else if (kind == "diagnostic-reconciled") {
      auto summary = settled.find(id);
      if (summary == settled.end() || !json_forms::equal(summary->second, member(r, "intent")))
        return fail("reconciliation terminal intent mismatch");
      // The intent equals the stored summary by now, so this identity comes from the receipt
      // accepted at settlement.
      const ordered_json& identity =
          member(member(member(member(r, "intent"), "fields"), "receipt"), "identity");
      if (auto valid = diagnostic_reservation::validate_reconciliation(identity, member(r, "verification"));
          !valid)
        return fail(valid.error());
    } else {
      // An unknown kind is an error rather than skipped, as it might change what is held.
      return fail("invalid calibration reservation event");
    }
  }

  std::vector<ordered_json> out;
  out.reserve(live.size());
  for (auto& entry : live) out.push_back(std::move(entry.second));
  return out;
}

ordered_json status(const fs::path& root) {
  // While an intent is pending, its terminal record may or may not be in the journal, so a replay
  // could not say what is still held.
  if (auto clear = require_no_pending_return(root); !clear) return {{"error", clear.error()}};
  // This reader has no lock, so it must leave a torn end of the journal in place.
  auto opened = journal::Journal::open_with(root / "daemon" / kJournalName, /*cut_torn=*/false,
                                            journal::Held::in_memory);
  if (!opened) return {{"error", opened.error()}};
  auto live = project(opened->records());
  if (!live) return {{"error", live.error()}};
  ordered_json array = ordered_json::array();
  for (ordered_json& reservation : *live) array.push_back(std::move(reservation));
  return array;
}

}  // namespace calibration_reservation
