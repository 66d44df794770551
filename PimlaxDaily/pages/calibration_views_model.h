#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_observation.h"
#include "calibration/calibration_result.h"
#include "look/colour_role.h"
#include "placement/gpu_device.h"

// What the calibration section and the calibration progress panel show:
// rows, texts, badges and enabled states, drawn as they are by the views.
namespace pages {

struct CalibrationSectionInput {
  std::optional<Calibration> calibration;  // none while the result is read
  bool canAdopt = false;
  bool canMeasure = false;
  bool adoptsPicks = false;  // the embedding page adopts whole picks
  // View state, kept by the section across new results.
  std::optional<std::int64_t> context;
  std::string metric = "decode";
};

struct CalibrationProfileRow {
  std::string key;
  // Without a pick the row is only `missing`.
  std::optional<Calibration::Pick> pick;
  std::string title;
  std::string line;
  std::string missing;
  bool adoptEnabled = false;
};

struct CalibrationPickers {
  std::vector<std::string> contextLabels;  // "選択してください" first
  std::vector<std::int64_t> contexts;      // one per label after the first
  std::vector<std::string> metricLabels;
  std::vector<std::string> metricKeys;
  std::string caption;
};

struct CalibrationSectionModel {
  std::string header;
  bool loading = false;
  std::string loadingText;
  std::optional<std::string> message;
  bool recommendations = false;
  std::optional<CalibrationPickers> pickers;
  std::vector<CalibrationProfileRow> rows;  // empty while no input length is chosen
  std::string detailsTitle;
  std::vector<std::string> measuredLines;
  std::string nextLine;
  bool measureShown = false;
  bool measureEnabled = false;
  std::string measureLabel;
  std::string caption;
};

CalibrationSectionModel calibrationSection(const CalibrationSectionInput& input);

// The measure confirmation.
struct MeasureConfirmation {
  std::string title;
  std::string message;
  std::string confirm;
  std::string cancel;
};
MeasureConfirmation measureConfirmation();

struct CalibrationBadge {
  std::string text;
  std::optional<std::string> symbol;
  ColourRole tone = ColourRole::secondary;
  bool operator==(const CalibrationBadge&) const = default;
};

struct CalibrationRunBlock {
  std::string heading;  // the run id, else the reservation id
  std::string stateText;
  std::string stateSymbol;
  ColourRole stateTone = ColourRole::secondary;
  std::string devices;  // names or ids joined with "・"
  std::string source;
  std::optional<std::string> executor;
  bool operator==(const CalibrationRunBlock&) const = default;
};

struct CalibrationProgressModel {
  std::string title;
  std::optional<CalibrationBadge> badge;
  bool returnPending = false;
  std::string returnPendingText;
  // The reservations' line: unsupported, unknown (with its symbol) or none known.
  std::optional<std::string> notice;
  std::optional<std::string> noticeSymbol;
  std::vector<CalibrationRunBlock> runs;
  bool operator==(const CalibrationProgressModel&) const = default;
};

CalibrationProgressModel calibrationProgress(const CalibrationObservation& observation,
                                             const std::vector<GPUDevice>& devices);

}  // namespace pages
