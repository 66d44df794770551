#include "kit/text_baseline.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>
#include <QWidget>

namespace kit {
namespace {

// Keeps the top and the baseline of the highest text run and draws nothing.
class BaselineEngine : public QPaintEngine {
 public:
  BaselineEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  Type type() const override { return QPaintEngine::User; }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}

  void drawTextItem(const QPointF& at, const QTextItem& item) override {
    if (item.text().trimmed().isEmpty()) return;
    const QTransform& transform = painter()->transform();
    const double top = transform.map(QPointF(at.x(), at.y() - item.ascent())).y();
    if (!top_ || top < *top_) {
      top_ = top;
      baseline = transform.map(at).y();
    }
  }

  std::optional<double> baseline;

 private:
  std::optional<double> top_;
};

class BaselineDevice : public QPaintDevice {
 public:
  explicit BaselineDevice(const QWidget* like) : like_(like) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  std::optional<double> baseline() const { return engine_.baseline; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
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

 private:
  const QWidget* like_;
  mutable BaselineEngine engine_;
};

}  // namespace

std::optional<double> firstBaseline(QWidget* widget) {
  if (widget->size().isEmpty()) return std::nullopt;
  BaselineDevice device(widget);
  widget->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  return device.baseline();
}

}  // namespace kit
