#pragma once

#include <QWidget>

#include <cstdint>
#include <vector>

#include "pages/layer_split_model.h"

class QHBoxLayout;
class QLabel;
class QSlider;
struct PlacementPlan;

namespace placement {
class GPULabel;
}  // namespace placement

namespace forms {

class StripCell;

// The row that splits a model's layers between the external GPU and Metal:
// header, layer strip, fit strip (each split point a cell with its own
// tooltip that takes its own click), slider and legend. It writes only
// through `layersChosen`; the caller tells it the value to show.
class LayerSplitView : public QWidget {
  Q_OBJECT
 public:
  explicit LayerSplitView(QWidget* parent = nullptr);
  // Shows `layers` on the external GPU; the widgets are kept where they can be.
  void setPlan(const PlacementPlan& plan, std::int64_t layers);
  // The fixed, read-only look: the strips, the slider and the swatches faded, the texts in their
  // inactive colours, which keep 3:1.
  void setInactive(bool inactive);

 signals:
  // A click on a fit cell or a move of the slider: the layer count chosen.
  void layersChosen(std::int64_t layers);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // Cells of `height`, the row clipped to a rounded rectangle of `cornerRadius`.
  void fitCellCount(std::vector<StripCell*>& cells, QHBoxLayout* row, std::size_t count,
                    const QString& prefix, int height, double cornerRadius);
  void paintCells();
  pages::LayerSplitModel model_;
  placement::GPULabel* amd_;
  placement::GPULabel* metal_;
  QWidget* layerStrip_;
  QHBoxLayout* layerRow_;
  QWidget* fitStrip_;
  QHBoxLayout* fitRow_;
  std::vector<StripCell*> layerCells_;
  std::vector<StripCell*> fitCells_;
  QSlider* slider_;
  std::vector<std::pair<QWidget*, QLabel*>> legend_;
};

}  // namespace forms
