#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

#include "text_ink.h"

class QWidget;

// What a user would meet on a laid-out page, beyond what a dump of its widgets says: controls out
// of reach, text cut without "…", widgets squeezed below the size they ask for, controls drawn over
// each other, pages wider than their window, glyphs drawn past their widget's edge, texts drawn over
// each other, form labels off their field's line, the fields of one form not lined up, and parts
// drawn past the window's bottom edge, letters no font draws, words broken across lines where a
// space would do, controls or texts drawn half under the bottom panel, texts cut while their row
// or the column beside has room, texts too small for their script and buttons of one row at
// different heights.
namespace layout_check {

// One line per problem, each "KIND WHERE: DETAIL" with KIND one of unreachable, cut, squeezed,
// overlap, too-wide, clipped (glyphs drawn past their widget's edge), overlap-text (texts drawn
// over each other), baseline (a label's text not on the baseline of its field's text),
// misaligned (the fields of one form starting at different left edges) and outside (a widget, a
// scroll bar among them, drawn past the window's bottom edge, where the page grew taller than
// its window), missing-glyph (a shown text holding a character that no font Qt falls back to
// draws: a box in its place), broken-word (a wrapped text whose line ends inside a word while a
// break at a space before it would fit the word on the next line), under-panel (a control or a
// text beneath the bottom panel drawn partly under its edge and partly clear of it: the page above
// the panel ends before it or scrolls), cut-room (a text cut with "…" while its own row, or a
// column beside its own, leaves room for more of it unused), small-text (a text drawn below the
// least pixel size its script is legible at) and uneven-buttons (push buttons of one row, in one
// font, at different heights); none for a sound page. A
// label's field is the next item of its row (a form layout's row, a labelled row of the kit, or a
// row whose next item is or holds a field); a form is the column its rows stand in. `window` is the window's
// size: the page's own top widget may have grown past it.
QStringList check(QWidget* top, QSize window);
// The same over the texts `top` drew, as text_ink::drawnTexts found them: a caller that runs the
// contrast check on the same page draws its texts once for both.
QStringList check(QWidget* top, QSize window, const std::vector<text_ink::Run>& texts);

}  // namespace layout_check
