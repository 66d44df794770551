#include "text_ink.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>
#include <QWidget>

namespace text_ink {
namespace {

// Keeps the text runs and draws nothing else.
class TextEngine : public QPaintEngine {
 public:
  explicit TextEngine(std::vector<Run>* runs) : QPaintEngine(QPaintEngine::AllFeatures), runs_(runs) {}

  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  Type type() const override { return QPaintEngine::User; }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawRects(const QRect*, int) override {}
  void drawRects(const QRectF*, int) override {}
  void drawLines(const QLine*, int) override {}
  void drawLines(const QLineF*, int) override {}
  void drawEllipse(const QRectF&) override {}
  void drawEllipse(const QRect&) override {}
  void drawPoints(const QPointF*, int) override {}
  void drawPoints(const QPoint*, int) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}

  void drawTextItem(const QPointF& at, const QTextItem& item) override {
    if (item.text().trimmed().isEmpty()) return;
    const QRectF local(at.x(), at.y() - item.ascent(), item.width(), item.ascent() + item.descent());
    // The widget being painted: a redirected painter names it as its device, and paints in its
    // coordinates (the redirection's offset is the device's part of the transform).
    const auto* widget = dynamic_cast<const QWidget*>(painter()->device());
    if (widget == nullptr) return;
    runs_->push_back(
        {widget, painter()->transform().mapRect(local), item.text(), painter()->pen().color(), item.font()});
  }

 private:
  std::vector<Run>* runs_;
};

class TextDevice : public QPaintDevice {
 public:
  TextDevice(const QWidget* like, std::vector<Run>* runs) : like_(like), engine_(runs) {}
  QPaintEngine* paintEngine() const override { return &engine_; }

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
  mutable TextEngine engine_;
};

}  // namespace

std::vector<Run> drawnTexts(QWidget* top) {
  std::vector<Run> runs;
  TextDevice device(top, &runs);
  top->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  return runs;
}

}  // namespace text_ink
