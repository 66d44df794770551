#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calibration/calibration_reservations.h"

// What the service's "calibration.status" reports: the reservations, who
// runs each of them, and whether an external diagnostic's return is pending.
struct CalibrationObservation {
  struct Run {
    CalibrationReservation reservation;
    std::optional<std::string> runID;
    std::optional<std::string> executor;

    const std::string& id() const { return reservation.id; }
    friend bool operator==(const Run&, const Run&) = default;
  };

  CalibrationReservations reservations = CalibrationReservations::unknown();
  std::vector<Run> runs;  // one per known reservation, in list order
  bool returnPending = false;

  // With the given reservations, no runs and no pending return: what is
  // known when the service could not be asked or does not serve the op.
  explicit CalibrationObservation(CalibrationReservations r) : reservations(std::move(r)) {}

  // From the op's result object. Without "calibration_reservations" the
  // reservations are unknown: a service that answers the op reports them.
  static CalibrationObservation fromStatus(const nlohmann::json& result);

  friend bool operator==(const CalibrationObservation&, const CalibrationObservation&) = default;
};
