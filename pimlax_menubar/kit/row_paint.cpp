// How the row list draws its rows and what size it gives them.
#include <QCache>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kit/bottom_panel.h"
#include "kit/icons.h"
#include "kit/kept_text.h"
#include "kit/middle_cut.h"
#include "kit/row_list.h"
#include "kit/row_parts.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "kit/text_memo.h"

namespace kit {

namespace {

QColor roleColour(ColourRole role, const QWidget* widget, const QPalette& palette) {
  return widget ? colour(role, widget) : colour(role, palette);
}

// What a list's rows stand on: the lifted fill of the bottom panel that holds the list, else the
// window. A tinted row's quiet texts are made readable on that, as drawn.
QColor surfaceOf(const QWidget* widget, const QPalette& palette) {
  for (const QWidget* w = widget; w != nullptr && !w->isWindow(); w = w->parentWidget())
    if (qobject_cast<const BottomPanel*>(w) != nullptr) return colour(ColourRole::panelBackground, palette);
  return palette.color(QPalette::Window);
}

// `top`, of any opacity, as drawn over the opaque `bottom`.
QColor composited(QColor top, QColor bottom) {
  const float a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a),
                          top.greenF() * a + bottom.greenF() * (1 - a),
                          top.blueF() * a + bottom.blueF() * (1 - a));
}

// A failure's red on `ground`, taken further from it than a word's: it is body text in a caption's
// thin strokes, whose Latin may come from a lighter fallback face (a Japanese one), and those
// strokes' ink reads paler than the colour.
QColor failureInk(QColor ink, QColor ground) {
  const bool darkGround = contrastRatio(Qt::white, ground) > contrastRatio(Qt::black, ground);
  const float to = darkGround ? 1.0f : 0.0f;
  const auto toward = [&](float c) { return c + (to - c) * 0.05f; };
  for (int step = 0; step < 60 && contrastRatio(ink, ground) < 7; ++step)
    ink = QColor::fromRgbF(toward(ink.redF()), toward(ink.greenF()), toward(ink.blueF()));
  return ink;
}

// Text cut to `width` with "…" as the row asks.
void drawLine(QPainter* painter, const QRect& area, const QString& text, const QFont& font, const QColor& ink,
              Qt::TextElideMode elide, int flags = Qt::AlignLeft | Qt::AlignVCenter,
              const SiblingNames* siblings = nullptr) {
  if (area.width() <= 0 || text.isEmpty()) return;
  painter->setFont(font);
  painter->setPen(ink);
  // Measured as it is drawn: drawText would show a tab or a lone "\r" as a space.
  const QString firstLine = oneLine(text, {.firstLineOnly = true, .unicodeSeparators = false});
  // Cut to the width already; a glyph of a fallback font may reach below the line (the row clips).
  drawKeptText(painter, QRectF(area), flags | Qt::TextSingleLine | Qt::TextDontClip,
               siblings != nullptr && elide == Qt::ElideMiddle
                   ? siblings->cut(font, firstLine, area.width())
                   : cutToWidth(font, firstLine, elide, area.width()));
}

// A row's title, cut among the list's other titles where the list gave them.
void drawTitle(QPainter* painter, const QRect& area, const ListRow& row, const QFont& font,
               const QColor& ink) {
  drawLine(painter, area, row.title, font, ink, row.titleElide, Qt::AlignLeft | Qt::AlignVCenter,
           row.titleSiblings.get());
}

QString twoLines(const QString& text, const QFont& font, int width);

// At most two lines wrapped by the kit's rule (at words; inside a word only where it is wider than
// the line); a text longer than that is cut in the middle first.
void drawTwoLines(QPainter* painter, const QRect& area, const QString& text, const QFont& font,
                  const QColor& ink) {
  if (area.width() <= 0 || text.isEmpty()) return;
  thread_local TextMemo<QString> twoLineCuts;
  const QString shown =
      twoLineCuts.get({font, text, area.width(), 2}, [&] { return twoLines(text, font, area.width()); });
  painter->setFont(font);
  painter->setPen(ink);
  drawWrappedText(painter, QRectF(area), shown);
}

// How many lines `text` takes wrapped to `width` by the kit's rule.
int lineCount(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(lineWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  int count = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    ++count;
  }
  layout.endLayout();
  return count;
}

// Where a failure names a file: from a "/" (or "~/") that starts a word up to the ": ", "; " or
// ", " after it, or to the text's end.
std::pair<qsizetype, qsizetype> pathIn(const QString& text) {
  for (qsizetype at = 0; at < text.size(); ++at) {
    if (text[at] != QLatin1Char('/')) continue;
    qsizetype from = at;
    if (from > 0 && text[from - 1] == QLatin1Char('~')) --from;
    if (from > 0 && (text[from - 1].isLetterOrNumber() || text[from - 1] == QLatin1Char('.'))) continue;
    qsizetype to = text.size();
    for (const QString& stop :
         {QStringLiteral(": "), QStringLiteral("; "), QStringLiteral(", "), QStringLiteral("\uff1a"),
          QStringLiteral("\uff1b"), QStringLiteral("\u3001")}) {
      const qsizetype found = text.indexOf(stop, at);
      if (found >= 0) to = std::min(to, found);
    }
    return {from, to};
  }
  return {0, 0};
}

// A failure in at most `lines` lines wrapped at words. What it says and why are its point: where
// the whole does not fit, the file it names is cut in its middle (the start of its folder and its
// own name kept as room allows) and the rest reads whole. Only a failure whose words alone do not
// fit is cut in its middle as a name is, its end kept first. The whole is in the row's tooltip and
// on the page of what failed.
QString failureCut(const QString& text, const QFont& font, int width, int lines) {
  if (lineCount(text, font, width) <= lines) return text;
  const auto [from, to] = pathIn(text);
  if (to > from) {
    const QString before = text.left(from), path = text.mid(from, to - from), after = text.mid(to);
    const auto shown = [&](int room) { return before + middleCut(font, path, room) + after; };
    // The widest cut of the path that keeps the whole in its lines.
    int fits = -1;
    for (int low = 0, high = int(std::ceil(keptWidth(font, path))); low <= high;) {
      const int room = (low + high) / 2;
      if (lineCount(shown(room), font, width) <= lines) {
        fits = room;
        low = room + 1;
      } else {
        high = room - 1;
      }
    }
    if (fits >= 0) return shown(fits);
  }
  return twoLines(text, font, width);
}

// The most lines a card or a line gives its failure: enough for what failed and why beside a cut
// file.
constexpr int failureLines = 4;

struct ShownFailure {
  QString text;
  int lines = 0;
  // How high its first line and all its lines stand, as drawWrappedText stacks them: a line of
  // Latin alone is lower than one that falls back to a CJK face.
  int first = 0;
  int height = 0;
};

// A failure as shown in its width, kept per font, text and width as the others are.
ShownFailure shownFailure(const QString& text, const QFont& font, int width) {
  thread_local TextMemo<ShownFailure> cuts;
  return cuts.get({font, text, width, failureLines, 1}, [&] {
    ShownFailure shown{failureCut(oneLine(text), font, width, failureLines)};
    QTextLayout layout(shown.text, font);
    QTextOption option;
    option.setWrapMode(lineWrap);
    layout.setTextOption(option);
    const qreal leading = QFontMetricsF(font).leading();
    qreal height = -leading;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      height = std::ceil(height + leading) + line.ascent() + line.descent();
      if (shown.lines++ == 0) shown.first = int(std::ceil(height));
    }
    layout.endLayout();
    shown.height = int(std::ceil(height));
    return shown;
  });
}

// What a glyph may reach past its advance (a fallback face's tail, an italic's), in 1/64 of a
// pixel: a line measured within its width by less than this may still be wrapped.
qint64 overhang(const QFont& font) { return qint64(std::ceil(QFontMetricsF(font).height() * 32)); }

// Whether `text` wrapped at `width` takes more than one line: only when the whole is wider than a
// line, however it breaks. A text with emoji is told from its measured advances where they leave no
// doubt; otherwise its head is wrapped by Qt (its other pictures are not decoded).
bool wraps(const QFont& font, const QString& text, int width) {
  thread_local TextMemo<bool> wrapping;
  return wrapping.get({font, text, width}, [&] {
    if (const std::optional<LineMeasure> line = measuredLine(font, text)) {
      if (line->inked > qint64(width) * 64) return true;
      if (line->width + overhang(font) <= qint64(width) * 64) return false;
    }
    return QFontMetrics(font)
               .boundingRect(QRect(0, 0, width, 1000), Qt::TextWrapAnywhere,
                             elisionWindow(font, text, Qt::ElideRight, 2.0 * width))
               .height() > lineSpacing(font, text);
  });
}

// The text as drawn in at most two lines of `width`: cut in the middle first when longer.
QString twoLines(const QString& text, const QFont& font, int width) {
  const QFontMetrics metrics(font);
  if (const std::optional<LineMeasure> whole = measuredLine(font, text)) {
    // Measured without shaping its emoji: where its pieces break it into two lines as Qt would, it
    // is drawn so. Cut in the middle to the longest such text.
    auto inTwo = [&](const QString& candidate) {
      return wrappedBreak(font, candidate, width, true).has_value();
    };
    if (inTwo(text)) return text;
    for (qint64 budget = 2 * qint64(width) * 64 - whole->widest; budget > 0;
         budget -= 64 * metrics.averageCharWidth()) {
      const QString candidate = middleCut(font, text, double(budget) / 64);
      if (!measuredLine(font, candidate)) break;
      if (inTwo(candidate)) return candidate;
    }
  }
  QString shown = text;
  // A text with emoji whose head is already wider than two lines takes more than two: it is not
  // laid out whole (each of its emoji's pictures would be decoded).
  bool surelyLonger = elisionWindow(font, text, Qt::ElideRight, 2.0 * width) != text;
  // A cut equal to the last one takes as many lines: it is not laid out again (each layout decodes
  // its emoji).
  QString counted;
  int count = 0;
  auto moreThanTwo = [&] {
    if (counted.isNull() || shown != counted) {
      counted = shown;
      count = lineCount(shown, font, width);
    }
    return count > 2;
  };
  for (int budget = width * 2; (surelyLonger || moreThanTwo()) && budget > 0;
       budget -= metrics.averageCharWidth()) {
    surelyLonger = false;
    shown = middleCut(font, text, budget);
  }
  return shown;
}

QPainterPath cardOutline(const QRectF& frame) {
  QPainterPath outline;
  outline.addRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  return outline;
}

struct LayerKey {
  QSize size;
  quint64 fill = 0;
  friend bool operator==(const LayerKey&, const LayerKey&) = default;
  friend size_t qHash(const LayerKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.size.width(), key.size.height(), key.fill);
  }
};

// A card's translucent rounded fill, blended onto whatever lies under the card. Rasterizing the
// antialiased outline is four fifths of what the fill costs, and it is the same for every card:
// the fill is kept as a picture of its colour times each pixel's coverage, premultiplied, on
// nothing. The raster engine blends a pixel of a fill as that very value over what is under it
// (source + destination × (1 − source alpha)), and draws the picture so too: the same pixels,
// over any ground. Only where the picture is drawn as it is (a raster painter, unscaled at whole
// pixels, at full opacity, blending over); elsewhere the outline is filled.
void fillCard(QPainter* painter, const QRect& frame, const QColor& fill) {
  const QTransform device = painter->deviceTransform();
  const bool asPicture = painter->paintEngine() != nullptr &&
                         painter->paintEngine()->type() == QPaintEngine::Raster &&
                         device.type() <= QTransform::TxTranslate && device.dx() == std::floor(device.dx()) &&
                         device.dy() == std::floor(device.dy()) && painter->opacity() == 1.0 &&
                         painter->compositionMode() == QPainter::CompositionMode_SourceOver;
  if (!asPicture) {
    painter->fillPath(cardOutline(frame), fill);
    return;
  }
  thread_local QCache<LayerKey, QImage> layers(8);
  const LayerKey key{frame.size(), fill.rgba64()};
  QImage* layer = layers.object(key);
  if (layer == nullptr) {
    layer = new QImage(frame.size(), QImage::Format_ARGB32_Premultiplied);
    layer->fill(Qt::transparent);
    QPainter onNothing(layer);
    onNothing.setRenderHint(QPainter::Antialiasing);
    onNothing.fillPath(cardOutline(QRectF(QPointF(0, 0), frame.size())), fill);
    onNothing.end();
    layers.insert(key, layer);
  }
  painter->drawImage(frame.topLeft(), *layer);
}

QSize badgeSize(const QString& badge) {
  const QFont badgeFont = font(FontRole::caption2, QFont::Bold);
  return {int(std::lround(keptWidth(badgeFont, badge))) + 12, QFontMetrics(badgeFont).height() + 4};
}

void drawBadge(QPainter* painter, const QRect& area, const QString& badge, const QWidget* widget,
               const QPalette& palette) {
  QColor fill = roleColour(ColourRole::llm, widget, palette);
  fill.setAlphaF(0.25f);
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(area), area.height() / 2.0, area.height() / 2.0);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(capsule, fill);
  painter->setFont(font(FontRole::caption2, QFont::Bold));
  painter->setPen(roleColour(ColourRole::primary, widget, palette));
  drawKeptText(painter, QRectF(area), Qt::AlignCenter | Qt::TextSingleLine, badge);
}

void drawSymbol(QPainter* painter, const QRect& area, const QString& symbol, ColourRole role,
                const QWidget* widget, const QPalette& palette) {
  if (symbol.isEmpty()) return;
  const qreal ratio = widget ? widget->devicePixelRatioF() : 1.0;
  const QPixmap pixmap =
      symbolPixmap(symbol, roleColour(role, widget, palette), std::min(area.width(), area.height()), ratio);
  const QSize shown = pixmap.deviceIndependentSize().toSize();
  painter->drawPixmap(QRect(QPoint(area.x() + (area.width() - shown.width()) / 2,
                                   area.y() + (area.height() - shown.height()) / 2),
                            shown),
                      pixmap);
}

// Where a line's parts stand across `area` (the line less its insets), as the symbol, the name, the
// star, the subtitle, the detail and the badge are drawn from the left and the right.
struct LineParts {
  int symbol = 0;  // the symbol's size, and the star's
  int name = 0;
  int star = 0;
  int text = 0;  // the subtitle's left edge and width
  int textWidth = 0;
  int detail = 0;  // the detail's left edge and width
  int detailWidth = 0;
  int badge = 0;  // the badge's left edge
};

LineParts lineParts(const ListRow& row, const QRect& area, int buttons) {
  LineParts parts;
  const QFont body = font(FontRole::body);
  int x = area.x();
  parts.symbol = QFontMetrics(body).height();
  x += parts.symbol + row_parts::lineGap;
  parts.name = x;
  x += row_parts::lineNameWidth + row_parts::lineGap;
  parts.star = x;
  x += parts.symbol + row_parts::lineGap;
  int right = area.right() + 1 - buttons - (buttons ? row_parts::lineGap : 0);
  if (!row.badge.isEmpty()) {
    const int badge = badgeSize(row.badge).width();
    parts.badge = right - badge;
    right -= badge + row_parts::lineGap;
  }
  // The GPU line keeps its words while the model title yields, up to half of what is left.
  const int room = std::max(0, right - x - 8);
  parts.detailWidth = std::min(int(std::lround(keptWidth(body, row.detail))), room / 2);
  parts.detail = right - parts.detailWidth;
  right -= parts.detailWidth + (parts.detailWidth ? row_parts::lineGap : 0);
  parts.text = x;
  parts.textWidth = std::max(0, right - x - 8);
  return parts;
}

}  // namespace

int row_parts::titleLine(const ListRow& row) { return lineHeight(font(FontRole::body), row.title); }
int row_parts::subtitleLine(const ListRow& row) {
  return row.subtitle.isEmpty() ? 0 : 1 + lineHeight(font(FontRole::caption), row.subtitle);
}

int row_parts::symbolSize(const ListRow& row) { return QFontMetrics(font(row.symbolFont)).height(); }

bool row_parts::followsWidth(const ListRow& row) {
  return row.kind == ListRow::Kind::line && row.subtitleRole == ColourRole::error && !row.subtitle.isEmpty();
}

QSize row_parts::rowSize(const ListRow& row, QSize card) {
  static const int buttonHeight = [] {
    QPushButton probe(QStringLiteral("Load"));
    return probe.sizeHint().height();
  }();
  // Each line as high as its text draws, in every font it falls back to (Latin with underscores in
  // a Japanese font reaches lower than the font's own height).
  const QFont body = font(FontRole::body);
  switch (row.kind) {
    case ListRow::Kind::header:
      return {0, lineHeight(font(FontRole::headline), row.title) + 14};
    case ListRow::Kind::card:
      return card;
    case ListRow::Kind::line: {
      const int text = std::max(
          {lineHeight(body, row.title), lineHeight(body, row.subtitle), lineHeight(body, row.detail)});
      return {0, std::max({text, buttonHeight, badgeSize(row.badge).height()}) + 2 * row_parts::lineInsetY};
    }
    case ListRow::Kind::item:
      break;
  }
  const int text = row_parts::titleLine(row) + row_parts::subtitleLine(row);
  int buttons = 0;
  for (const auto& button : row.buttons) buttons = std::max(buttons, row_parts::buttonHeight(button));
  return {0, std::max(text, buttons) + 2 * row_parts::rowInsetY};
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  if (!model) return {};
  // Asked for every row at each layout: a row not made yet is not made for its size where its class
  // has one.
  if (!model->isCard(index.row())) return model->rowSize(index.row());
  const ListRow& row = model->row(index.row());
  return row_parts::rowSize(row, shownCardSize(row));
}

QSize RowDelegate::cardSize(const ListRow& row) const {
  QSize size = cardSize();
  if (row.subtitleRole != ColourRole::error || row.subtitle.isEmpty()) return size;
  // A card holds two lines of its subtitle; a failure's further lines make it as much taller.
  const QFont caption = font(FontRole::caption);
  const int lines = shownFailure(row.subtitle, caption, size.width() - 2 * row_parts::cardInset).lines;
  size.rheight() += std::max(0, lines - 2) * kit::lineSpacing(caption, row.subtitle);
  return size;
}

QSize RowDelegate::lineSize(const ListRow& row) const {
  const QSize first = row_parts::rowSize(row);
  if (!row_parts::followsWidth(row) || lineWidth_ <= 0) return first;
  // A failure keeps what failed, why and whether the file changed: it wraps below the first line.
  const QRect area = QRect(0, 0, lineWidth_, first.height())
                         .adjusted(row_parts::lineInsetX, row_parts::lineInsetY, -row_parts::lineInsetX,
                                   -row_parts::lineInsetY);
  const int width = lineParts(row, area, buttonsWidth(row)).textWidth;
  if (width <= 0) return first;
  const ShownFailure failure = shownFailure(row.subtitle, font(FontRole::body), width);
  return {first.width(), first.height() + std::max(0, failure.height - failure.first)};
}

QSize RowDelegate::shownCardSize(const ListRow& row) const {
  const QSize own = cardSize(row);
  return {own.width(), std::max(own.height(), cardHeight_)};
}

void RowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  if (!model) return;
  const ListRow& row = model->row(index.row());
  const QWidget* widget = option.widget;
  const QPalette& palette = option.palette;
  painter->save();
  painter->setClipRect(option.rect);
  const QColor primary = roleColour(ColourRole::primary, widget, palette);

  if (row.kind == ListRow::Kind::header) {
    QRect area = option.rect.adjusted(row_parts::rowInsetX, 0, -row_parts::rowInsetX, -4);
    drawLine(painter, area, row.title, font(FontRole::headline), primary, Qt::ElideRight,
             Qt::AlignLeft | Qt::AlignBottom);
    painter->restore();
    return;
  }
  QRect frame =
      row.kind == ListRow::Kind::card ? QRect(option.rect.topLeft(), shownCardSize(row)) : option.rect;
  // What the row's words in a colour stand on: the window or the panel, tinted where the row is
  // selected or under the pointer.
  const QPalette& own = widget ? widget->palette() : palette;
  const QColor surface = surfaceOf(widget, own);
  QColor under = surface;
  if (option.state & QStyle::State_Selected) {
    QColor tint = roleColour(ColourRole::accent, widget, palette);
    tint.setAlphaF(0.18f);
    painter->fillRect(frame, tint);
    under = tint;
  } else if (row.pickable && row.enabled && (option.state & QStyle::State_MouseOver)) {
    QColor tint = primary;
    // A card has a fill of its own already: a fainter tint shows the pointer there and keeps its
    // secondary line readable on a dark card.
    tint.setAlphaF(row.kind == ListRow::Kind::card ? 0.03f : 0.06f);
    painter->fillRect(frame, tint);
    under = tint;
  }
  if (!row.enabled) painter->setOpacity(0.5);
  const int buttons = buttonsWidth(row);
  // A selected or pointed row's quieter texts are made readable on its tint (a card's fill under
  // it), with the margin that the lighter ink of a thin script's strokes needs; a plain row keeps
  // the palette's colours. A failure is read as body text: the palette's red is below that on a
  // card's fill (3.4:1), so it is made readable on whatever lies under it.
  const bool tinted = under != surface;
  const auto inkOn = [&](ColourRole role, QColor fill) {
    if (!tinted && role != ColourRole::error) return roleColour(role, widget, palette);
    const QColor ground = composited(fill, composited(under, surface));
    const QColor ink = textColourOn(role, own, ground);
    return role == ColourRole::error ? failureInk(ink, ground) : ink;
  };

  if (row.kind == ListRow::Kind::card) {
    painter->setRenderHint(QPainter::Antialiasing);
    const QPainterPath outline = cardOutline(frame);
    QColor fill = roleColour(ColourRole::llm, widget, palette);
    fill.setAlphaF(0.08f);
    fillCard(painter, frame, fill);
    QColor edge = roleColour(ColourRole::llm, widget, palette);
    edge.setAlphaF(0.35f);
    painter->setPen(QPen(edge, 1));
    painter->drawPath(outline);
    const QRect inner = frame.adjusted(row_parts::cardInset, row_parts::cardInset, -row_parts::cardInset,
                                       -row_parts::cardInset);
    const QFont headline = font(FontRole::headline);
    const int nameHeight = std::max(lineHeight(headline, row.title), row_parts::cardSymbol);
    QRect line(inner.x(), inner.y(), inner.width(), nameHeight);
    drawSymbol(painter, QRect(line.x(), line.y(), row_parts::cardSymbol, nameHeight), row.symbol,
               row.symbolRole, widget, palette);
    if (row.star)
      drawSymbol(painter,
                 QRect(line.right() - row_parts::cardSymbol + 1, line.y(), row_parts::cardSymbol, nameHeight),
                 QStringLiteral("star.fill"), ColourRole::defaultMark, widget, palette);
    // The star's place is kept only on a card that has it: a title takes the rest.
    drawTitle(painter,
              line.adjusted(row_parts::cardSymbol + 6, 0, row.star ? -(row_parts::cardSymbol + 4) : 0, 0),
              row, headline, primary);
    int y = line.bottom() + 1 + 6;
    const QFont caption = font(FontRole::caption);
    const int captionLine = kit::lineSpacing(caption, row.subtitle);
    int subtitleLines = 0;
    if (row.subtitleRole == ColourRole::error && !row.subtitle.isEmpty()) {
      // A failure takes the lines it needs: the card is as much taller (cardSize).
      const ShownFailure failure = shownFailure(row.subtitle, caption, inner.width());
      subtitleLines = std::max(1, failure.lines);
      painter->setFont(caption);
      painter->setPen(inkOn(row.subtitleRole, fill));
      drawWrappedText(painter, QRectF(inner.x(), y, inner.width(), subtitleLines * captionLine),
                      failure.text);
    } else {
      drawTwoLines(painter, QRect(inner.x(), y, inner.width(), 2 * captionLine), row.subtitle, caption,
                   inkOn(row.subtitleRole, fill));
      subtitleLines = wraps(caption, row.subtitle, inner.width()) ? 2 : 1;
    }
    y += subtitleLines * captionLine + 6;
    drawLine(painter, QRect(inner.x(), y, inner.width(), kit::lineSpacing(caption, row.detail)), row.detail,
             caption, inkOn(ColourRole::secondary, fill), Qt::ElideRight);
    if (row.badgeShown) {
      const QSize badge = badgeSize(row.badge);
      static const int buttonHeight = QPushButton(QStringLiteral("Load")).sizeHint().height();
      drawBadge(
          painter,
          QRect(QPoint(inner.x(), inner.bottom() + 1 - buttonHeight + (buttonHeight - badge.height()) / 2),
                badge),
          row.badge, widget, palette);
    }
    painter->restore();
    return;
  }

  if (row.kind == ListRow::Kind::line) {
    // A line with a failure draws its parts on its first line and the failure's further lines below.
    const bool failing = row_parts::followsWidth(row);
    const QRect first =
        failing ? QRect(option.rect.topLeft(), QSize(option.rect.width(), row_parts::rowSize(row).height()))
                : option.rect;
    QRect area = first.adjusted(row_parts::lineInsetX, row_parts::lineInsetY, -row_parts::lineInsetX,
                                -row_parts::lineInsetY);
    const LineParts parts = lineParts(row, area, buttons);
    drawSymbol(painter, QRect(area.x(), area.y(), parts.symbol, area.height()), row.symbol, row.symbolRole,
               widget, palette);
    drawTitle(painter, QRect(parts.name, area.y(), row_parts::lineNameWidth, area.height()), row,
              font(FontRole::body), primary);
    if (row.star)
      drawSymbol(painter, QRect(parts.star, area.y(), parts.symbol, area.height()),
                 QStringLiteral("star.fill"), ColourRole::defaultMark, widget, palette);
    if (!row.badge.isEmpty() && row.badgeShown) {
      const QSize badge = badgeSize(row.badge);
      drawBadge(painter, QRect(QPoint(parts.badge, area.center().y() - badge.height() / 2), badge), row.badge,
                widget, palette);
    }
    const QFont body = font(FontRole::body);
    drawLine(painter, QRect(parts.detail, area.y(), parts.detailWidth, area.height()), row.detail, body,
             inkOn(ColourRole::secondary, Qt::transparent), Qt::ElideRight);
    if (failing && parts.textWidth > 0) {
      // Its first line where the subtitle's would be, the others below it (lineSize).
      const ShownFailure failure = shownFailure(row.subtitle, body, parts.textWidth);
      painter->setFont(body);
      painter->setPen(inkOn(row.subtitleRole, Qt::transparent));
      drawWrappedText(
          painter,
          QRectF(parts.text, area.y() + (area.height() - failure.first) / 2, parts.textWidth, failure.height),
          failure.text);
    } else {
      // A model's name keeps its ends.
      drawLine(painter, QRect(parts.text, area.y(), parts.textWidth, area.height()), row.subtitle, body,
               inkOn(row.subtitleRole, Qt::transparent), Qt::ElideMiddle);
    }
    // A divider under every row, the last too.
    painter->setOpacity(1);
    painter->setPen(roleColour(ColourRole::separator, widget, palette));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->restore();
    return;
  }

  QRect area = option.rect.adjusted(row_parts::rowInsetX, row_parts::rowInsetY, -row_parts::rowInsetX,
                                    -row_parts::rowInsetY);
  int x = area.x();
  if (!row.symbol.isEmpty()) {
    const int size = row_parts::symbolSize(row);
    drawSymbol(painter, QRect(x, area.y(), size, area.height()), row.symbol, row.symbolRole, widget, palette);
    x += size + row_parts::itemSpacing;
  }
  int right = area.right() + 1 - buttons - (buttons ? row_parts::itemSpacing : 0);
  if (!row.mark.isEmpty()) {
    // The mark keeps its words while the title yields, up to half of the room.
    const QFont markFont = font(row.markFont);
    const int width = std::min(int(std::ceil(keptWidth(markFont, row.mark))), std::max(0, right - x) / 2);
    // Readable on the row's tint: the link colour on a selected row fell to 2:1.
    drawLine(painter, QRect(right - width, area.y(), width, area.height()), row.mark, markFont,
             textColourOn(row.markRole, own, composited(under, surface)), Qt::ElideRight);
    right -= width + row_parts::itemSpacing;
  }
  const QFont body = font(FontRole::body);
  const QFont caption = font(FontRole::caption);
  const int titleHeight = row_parts::titleLine(row);
  const int subtitleHeight = row_parts::subtitleLine(row);
  const int top = area.y() + (area.height() - titleHeight - subtitleHeight) / 2;
  const int width = std::max(0, right - x);
  if (openTitle_.isEmpty() || row.key != openTitle_)
    drawTitle(painter, QRect(x, top, width, titleHeight), row, body, primary);
  if (!row.subtitle.isEmpty())
    drawLine(painter, QRect(x, top + titleHeight + 1, width, subtitleHeight - 1), row.subtitle, caption,
             inkOn(row.subtitleRole, Qt::transparent), row.subtitleElide);
  if (row.divided && index.row() > 0) {
    // As a divided section's rows are parted.
    painter->setOpacity(1);
    painter->setPen(roleColour(ColourRole::separator, widget, palette));
    painter->drawLine(option.rect.topLeft(), option.rect.topRight());
  }
  painter->restore();
}

QRect RowDelegate::titleRect(const QRect& rect, const ListRow& row) const {
  // As the item is painted: past the symbol, before the buttons and the mark.
  const int buttons = buttonsWidth(row);
  const QRect area =
      rect.adjusted(row_parts::rowInsetX, row_parts::rowInsetY, -row_parts::rowInsetX, -row_parts::rowInsetY);
  int x = area.x();
  if (!row.symbol.isEmpty()) x += row_parts::symbolSize(row) + row_parts::itemSpacing;
  int right = area.right() + 1 - buttons - (buttons ? row_parts::itemSpacing : 0);
  if (!row.mark.isEmpty())
    right -= std::min(int(std::ceil(keptWidth(font(row.markFont), row.mark))), std::max(0, right - x) / 2) +
             row_parts::itemSpacing;
  const int titleHeight = row_parts::titleLine(row);
  const int subtitleHeight = row_parts::subtitleLine(row);
  const int top = area.y() + (area.height() - titleHeight - subtitleHeight) / 2;
  return {x, top, std::max(0, right - x), titleHeight};
}

bool RowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                            const QModelIndex& index) {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  if (!model || event->type() != QEvent::ToolTip)
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  const ListRow& row = model->row(index.row());
  // The whole texts of the row, for those its width cuts.
  QStringList whole;
  for (const QString& text : {row.title, row.subtitle, row.detail})
    if (!text.isEmpty()) whole << text;
  if (row.star && !row.starTooltip.isEmpty()) whole << row.starTooltip;
  if (whole.isEmpty()) {
    QToolTip::hideText();
    return false;
  }
  QToolTip::showText(event->globalPos(), forTooltip(whole.join(QLatin1Char('\n'))), view->viewport(),
                     option.rect);
  return true;
}

}  // namespace kit
