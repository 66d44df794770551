#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

// How far a language model's load has come: the status's "load" object.
struct LoadProgress {
  std::optional<std::string> model;
  std::string stage;
  std::optional<double> upload;
  double elapsed = 0;              // seconds
  std::optional<double> expected;  // seconds the previous load took
  std::optional<double> amdDone;   // bytes on the Radeon GPU
  std::optional<double> amdTotal;
  double macDone = 0;  // bytes on the Mac's GPU
  double macTotal = 0;

  // None unless the value is an object with a text "stage". Any other key
  // that is not a JSON number counts as absent.
  static std::optional<LoadProgress> make(const nlohmann::json& value);

  // "<stage>・Radeon 2.0/8.0 GiB・12秒（前回 30秒）" in the UI language.
  std::string label() const;
  // Done over total bytes, held between 0 and 0.99; none without a
  // Radeon total or with no bytes to place.
  std::optional<double> fraction() const;

  friend bool operator==(const LoadProgress&, const LoadProgress&) = default;
};
