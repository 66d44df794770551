/*
 * Records the text that painting code draws, instead of making pixels: each item's place, box,
 * string, fonts, pen and opacity. A QPainter on a TextRunDevice draws through the device's engine,
 * which stores a run for each text item and ignores other drawing. The two recordTextRuns
 * functions paint into such a device and take the runs out; the one for a widget also moves its
 * children's runs into that widget's coordinates.
 */
#include "kit/text_runs.h"

#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>
#include <QWidget>

namespace kit {

class TextRunDevice::Engine : public QPaintEngine {
 public:
  // Claiming all features keeps QPainter from emulating what an engine lacks, which could bring
  // text here as paths, and those are dropped.
  Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  // Nothing is tracked here, as drawTextItem reads the transform, pen, font and opacity from the
  // painter itself.
  void updateState(const QPaintEngineState&) override {}
  Type type() const override { return QPaintEngine::User; }
  // Everything but text is dropped where it comes, not turned into paths first.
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

  // `at` lies on the baseline, so the box starts one ascent above it: at (10, 20) with ascent 12,
  // descent 4 and width 50, it is 50 by 16 from (10, 8), before the transform.
  void drawTextItem(const QPointF& at, const QTextItem& item) override {
    if (item.text().isEmpty()) return;
    const QPainter* p = painter();
    const QTransform& transform = p->transform();
    const QRectF local(at.x(), at.y() - item.ascent(), item.width(), item.ascent() + item.descent());
    runs.push_back({p->device(), transform.map(at), transform.mapRect(local), item.text(), item.font(),
                    p->font(), p->pen(), p->opacity()});
  }

  std::vector<TextRun> runs;
};

TextRunDevice::TextRunDevice(const QPaintDevice* like, QSize size)
    : like_(like), size_(size), engine_(new Engine) {}

TextRunDevice::~TextRunDevice() { delete engine_; }

QPaintEngine* TextRunDevice::paintEngine() const { return engine_; }

const std::vector<TextRun>& TextRunDevice::runs() const { return engine_->runs; }

// Leaves the engine's list empty, so runs() shows nothing afterwards.
std::vector<TextRun> TextRunDevice::takeRuns() { return std::move(engine_->runs); }

int TextRunDevice::metric(PaintDeviceMetric metric) const {
  switch (metric) {
    case PdmWidth:
      return size_.width();
    case PdmHeight:
      return size_.height();
    case PdmWidthMM:
      return like_ != nullptr ? like_->widthMM() : 0;
    case PdmHeightMM:
      return like_ != nullptr ? like_->heightMM() : 0;
    case PdmNumColors:
      return 256;
    case PdmDepth:
      return 32;
    // Taking the resolution of `like` makes point sizes come out as they do there: 12 pt is 16
    // pixels at 96 dpi.
    case PdmDpiX:
    case PdmPhysicalDpiX:
      return like_ != nullptr ? like_->logicalDpiX() : 96;
    case PdmDpiY:
    case PdmPhysicalDpiY:
      return like_ != nullptr ? like_->logicalDpiY() : 96;
    case PdmDevicePixelRatio:
      return 1;
    case PdmDevicePixelRatioScaled:
      return int(devicePixelRatioFScale());
    default:
      return 0;
  }
}

std::vector<TextRun> recordTextRuns(const QPaintDevice* like, const std::function<void(QPainter*)>& draw) {
  // Room enough for anything a style draws in one item.
  TextRunDevice device(like, QSize(1 << 14, 1 << 14));
  QPainter painter(&device);
  draw(&painter);
  painter.end();
  return device.takeRuns();
}

std::vector<TextRun> recordTextRuns(QWidget* widget) {
  TextRunDevice device(widget, widget->size());
  widget->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  std::vector<TextRun> runs = device.takeRuns();
  for (TextRun& run : runs) {
    const auto* painted = dynamic_cast<const QWidget*>(run.device);
    if (painted == nullptr || painted == widget) continue;
    // A child's runs are in its own coordinates: one at (5, 12) in a child placed at (30, 40)
    // becomes (35, 52).
    const QPoint offset = painted->mapTo(widget, QPoint(0, 0));
    run.at += offset;
    run.box.translate(offset);
  }
  return runs;
}

}  // namespace kit
