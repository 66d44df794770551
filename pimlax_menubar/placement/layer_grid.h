#pragma once

#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

#include "placement/layer_grid_model.h"

namespace placement {

// Every layer of the split as a 14-point block in its GPU's colour, shaded
// by weight, the layers over budget outlined in red. Dragging (after 2
// points) moves the boundary nearest the block where the drag began; that
// boundary is kept to the drag's end however the split changes meanwhile.
class LayerGrid : public QWidget {
  Q_OBJECT
 public:
  explicit LayerGrid(QWidget* parent = nullptr);
  void setModel(LayerGridModel model);
  const LayerGridModel& model() const { return model_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  // Make `layer` the last layer of the assignment at `position`.
  void boundaryMoved(std::int64_t position, std::int64_t layer);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void describe();
  LayerGridModel model_;
  std::vector<double> weights_;
  std::optional<QPointF> pressed_;
  bool moving_ = false;
  std::optional<std::int64_t> dragging_;
  std::optional<std::int64_t> lastLayer_;
};

}  // namespace placement
