#pragma once

#include <QFont>
#include <QPaintDevice>
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>

#include <functional>
#include <vector>

class QPainter;
class QWidget;

namespace kit {

// A run of text as a painter writes it, read instead of drawn: where a style or a widget puts its
// text, in which font and pen. Every place is in the device's coordinates (the painter's transform
// applied).
struct TextRun {
  // What the painter painted on: the widget being drawn where a widget is rendered (a redirected
  // painter names it, and paints in its coordinates).
  const QPaintDevice* device = nullptr;
  QPointF at;  // the start of its baseline
  QRectF box;  // its advance, ascent and descent
  QString text;
  QFont font;         // the run's own: a fallback face where the text fell back
  QFont painterFont;  // the painter's
  QPen pen;
  double opacity = 1;
};

// A device of `size` at the resolution of `like` (96 dpi without one) whose engine keeps the text
// runs and draws nothing.
class TextRunDevice : public QPaintDevice {
 public:
  TextRunDevice(const QPaintDevice* like, QSize size);
  ~TextRunDevice() override;
  QPaintEngine* paintEngine() const override;
  const std::vector<TextRun>& runs() const;
  std::vector<TextRun> takeRuns();

 protected:
  int metric(PaintDeviceMetric metric) const override;

 private:
  class Engine;
  const QPaintDevice* like_;
  QSize size_;
  Engine* engine_;
};

// The runs `draw` writes when it paints as on `like`.
std::vector<TextRun> recordTextRuns(const QPaintDevice* like, const std::function<void(QPainter*)>& draw);

// The runs `widget` and the children it shows write when it is rendered, in its coordinates (the
// place of a child within it added).
std::vector<TextRun> recordTextRuns(QWidget* widget);

}  // namespace kit
