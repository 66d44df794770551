#include "kit/text_baseline.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>
#include <QWidget>

namespace kit {
namespace {

// Keeps the highest baseline of the text runs and draws nothing.
class BaselineEngine : public QPaintEngine {
 public:
  explicit BaselineEngine(const QWidget* root) : QPaintEngine(QPaintEngine::AllFeatures), root_(root) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  Type type() const override { return QPaintEngine::User; }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}

  void drawTextItem(const QPointF& at, const QTextItem& item) override {
    if (item.text().trimmed().isEmpty()) return;
    // A widget inside is painted in its own coordinates (a redirected painter names it as its
    // device): its place within the root is added.
    const auto* painted = dynamic_cast<const QWidget*>(painter()->device());
    const double offset = painted && painted != root_ ? painted->mapTo(root_, QPoint(0, 0)).y() : 0;
    // The highest baseline: runs in a taller fallback font reach higher on the same line.
    const double y = painter()->transform().map(at).y() + offset;
    if (!baseline || y < *baseline) baseline = y;
  }

  std::optional<double> baseline;

 private:
  const QWidget* root_;
};

class BaselineDevice : public WidgetShapedDevice {
 public:
  explicit BaselineDevice(const QWidget* like) : WidgetShapedDevice(like), engine_(like) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  std::optional<double> baseline() const { return engine_.baseline; }

 private:
  mutable BaselineEngine engine_;
};

}  // namespace

int WidgetShapedDevice::metric(PaintDeviceMetric metric) const {
  switch (metric) {
    case PdmWidth:
      return like_->width();
    case PdmHeight:
      return like_->height();
    case PdmWidthMM:
      return like_->widthMM();
    case PdmHeightMM:
      return like_->heightMM();
    case PdmNumColors:
      return 256;
    case PdmDepth:
      return 32;
    case PdmDpiX:
    case PdmPhysicalDpiX:
      return like_->logicalDpiX();
    case PdmDpiY:
    case PdmPhysicalDpiY:
      return like_->logicalDpiY();
    case PdmDevicePixelRatio:
      return 1;
    case PdmDevicePixelRatioScaled:
      return int(devicePixelRatioFScale());
    default:
      return 0;
  }
}

std::optional<double> firstBaseline(QWidget* widget) {
  if (widget->size().isEmpty()) return std::nullopt;
  BaselineDevice device(widget);
  widget->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  return device.baseline();
}

}  // namespace kit
