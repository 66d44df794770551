#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// A GPU the service holds for a calibration run or an external diagnostic
// until it has confirmed the GPU's return.
struct CalibrationReservation {
  enum class State { reserved, running, returning, retained };
  enum class Source { calibration, externalDiagnostic };

  std::string id;                      // never empty
  std::vector<std::string> deviceIDs;  // at least one, none empty
  State state = State::reserved;
  Source source = Source::calibration;

  // One element of "calibration_reservations"; none when a required key is
  // missing or any key read here holds a value outside its words.
  static std::optional<CalibrationReservation> make(const nlohmann::json& element);

  friend bool operator==(const CalibrationReservation&, const CalibrationReservation&) = default;
};

std::string_view wireName(CalibrationReservation::State state);
std::string_view wireName(CalibrationReservation::Source source);

// The reservations of one status object.
class CalibrationReservations {
 public:
  enum class Case {
    known,        // a readable list, perhaps empty
    unsupported,  // the status has no "calibration_reservations": an older service
    unknown,      // present but unreadable, or the service could not be asked
  };

  static CalibrationReservations known(std::vector<CalibrationReservation> list);
  static CalibrationReservations unsupported();
  static CalibrationReservations unknown();

  // Reads "calibration_reservations" of a status object. One unreadable
  // element makes the whole list unknown, never a shorter list.
  static CalibrationReservations fromStatus(const nlohmann::json& status);

  Case kind() const { return case_; }
  // The list of a known case; empty for the others.
  const std::vector<CalibrationReservation>& list() const { return list_; }

  // The text shown instead of sending a Load onto `devices` (every GPU when
  // absent or empty), or none when nothing refuses it.
  std::optional<std::string> loadRefusal(const std::optional<std::vector<std::string>>& devices) const;

  // The two refusal texts, each looked up once, at its first use, and kept.
  static const std::string& loadRefusalText();
  static const std::string& diagnosticRefusal();

  friend bool operator==(const CalibrationReservations&, const CalibrationReservations&) = default;

 private:
  CalibrationReservations(Case c, std::vector<CalibrationReservation> list)
      : case_(c), list_(std::move(list)) {}

  Case case_;
  std::vector<CalibrationReservation> list_;
};

std::string_view wireName(CalibrationReservations::Case c);
