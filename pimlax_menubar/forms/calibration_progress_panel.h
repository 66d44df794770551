#pragma once

#include <optional>
#include <vector>

#include <QWidget>

#include "calibration/calibration_observation.h"
#include "pages/calibration_views_model.h"
#include "placement/gpu_device.h"

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace kit {
class DisclosureButton;
}  // namespace kit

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
  // Makes the widgets again when what they show changed, or always (`anew`).
  void redraw(bool anew = false);

  CalibrationObservation observation_;
  // What the widgets show: a GPU's memory moves at every status read, and its name rarely.
  std::optional<pages::CalibrationProgressModel> shown_;
  std::vector<GPUDevice> devices_;
  kit::DisclosureButton* disclosure_;
  QWidget* badge_;
  QHBoxLayout* labelRow_;
  QWidget* content_;
};

}  // namespace forms
