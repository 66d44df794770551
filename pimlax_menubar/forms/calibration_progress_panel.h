#pragma once

#include <vector>

#include <QWidget>

#include "calibration/calibration_observation.h"
#include "placement/gpu_device.h"

class QToolButton;
class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace forms {

// The dashboard's collapsible panel of calibration reservations: a label row
// with a status badge and, when opened, one block per reservation naming the
// reserved GPUs by the store's names.
class CalibrationProgressView : public QWidget {
  Q_OBJECT
 public:
  CalibrationProgressView(const CalibrationObservation& observation, const std::vector<GPUDevice>& devices,
                          QWidget* parent = nullptr);
  // A new observation, shown in place; the disclosure stays as it is.
  void setObservation(const CalibrationObservation& observation, const std::vector<GPUDevice>& devices);
  bool expanded() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void redraw();

  CalibrationObservation observation_;
  std::vector<GPUDevice> devices_;
  QToolButton* disclosure_;
  QWidget* badge_;
  QHBoxLayout* labelRow_;
  QWidget* content_;
};

}  // namespace forms
