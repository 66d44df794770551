#include "kit/row_list.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "kit/icons.h"
#include "kit/kept_text.h"
#include "kit/link_button.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "kit/text_memo.h"

namespace kit {

namespace {

constexpr int rowInsetX = 6;
constexpr int rowInsetY = 4;
constexpr int lineInsetX = 4;
constexpr int lineInsetY = 6;
constexpr int itemSpacing = 8;
constexpr int lineGap = 10;
constexpr int lineNameWidth = 200;
constexpr int cardInset = 12;
constexpr int cardSymbol = 16;
const char* const buttonNamesProperty = "rowButtonNames";

QString dumpQuoted(const QString& text) {
  QString out = QStringLiteral("\"");
  for (QChar c : text) {
    if (c == QLatin1Char('"') || c == QLatin1Char('\\')) out += QLatin1Char('\\');
    if (c == QLatin1Char('\n')) {
      out += QLatin1String("\\n");
      continue;
    }
    out += c;
  }
  return out + QLatin1Char('"');
}

QString dumpField(const char* name, const QString& value) {
  return value.isEmpty() ? QString() : QStringLiteral(" %1=%2").arg(QLatin1String(name), dumpQuoted(value));
}

QColor roleColour(ColourRole role, const QWidget* widget, const QPalette& palette) {
  return widget ? colour(role, widget) : colour(role, palette);
}

// Text cut to `width` with "…" as the row asks.
void drawLine(QPainter* painter, const QRect& area, const QString& text, const QFont& font, const QColor& ink,
              Qt::TextElideMode elide, int flags = Qt::AlignLeft | Qt::AlignVCenter) {
  if (area.width() <= 0 || text.isEmpty()) return;
  painter->setFont(font);
  painter->setPen(ink);
  // Measured as it is drawn: drawText would show a tab or a lone "\r" as a space.
  const QString firstLine = oneLine(text, {.firstLineOnly = true, .unicodeSeparators = false});
  // Cut to the width already; a glyph of a fallback font may reach below the line (the row clips).
  drawKeptText(painter, QRectF(area), flags | Qt::TextSingleLine | Qt::TextDontClip,
               elidedText(font, firstLine, elide, area.width()));
}

QString twoLines(const QString& text, const QFont& font, int width);

// At most two lines wrapped anywhere; a text longer than that is cut in the middle first.
void drawTwoLines(QPainter* painter, const QRect& area, const QString& text, const QFont& font,
                  const QColor& ink) {
  if (area.width() <= 0 || text.isEmpty()) return;
  thread_local TextMemo<QString> twoLineCuts;
  const QString shown =
      twoLineCuts.get({font, text, area.width(), 2}, [&] { return twoLines(text, font, area.width()); });
  painter->setFont(font);
  painter->setPen(ink);
  drawKeptText(painter, QRectF(area), Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere | Qt::TextDontClip,
               shown);
}

// What a glyph may reach past its advance (a fallback face's tail, an italic's), in 1/64 of a
// pixel: a line measured within its width by less than this may still be wrapped.
qint64 overhang(const QFont& font) { return qint64(std::ceil(QFontMetricsF(font).height() * 32)); }

// Whether `text` wrapped anywhere at `width` takes more than one line. A text with emoji is told
// from its measured advances where they leave no doubt; otherwise its head is wrapped by Qt (its
// other pictures are not decoded).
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
    // Measured without shaping its emoji: surely within two lines wrapped anywhere when the first
    // line, which leaves less than the widest grapheme (and its white space) for the next, and the
    // rest both fit with a glyph's overhang. Cut in the middle to the longest such text.
    const qint64 room = 2 * qint64(width) * 64;
    const qint64 slack = 2 * overhang(font);
    auto surelyTwo = [&](const LineMeasure& line) { return line.width + line.widest + slack <= room; };
    if (surelyTwo(*whole)) return text;
    for (qint64 budget = room - whole->widest - slack; budget > 0;
         budget -= 64 * metrics.averageCharWidth()) {
      const QString candidate = elidedAt(font, text, Qt::ElideMiddle, budget);
      const std::optional<LineMeasure> line = measuredLine(font, candidate);
      if (!line) break;
      if (surelyTwo(*line)) return candidate;
    }
  }
  QString shown = text;
  // A text with emoji whose head is already wider than two lines takes more than two: it is not
  // laid out whole (each of its emoji's pictures would be decoded).
  bool surelyLonger = elisionWindow(font, text, Qt::ElideRight, 2.0 * width) != text;
  auto lines = [&](const QString& candidate) {
    QTextLayout layout(candidate, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    while (layout.createLine().isValid()) {
      layout.lineAt(count).setLineWidth(width);
      ++count;
    }
    layout.endLayout();
    return count;
  };
  // Every budget is at most two lines: what eliding to two lines shows, the ends of a text with emoji,
  // is taken once and cut at each budget (the ends cut as the whole text is). A cut equal to the
  // last one takes as many lines: it is not laid out again (each layout decodes its emoji).
  const QString ends = elisionWindow(font, text, Qt::ElideMiddle, 2.0 * width);
  QString counted;
  int count = 0;
  auto moreThanTwo = [&] {
    if (counted.isNull() || shown != counted) {
      counted = shown;
      count = lines(shown);
    }
    return count > 2;
  };
  for (int budget = width * 2; (surelyLonger || moreThanTwo()) && budget > 0;
       budget -= metrics.averageCharWidth()) {
    surelyLonger = false;
    shown = elidedAt(font, ends, Qt::ElideMiddle, qint64(budget) * 64);
  }
  return shown;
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

// An item's title line and its subtitle line (with the pixel between them; none without a
// subtitle), as high as their texts draw.
int titleLine(const ListRow& row) { return lineHeight(font(FontRole::body), row.title); }
int subtitleLine(const ListRow& row) {
  return row.subtitle.isEmpty() ? 0 : 1 + lineHeight(font(FontRole::caption), row.subtitle);
}

int symbolSize(const ListRow& row) { return QFontMetrics(font(row.symbolFont)).height(); }

QPushButton* rowButton(const RowButton& button) {
  QPushButton* made = nullptr;
  if (button.link) {
    auto* link = new LinkButton;
    link->setLinkText(button.text);
    made = link;
  } else {
    made = new QPushButton;
    setButtonText(made, button.text);
  }
  made->setAutoDefault(false);
  made->setObjectName(button.name);
  return made;
}

// The size a row is drawn at: its kind's (a card's as given), its lines as high as their texts draw.
QSize rowSize(const ListRow& row, QSize card = RowDelegate::leastCardSize());

bool sameButButtons(const ListRow& a, ListRow b) {
  b.buttons = a.buttons;
  return a == b;
}

}  // namespace

void RowListModel::setRows(std::vector<ListRow> wanted) {
  // A key that repeats is told apart by its occurrence.
  QHash<QString, int> seen;
  for (auto& row : wanted)
    if (const int n = seen[row.key]++) row.key += QChar(0x1f) + QString::number(n);
  QSet<QString> wantedKeys;
  for (const auto& row : wanted) wantedKeys.insert(row.key);

  // Rows that went, in runs from the end.
  for (int i = int(rows_.size()) - 1; i >= 0; --i) {
    if (wantedKeys.contains(rows_[size_t(i)].key)) continue;
    const int last = i;
    while (i > 0 && !wantedKeys.contains(rows_[size_t(i - 1)].key)) --i;
    beginRemoveRows({}, i, last);
    rows_.erase(rows_.begin() + i, rows_.begin() + last + 1);
    endRemoveRows();
  }
  QSet<QString> present;
  for (const auto& row : rows_) present.insert(row.key);

  for (int i = 0; i < int(wanted.size()); ++i) {
    const QString& key = wanted[size_t(i)].key;
    if (!present.contains(key)) {
      // Rows that came, in runs.
      int end = i;
      while (end + 1 < int(wanted.size()) && !present.contains(wanted[size_t(end + 1)].key)) ++end;
      beginInsertRows({}, i, end);
      rows_.insert(rows_.begin() + i, wanted.begin() + i, wanted.begin() + end + 1);
      endInsertRows();
      for (int k = i; k <= end; ++k) present.insert(wanted[size_t(k)].key);
      i = end;
      continue;
    }
    if (rows_[size_t(i)].key != key) {
      const auto from = std::find_if(rows_.begin() + i + 1, rows_.end(),
                                     [&key](const ListRow& row) { return row.key == key; });
      const int j = int(from - rows_.begin());
      beginMoveRows({}, j, j, {}, i);
      std::rotate(rows_.begin() + i, rows_.begin() + j, rows_.begin() + j + 1);
      endMoveRows();
    }
    if (!(rows_[size_t(i)] == wanted[size_t(i)])) {
      // A row that keeps its size is drawn again where it is; the list is not laid out anew. A card
      // whose buttons alone changed is not drawn again at all: its buttons are widgets of their own
      // and nothing of the card is drawn from them (a status change relabels the Load button of
      // every configuration in sight).
      const bool resized = rowSize(rows_[size_t(i)]) != rowSize(wanted[size_t(i)]);
      const bool buttonsOnly = wanted[size_t(i)].kind == ListRow::Kind::card &&
                               sameButButtons(rows_[size_t(i)], wanted[size_t(i)]);
      rows_[size_t(i)] = std::move(wanted[size_t(i)]);
      emit dataChanged(index(i), index(i),
                       buttonsOnly ? QList<int>{RowListModel::buttonsRole}
                       : resized   ? QList<int>{Qt::DisplayRole, Qt::SizeHintRole}
                                   : QList<int>{Qt::DisplayRole});
    }
  }
}

int RowListModel::rowOf(const QString& key) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].key == key) return int(i);
  return -1;
}

int RowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(rows_.size())) return {};
  const ListRow& row = rows_[size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return row.title;
    case Qt::AccessibleDescriptionRole: {
      QStringList parts;
      for (const QString& part : {row.subtitle, row.mark, row.detail})
        if (!part.isEmpty()) parts << part;
      return parts.join(QStringLiteral(", "));
    }
    default:
      return {};
  }
}

Qt::ItemFlags RowListModel::flags(const QModelIndex& index) const {
  if (!index.isValid() || index.row() >= int(rows_.size())) return Qt::NoItemFlags;
  const ListRow& row = rows_[size_t(index.row())];
  if (row.kind == ListRow::Kind::header) return Qt::ItemIsEnabled;
  return row.enabled ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

QStringList rowDumpLines(const ListRow& row) {
  QStringList lines;
  if (row.kind == ListRow::Kind::header) {
    lines << QStringLiteral("QLabel") + dumpField("text", row.title);
    return lines;
  }
  QString head = QStringLiteral("Row") + dumpField("name", row.key);
  if (!row.enabled) head += QStringLiteral(" enabled=false opacity=0.5");
  lines << head;
  if (!row.symbol.isEmpty())
    lines << QStringLiteral("  QLabel") + dumpField("symbol", row.symbol) +
                 dumpField("role", roleName(row.symbolRole));
  if (!row.title.isEmpty()) lines << QStringLiteral("  QLabel") + dumpField("text", row.title);
  if (row.star)
    lines << QStringLiteral("  QLabel name=\"star\"") + dumpField("tooltip", row.starTooltip) +
                 dumpField("symbol", QStringLiteral("star.fill"));
  if (!row.subtitle.isEmpty())
    lines << QStringLiteral("  QLabel") + dumpField("text", row.subtitle) +
                 dumpField("role", roleName(row.subtitleRole));
  if (!row.detail.isEmpty())
    lines << QStringLiteral("  QLabel") + dumpField("text", row.detail) +
                 dumpField("role", roleName(ColourRole::secondary));
  if (row.badgeShown) lines << QStringLiteral("  QLabel name=\"badge\"") + dumpField("text", row.badge);
  if (!row.mark.isEmpty())
    lines << QStringLiteral("  QLabel") + dumpField("text", row.mark) +
                 dumpField("role", roleName(row.markRole));
  for (const auto& button : row.buttons) {
    QString line = QStringLiteral("  QPushButton") + dumpField("name", button.name) +
                   dumpField("text", button.text) + dumpField("tooltip", button.tooltip);
    if (!button.enabled) line += QStringLiteral(" enabled=false");
    lines << line;
  }
  return lines;
}

RowDelegate::RowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

int RowDelegate::buttonsWidth(const ListRow& row) const {
  int width = 0;
  for (const auto& button : row.buttons) {
    const QString key = (button.link ? QStringLiteral("L") : QStringLiteral("B")) + button.text;
    auto found = buttonWidths_.find(key);
    if (found == buttonWidths_.end()) {
      std::unique_ptr<QPushButton> probe(rowButton(button));
      found = buttonWidths_.insert(key, probe->sizeHint().width());
    }
    width += *found;
  }
  return width + (row.buttons.empty() ? 0 : itemSpacing * (int(row.buttons.size()) - 1));
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  if (!model) return {};
  return rowSize(model->row(index.row()), cardSize());
}

namespace {

QSize rowSize(const ListRow& row, QSize card) {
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
      return {0, std::max({text, buttonHeight, badgeSize(row.badge).height()}) + 2 * lineInsetY};
    }
    case ListRow::Kind::item:
      break;
  }
  const int text = titleLine(row) + subtitleLine(row);
  return {0, std::max(text, row.buttons.empty() ? 0 : buttonHeight) + 2 * rowInsetY};
}

}  // namespace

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
  const QColor secondary = roleColour(ColourRole::secondary, widget, palette);

  if (row.kind == ListRow::Kind::header) {
    QRect area = option.rect.adjusted(rowInsetX, 0, -rowInsetX, -4);
    drawLine(painter, area, row.title, font(FontRole::headline), primary, Qt::ElideRight,
             Qt::AlignLeft | Qt::AlignBottom);
    painter->restore();
    return;
  }
  QRect frame = row.kind == ListRow::Kind::card ? QRect(option.rect.topLeft(), cardSize()) : option.rect;
  // What the row's words in a colour stand on: the window, tinted where the row is selected or
  // under the pointer.
  QColor under = (widget ? widget->palette() : palette).color(QPalette::Window);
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

  if (row.kind == ListRow::Kind::card) {
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(frame).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    QColor fill = roleColour(ColourRole::llm, widget, palette);
    fill.setAlphaF(0.08f);
    painter->fillPath(outline, fill);
    QColor edge = roleColour(ColourRole::llm, widget, palette);
    edge.setAlphaF(0.35f);
    painter->setPen(QPen(edge, 1));
    painter->drawPath(outline);
    const QRect inner = frame.adjusted(cardInset, cardInset, -cardInset, -cardInset);
    const QFont headline = font(FontRole::headline);
    const int nameHeight = std::max(lineHeight(headline, row.title), cardSymbol);
    QRect line(inner.x(), inner.y(), inner.width(), nameHeight);
    drawSymbol(painter, QRect(line.x(), line.y(), cardSymbol, nameHeight), row.symbol, row.symbolRole, widget,
               palette);
    if (row.star)
      drawSymbol(painter, QRect(line.right() - cardSymbol + 1, line.y(), cardSymbol, nameHeight),
                 QStringLiteral("star.fill"), ColourRole::defaultMark, widget, palette);
    // The star's place is kept only on a card that has it: a title takes the rest.
    drawLine(painter, line.adjusted(cardSymbol + 6, 0, row.star ? -(cardSymbol + 4) : 0, 0), row.title,
             headline, primary, row.titleElide);
    int y = line.bottom() + 1 + 6;
    const QFont caption = font(FontRole::caption);
    const int captionLine = kit::lineSpacing(caption, row.subtitle);
    drawTwoLines(painter, QRect(inner.x(), y, inner.width(), 2 * captionLine), row.subtitle, caption,
                 roleColour(row.subtitleRole, widget, palette));
    y += (wraps(caption, row.subtitle, inner.width()) ? 2 : 1) * captionLine + 6;
    drawLine(painter, QRect(inner.x(), y, inner.width(), kit::lineSpacing(caption, row.detail)), row.detail,
             caption, secondary, Qt::ElideRight);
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
    QRect area = option.rect.adjusted(lineInsetX, lineInsetY, -lineInsetX, -lineInsetY);
    int x = area.x();
    const int symbol = QFontMetrics(font(FontRole::body)).height();
    drawSymbol(painter, QRect(x, area.y(), symbol, area.height()), row.symbol, row.symbolRole, widget,
               palette);
    x += symbol + lineGap;
    drawLine(painter, QRect(x, area.y(), lineNameWidth, area.height()), row.title, font(FontRole::body),
             primary, row.titleElide);
    x += lineNameWidth + lineGap;
    if (row.star)
      drawSymbol(painter, QRect(x, area.y(), symbol, area.height()), QStringLiteral("star.fill"),
                 ColourRole::defaultMark, widget, palette);
    x += symbol + lineGap;
    int right = area.right() + 1 - buttons - (buttons ? lineGap : 0);
    const QSize badge = badgeSize(row.badge);
    if (!row.badge.isEmpty()) {
      if (row.badgeShown)
        drawBadge(painter,
                  QRect(QPoint(right - badge.width(), area.center().y() - badge.height() / 2), badge),
                  row.badge, widget, palette);
      right -= badge.width() + lineGap;
    }
    // The GPU line keeps its words while the model title yields, up to half of what is left.
    const QFont body = font(FontRole::body);
    const int room = std::max(0, right - x - 8);
    const int detail = std::min(int(std::lround(keptWidth(body, row.detail))), room / 2);
    drawLine(painter, QRect(right - detail, area.y(), detail, area.height()), row.detail, body,
             roleColour(ColourRole::secondary, widget, palette), Qt::ElideRight);
    right -= detail + (detail ? lineGap : 0);
    drawLine(painter, QRect(x, area.y(), std::max(0, right - x - 8), area.height()), row.subtitle, body,
             roleColour(row.subtitleRole, widget, palette), Qt::ElideMiddle);
    // A divider under every row, the last too.
    painter->setOpacity(1);
    painter->setPen(roleColour(ColourRole::separator, widget, palette));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->restore();
    return;
  }

  QRect area = option.rect.adjusted(rowInsetX, rowInsetY, -rowInsetX, -rowInsetY);
  int x = area.x();
  if (!row.symbol.isEmpty()) {
    const int size = symbolSize(row);
    drawSymbol(painter, QRect(x, area.y(), size, area.height()), row.symbol, row.symbolRole, widget, palette);
    x += size + itemSpacing;
  }
  int right = area.right() + 1 - buttons - (buttons ? itemSpacing : 0);
  if (!row.mark.isEmpty()) {
    // The mark keeps its words while the title yields, up to half of the room.
    const QFont markFont = font(row.markFont);
    const int width = std::min(int(std::lround(keptWidth(markFont, row.mark))), std::max(0, right - x) / 2);
    // Readable on the row's tint: the link colour on a selected row fell to 2:1.
    drawLine(painter, QRect(right - width, area.y(), width, area.height()), row.mark, markFont,
             textColourOn(row.markRole, widget ? widget->palette() : palette, under), Qt::ElideRight);
    right -= width + itemSpacing;
  }
  const QFont body = font(FontRole::body);
  const QFont caption = font(FontRole::caption);
  const int titleHeight = titleLine(row);
  const int subtitleHeight = subtitleLine(row);
  const int top = area.y() + (area.height() - titleHeight - subtitleHeight) / 2;
  const int width = std::max(0, right - x);
  if (openTitle_.isEmpty() || row.key != openTitle_)
    drawLine(painter, QRect(x, top, width, titleHeight), row.title, body, primary, row.titleElide);
  if (!row.subtitle.isEmpty())
    drawLine(painter, QRect(x, top + titleHeight + 1, width, subtitleHeight - 1), row.subtitle, caption,
             roleColour(row.subtitleRole, widget, palette), Qt::ElideRight);
  painter->restore();
}

QRect RowDelegate::titleRect(const QRect& rect, const ListRow& row) const {
  // As the item is painted: past the symbol, before the buttons and the mark.
  const int buttons = buttonsWidth(row);
  const QRect area = rect.adjusted(rowInsetX, rowInsetY, -rowInsetX, -rowInsetY);
  int x = area.x();
  if (!row.symbol.isEmpty()) x += symbolSize(row) + itemSpacing;
  int right = area.right() + 1 - buttons - (buttons ? itemSpacing : 0);
  if (!row.mark.isEmpty())
    right -= std::min(int(std::lround(keptWidth(font(row.markFont), row.mark))), std::max(0, right - x) / 2) +
             itemSpacing;
  const int titleHeight = titleLine(row);
  const int subtitleHeight = subtitleLine(row);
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

QWidget* RowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                   const QModelIndex& index) const {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  auto* strip = new QWidget(parent);
  strip->setObjectName(model->row(index.row()).key);
  auto* line = new QHBoxLayout(strip);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(itemSpacing);
  setEditorData(strip, index);
  return strip;
}

void RowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  if (!model) return;
  const ListRow& row = model->row(index.row());
  QStringList names;
  for (const auto& button : row.buttons) names << button.name + QChar(button.link ? 'L' : 'B');
  auto* line = static_cast<QHBoxLayout*>(editor->layout());
  if (editor->property(buttonNamesProperty).toStringList() != names) {
    // Later: the press that changed the row may still be on its way out of one of them.
    while (QLayoutItem* item = line->takeAt(0)) {
      item->widget()->hide();
      item->widget()->deleteLater();
      delete item;
    }
    for (const auto& button : row.buttons) {
      QPushButton* made = rowButton(button);
      const QString name = button.name;
      connect(made, &QPushButton::clicked, this, [this, editor, name] {
        emit const_cast<RowDelegate*>(this)->buttonClicked(editor->objectName(), name);
      });
      line->addWidget(made);
    }
    editor->setProperty(buttonNamesProperty, names);
  }
  for (size_t i = 0; i < row.buttons.size(); ++i) {
    const auto& button = row.buttons[i];
    auto* shown = static_cast<QPushButton*>(line->itemAt(int(i))->widget());
    if (auto* link = qobject_cast<LinkButton*>(shown))
      link->setLinkText(button.text);
    else
      setButtonText(shown, button.text);
    shown->setEnabled(button.enabled);
    setPlainTooltip(shown, button.tooltip);
  }
  editor->adjustSize();
}

void RowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  if (!model) return;
  const ListRow& row = model->row(index.row());
  const QSize size = editor->sizeHint();
  if (row.kind == ListRow::Kind::card) {
    const QRect inner =
        QRect(option.rect.topLeft(), cardSize()).adjusted(cardInset, cardInset, -cardInset, -cardInset);
    editor->setGeometry(
        QRect(QPoint(inner.right() + 1 - size.width(), inner.bottom() + 1 - size.height()), size));
    return;
  }
  const int inset = row.kind == ListRow::Kind::line ? lineInsetX : rowInsetX;
  if (row.buttonsLeading) {
    // A row of buttons alone (a link under a list) starts at the left.
    editor->setGeometry(
        QRect(QPoint(option.rect.x() + inset, option.rect.center().y() + 1 - size.height() / 2), size));
    return;
  }
  editor->setGeometry(QRect(QPoint(option.rect.right() + 1 - inset - size.width(),
                                   option.rect.center().y() + 1 - size.height() / 2),
                            size));
}

RowListView::RowListView(QWidget* parent)
    : QListView(parent), model_(new RowListModel(this)), delegate_(new RowDelegate(this)) {
  setModel(model_);
  setItemDelegate(delegate_);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setMouseTracking(true);
  setFrameShape(QFrame::NoFrame);
  setResizeMode(QListView::Adjust);
  viewport()->setAutoFillBackground(false);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  connect(delegate_, &RowDelegate::buttonClicked, this, &RowListView::buttonClicked);
  auto pick = [this](const QModelIndex& index) {
    if (!index.isValid()) return;
    const ListRow& row = model_->row(index.row());
    if (row.pickable && row.enabled) emit picked(row.key);
  };
  connect(this, &QListView::clicked, this, pick);
  connect(this, &QListView::activated, this, [this, pick](const QModelIndex& index) {
    // A click already picked; Return and Enter pick too.
    if (!(QApplication::mouseButtons() & Qt::LeftButton)) pick(index);
  });
  // Whatever moved rows into or out of sight: the buttons follow once the events settle.
  auto later = [this] {
    if (property("syncQueued").toBool()) return;
    setProperty("syncQueued", true);
    QTimer::singleShot(0, this, [this] {
      setProperty("syncQueued", false);
      syncEditors();
    });
  };
  connect(model_, &QAbstractItemModel::rowsInserted, this, later);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, later);
  connect(model_, &QAbstractItemModel::rowsMoved, this, later);
  connect(model_, &QAbstractItemModel::dataChanged, this, later);
  // An open title belongs to a row that may have moved or gone.
  connect(model_, &QAbstractItemModel::rowsInserted, this, &RowListView::closeTitleField);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, &RowListView::closeTitleField);
  connect(model_, &QAbstractItemModel::rowsMoved, this, &RowListView::closeTitleField);
  connect(model_, &QAbstractItemModel::dataChanged, this, &RowListView::closeTitleField);
}

void RowListView::setRows(std::vector<ListRow> rows) {
  model_->setRows(std::move(rows));
  // Buttons that changed their words change their width.
  updateEditorGeometries();
}

void RowListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                              const QList<int>& roles) {
  if (roles == QList<int>{RowListModel::buttonsRole}) {
    // Only the buttons of rows in sight take the new words; the rows are not drawn again.
    for (int at = topLeft.row(); at <= bottomRight.row(); ++at)
      if (QWidget* editor = indexWidget(model_->index(at)))
        delegate_->setEditorData(editor, model_->index(at));
    return;
  }
  // QListView lays every row out again after any change; a row of the same size only needs its
  // buttons' words and its own paint.
  if (!roles.isEmpty() && !roles.contains(Qt::SizeHintRole)) {
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    return;
  }
  QListView::dataChanged(topLeft, bottomRight, roles);
}

void RowListView::setFitToRows(int most, bool shrinks) {
  fitMost_ = most;
  setSizePolicy(QSizePolicy::Preferred, shrinks ? QSizePolicy::Preferred : QSizePolicy::Fixed);
  auto refit = [this] { updateGeometry(); };
  connect(model_, &QAbstractItemModel::rowsInserted, this, refit);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, refit);
  connect(model_, &QAbstractItemModel::dataChanged, this, refit);
  updateGeometry();
}

QSize RowListView::sizeHint() const {
  if (fitMost_ <= 0) return QListView::sizeHint();
  int height = 2 * frameWidth();
  for (int at = 0; at < model_->rowCount() && height < fitMost_; ++at) height += sizeHintForRow(at);
  return {QListView::sizeHint().width(), std::min(height, fitMost_)};
}

void RowListView::setCardLayout(bool cards) {
  cards_ = cards;
  // Cards flow from left to right and wrap, each line as many as fit; rows stack.
  setFlow(cards ? QListView::LeftToRight : QListView::TopToBottom);
  setWrapping(cards);
  setResizeMode(QListView::Adjust);
  // Not uniform: a uniform size is kept once measured, and the cards' width follows the viewport's.
  setUniformItemSizes(false);
  // Half the gap around each card: the gap between two.
  setSpacing(cards ? RowDelegate::cardGap() / 2 : 0);
  fitCards();
}

int RowListView::cardColumns() const {
  const int cell = RowDelegate::leastCardSize().width() + RowDelegate::cardGap();
  return std::max(1, viewport()->width() / cell);
}

void RowListView::fitCards() {
  if (!cards_) return;
  const int columns = cardColumns();
  // Each card has half the gap on each side, and the list wraps a line up to two gaps before its
  // end: the line's width less the gaps, shared.
  const int width = (viewport()->width() - 2 * RowDelegate::cardGap()) / columns - RowDelegate::cardGap();
  if (delegate_->cardSize().width() == std::max(width, RowDelegate::leastCardSize().width())) return;
  delegate_->setCardWidth(width);
  doItemsLayout();
}

std::pair<int, int> RowListView::rowsInSight() const {
  const int count = model_->rowCount();
  if (count == 0) return {-1, -1};
  // Rows lie from top to bottom: the first whose bottom is in sight, then on while their top is.
  int low = 0;
  int high = count;
  while (low < high) {
    const int mid = (low + high) / 2;
    if (visualRect(model_->index(mid)).bottom() < 0)
      low = mid + 1;
    else
      high = mid;
  }
  const int first = std::min(low, count - 1);
  int last = first;
  const int height = viewport()->height();
  while (last + 1 < count && visualRect(model_->index(last + 1)).top() < height) ++last;
  // A margin, so that a short scroll finds its buttons in place.
  const int margin = cards_ ? 2 * cardColumns() : 2;
  return {std::max(0, first - margin), std::min(count - 1, last + margin)};
}

void RowListView::syncEditors() {
  const auto [first, last] = rowsInSight();
  std::vector<QPersistentModelIndex> kept;
  for (const auto& index : open_) {
    if (!index.isValid()) continue;
    const int at = index.row();
    if (at < first || at > last || model_->row(at).buttons.empty())
      closePersistentEditor(index);
    else
      kept.push_back(index);
  }
  for (int at = first; at >= 0 && at <= last; ++at) {
    const QModelIndex index = model_->index(at);
    if (model_->row(at).buttons.empty() || isPersistentEditorOpen(index)) continue;
    openPersistentEditor(index);
    kept.push_back(index);
  }
  open_ = std::move(kept);
  emit sightChanged();
}

QRect RowListView::selectableTitleAt(const QPoint& at) const {
  const QModelIndex index = indexAt(at);
  if (!index.isValid()) return {};
  const ListRow& row = model_->row(index.row());
  if (!row.titleSelectable || row.kind != ListRow::Kind::item) return {};
  const QRect title = delegate_->titleRect(visualRect(index), row);
  return title.contains(at) ? title : QRect();
}

void RowListView::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::LeftButton) {
    if (const QRect title = selectableTitleAt(at); !title.isEmpty()) {
      openTitleField(indexAt(at), title);
      return;
    }
  }
  QListView::mousePressEvent(event);
}

void RowListView::mouseMoveEvent(QMouseEvent* event) {
  // Text to select shows the text cursor.
  if (selectableTitleAt(event->position().toPoint()).isEmpty())
    viewport()->unsetCursor();
  else
    viewport()->setCursor(Qt::IBeamCursor);
  QListView::mouseMoveEvent(event);
}

void RowListView::openTitleField(const QModelIndex& index, const QRect& title) {
  if (titleField_ == nullptr) {
    titleField_ = new QLineEdit(viewport());
    titleField_->setObjectName(QStringLiteral("selectableTitle"));
    titleField_->setReadOnly(true);
    titleField_->setFrame(false);
    titleField_->setFont(kit::font(FontRole::body));
    titleField_->setContextMenuPolicy(Qt::DefaultContextMenu);
    // Drawn over the row as its title is: no field of its own behind the text.
    titleField_->setAutoFillBackground(false);
    titleField_->setStyleSheet(
        QStringLiteral("QLineEdit { background: transparent; padding: 0; margin: 0; }"));
    titleField_->installEventFilter(this);
  }
  const ListRow& row = model_->row(index.row());
  titleField_->setText(row.title);
  // The field's own line, centred on the drawn title's.
  const int height = std::max(title.height(), titleField_->sizeHint().height());
  titleField_->setGeometry(title.x(), title.center().y() + 1 - height / 2, title.width(), height);
  titleField_->show();
  titleField_->setFocus(Qt::MouseFocusReason);
  // The whole text chosen: a copy takes the title as it is, whatever its room cuts of it.
  titleField_->selectAll();
  delegate_->setOpenTitle(row.key);
  viewport()->update();
}

void RowListView::closeTitleField() {
  if (titleField_ == nullptr || !titleField_->isVisible()) return;
  titleField_->hide();
  delegate_->setOpenTitle({});
  viewport()->update();
}

bool RowListView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == titleField_ && event->type() == QEvent::FocusOut) {
    // A context menu of the field's own keeps it open.
    if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
      QTimer::singleShot(0, this, [this] { closeTitleField(); });
  }
  if (watched == titleField_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    closeTitleField();
    setFocus(Qt::OtherFocusReason);
    return true;
  }
  return QListView::eventFilter(watched, event);
}

bool RowListView::viewportEvent(QEvent* event) {
  // A scroll bar that comes or goes narrows or widens the viewport alone.
  if (event->type() == QEvent::Resize) fitCards();
  return QListView::viewportEvent(event);
}

void RowListView::resizeEvent(QResizeEvent* event) {
  fitCards();
  QListView::resizeEvent(event);
  closeTitleField();
  QTimer::singleShot(0, this, [this] { syncEditors(); });
}

void RowListView::scrollContentsBy(int dx, int dy) {
  QListView::scrollContentsBy(dx, dy);
  closeTitleField();
  syncEditors();
}

}  // namespace kit
