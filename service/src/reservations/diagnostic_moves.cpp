// The Guard's moves of an external diagnostic's reservation; the rules they
// apply are diagnostic_reservation's.
#include "reservations/calibration_reservation.h"

#include "base/fd.h"
#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"
#include "reservations/diagnostic_reservation.h"
#include "reservations/projection.h"
#include "reservations/reservation_files.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace calibration_reservation {

namespace {

// The live external diagnostic under the identity's id, which must hold
// exactly this identity.
result::Result<ordered_json> live_external(const std::vector<ordered_json>& live,
                                           const ordered_json& identity) {
  const ordered_json& id = member(identity, "id");
  for (const ordered_json& reservation : live) {
    // A calibration reservation with the same id is passed over, since the two sorts are told
    // apart before the id is compared.
    if (!is_external(reservation) || !json_forms::equal(member(reservation, "id"), id)) continue;
    if (!json_forms::equal(member(reservation, "identity"), identity))
      return fail("diagnostic reservation identity mismatch");
    return reservation;
  }
  return fail("external diagnostic reservation not found");
}

// Compares the whole intent, so the reconciliation of another terminal write does not match. The
// verification is not looked at here; callers check it themselves.
bool is_reconciliation_of(const ordered_json& record, const ordered_json& intent) {
  return member(record, "kind") == "diagnostic-reconciled" &&
         json_forms::equal(member(record, "intent"), intent);
}

}  // namespace

// Makes its checks before the single append, so a refusal adds no record. The ids, the
// availability of the GPUs and the history of the id are judged under the same lock that covers
// the append, which leaves no gap for another admission.
result::Status Guard::external_reserve(const ordered_json& identity,
                                       const std::vector<std::string>& device_ids) {
  if (auto valid = diagnostic_reservation::validate_identity(identity); !valid) return valid;
  auto ids = diagnostic_reservation::device_ids(identity);
  if (!ids) return fail(ids.error());
  // The order counts: an identity listing devices A, B does not match device_ids B, A.
  if (*ids != device_ids) return fail("diagnostic devices mismatch");
  const ordered_json& id = member(identity, "id");
  if (!id.is_string()) return fail("diagnostic id required");
  if (auto available = require_available_except(device_ids, nullptr); !available) return available;
  // Searches the whole journal rather than the live reservations, so an id whose diagnostic ended
  // long ago stays used, whatever kind of record carries it.
  for (const ordered_json& record : journal_.records())
    if (json_forms::equal(member(record, "id"), id))
      return fail("diagnostic reservation id was already used");
  ordered_json id_array = ordered_json::array();
  for (const std::string& device : device_ids) id_array.push_back(device);
  auto appended = journal_.append("diagnostic-reserved", {{"id", id},
                                                          {"identity", identity},
                                                          {"device_ids", std::move(id_array)},
                                                          {"source", "external_diagnostic"}});
  if (!appended) return fail(appended.error());
  return {};
}

// Takes the current state from a fresh replay of the journal, not from the caller. An ordinary
// move is one appended record; "returned" ends the reservation and therefore takes the two-phase
// path of append_return.
result::Status Guard::external_update(const ordered_json& identity, std::string_view state,
                                      const ordered_json* receipt) {
  auto live = reservations();
  if (!live) return fail(live.error());
  auto found = live_external(*live, identity);
  if (!found) return fail(found.error());
  const ordered_json& current = member(*found, "state");

  if (state == "returned") {
    // "returned" is not among the moves transition() knows, so its one permitted source state is
    // checked here. A diagnostic in "running" must first be moved to "returning" before a receipt
    // is taken.
    if (current != "returning") return fail("diagnostic return is not pending Manager acceptance");
    if (!receipt) return fail("Manager receipt required");
    if (auto valid = diagnostic_reservation::validate_receipt(identity, *receipt); !valid) return valid;
    return append_return("diagnostic-returned", {{"id", member(identity, "id")}, {"receipt", *receipt}});
  }

  if (!diagnostic_reservation::transition(text_or_empty(current), state))
    return fail("invalid diagnostic reservation transition");
  auto appended = journal_.append("diagnostic-state", {{"id", member(identity, "id")}, {"state", state}});
  if (!appended) return fail(appended.error());
  return {};
}

// Passes the replayed state on, because the resolution kinds differ in the states they may end.
// The resolution is stored under "receipt", giving both terminal kinds the two fields, id and
// receipt, that reconcile_external_return insists on.
result::Status Guard::external_resolve(const ordered_json& identity, const ordered_json& resolution) {
  auto live = reservations();
  if (!live) return fail(live.error());
  auto found = live_external(*live, identity);
  if (!found) return fail(found.error());
  if (auto valid = diagnostic_reservation::validate_resolution(
          identity, text_or_empty(member(*found, "state")), resolution);
      !valid)
    return valid;
  return append_return("diagnostic-resolved", {{"id", member(identity, "id")}, {"receipt", resolution}});
}

// Judges first and writes afterwards: the intent, the pending file, the verification and the
// journal must agree before anything is repaired or appended. The later steps can be repeated, so
// a run cut short may be followed by another with the same arguments.
result::Status Guard::reconcile_external_return(const ordered_json& intent,
                                                const ordered_json& verification) {
  const ordered_json& kind = member(intent, "kind");
  if (kind != "diagnostic-returned" && kind != "diagnostic-resolved")
    return fail("invalid external terminal intent kind");
  const ordered_json& fields = member(intent, "fields");
  // With kind, fields and sequence each checked, a size of 3 leaves no room for an unknown key;
  // the size of 2 does the same for fields.
  if (!intent.is_object() || intent.size() != 3 || !fields.is_object() || fields.size() != 2 ||
      !fields.contains("id") || !fields.contains("receipt"))
    return fail("invalid external terminal intent fields");
  const ordered_json& sequence = member(intent, "sequence");
  // Zero is refused because s - 1 below would wrap around; sequences count from 1.
  if (!sequence.is_number_unsigned() || sequence.get<std::uint64_t>() == 0)
    return fail("invalid external terminal sequence");
  const std::uint64_t s = sequence.get<std::uint64_t>();

  // What the pending-return file says, if it is there.
  bool pending = false;
  {
    // A missing file is no error, since an earlier run may have removed it already; the journal
    // must then hold the terminal record. Another read failure stops the run.
    bool missing = false;
    auto text = read_text(pending_path_, &missing);
    if (!text && !missing) return fail(text.error());
    if (text) {
      auto parsed = json_forms::read(*text);
      if (!parsed) return fail(parsed.error());
      if (!json_forms::equal(*parsed, intent)) return fail("pending terminal intent mismatch");
      pending = true;
    }
  }

  const ordered_json& receipt = member(fields, "receipt");
  const ordered_json& identity = member(receipt, "identity");
  if (!json_forms::equal(member(fields, "id"), member(identity, "id")))
    return fail("terminal identity mismatch");
  if (auto valid = diagnostic_reservation::validate_identity(identity); !valid) return valid;
  if (auto valid = diagnostic_reservation::validate_reconciliation(identity, verification); !valid)
    return valid;

  const std::vector<ordered_json>& records = journal_.records();
  // The terminal record belongs at index s - 1. For s = 5, three records are too few, four mean it
  // was not yet written, and five or more mean index 4 must hold it.
  if (records.size() < s - 1) return fail("terminal intent sequence is ahead of the journal");
  // The replay stops just before the terminal record, which would end the reservation. The receipt
  // is thus judged against the state the diagnostic had when the terminal write began.
  const std::vector<ordered_json> before(records.begin(),
                                         records.begin() + static_cast<std::ptrdiff_t>(s - 1));
  auto live = project(before);
  if (!live) return fail(live.error());
  const ordered_json* original = nullptr;
  for (const ordered_json& reservation : *live)
    if (is_external(reservation) && json_forms::equal(member(reservation, "identity"), identity))
      original = &reservation;
  if (!original) return fail("terminal intent has no matching original reservation");
  // Applies the same state and receipt rules as external_update and external_resolve, so
  // reconciling cannot admit a terminal record that they would have refused.
  if (kind == "diagnostic-returned") {
    if (member(*original, "state") != "returning") return fail("original checked return was not pending");
    if (auto valid = diagnostic_reservation::validate_receipt(identity, receipt); !valid) return valid;
  } else if (auto valid = diagnostic_reservation::validate_resolution(
                 identity, text_or_empty(member(*original, "state")), receipt);
             !valid) {
    return valid;
  }

  const bool committed = records.size() >= s;
  if (committed) {
    const ordered_json& terminal = records[s - 1];
    if (!json_forms::equal(member(terminal, "seq"), sequence) ||
        !json_forms::equal(member(terminal, "kind"), kind) ||
        !json_forms::equal(member(terminal, "id"), member(fields, "id")) ||
        !json_forms::equal(member(terminal, "receipt"), receipt))
      return fail("journal terminal differs from pending intent");
    // Index s is the first record after the terminal one. Earlier reconciliations of this same
    // intent may stand there, but other records mean the journal went on without this return being
    // settled.
    for (std::size_t i = s; i < records.size(); ++i) {
      if (!is_reconciliation_of(records[i], intent)) return fail("unexpected record after pending terminal");
      if (auto valid =
              diagnostic_reservation::validate_reconciliation(identity, member(records[i], "verification"));
          !valid)
        return valid;
    }
  } else if (!pending) {
    // With neither the file nor the record, nothing shows that this terminal write was ever begun.
    return fail("no pending or committed terminal intent");
  }

  // The Guard was opened without cutting a torn tail so that the journal
  // could be judged as found; from here on it is repaired and extended.
  auto reopened = journal::Journal::open_with(journal_path_, /*cut_torn=*/true, journal::Held::in_memory);
  if (!reopened) return fail(reopened.error());
  journal_ = std::move(*reopened);
  // The choice rests on the journal as judged, before it was reopened. Not committed means it held
  // exactly s - 1 records, so this append supplies the one at s.
  if (!committed) {
    auto appended = journal_.append(kind.get<std::string>(), fields);
    if (!appended) return fail(appended.error());
  }
  {
    // Needed even when nothing was appended: a terminal record found in the journal may have been
    // readable without having reached the disk.
    Fd fd(::open(journal_path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_text());
    if (durable::disk().fsync(fd.get()) != 0) return fail(errno_text());
  }
  // Looks at the last record so that a repeat with the same verification, say after a crash before
  // the unlink, adds no duplicate. A different verification is recorded as a further entry.
  const auto& now = journal_.records();
  const bool confirmed = !now.empty() && is_reconciliation_of(now.back(), intent) &&
                         json_forms::equal(member(now.back(), "verification"), verification);
  if (!confirmed) {
    auto appended =
        journal_.append("diagnostic-reconciled",
                        {{"id", member(identity, "id")}, {"intent", intent}, {"verification", verification}});
    if (!appended) return fail(appended.error());
  }
  // The pending file goes last, as it blocks ordinary admissions while it exists; removed earlier,
  // a crash could open the store with the return unsettled. Syncing the directory makes the
  // removal itself durable.
  if (pending && ::unlink(pending_path_.c_str()) != 0) return fail(errno_text());
  return sync_dir(daemon_dir());
}

}  // namespace calibration_reservation
