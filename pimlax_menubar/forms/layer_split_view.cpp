/*
 * Draws how a model's layers are divided between the external GPU and Metal, and lets the user
 * pick another division. setPlan turns a plan and a layer count into a model, sizes two rows of
 * cells to it, sets the slider and the legend texts, and ends in paintCells, which colours what
 * was built. A click on a fit cell or a slider move is only reported through layersChosen; the
 * cells change when the caller answers with a new setPlan. A palette change repaints from the
 * stored model.
 */
#include "forms/layer_split_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/opacity.h"
#include "kit/text.h"
#include "placement/gpu_label.h"
#include "placement/mac_symbol.h"
#include "placement/placement_plan.h"

namespace forms {

// One cell of a strip or a legend swatch: a rounded fill in a colour role at
// an opacity, outlined when it is the current value; a fit cell takes clicks.
class StripCell : public QWidget {
 public:
  explicit StripCell(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  // Besides storing the look for the next paint, this mirrors it in the dynamic properties "role"
  // and "paint". An outlined cell at opacity 0.5 gets "opacity=0.5 outline"; a plain cell at full
  // opacity gets an empty text.
  void set(kit::ColourRole role, double opacity, bool outlined, double radius) {
    role_ = role;
    opacity_ = opacity;
    outlined_ = outlined;
    radius_ = radius;
    setProperty("role", kit::roleName(role));
    QString paint;
    if (opacity < 1) paint = QStringLiteral("opacity=%1").arg(opacity);
    if (outlined) paint += paint.isEmpty() ? QStringLiteral("outline") : QStringLiteral(" outline");
    setProperty("paint", paint);
    update();
  }
  // A strip's cells are clipped together, to one rounded rectangle over their row.
  void clipToRow(double radius) { rowRadius_ = radius; }
  // Stays empty for layer cells and legend swatches, so they ignore clicks; setPlan fills it for
  // the fit cells.
  std::function<void()> clicked;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (rowRadius_ > 0 && parentWidget() != nullptr) {
      QPainterPath row;
      // The parent's rectangle is moved into this cell's own coordinates: for a cell at x = 30 the
      // row starts at x = -30. The rounding therefore cuts only cells that reach the corners of
      // the row, and the inner edges stay square.
      row.addRoundedRect(QRectF(parentWidget()->rect()).translated(-pos()), rowRadius_, rowRadius_);
      painter.setClipPath(row);
    }
    QColor fill = kit::colour(role_, this);
    // Multiplied, not replaced, so a colour that is already translucent keeps its own alpha as a
    // factor.
    fill.setAlphaF(float(fill.alphaF() * opacity_));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    if (outlined_) {
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(kit::colour(kit::ColourRole::primary, this), 2));
      // A 2-wide pen is centred on its path, so the inset of 1 keeps the whole outline inside the
      // cell; on the bare rectangle the outer half would be cut off.
      painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The button must come up inside the cell, so a press that is dragged away chooses nothing.
    if (clicked && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      clicked();
  }

 private:
  kit::ColourRole role_ = kit::ColourRole::gpuAbsent;
  double opacity_ = 1;
  bool outlined_ = false;
  double radius_ = 0;
  double rowRadius_ = 0;
};

LayerSplitView::LayerSplitView(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* header = new QHBoxLayout;
  amd_ = new placement::GPULabel(this);
  metal_ = new placement::GPULabel(this);
  for (auto* label : {amd_, metal_}) label->setFont(kit::font(kit::FontRole::callout));
  header->addWidget(amd_);
  header->addStretch(1);
  header->addWidget(metal_);
  column->addLayout(header);
  // Makes an empty row and hands back both halves: the widget as the result, for hiding and
  // fading, and its layout through `row`, which fitCellCount fills later.
  auto strip = [&](QHBoxLayout*& row) {
    auto* widget = new QWidget(this);
    row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(1);
    column->addWidget(widget);
    return widget;
  };
  layerStrip_ = strip(layerRow_);
  fitStrip_ = strip(fitRow_);
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName(QStringLiteral("layers"));
  slider_->setSingleStep(1);
  slider_->setPageStep(1);
  column->addWidget(slider_);
  // setPlan blocks this signal while it sets the slider, so what arrives here is a move of the
  // slider itself.
  connect(slider_, &QSlider::valueChanged, this, [this](int value) { emit layersChosen(value); });
  auto* legend = new QHBoxLayout;
  legend->setSpacing(12);
  // The three entries are made once and kept. setPlan and paintCells index the model's legend by
  // this count, so the model must supply at least three items.
  for (int i = 0; i < 3; ++i) {
    auto* item = new QHBoxLayout;
    item->setSpacing(4);
    auto* swatch = new StripCell(this);
    swatch->setFixedSize(10, 10);
    auto* text = new QLabel(this);
    text->setFont(kit::font(kit::FontRole::caption));
    text->setTextFormat(Qt::PlainText);
    item->addWidget(swatch);
    item->addWidget(text);
    legend->addLayout(item);
    legend_.emplace_back(swatch, text);
  }
  legend->addStretch(1);
  column->addLayout(legend);
}

// Grows or shrinks the row at its end, so the remaining cells keep their widgets: going from 32 to
// 40 cells adds eight and rebuilds none. Deleting a cell also takes it out of the layout. Height
// and corner radius are applied to new cells only, so each row must be given the same values every
// time.
void LayerSplitView::fitCellCount(std::vector<StripCell*>& cells, QHBoxLayout* row, std::size_t count,
                                  const QString& prefix, int height, double cornerRadius) {
  while (cells.size() > count) {
    delete cells.back();
    cells.pop_back();
  }
  while (cells.size() < count) {
    auto* cell = new StripCell(row->parentWidget());
    cell->setFixedHeight(height);
    cell->clipToRow(cornerRadius);
    row->addWidget(cell);
    cells.push_back(cell);
  }
  // Fit cells are numbered from 1 and layer cells from 0, so the first ones are "fit:1" and
  // "layer:0".
  for (std::size_t i = 0; i < cells.size(); ++i)
    cells[i]->setObjectName(prefix + QString::number(prefix == QLatin1String("fit:") ? i + 1 : i));
}

// The order matters: the model is replaced first, then the rows are brought to its length, and
// only then do the loops index the model by cell position. Painting comes last because newly made
// cells still have their default look.
void LayerSplitView::setPlan(const PlacementPlan& plan, std::int64_t layers) {
  model_ = pages::layerSplit(plan, layers);
  const QString mac = kit::qs(MacSymbol::current());
  amd_->setLabel(kit::qs(model_.amdHeader), QStringLiteral("memorychip"), kit::ColourRole::gpuRadeon);
  metal_->setLabel(kit::qs(model_.metalHeader), mac, kit::ColourRole::gpuMetal);
  fitCellCount(layerCells_, layerRow_, model_.externalCells.size(), QStringLiteral("layer:"), 14, 3);
  fitCellCount(fitCells_, fitRow_, model_.fits.size(), QStringLiteral("fit:"), 10, 2);
  for (std::size_t i = 0; i < fitCells_.size(); ++i) {
    const std::int64_t n = model_.fits[i].n;
    // The count is captured by value because model_ is replaced on the next call. It is the fit's
    // own n that is sent, not the position of the cell.
    fitCells_[i]->clicked = [this, n] { emit layersChosen(n); };
    kit::setPlainTooltip(fitCells_[i], kit::qs(model_.fits[i].tooltip));
  }
  layerStrip_->setVisible(model_.strips);
  fitStrip_->setVisible(model_.strips);
  slider_->setVisible(model_.strips);
  {
    // Both calls can emit valueChanged, which would report a choice nobody made. With the slider
    // at 40 and a new maximum of 32, setRange alone would move it to 32 and emit that.
    const QSignalBlocker quiet(slider_);
    slider_->setRange(int(model_.sliderMin), int(model_.sliderMax));
    slider_->setValue(int(layers));
  }
  for (std::size_t i = 0; i < legend_.size(); ++i) legend_[i].second->setText(kit::qs(model_.legend[i].text));
  paintCells();
}

void LayerSplitView::setInactive(bool inactive) {
  // Disabling this widget disables its cells and slider too, so user input cannot emit
  // layersChosen until it is enabled again.
  setEnabled(!inactive);
  // Only what is drawn besides text fades: a faded text drops below what can be read.
  const double opacity = inactive ? 0.45 : 1.0;
  for (QWidget* part : {layerStrip_, fitStrip_, static_cast<QWidget*>(slider_)})
    kit::setOpacity(part, opacity);
  for (const auto& [swatch, text] : legend_) kit::setOpacity(swatch, opacity);
}

void LayerSplitView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) paintCells();
}

// Relies on setPlan having made both rows as long as the model's lists. Layer cells are always
// opaque and never outlined; only fit cells carry an opacity and the mark of the current value.
void LayerSplitView::paintCells() {
  for (std::size_t i = 0; i < layerCells_.size(); ++i)
    layerCells_[i]->set(model_.externalCells[i] ? kit::ColourRole::gpuRadeon : kit::ColourRole::gpuMetal, 1,
                        false, 0);
  for (std::size_t i = 0; i < fitCells_.size(); ++i) {
    const auto& fit = model_.fits[i];
    fitCells_[i]->set(fit.tint, fit.opacity, fit.current, 0);
  }
  for (std::size_t i = 0; i < legend_.size(); ++i) {
    const auto& item = model_.legend[i];
    // The header only declares StripCell, so legend_ holds plain QWidget pointers. The cast holds
    // because the constructor puts nothing but StripCells there.
    static_cast<StripCell*>(legend_[i].first)->set(item.tint, item.opacity, false, 2);
    kit::tintLabel(legend_[i].second, pages::ColourRole::secondary, this);
  }
}

}  // namespace forms
