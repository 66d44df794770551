#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include <vector>

class QWidget;

// Where the texts of a laid-out page are drawn: the page is painted into a device that keeps, for
// every run of text, the widget that drew it, the run's box (its advance across, the ascent and
// descent of the font its glyphs came from, fallback fonts included) and its text. Texts under a
// graphics effect are seen too (an effect paints its widget into a picture of its own): the
// effects are off while the page is painted into the device, and each run keeps the opacity it is
// shown at.
namespace text_ink {

struct Run {
  const QWidget* widget = nullptr;
  QRectF box;  // in the widget's coordinates
  QString text;
  QColor ink;  // the pen it was drawn with
  QFont font;
  double baseline = 0;  // in the widget's coordinates
  // The painter's opacity times that of every opacity effect from the widget up to the page.
  double opacity = 1;
  // The font the text was drawn in, before any glyph fell back to another: the runs of one line
  // share it.
  QFont painterFont;
};

// The opacity `w` is shown at within `top`: the product of the opacity effects on it and on every
// widget between it and `top`.
double shownOpacity(const QWidget* w, const QWidget* top);

std::vector<Run> drawnTexts(QWidget* top);

}  // namespace text_ink
