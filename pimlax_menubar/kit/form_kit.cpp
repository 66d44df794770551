/*
 * Builds the parts of a form: labels and symbols coloured by role, sections of rows with dividers
 * between them, value rows, scrolled columns, and link, warning and badge widgets. Colours come
 * from the palette, so widgets that store a finished colour or picture make it again on a
 * PaletteChange event. A Section lists its rows with their dividers in the order of the box's
 * layout, and works out anew which dividers show when a row is added, taken, shown or hidden.
 */
#include "kit/form_kit.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "kit/bottom_panel.h"
#include "kit/colour_roles.h"
#include "kit/icons.h"
#include "kit/shades.h"
#include "kit/text.h"

namespace kit::form {

RoleLabel::RoleLabel(kit::ColourRole role, kit::FontRole font, QWidget* parent)
    : kit::WrappingLabel(parent), role_(role) {
  // Markup in a given text shows as typed instead of being interpreted.
  setTextFormat(Qt::PlainText);
  setFont(kit::font(font));
  // Its own text colour also inside a button, whose foreground would otherwise be inherited.
  setForegroundRole(QPalette::WindowText);
  tint();
}

void RoleLabel::setRole(kit::ColourRole role) {
  if (role == role_) return;
  role_ = role;
  tint();
}

void RoleLabel::setPlain(const QString& text) { kit::setPlainText(this, text); }

void RoleLabel::tint() { kit::tint(this, role_); }

RoleSymbol::RoleSymbol(const QString& symbol, kit::ColourRole role, kit::FontRole font, QWidget* parent)
    : QLabel(parent), symbol_(symbol), role_(role), font_(font) {
  kit::setDumpProperties(this, symbol, kit::roleName(role));
  redraw();
}

void RoleSymbol::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A pixmap does not follow the palette as text does, so it is drawn again in the new colour.
  if (event->type() == QEvent::PaletteChange) redraw();
}

void RoleSymbol::redraw() {
  // The line height of the role's font, so that the symbol matches text of that role beside it.
  const int size = QFontMetrics(kit::font(font_)).height();
  setPixmap(kit::symbolPixmap(symbol_, kit::textColour(role_, this), size, devicePixelRatioF()));
}

ElidedRoleLabel::ElidedRoleLabel(kit::ColourRole role, kit::FontRole font, QWidget* parent)
    : kit::ElidedLabel(parent) {
  setFont(kit::font(font));
  setForegroundRole(QPalette::WindowText);
  kit::tint(this, role);
}

// A header above a box that holds the rows. The framed look needs a QFrame, which the switch below
// casts to; the other looks make do with a plain widget. boxRows_ is built on box_, so box_ has to
// be declared before it.
Section::Section(const QString& header, QWidget* parent, Look look, int headerLines)
    : QWidget(parent),
      look_(look),
      header_(headerLines > 1 ? static_cast<QLabel*>(new kit::LinesLabel(headerLines, this))
                              : new kit::ElidedLabel(this)),
      box_(look == Look::framed ? new QFrame(this) : new QWidget(this)),
      boxRows_(new QVBoxLayout(box_)) {
  header_->setFont(kit::font(kit::FontRole::headline));
  header_->setTextFormat(Qt::PlainText);
  setHeader(header);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(header_);
  column->addWidget(box_);
  boxRows_->setSpacing(8);
  switch (look) {
    case Look::divided:
      header_->setContentsMargins(10, 0, 0, 0);
      // A hidden header takes its spacing with it, so a section without a title starts at its box.
      header_->setVisible(!header.isEmpty());
      boxRows_->setContentsMargins(12, 8, 12, 8);
      break;
    case Look::panel:
      header_->setContentsMargins(4, 0, 0, 0);
      // The style sheet in restyle selects the box by this name, so its rule does not spread to
      // the widgets inside.
      box_->setObjectName(QStringLiteral("formSectionPanel"));
      box_->setAttribute(Qt::WA_StyledBackground);
      boxRows_->setContentsMargins(12, 10, 12, 10);
      break;
    case Look::framed: {
      header_->setContentsMargins(4, 0, 0, 0);
      auto* frame = static_cast<QFrame*>(box_);
      frame->setObjectName(QStringLiteral("formPanel"));
      frame->setFrameShape(QFrame::StyledPanel);
      frame->setAutoFillBackground(true);
      boxRows_->setContentsMargins(12, 10, 12, 10);
      break;
    }
  }
  restyle();
}

void Section::setHeader(const QString& text) { kit::setPlainText(header_, text); }

void Section::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The panel's colours are written into its style sheet as fixed values and have to be made anew;
  // the divided look reads the palette at each paint.
  if (event->type() != QEvent::PaletteChange || look_ != Look::panel) return;
  restyle();
  kit::retintLabels(this);
}

void Section::restyle() {
  if (look_ == Look::framed) {
    QPalette filled = box_->palette();
    // The automatic background fill uses the Window role, so Base is put in its place.
    filled.setColor(QPalette::Window, filled.color(QPalette::Base));
    box_->setPalette(filled);
  }
  if (look_ != Look::panel) return;
  // In the dark the fill is raised by 30 percent: a base of #1e1e1e becomes #272727.
  const QColor fill =
      kit::isDark(palette()) ? palette().color(QPalette::Base).lighter(130) : palette().color(QPalette::Base);
  const QColor edge = kit::colour(kit::ColourRole::separator, this);
  // The edge is written with its alpha, which a plain name() would drop.
  const QString style =
      QStringLiteral("#formSectionPanel { background: %1; border: 1px solid %2; border-radius: 8px; }")
          .arg(fill.name(), edge.name(QColor::HexArgb));
  // Setting a style sheet makes Qt polish the box and its contents again, so an unchanged one is
  // skipped.
  if (box_->styleSheet() != style) box_->setStyleSheet(style);
}

void Section::addRow(QWidget* row) { insertRow(int(rows_.size()), row); }

// The place in the layout where row `at` begins, its divider included. The first row has no
// divider and takes one place, later ones take two: row 2 begins at 1 + 2 = 3.
int Section::layoutIndex(int at) const {
  int index = 0;
  for (int i = 0; i < at; ++i) index += rows_[size_t(i)].first ? 2 : 1;
  return index;
}

// Keeps the rule that the first entry has a null divider and each later one holds the divider
// drawn before it. An index out of range goes to the nearer end.
void Section::insertRow(int at, QWidget* row) {
  at = std::clamp(at, 0, int(rows_.size()));
  const bool last = at == int(rows_.size());
  if (rows_.empty()) {
    boxRows_->addWidget(row);
    rows_.emplace_back(nullptr, row);
  } else if (at == 0) {
    // The row that was first takes the divider, after the new one.
    boxRows_->insertWidget(0, row);
    auto* divider = new kit::Divider(box_);
    boxRows_->insertWidget(1, divider);
    rows_.front().first = divider;
    rows_.insert(rows_.begin(), {nullptr, row});
  } else {
    auto* divider = new kit::Divider(box_);
    const int index = layoutIndex(at);
    // The new pair goes where row `at` began; that row moves down and keeps its own divider.
    boxRows_->insertWidget(index, divider);
    boxRows_->insertWidget(index + 1, row);
    rows_.insert(rows_.begin() + at, {divider, row});
  }
  // Lets the section notice when the row's owner shows or hides it.
  row->installEventFilter(this);
  // The box's children in the order they are drawn, as a walk over the widgets (a dump) reads them.
  if (!last)
    for (int i = 0; i < boxRows_->count(); ++i)
      if (QWidget* widget = boxRows_->itemAt(i)->widget()) widget->raise();
  placeDividers();
}

// The row's widget is not deleted and stays a child of the box; what becomes of it is up to the
// caller. A widget that is no row here is ignored.
void Section::takeRow(QWidget* row) {
  const auto found =
      std::find_if(rows_.begin(), rows_.end(), [row](const auto& entry) { return entry.second == row; });
  if (found == rows_.end()) return;
  row->removeEventFilter(this);
  boxRows_->removeWidget(row);
  // Null for the first row, which delete accepts. A deleted divider leaves the layout by itself.
  delete found->first;
  // Asked before the erase, which makes `found` invalid.
  const bool first = found == rows_.begin();
  const auto next = rows_.erase(found);
  // The row that becomes first has no divider before it.
  if (first && next != rows_.end()) {
    delete next->first;
    next->first = nullptr;
  }
  placeDividers();
}

int Section::rowCount() const { return int(rows_.size()); }

// Unlike takeRow, deletes the row widgets, and at once: a call from a row's own signal would
// destroy the sender while it is still running.
void Section::clearRows() {
  for (auto& [divider, row] : rows_) {
    delete divider;
    delete row;
  }
  rows_.clear();
}

bool Section::eventFilter(QObject* watched, QEvent* event) {
  // These two events come when a row itself is shown or hidden, even while the section is not on
  // screen, when plain show and hide events would not.
  if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) placeDividers();
  return QWidget::eventFilter(watched, event);
}

// A divider shows when its row is shown and so is some row before it: with the second of three
// rows hidden, the third one's divider still parts it from the first. isHidden is asked rather
// than isVisible, which is false for all rows until the section is on screen.
void Section::placeDividers() {
  bool before = false;
  for (auto& [divider, row] : rows_) {
    const bool shown = !row->isHidden();
    if (divider) divider->setVisible(shown && before);
    before = before || shown;
  }
}

void Section::paintEvent(QPaintEvent*) {
  // The other looks have a box that fills itself; here the section paints behind a box that has no
  // fill.
  if (look_ != Look::divided) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& p = palette();
  // A box a step lighter than the window in the dark, the base colour in the light.
  const QColor fill = kit::isDark(p) ? p.color(QPalette::Window).lighter(125) : p.color(QPalette::Base);
  // Half a pixel inwards, so that the line drawn along the outline stays within the box.
  QRectF area = QRectF(box_->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(kit::colour(kit::ColourRole::separator, this), 0.5));
  painter.setBrush(fill);
  painter.drawRoundedRect(area, 8, 8);
}

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // deleteLater lets a widget whose own signal led here finish first; hidden and without a
      // parent, it is out of the form at once.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // A nested layout is its own item, so it is emptied here and then deleted as `item`.
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

QLabel* makeCaption(QWidget* parent) {
  auto* label = new kit::WrappingLabel(parent);
  label->setFont(kit::font(kit::FontRole::caption));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  kit::tintLabel(label, kit::ColourRole::secondary, parent);
  return label;
}

namespace {

// A value that may be words: it asks for one line, and wraps only where the row is too narrow for
// it. (A wrapped QLabel asks for a quarter of 80 characters, and so wraps beside empty room.)
class OneLineFirstValue : public kit::WrappingLabel {
 public:
  using kit::WrappingLabel::WrappingLabel;
  QSize sizeHint() const override {
    const QSize wrapped = QLabel::sizeHint();
    const QMargins m = contentsMargins();
    // Rounded up, since a text 120.3 wide would wrap at 120 and needs 121.
    const int line =
        int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + m.left() + m.right() + 2 * margin();
    if (line <= wrapped.width()) return wrapped;
    // If QLabel would wrap at 130 and the line needs 200, it asks for 200 and the height the text
    // has at that width.
    return {line, heightForWidth(line)};
  }
};

}  // namespace

// Both labels are handed back through the references; the row owns them.
QWidget* makeValueRow(QWidget* parent, QLabel*& title, QLabel*& value) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  title = new kit::WrappingLabel(row);
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  value = new OneLineFirstValue(row);
  value->setTextFormat(Qt::PlainText);
  value->setFont(kit::font(kit::FontRole::monospacedDigits));
  // A value may be words ("up to the remaining context"): in a narrow column it wraps too.
  value->setWordWrap(true);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The title alone stretches, so the value keeps to the trailing edge.
  line->addWidget(title, 1, Qt::AlignVCenter);
  line->addWidget(value, 0, Qt::AlignVCenter);
  return row;
}

// The area takes ownership of the column and is returned without a parent, for the caller to
// place.
QScrollArea* topScroll(QWidget* column) {
  auto* area = new QScrollArea;
  area->setWidget(column);
  // The column follows the width of the viewport, so its wrapped labels break anew as the area
  // narrows.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setAlignment(Qt::AlignTop);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return area;
}

QStringList qstrings(const std::vector<std::string>& texts) {
  QStringList out;
  for (const auto& text : texts) out << kit::qs(text);
  return out;
}

QWidget* formColumn(const std::vector<QWidget*>& sections) {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(20, 16, 20, 16);
  layout->setSpacing(18);
  for (QWidget* section : sections) layout->addWidget(section);
  // Takes up spare height, so that the sections stay together at the top.
  layout->addStretch(1);
  return column;
}

LinkButton::LinkButton(QWidget* parent) : QPushButton(parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; text-align: left; }"));
  tint();
}

void LinkButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) tint();
}

void LinkButton::tint() {
  QPalette tinted = palette();
  const QColor link = tinted.color(QPalette::Link);
  // setPalette sends a PaletteChange that leads back here through changeEvent; this test ends the
  // round.
  if (tinted.color(QPalette::Active, QPalette::ButtonText) == link) return;
  // The disabled group is left alone, so a disabled link still looks disabled.
  for (auto group : {QPalette::Active, QPalette::Inactive})
    tinted.setColor(group, QPalette::ButtonText, link);
  setPalette(tinted);
}

WarningLabel::WarningLabel(kit::FontRole font, QWidget* parent)
    : QWidget(parent), icon_(new QLabel(this)), text_(new RoleLabel(kit::ColourRole::warning, font, this)) {
  text_->setWordWrap(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  // Aligned to the top, the icon stays beside the first line when the text wraps.
  row->addWidget(icon_, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
  kit::setDumpProperties(icon_, QStringLiteral("exclamationmark.triangle"),
                         kit::roleName(kit::ColourRole::warning));
  redraw();
}

void WarningLabel::setText(const QString& text) { text_->setPlain(text); }

void WarningLabel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) redraw();
}

void WarningLabel::redraw() {
  const int size = QFontMetrics(text_->font()).height() - 2;
  icon_->setPixmap(kit::symbolPixmap(QStringLiteral("exclamationmark.triangle"),
                                     kit::colour(kit::ColourRole::warning, this), size, devicePixelRatioF()));
}

KindBadge::KindBadge(QWidget* parent) : kit::ElidedLabel(parent) {
  setFont(kit::font(kit::FontRole::caption2));
  // Keeps the text off the rounded ends that paintEvent draws.
  setContentsMargins(6, 1, 6, 1);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  kit::setDumpProperties(this, QString(), kit::roleName(kit::ColourRole::image));
}

// The background goes first, under the text. Its painter lives in a block of its own because it
// has to end before the base class opens another on the same widget.
void KindBadge::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = kit::colour(kit::ColourRole::image, this);
    fill.setAlphaF(0.2f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const QRectF area = rect();
    // Half the height, which makes each end a half circle.
    const qreal radius = area.height() / 2;
    painter.drawRoundedRect(area, radius, radius);
  }
  kit::ElidedLabel::paintEvent(event);
}

// Showing a widget without a parent would open it as a window. Its mark of having been hidden on
// purpose is cleared instead, so that it appears with its parent once it is given one.
void showIf(QWidget* view, bool shown) {
  if (!shown) {
    view->hide();
  } else if (view->parentWidget()) {
    view->show();
  } else {
    view->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
  }
}

void makeProminent(QPushButton* button) {
  QPalette tinted = button->palette();
  const QColor accent = tinted.color(QPalette::Highlight);
  // The disabled group keeps its colours, so that a disabled button does not look ready to press.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    tinted.setColor(group, QPalette::Button, accent);
    tinted.setColor(group, QPalette::ButtonText, shade::inkOnFill());
  }
  button->setPalette(tinted);
  button->setDefault(false);
}

}  // namespace kit::form
