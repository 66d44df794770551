#include "dashboard/gpu_card.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "dashboard/diagram_paint.h"
#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/opacity.h"
#include "kit/shades.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "placement/mac_symbol.h"

namespace dashboard {

namespace {

QString macSymbol() { return kit::qs(MacSymbol::current()); }

// How far the compact row's state may shrink before it is cut.
constexpr double compactStatusLeast = 0.8;

// As far as a state in `text` may shrink: the caption-2 size is the least that Japanese or
// Chinese characters, or a script's stacked marks, are read at; the Latin, Greek and Cyrillic
// letters and the figures shrink as far as the row needs.
double statusLeast(const QString& text) {
  for (const QChar c : text) {
    const QChar::Script script = c.script();
    if (c.isLetter() && script != QChar::Script_Latin && script != QChar::Script_Greek &&
        script != QChar::Script_Cyrillic && script != QChar::Script_Common)
      return 1.0;
  }
  return compactStatusLeast;
}

}  // namespace

// ---- badge ----

ConnectionBadge::ConnectionBadge(const pages::GPUCard::Badge& badge, QWidget* parent) : QLabel(parent) {
  setFont(kit::font(kit::FontRole::caption2, QFont::Bold));
  setBadge(badge);
}

void ConnectionBadge::setBadge(const pages::GPUCard::Badge& badge) {
  symbol_ = kit::qs(badge.symbol);
  kit::setPlainText(this, kit::qs(badge.text));
  kit::setPlainTooltip(this, kit::qs(badge.help));
  kit::setDumpProperties(this, symbol_, QStringLiteral("white@0.9"));
  update();
}

QSize ConnectionBadge::sizeHint() const {
  QFontMetricsF metrics(font());
  // The symbol, the text and the capsule's rounded ends, as tall as the line draws.
  const int line = kit::lineHeight(font(), text());
  return QSize(int(std::ceil(line * 1.6 + 2 + kit::keptWidth(font(), text()))), line);
}

void ConnectionBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // On a dark capsule of its own: the card beneath may be light (the light appearance, a light
  // GPU colour), where white alone cannot be read.
  p.setPen(Qt::NoPen);
  p.setBrush(kit::shade::badgeCapsule());
  p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  p.setOpacity(0.9);
  const double side = height() * 0.85;
  const double end = height() * 0.3;
  drawSymbol(p, symbol_, kit::shade::inkOnFill(), QRectF(end, (height() - side) / 2, side, side));
  p.setPen(kit::shade::inkOnFill());
  p.setFont(font());
  kit::drawKeptText(&p, QRectF(end + side + 2, 0, width() - end * 2 - side - 2, height()),
                    Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- card ----

GPUCardButton::GPUCardButton(pages::GPUCard card, QWidget* parent)
    : QAbstractButton(parent), card_(std::move(card)) {
  setCursor(Qt::PointingHandCursor);
  apply();
}

void GPUCardButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressedAt_ = pointerAt_ = event->globalPosition();
  QAbstractButton::mousePressEvent(event);
}

void GPUCardButton::mouseMoveEvent(QMouseEvent* event) {
  pointerAt_ = event->globalPosition();
  QAbstractButton::mouseMoveEvent(event);
}

void GPUCardButton::mouseReleaseEvent(QMouseEvent* event) {
  pointerAt_ = event->globalPosition();
  QAbstractButton::mouseReleaseEvent(event);
  if (event->buttons() == Qt::NoButton) pressedAt_ = pointerAt_ = std::nullopt;
}

bool GPUCardButton::hitButton(const QPoint& pos) const {
  // A refresh may move the card between the press and the release (a card above grows, a banner
  // comes): a pointer that stayed where it went down still ends the press as its click.
  if (pressedAt_ && pointerAt_ &&
      (*pointerAt_ - *pressedAt_).manhattanLength() < QApplication::startDragDistance())
    return true;
  return QAbstractButton::hitButton(pos);
}

void GPUCardButton::setCard(pages::GPUCard card) {
  if (card == card_) return;
  card_ = std::move(card);
  apply();
  placeBadge();
  update();
}

double GPUCardButton::wantedWidth() const {
  const QFont name = kit::font(kit::FontRole::caption, QFont::Bold);
  const QFont small = kit::font(kit::FontRole::caption2);
  const double nameWidth = kit::keptWidth(name, text());
  const double status = kit::keptWidth(small, kit::qs(card_.statusLine()));
  const bool mac = card_.device.backend == "metal";
  if (card_.compact) {
    const double symbol = mac ? QFontMetricsF(name).height() + 4 : 0;
    return 6 + symbol + nameWidth + 4 + status + 6;
  }
  const double line = kit::lineHeight(name, text());
  const double header =
      (mac ? 6 + line + 3 : 6) + nameWidth + (badge_ ? badge_->sizeHint().width() + 4 : 0) + 6;
  return std::max(header, card_.budget() ? 0.0 : status + 12);
}

void GPUCardButton::apply() {
  setText(kit::qs(card_.device.displayName()));
  kit::setPlainTooltip(this, kit::qs(card_.compact ? card_.statusText() : card_.helpText()));
  kit::setDumpProperties(this, card_.device.backend == "metal" ? macSymbol() : QString(),
                         kit::roleName(card_.colour()));
  const auto badge = card_.compact ? std::nullopt : card_.badge();
  if (!badge) {
    delete badge_;
    badge_ = nullptr;
  } else if (badge_) {
    badge_->setBadge(*badge);
  } else {
    badge_ = new ConnectionBadge(*badge, this);
    badge_->show();
  }

  QStringList parts;
  parts << QStringLiteral("compact=") + (card_.compact ? QStringLiteral("true") : QStringLiteral("false"));
  if (!card_.compact && card_.filled) {
    parts << QStringLiteral("fill=") + figure2(card_.fillFraction());
    parts << QStringLiteral("fillRole=") +
                 kit::roleName(card_.overBudget() ? pages::ColourRole::error : card_.colour());
  }
  if (!card_.compact) {
    if (auto big = card_.bigFigure()) parts << QStringLiteral("figure=") + kit::qs(*big);
    if (auto used = card_.usedFigure()) parts << QStringLiteral("used=") + kit::qs(*used);
  }
  parts << QStringLiteral("status=") +
               kit::qs(card_.compact || !card_.budget() ? card_.statusLine() : card_.statusText());
  if (card_.warning()) {
    parts << QStringLiteral("outline=") + kit::roleName(pages::ColourRole::warning);
    if (!card_.compact) parts << QStringLiteral("warning=exclamationmark.triangle.fill");
  }
  parts << QStringLiteral("opacity=") + figure2(card_.opacity());
  setProperty("paint", parts.join(QLatin1Char(' ')));
}

void GPUCardButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  placeBadge();
}

void GPUCardButton::placeBadge() {
  if (!badge_) return;
  const QSize size = badge_->sizeHint();
  const double line = kit::lineHeight(kit::font(kit::FontRole::caption, QFont::Bold), text());
  badge_->setGeometry(width() - 6 - size.width(), int(6 + (line - size.height()) / 2), size.width(),
                      size.height());
}

void GPUCardButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (card_.compact) {
    paintCompact(p);
  } else {
    paintFull(p);
  }
}

void GPUCardButton::paintCompact(QPainter& p) {
  const QRectF box(rect());
  const QColor colour = kit::colour(card_.colour(), this);
  const double fade = card_.opacity();
  p.fillRect(box, withOpacity(colour, 0.4 * fade));
  if (card_.warning()) {
    p.setPen(QPen(withOpacity(kit::colour(pages::ColourRole::warning, this), fade), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(box.adjusted(1, 1, -1, -1));
  }
  // The pale card (the window's colour showing through) carries the window's text colour, light
  // ink made white: the status shrinks below the caption-2 size, whose anti-aliased strokes never
  // reach their ink, and the dark appearance's text grey left "GiB" at 4.1:1 on a red card. A card
  // drawn faded (a GPU that is gone) fades its fill only, as its texts are still read.
  const QColor pale =
      kit::textColourOn(pages::ColourRole::primary, palette(), withOpacity(colour, 0.4 * fade));
  const QColor ink = pale.lightness() > 128 ? kit::shade::inkOnFill() : pale;
  p.setPen(ink);
  double x = 6;
  const double right = box.width() - 6;
  const QFont name = kit::font(kit::FontRole::caption, QFont::Bold);
  const QFont small = kit::font(kit::FontRole::caption2);
  if (card_.device.backend == "metal") {
    const double side = QFontMetricsF(name).height();
    drawSymbol(p, macSymbol(), ink, QRectF(x, (box.height() - side) / 2, side, side));
    x += side + 4;
  }
  const double nameWidth = kit::keptWidth(name, text());
  // The name keeps its room first, but a long state ("recovery-required") is what the row is
  // looked at for: the state shrinks a little, and the name cedes room down to two fifths of the
  // row before the state is cut. Where the memory figure would be cut, the state stands alone.
  const double room = right - x;
  const double nameFloor = std::min(nameWidth, room * 2 / 5);
  const auto needs = [&small](const QString& line) {
    return kit::keptWidth(small, line) * statusLeast(line);
  };
  QString status = kit::qs(card_.statusLine());
  if (room - 4 - nameFloor < needs(status)) status = kit::qs(card_.statusText());
  const double nameRoom = std::min(nameWidth, std::max(room - 4 - needs(status), nameFloor));
  shownName_ = drawFittedText(p, QRectF(x, 0, nameRoom, box.height()), Qt::AlignLeft | Qt::AlignVCenter, name,
                              text(), 1.0, Qt::ElideMiddle);
  const double statusLeft = x + nameRoom + 4;
  if (statusLeft < right)
    drawFittedText(p, QRectF(statusLeft, 0, right - statusLeft, box.height()),
                   Qt::AlignRight | Qt::AlignVCenter, small, status, statusLeast(status));
}

void GPUCardButton::paintFull(QPainter& p) {
  const QRectF box(rect());
  const double w = box.width();
  const double h = box.height();
  const QColor colour = kit::colour(card_.colour(), this);
  // A card drawn faded (a GPU that is gone) fades its fills; its texts keep an ink that reads on
  // them, where a faded text would not be read.
  const double fade = card_.opacity();
  const bool faded = fade < 1;
  p.fillRect(box, withOpacity(colour, 0.4 * fade));
  // The fill grows from the top. Texts on it are white, on a fill dark enough for white to be read;
  // texts on the pale rest of the card (the window's colour showing through) take the window's
  // text colour. A text across the fill's edge changes ink there.
  const QRectF fillBox(0, 0, w, card_.filled ? card_.fillFraction() * h : 0);
  const QColor fill =
      withOpacity(kit::surfaceUnder(card_.overBudget() ? pages::ColourRole::error : card_.colour(), palette(),
                                    kit::shade::inkOnFill()),
                  fade);
  if (card_.filled) p.fillRect(fillBox, fill);
  const QColor paleInk =
      kit::textColourOn(pages::ColourRole::primary, palette(), withOpacity(colour, 0.4 * fade));
  const QColor fillInk =
      faded ? kit::textColourOn(pages::ColourRole::primary, palette(), fill) : kit::shade::inkOnFill();
  const auto inBothInks = [&](const std::function<void(const QColor&)>& draw) {
    if (!fillBox.isEmpty()) {
      p.save();
      p.setClipRect(fillBox);
      p.setPen(fillInk);
      draw(fillInk);
      p.restore();
    }
    if (fillBox.bottom() < h) {
      p.save();
      p.setClipRect(QRectF(0, fillBox.bottom(), w, h - fillBox.bottom()));
      p.setPen(paleInk);
      draw(paleInk);
      p.restore();
    }
  };
  // The header's line: as high as the name is drawn (a Latin name in a Japanese window comes from
  // a fallback font with longer tails).
  const QFont name = kit::font(kit::FontRole::caption, QFont::Bold);
  const double line = kit::lineHeight(name, text());
  const double headerBottom = 6 + line + 2;
  // The used figure along the fill's edge, but never up into the header and its badge.
  QRectF usedBox;
  QString usedText;
  const QFont caption = kit::font(kit::FontRole::caption);
  if (auto used = card_.usedFigure()) {
    usedText = kit::qs(*used);
    const double high = kit::lineHeight(caption, usedText);
    const double wide = std::ceil(kit::keptWidth(caption, usedText));
    const double edge = (card_.filled ? std::min(*card_.filled, 1.0) : 1.0) * h;
    double bottom = std::min(std::max(edge - 4, headerBottom + high), h);
    // Wholly on one side of the fill's edge: a figure the edge cuts reads in two inks at once.
    if (bottom - high < edge && bottom > edge) bottom = std::min(edge + 2 + high, h);
    usedBox = QRectF(w - 8 - wide, bottom - high, wide, high);
  }
  const auto big = card_.bigFigure();
  // Below the header, and beside the used figure where the two share a band.
  QRectF figureBox(4, headerBottom, w - 8, std::max(0.0, h - headerBottom));
  if (!usedBox.isNull() && usedBox.bottom() > figureBox.top() && usedBox.top() < figureBox.bottom())
    figureBox.setRight(std::max(figureBox.left(), usedBox.left() - 4));
  // Header: the Mac's symbol, the name, the badge; the status line without a budget.
  const bool mac = card_.device.backend == "metal";
  const double x = mac ? 6 + line + 3 : 6;
  const double right = w - 6 - (badge_ ? badge_->sizeHint().width() + 4 : 0);
  const QFont small = kit::font(kit::FontRole::caption2);
  const QString status = kit::qs(card_.statusLine());
  inBothInks([&](const QColor& ink) {
    if (big)
      drawFittedText(p, figureBox, Qt::AlignCenter, figureFont(pages::figure(w, h, *big)), kit::qs(*big),
                     0.5);
    if (!usedBox.isNull()) {
      p.setFont(caption);
      kit::drawKeptText(&p, usedBox, Qt::AlignRight | Qt::AlignBottom, usedText);
    }
    if (mac) drawSymbol(p, macSymbol(), ink, QRectF(6, 6, line, line));
    shownName_ = drawFittedText(p, QRectF(x, 6, std::max(0.0, right - x), line),
                                Qt::AlignLeft | Qt::AlignVCenter, name, text(), 1.0, Qt::ElideMiddle);
    if (!card_.budget())
      drawFittedText(p, QRectF(6, 6 + line + 2, w - 12, kit::lineHeight(small, status)),
                     Qt::AlignLeft | Qt::AlignVCenter, small, status, 1.0);
  });
  if (card_.warning()) {
    p.setOpacity(fade);
    const double side = QFontMetricsF(kit::font(kit::FontRole::body)).height();
    drawSymbol(p, QStringLiteral("exclamationmark.triangle.fill"),
               kit::colour(pages::ColourRole::warning, this), QRectF(6, 6 + h - 12 - side, side, side));
    p.setPen(QPen(kit::colour(pages::ColourRole::warning, this), 3));
    p.setBrush(Qt::NoBrush);
    p.drawRect(box.adjusted(1.5, 1.5, -1.5, -1.5));
  }
}

// ---- size tab ----

SizeTab::SizeTab(const pages::GPUCard& card, QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setCard(card);
}

void SizeTab::setCard(const pages::GPUCard& card) {
  colour_ = card.colour();
  symbol_ = kit::qs(card.tabSymbol());
  kit::setPlainTooltip(this, kit::qs(card.tabHelp()));
  setAccessibleName(toolTip());
  kit::setDumpProperties(this, symbol_, kit::roleName(colour_) + QStringLiteral("@0.95"));
  kit::setOpacity(this, card.opacity());
  update();
}

void SizeTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  QPainterPath shape;
  const double r = 5;
  shape.moveTo(box.right(), box.top());
  shape.lineTo(box.right(), box.bottom());
  shape.lineTo(box.left() + r, box.bottom());
  shape.quadTo(box.left(), box.bottom(), box.left(), box.bottom() - r);
  shape.lineTo(box.left(), box.top() + r);
  shape.quadTo(box.left(), box.top(), box.left() + r, box.top());
  shape.closeSubpath();
  p.fillPath(shape, withOpacity(kit::colour(colour_, this), 0.95));
  const double side = 10;
  drawSymbol(p, symbol_, kit::shade::inkOnFill(),
             QRectF((box.width() - side) / 2, (26 - side) / 2, side, side));
}

}  // namespace dashboard
