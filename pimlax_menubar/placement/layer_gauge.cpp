/*
 * Paints a horizontal gauge and turns mouse, key and accessibility input into requested counts.
 * Input does not alter the model: a choice leaves through the chosen signal, and the gauge moves
 * once setModel brings a new model. Pointer positions go through the model's countAt, whereas keys
 * and accessibility just round a number. Painting, pointer mapping and the dumped text all take
 * their scale from barWidth.
 */
#include "placement/layer_gauge.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "kit/shades.h"
#include "placement/paint_text.h"

namespace placement {

namespace {

constexpr int gaugeHeight = 16;
constexpr double trackRadius = 4;

// The gauge as a slider: value `count`, 0 … max(T, 1), step 1.
class GaugeAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit GaugeAccessible(LayerGauge* gauge) : QAccessibleWidget(gauge, QAccessible::Slider) {}
  // Qt reaches the value interface through this call. The cast adjusts the pointer to the second
  // base class, which a bare this turned into void* would not do.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QVariant currentValue() const override { return QVariant::fromValue<qint64>(gauge()->model().count); }
  void setCurrentValue(const QVariant& value) override { gauge()->setValue(value.toDouble()); }
  QVariant maximumValue() const override { return QVariant::fromValue<qint64>(gauge()->model().maximum()); }
  QVariant minimumValue() const override { return QVariant::fromValue<qint64>(0); }
  QVariant minimumStepSize() const override { return QVariant::fromValue<qint64>(1); }

 private:
  LayerGauge* gauge() const { return static_cast<LayerGauge*>(widget()); }
};

QAccessibleInterface* gaugeFactory(const QString& className, QObject* object) {
  // The name has to be the namespaced one that the meta-object reports. A null result lets Qt go
  // on to other factories.
  if (className == QLatin1String("placement::LayerGauge") && object && object->isWidgetType())
    return new GaugeAccessible(static_cast<LayerGauge*>(object));
  return nullptr;
}

}  // namespace

LayerGauge::LayerGauge(QWidget* parent) : QWidget(parent) {
  // A static initialiser runs once per process, so later gauges do not register the factory again.
  static const bool installed = [] {
    QAccessible::installFactory(gaugeFactory);
    return true;
  }();
  (void)installed;
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(gaugeHeight);
}

QSize LayerGauge::sizeHint() const { return {200, gaugeHeight}; }
QSize LayerGauge::minimumSizeHint() const { return {40, gaugeHeight}; }

// Clamped so that a widget narrower than half a knob gives a length of 0, not a negative one.
double LayerGauge::barWidth() const { return std::max(0.0, width() - LayerGaugeModel::knobSize / 2); }

void LayerGauge::setModel(LayerGaugeModel model, kit::ColourRole colour) {
  if (model == model_ && colour == colour_) return;
  // Must be compared before the move below replaces the old model. A change of colour or limits
  // alone is not announced as a new value.
  const bool countChanged = model.count != model_.count;
  model_ = std::move(model);
  colour_ = colour;
  describe();
  update();
  if (countChanged) {
    QAccessibleValueChangeEvent event(this, QVariant::fromValue<qint64>(model_.count));
    QAccessible::updateAccessibility(&event);
  }
}

// Unlike pointAt, this emits even when the result equals the current count.
void LayerGauge::setValue(double value) { emit chosen(LayerGaugeModel::rounded(value)); }

void LayerGauge::pointAt(double x) {
  const std::int64_t picked = model_.countAt(LayerGaugeModel::fraction(x, barWidth()));
  // A drag sends many events within one count's stretch of the bar; those that match the model's
  // count are dropped.
  if (picked != model_.count) emit chosen(picked);
}

void LayerGauge::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pointAt(event->position().x());
}

void LayerGauge::mouseMoveEvent(QMouseEvent* event) {
  // Move events carry the held buttons in buttons(); button() is empty for them.
  if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
  pointAt(event->position().x());
}

void LayerGauge::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
      setValue(static_cast<double>(model_.count) - 1);
      return;
    case Qt::Key_Right:
    case Qt::Key_Up:
      setValue(static_cast<double>(model_.count) + 1);
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void LayerGauge::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The knob's position depends on the width, so the dumped text must be rewritten.
  describe();
}

// What is painted, for the page harness's dump.
void LayerGauge::describe() {
  const auto d = model_.drawing(barWidth());
  QString text = QStringLiteral("scale=") +
                 (d.memoryScale ? QStringLiteral("memory") : QStringLiteral("layers")) +
                 QStringLiteral(" fill=") + paint_text::number(d.fill);
  if (d.excess)
    text += QStringLiteral(" excess=") + paint_text::number(d.excess->first) + QStringLiteral("..") +
            paint_text::number(d.excess->second);
  if (d.mark) text += QStringLiteral(" mark=") + paint_text::number(*d.mark);
  text += QStringLiteral(" knob=") + paint_text::number(d.knobLeft);
  setProperty("paint", text);
}

void LayerGauge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double w = barWidth();
  const double h = height();
  const double barHeight = h;
  const double top = (h - barHeight) / 2;
  // fill, excess and mark are fractions, scaled by w below; knobLeft is already a widget
  // coordinate.
  const auto d = model_.drawing(w);
  const auto rounded = [&](double from, double to, const QColor& colour) {
    if (to <= from) return;
    QPainterPath path;
    // The corner radius shrinks with the span: one 4 wide gets 2 instead of 4, so its two ends
    // cannot overlap.
    path.addRoundedRect(QRectF(from, top, to - from, barHeight), std::min(trackRadius, (to - from) / 2),
                        std::min(trackRadius, barHeight / 2));
    p.fillPath(path, colour);
  };
  QColor track = kit::colour(kit::ColourRole::secondary, this);
  track.setAlphaF(track.alphaF() * 0.2f);
  rounded(0, w, track);
  rounded(0, w * d.fill, kit::colour(colour_, this));
  if (d.excess) {
    QColor red = kit::colour(kit::ColourRole::error, this);
    red.setAlphaF(0.8f);
    p.fillRect(QRectF(w * d.excess->first, top, w * (d.excess->second - d.excess->first), barHeight), red);
  }
  // The mark is 2 wide and centred: with w 200 and a mark of 0.5 it covers 99 to 101.
  if (d.mark) p.fillRect(QRectF(w * *d.mark - 1, 0, 2, h), kit::colour(kit::ColourRole::primary, this));
  // The knob: white with a thin dark edge standing in for its shadow.
  const double k = LayerGaugeModel::knobSize;
  // The pen straddles the outline, so the half-unit inset keeps its width of 1 inside the k by k
  // knob.
  const QRectF knob(d.knobLeft + 0.5, (h - k) / 2 + 0.5, k - 1, k - 1);
  p.setPen(QPen(kit::shade::knobEdge(), 1));
  p.setBrush(kit::shade::knobFace());
  p.drawEllipse(knob);
  if (hasFocus()) {
    p.setPen(QPen(kit::colour(kit::ColourRole::accent, this), 1.5));
    // With the face brush still set, the ring would be filled and cover the knob's edge.
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(knob.adjusted(-1, -1, 1, 1));
  }
}

}  // namespace placement
