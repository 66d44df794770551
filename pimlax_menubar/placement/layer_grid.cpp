/*
 * Draws layers as blocks in rows that wrap at the widget's width, and turns a left drag into
 * requests to move a boundary. The model maps points to layers for tooltips and drags alike, and
 * setModel caches its weights for painting. The drag's state lives from press to release and is
 * not touched by setModel, so the model may be replaced midway. The grid does not edit its model;
 * requests leave through boundaryMoved.
 */
#include "placement/layer_grid.h"

#include <QAccessible>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include "kit/colour_roles.h"
#include "kit/text.h"
#include "placement/gpu_label.h"
#include "placement/paint_text.h"

namespace placement {

namespace {
constexpr double dragStart = 2;
constexpr double cornerRadius = 3;
}  // namespace

LayerGrid::LayerGrid(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setMouseTracking(false);
}

void LayerGrid::setModel(LayerGridModel model) {
  if (model == model_) return;
  // Compared before the old model is replaced. The total affects the height needed, so the layout
  // is asked again; other changes need just a repaint.
  const bool shape = model.request.total_layers != model_.request.total_layers;
  model_ = std::move(model);
  weights_ = model_.weights();
  setAccessibleName(kit::qs(model_.accessibilityLabel()));
  describe();
  if (shape) updateGeometry();
  update();
}

int LayerGrid::heightForWidth(int width) const { return static_cast<int>(model_.height(width)); }

QSize LayerGrid::sizeHint() const { return {300, heightForWidth(300)}; }

QSize LayerGrid::minimumSizeHint() const { return {static_cast<int>(LayerGridModel::blockSize), 0}; }

void LayerGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  describe();
}

// Owners as runs ("0x30,1x18"), for the page harness's dump.
void LayerGrid::describe() {
  const double w = width();
  QString runs;
  const auto owners = model_.owners();
  // Joins equal neighbours: owners 0, 0, 1 become 0x2,1x1. j stops one past the run and is the
  // next start, so each pass advances.
  for (std::size_t i = 0; i < owners.size();) {
    std::size_t j = i;
    while (j < owners.size() && owners[j] == owners[i]) ++j;
    if (!runs.isEmpty()) runs += QLatin1Char(',');
    runs += QString::number(owners[i]) + QLatin1Char('x') + QString::number(j - i);
    i = j;
  }
  QString over;
  for (std::int64_t layer : model_.overflow) {
    if (!over.isEmpty()) over += QLatin1Char(',');
    over += QString::number(layer);
  }
  setProperty("paint", QStringLiteral("columns=%1 rows=%2 owners=%3 overflow=%4")
                           .arg(model_.columns(w))
                           .arg(model_.rows(w))
                           .arg(runs.isEmpty() ? QStringLiteral("-") : runs,
                                over.isEmpty() ? QStringLiteral("-") : over));
}

bool LayerGrid::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const auto layer = model_.block(help->pos().x(), help->pos().y(), width());
    if (layer) {
      QToolTip::showText(help->globalPos(), QStringLiteral("blk ") + QString::number(*layer), this);
    } else {
      QToolTip::hideText();
      // Off the blocks an old tip is taken down, and true still ends the handling here.
      event->ignore();
    }
    return true;
  }
  return QWidget::event(event);
}

void LayerGrid::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  // Divides below, so it must be at least 1 whenever there are weights. With 10 columns, layer 23
  // lands in column 3 of row 2, counted from zero.
  const std::int64_t columns = model_.columns(w);
  const auto n = static_cast<std::int64_t>(weights_.size());
  const auto owners = model_.owners();
  QColor empty = kit::colour(kit::ColourRole::secondary, this);
  empty.setAlphaF(empty.alphaF() * 0.2f);
  const QColor red = kit::colour(kit::ColourRole::error, this);
  for (std::int64_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i % columns) * LayerGridModel::pitch;
    const double y = static_cast<double>(i / columns) * LayerGridModel::pitch;
    QPainterPath block;
    block.addRoundedRect(QRectF(x, y, LayerGridModel::blockSize, LayerGridModel::blockSize), cornerRadius,
                         cornerRadius);
    QColor fill = empty;
    const auto at = static_cast<std::size_t>(i);
    // A layer with no owner, or whose owner has no colour, keeps the faint fill; the checks also
    // guard both lookups.
    if (at < owners.size() && owners[at] < model_.colours.size()) {
      fill = kit::colour(model_.colours[owners[at]], this);
      fill.setAlphaF(static_cast<float>(weights_[at]));
    }
    p.fillPath(block, fill);
    if (model_.overflow.contains(i)) p.strokePath(block, QPen(red, 1.5));
  }
}

void LayerGrid::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = event->position();
  moving_ = false;
  // Clears what an earlier drag may have left, such as when its release did not arrive.
  dragging_.reset();
  lastLayer_.reset();
}

void LayerGrid::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
  const QPointF at = event->position();
  if (!moving_) {
    const QPointF d = at - *pressed_;
    // A move of (1, 1) is about 1.41 and is ignored, while (2, 0) starts the drag. Once started,
    // the distance is not tested again.
    if (std::hypot(d.x(), d.y()) < dragStart) return;
    moving_ = true;
  }
  const auto layer = model_.block(at.x(), at.y(), width());
  if (!layer) return;
  if (!dragging_) {
    // Looked up from the press point, not the present one. If the press hit no block, no boundary
    // is found and nothing is emitted.
    const auto start = model_.block(pressed_->x(), pressed_->y(), width());
    if (start) dragging_ = model_.nearestBoundary(*start);
  }
  // The same boundary at the same layer again would write the same split.
  if (!dragging_ || layer == lastLayer_) return;
  lastLayer_ = layer;
  emit boundaryMoved(*dragging_, *layer);
}

void LayerGrid::mouseReleaseEvent(QMouseEvent* event) {
  pressed_.reset();
  moving_ = false;
  dragging_.reset();
  lastLayer_.reset();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace placement
