#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "calibration/calibration_result.h"
#include "kit/form_kit.h"

namespace kit {
class Ports;
}

namespace forms {

// The form section that shows a calibration result, starts a measurement
// after a confirmation and adopts a recommended assignment. The model page and
// the configuration editor embed it and give it their actions; a page that
// adopts whole picks passes `onAdoptPick`, and only then can the input-length
// and metric pickers appear.
class CalibrationSection : public kit::form::Section {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void(const std::string& profile)> onAdopt;
    std::function<void()> onMeasure;
    std::function<void(const Calibration::Pick&)> onAdoptPick;  // may be empty
  };

  // `calibration` is absent while the result is being read.
  CalibrationSection(std::optional<Calibration> calibration, bool canAdopt, bool canMeasure, Actions actions,
                     kit::Ports& ports, QWidget* parent = nullptr);

  // A new result or new permissions, shown in place: the chosen input
  // length, metric and the details' disclosure stay.
  void setCalibration(std::optional<Calibration> calibration);
  void setPermissions(bool canAdopt, bool canMeasure);

  std::optional<std::int64_t> chosenContext() const { return context_; }
  const std::string& chosenMetric() const { return metric_; }
  bool detailsExpanded() const { return detailsOpen_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void confirmMeasure();

  std::optional<Calibration> calibration_;
  bool canAdopt_;
  bool canMeasure_;
  Actions actions_;
  kit::Ports& ports_;
  // View state kept across results.
  std::optional<std::int64_t> context_;
  std::string metric_ = "decode";
  bool detailsOpen_ = false;
  QWidget* content_ = nullptr;
};

}  // namespace forms
