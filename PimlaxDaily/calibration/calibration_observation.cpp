/*
 * Reads a status object into reservations plus who runs each one. The list is parsed by
 * CalibrationReservations first; only when that gives a known list are the same JSON elements
 * walked again for their identity.
 */
#include "calibration/calibration_observation.h"

#include <nlohmann/json.hpp>

#include "records/json_fields.h"

using nlohmann::json;

namespace {

// Empty text counts as absent, so a run's id and executor are never empty strings.
std::optional<std::string> nonEmptyText(const json& object, const char* key) {
  auto value = records::textAt(object, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

CalibrationObservation CalibrationObservation::fromStatus(const json& result) {
  // CalibrationReservations::fromStatus would call a missing key unsupported, which refuses no
  // Load; unknown refuses it.
  const json* list = records::member(result, "calibration_reservations");
  CalibrationObservation observation(list ? CalibrationReservations::fromStatus(result)
                                          : CalibrationReservations::unknown());
  const json* pending = records::member(result, "diagnostic_return_pending");
  // Set before the early return, so a pending return is reported even when the list is unreadable.
  observation.returnPending = pending && !pending->is_null();
  if (observation.reservations.kind() != CalibrationReservations::Case::known) return observation;

  // A known list was read from these same elements, one reservation each.
  const auto& known = observation.reservations.list();
  for (std::size_t i = 0; i < known.size(); ++i) {
    Run run{known[i], std::nullopt, std::nullopt};
    // An element without an identity object still gets its run, which keeps runs aligned with the
    // list.
    if (const json* identity = records::member((*list)[i], "identity"); identity && identity->is_object()) {
      run.runID = nonEmptyText(*identity, "run_id");
      run.executor = nonEmptyText(*identity, "executor");
    }
    observation.runs.push_back(std::move(run));
  }
  return observation;
}
