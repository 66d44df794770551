#pragma once

#include <QWidget>

#include <cstdint>

#include "kit/colour_roles.h"
#include "placement/layer_gauge_model.h"

namespace placement {

// One GPU's layer count as a bar with a knob, 16 points high. Pressing or
// dragging anywhere on it picks the nearest count the model allows; the
// arrow keys and accessibility set a count directly. Each choice is offered
// through `chosen`; the owner writes it and hands back a new model.
class LayerGauge : public QWidget {
  Q_OBJECT
 public:
  explicit LayerGauge(QWidget* parent = nullptr);
  void setModel(LayerGaugeModel model, kit::ColourRole colour);
  const LayerGaugeModel& model() const { return model_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The bar's length: the knob's right half stands past it at the far end.
  double barWidth() const;
  // Accessibility and keys: the value rounded half away from zero, the
  // reachable counts not consulted.
  void setValue(double value);

 signals:
  void chosen(std::int64_t count);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void pointAt(double x);
  void describe();
  LayerGaugeModel model_;
  kit::ColourRole colour_ = kit::ColourRole::gpuAbsent;
};

}  // namespace placement
