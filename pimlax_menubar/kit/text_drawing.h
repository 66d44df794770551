#pragma once

#include <QString>
#include <QTextOption>
#include <Qt>

#include <string_view>

class QFont;
class QPainter;
class QRectF;

// The kit's text drawing as screens use it: one line of a text, its cut to a width, its width and
// height, and its drawing. Each is kept per font and text, so that repainting, measuring or cutting
// the same names again does not shape them again (shaping a text with emoji decodes each emoji's
// picture, every time). How they are kept is the kit's own (kept_text.h, text_memo.h).
namespace kit {

// How a text is made one line: its line breaks and tabs read as spaces (a tab would start a column,
// a break another line).
struct OneLine {
  // Only what comes before the first line break, not every line joined with spaces: a list row
  // shows a name's first line, its tooltip the whole.
  bool firstLineOnly = false;
  // The Unicode line and paragraph separators break lines too. QPainter::drawText reads only "\n"
  // and "\r" on one line: a text drawn in its stead must keep the others as it does.
  bool unicodeSeparators = true;
};
QString oneLine(const QString& text, OneLine rule = {});

// QFontMetricsF(font).elidedText(text, mode, width), kept (for a whole width, QFontMetrics's): menus,
// lists and cards cut the same names again on every rebuild, paint and resize. The one elision of
// the application's texts.
QString elidedText(const QFont& font, const QString& text, Qt::TextElideMode mode, double width);

// QFontMetricsF(font).horizontalAdvance(text), kept per font and text.
double keptWidth(const QFont& font, const QString& text);

// painter->drawText(area, flags, text) in the painter's font and pen, the same pixels, without
// shaping the text again where it was drawn before: a text without emoji on one plain left-to-right
// line from a layout kept per font and text, or wrapped at the top left, unclipped, from one kept
// per font, text and width; a text with emoji from its kept pieces where drawMeasuredText draws it.
// Anything else is drawn by drawText.
void drawKeptText(QPainter* painter, const QRectF& area, int flags, const QString& text);

// How the kit wraps a text across lines, wherever it wraps one by hand: at a word's edge (after a
// space, between ideographs), and inside a word only where the word alone is wider than the line.
// QPainter::drawText cannot wrap so: it reads Qt::TextWrapAnywhere, with or without
// Qt::TextWordWrap, as breaking anywhere.
constexpr QTextOption::WrapMode lineWrap = QTextOption::WrapAtWordBoundaryOrAnywhere;

// `text` wrapped by lineWrap at the area's width, in the painter's font and pen, at its top left,
// unclipped: laid out once per font, text and width and kept (a text with emoji from its kept pieces
// where it takes at most two lines).
void drawWrappedText(QPainter* painter, const QRectF& area, const QString& text);

// Heights of text as drawn, not as the font promises: a glyph the font lacks is drawn in another
// font (Latin in a Japanese window, CJK, Arabic, emoji), whose ascent and descent can be larger
// than the first font's. Sizing a line by QFontMetrics::height() of the widget's font then cuts
// descenders and underscores.

// The height one line of `text` takes in `font`: its layout's natural height over every font it
// falls back to, never less than the font's own line height.
int lineHeight(const QFont& font, const QString& text);
// Whether `text` (UTF-8) is printable ASCII that the font's own face draws: a line of it is as high
// as the font, as any other such line.
bool ownFaceLine(const QFont& font, std::string_view text);

// The distance from one line's top to the next for `text` in `font`, by the same measure.
int lineSpacing(const QFont& font, const QString& text);

// How far a line of `text` (not empty) reaches above and below its baseline as QTextLayout lays it
// out: the highest ascent and deepest descent of the fonts its glyphs come from, the font's own
// among them. Kept; a text with emoji is measured by its distinct characters.
struct LineExtent {
  double ascent = 0;
  double descent = 0;
};
LineExtent lineExtent(const QFont& font, const QString& text);

}  // namespace kit
