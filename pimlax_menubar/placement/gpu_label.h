#pragma once

#include "kit/colour_roles.h"
#include "kit/elided_label.h"

namespace placement {

// A GPU's label: its symbol drawn in the GPU's colour, 6 points, then the
// title, cut with "…" when its place is narrower. The symbol is repainted when the appearance
// changes. Disabled (an inactive row), the symbol fades and the title takes the secondary colour,
// which keeps 3:1.
class GPULabel : public kit::ElidedLabel {
  Q_OBJECT
 public:
  explicit GPULabel(QWidget* parent = nullptr);
  void setLabel(const QString& title, const QString& symbol, kit::ColourRole colour);
  kit::ColourRole colourRole() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  int iconSize() const;
  void place();
  void tintInactive();
  QString symbol_;
  kit::ColourRole colour_ = kit::ColourRole::gpuAbsent;
};

}  // namespace placement
