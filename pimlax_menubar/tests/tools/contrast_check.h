#pragma once

#include <QColor>
#include <QImage>
#include <QStringList>

#include <optional>
#include <vector>

#include "text_ink.h"

class QWidget;

// Whether a page's texts can be read: each visible text's drawn ink against the background drawn
// behind it, as WCAG's contrast ratio; a label as a whole, a text a widget paints itself in its
// run's box. Body text, state words in a colour and links reach 4.5:1; secondary texts and large
// bold figures 3:1. Texts are measured as they are composited: a text drawn faded (under an opacity
// effect on it or around it, or by a painter's opacity) or disabled keeps 3:1, as an inactive part
// of a page is still read. Placeholders are not judged, nor texts drawn in one colour throughout
// (under another widget). The application's lists are
// judged as drawn and again with rows selected and under the pointer.
namespace contrast_check {

struct Reading {
  double ratio = 1;
  QColor ink;
  QColor background;
};

// WCAG's contrast ratio of two opaque colours, 1 to 21.
double ratio(QColor a, QColor b);
// The area's background (its most frequent colour) and, of its other pixels, the one standing out
// most from it; none for an area of one colour.
std::optional<Reading> measure(const QImage& area);

// What `top` draws, grabbed once: one line per text below its goal, "low-contrast WHERE: DETAIL";
// with `all`, one "contrast" line for every text measured.
QStringList check(QWidget* top, bool all = false);
// The same over the texts `top` drew, as text_ink::drawnTexts found them: a caller that runs the
// layout check on the same page draws its texts once for both.
QStringList check(QWidget* top, bool all, const std::vector<text_ink::Run>& drawn);

}  // namespace contrast_check
