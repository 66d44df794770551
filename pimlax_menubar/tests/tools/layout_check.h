#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

class QWidget;

// What a user would meet on a laid-out page, beyond what a dump of its widgets says: controls out
// of reach, text cut without "…", widgets squeezed below the size they ask for, controls drawn over
// each other, pages wider than their window, glyphs drawn past their widget's edge, texts drawn over
// each other.
namespace layout_check {

// One line per problem, each "KIND WHERE: DETAIL" with KIND one of unreachable, cut, squeezed,
// overlap, too-wide, clipped (glyphs drawn past their widget's edge) and overlap-text (texts drawn
// over each other); none for a sound page. `window` is the window's size: the page's own top widget
// may have grown past it.
QStringList check(QWidget* top, QSize window);

}  // namespace layout_check
