#include "text_ink.h"

#include "kit/text_baseline.h"

#include <QGraphicsOpacityEffect>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QTextItem>
#include <QWidget>

#include <map>

namespace text_ink {
namespace {

// Keeps the text runs and draws nothing else.
class TextEngine : public QPaintEngine {
 public:
  TextEngine(std::vector<Run>* runs, const QWidget* top, const std::map<const QWidget*, double>* faded)
      : QPaintEngine(QPaintEngine::AllFeatures), runs_(runs), top_(top), faded_(faded) {}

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
    const QTransform& transform = painter()->transform();
    runs_->push_back({widget, transform.mapRect(local), item.text(), painter()->pen().color(), item.font(),
                      transform.map(at).y(), painter()->opacity() * effectsOpacity(widget)});
  }

 private:
  // The effects are paused while the page is painted here: their opacities were kept before.
  double effectsOpacity(const QWidget* w) const {
    double opacity = 1;
    for (; w && w != top_; w = w->parentWidget())
      if (const auto found = faded_->find(w); found != faded_->end()) opacity *= found->second;
    return opacity;
  }

  std::vector<Run>* runs_;
  const QWidget* top_;
  const std::map<const QWidget*, double>* faded_;
};

class TextDevice : public kit::WidgetShapedDevice {
 public:
  TextDevice(const QWidget* like, std::vector<Run>* runs, const std::map<const QWidget*, double>* faded)
      : WidgetShapedDevice(like), engine_(runs, like, faded) {}
  QPaintEngine* paintEngine() const override { return &engine_; }

 private:
  mutable TextEngine engine_;
};

}  // namespace

double shownOpacity(const QWidget* w, const QWidget* top) {
  double opacity = 1;
  for (; w && w != top; w = w->parentWidget())
    if (auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(w->graphicsEffect());
        effect && effect->isEnabled())
      opacity *= effect->opacity();
  return opacity;
}

std::vector<Run> drawnTexts(QWidget* top) {
  std::vector<Run> runs;
  // An enabled effect draws its widget into a pixmap, out of the device's sight: it is paused, and
  // its opacity kept for the runs drawn under it.
  std::vector<QPointer<QGraphicsEffect>> paused;
  std::map<const QWidget*, double> faded;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (QGraphicsEffect* effect = w->graphicsEffect(); effect && effect->isEnabled()) {
      if (auto* opacity = qobject_cast<QGraphicsOpacityEffect*>(effect)) faded[w] = opacity->opacity();
      effect->setEnabled(false);
      paused.emplace_back(effect);
    }
  }
  TextDevice device(top, &runs, &faded);
  top->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  for (const auto& effect : paused)
    if (effect) effect->setEnabled(true);
  return runs;
}

}  // namespace text_ink
