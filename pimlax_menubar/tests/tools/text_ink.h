#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include <vector>

class QWidget;

// Where the texts of a laid-out page are drawn: the page is painted into a device that keeps, for
// every run of text, the widget that drew it, the run's box (its advance across, the ascent and
// descent of the font its glyphs came from, fallback fonts included) and its text.
namespace text_ink {

struct Run {
  const QWidget* widget = nullptr;
  QRectF box;  // in the widget's coordinates
  QString text;
  QColor ink;  // the pen it was drawn with
  QFont font;
};

std::vector<Run> drawnTexts(QWidget* top);

}  // namespace text_ink
