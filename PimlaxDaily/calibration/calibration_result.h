#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "placement/model_settings.h"
#include "runtime/daily_error.h"

// The result of a calibration as "calibration.show" (or the tool's
// "calibrate MODEL --show --json") reports it: what was measured on this Mac
// and its GPUs, and the assignment recommended for each profile.
struct Calibration {
  // One measured or recommended assignment of layers to the external GPU.
  struct Pick {
    std::int64_t amdLayers = 0;
    double decodeTps = 0;
    double macBytes = 0;
    double amdBytes = 0;
    // "prefill" (tokens per second) or "ttft" (milliseconds) for the line.
    std::optional<std::string> objective;
    std::optional<double> objectiveValue;

    // None unless `value` is an object with a number "amd_layers" that fits
    // a signed 64-bit integer.
    static std::optional<Pick> decode(const nlohmann::json& value);

    friend bool operator==(const Pick&, const Pick&) = default;
  };

  // Profile key to pick.
  using Picks = std::map<std::string, Pick>;

  // The recommendations measured at one benchmark input length.
  struct CurveRow {
    std::int64_t context = 0;
    // Metric key to profile key to pick.
    std::map<std::string, Picks> picks;

    friend bool operator==(const CurveRow&, const CurveRow&) = default;
  };

  // A key with the label shown for it; the labels are never translated.
  struct Label {
    std::string_view key;
    std::string_view label;
  };
  static const std::array<Label, 3> curveMetrics;
  static const std::array<Label, 4> profiles;

  std::string status;
  // What differs from the measurement ("changed"), or the failure line
  // ("unavailable").
  std::vector<std::string> changed;
  Picks picks;
  std::vector<Pick> measured;
  std::vector<std::int64_t> next;
  std::optional<std::int64_t> selected;
  std::vector<CurveRow> curve;
  std::optional<std::string> configuration;
  bool supported = true;
  bool canMeasureNow = true;
  bool adoptable = true;
  std::optional<std::string> reason;

  // Decodes a result object; DailyError.invalidStatus with the input's last
  // 300 bytes when it is no JSON object with a string "status". Any other
  // shape error only drops a key or an entry.
  static DailyResult<Calibration> decode(std::string_view json);
  // The result for a named configuration: one that names another
  // configuration, or none, stands for an outdated service.
  static DailyResult<Calibration> decode(std::string_view json, std::string_view configuration);
  // The result standing for a failed read: its last non-empty line, cut to
  // 160 characters, becomes the reason shown.
  static Calibration unavailable(std::string_view text);
  // The result of a read of the recommendations that ended with `code`: what `output` decodes to
  // when the tool answered (code 0), else "unavailable". A tool that ran and said why (the service
  // unreachable, a file it cannot read) names the cause as the reason; only one that did not take
  // the request (its usage, code 2) or answered what cannot be decoded may lack measuring.
  static Calibration read(std::int32_t code, std::string_view output);
  // The same for a configuration's own recommendations, which must be of that configuration.
  static Calibration read(std::int32_t code, std::string_view output, std::string_view configuration);

  // The status text in the language shown now; none for "calibrated".
  std::optional<std::string> message() const;
  bool canAdopt() const { return status == "calibrated" && adoptable; }

  // The settings with the pick's layer count, every other field as it was;
  // none without settings.
  static std::optional<ModelSettings> adopting(const Pick& pick,
                                               const std::optional<ModelSettings>& settings);

  // The one-line summary of a pick in the language shown now.
  static std::string line(const Pick& pick);

  // The picks for an input length and metric: the top-level ones when there
  // is no curve; otherwise that row's metric, or nothing.
  Picks picksFor(std::optional<std::int64_t> context, std::string_view metric) const;

  friend bool operator==(const Calibration&, const Calibration&) = default;
};
