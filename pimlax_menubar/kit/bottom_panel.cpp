#include "kit/bottom_panel.h"

#include <QApplication>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>
#include <cmath>
#include <utility>

#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/symbol_button.h"
#include "kit/text.h"
#include "look/panel_height.h"

namespace kit {

namespace {

constexpr qreal cornerRadius = 14;
constexpr int shadowDepth = 14;
constexpr int shadowOffset = 2;  // the shadow falls upward, on what lies above the panel

// The top strip: a capsule in the middle, the close button at the trailing end; the whole padded
// strip takes the pointer, so a drag may start anywhere on it.
class PanelHandleBar : public QWidget {
 public:
  explicit PanelHandleBar(BottomPanel* panel) : QWidget(panel), panel_(panel) {
    setCursor(Qt::SizeVerCursor);
    setObjectName(QStringLiteral("handleBar"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = colour(ColourRole::secondary, this);
    fill.setAlphaF(fill.alphaF() * 0.5f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const QRectF capsule(width() / 2.0 - 22, height() / 2.0 - 2.5, 44, 5);
    painter.drawRoundedRect(capsule, 2.5, 2.5);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    panel_->dragPressed(event->globalPosition());
  }
  void mouseMoveEvent(QMouseEvent* event) override { panel_->dragMoved(event->globalPosition()); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) panel_->dragReleased();
  }

 private:
  BottomPanel* panel_;
};

// The panel's shadow, drawn on the dashboard just above the panel; it never takes the pointer.
class PanelShadow : public QWidget {
 public:
  explicit PanelShadow(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("panelShadow"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fade(0, 0, 0, height());
    const QColor dark = colour(ColourRole::shadow, this);
    // A soft fall-off: most of the darkness close to the panel's edge.
    for (auto [at, share] : {std::pair{0.0, 0.0}, {0.55, 0.12}, {0.85, 0.35}, {1.0, 0.6}}) {
      QColor step = dark;
      step.setAlphaF(static_cast<float>(dark.alphaF() * share));
      fade.setColorAt(at, step);
    }
    painter.fillRect(rect(), fade);
  }
};

// The panel's fill where nothing blends with what lies beneath (inside the outline, below the
// rounded corners), told to Qt as opaque: a change on the dashboard beneath then repaints neither the
// dashboard nor the page there, and a change on the page no longer repaints the dashboard below it.
// It draws exactly the panel's own fill, so no pixel changes.
class PanelBackdrop : public QWidget {
 public:
  explicit PanelBackdrop(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("panelBackdrop"));
  }

  // Inside the one-pixel outline and below the corners' arcs.
  static QRect within(const QRect& panel) {
    const int top = static_cast<int>(std::ceil(cornerRadius)) + 1;
    return QRect(1, top, panel.width() - 2, panel.height() - top);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.fillRect(event->rect(), colour(ColourRole::panelBackground, this));
  }
};

}  // namespace

BottomPanel::BottomPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("BottomPanel"));
  setDumpProperties(this, QString(), roleName(ColourRole::panelBackground));
  // First, so that it lies under everything else the panel holds.
  backdrop_ = new PanelBackdrop(this);

  auto* bar = new PanelHandleBar(this);
  bar_ = bar;
  const int symbolSize = QFontInfo(kit::font(FontRole::title3)).pixelSize() + 2;
  close_ = new SymbolButton(QStringLiteral("xmark.circle.fill"), ColourRole::secondary, symbolSize, bar);
  close_->setObjectName(QStringLiteral("closePanel"));
  close_->setCursor(Qt::ArrowCursor);
  setPlainTooltip(close_, L("閉じる（ダッシュボードに戻る）"));
  close_->setAccessibleName(L("閉じる（ダッシュボードに戻る）"));
  connect(close_, &QToolButton::clicked, this, &BottomPanel::closeRequested);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(12, 6, 12, 6);
  barRow->addStretch(1);
  barRow->addWidget(close_);

  // The platform's cancel action: Escape anywhere in the window while the panel is shown. A popup
  // open over the page (a picker's list, a menu, a popover) takes it first: the key closes the popup
  // alone, also where the popup closes on the key before the shortcut is looked up.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, this, &BottomPanel::escapePressed);
  qApp->installEventFilter(this);

  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  column_->addWidget(bar_);
  column_->addWidget(new Divider(this));
  // The page's place takes the rest, also while it is empty.
  auto* holder = new QWidget(this);
  holder->setObjectName(QStringLiteral("panelContent"));
  holder_ = new QVBoxLayout(holder);
  holder_->setContentsMargins(0, 0, 0, 0);
  column_->addWidget(holder, 1);
}

BottomPanel::~BottomPanel() { delete shadow_.data(); }

QRect BottomPanel::opaqueArea() const { return PanelBackdrop::within(rect()); }

bool BottomPanel::eventFilter(QObject* watched, QEvent* event) {
  // A key press is offered to the shortcuts first, as an override sent to the window and on to its
  // focus widget; a combo's list closes on that override already, before the shortcut is looked up.
  if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    const bool popup = QApplication::activePopupWidget() != nullptr;
    if (watched->isWindowType())
      escapeOverPopup_ = popup;  // a new press
    else if (popup)
      escapeOverPopup_ = true;
  }
  return QWidget::eventFilter(watched, event);
}

void BottomPanel::escapePressed() {
  const bool overPopup = escapeOverPopup_;
  escapeOverPopup_ = false;
  if (QPointer<QWidget> popup = QApplication::activePopupWidget()) {
    QWidget* target = popup->focusWidget() != nullptr ? popup->focusWidget() : popup.data();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    // A popup that takes no key from its focus widget still goes.
    if (popup && popup->isVisible() && QApplication::activePopupWidget() == popup) popup->close();
    return;
  }
  // The popup went on this very key.
  if (overPopup) return;
  emit closeRequested();
}

void BottomPanel::setContent(QWidget* content) {
  if (content_ != nullptr) {
    holder_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  content_ = content;
  if (content_ != nullptr) {
    holder_->addWidget(content_);
    content_->show();
  }
}

void BottomPanel::dragPressed(QPointF global) {
  pressed_ = global;
  dragging_ = false;
}

void BottomPanel::dragMoved(QPointF global) {
  if (!pressed_) return;
  const QPointF moved = global - *pressed_;
  if (!dragging_) {
    if (!pages::panelDragStarts(moved.x(), moved.y())) return;
    dragging_ = true;
  }
  if (!start_) start_ = height_;
  height_ = pages::panelHeightDuringDrag(*start_, moved.y());
  emit heightChanged(height_);
}

void BottomPanel::dragReleased() {
  const bool dragged = dragging_;
  pressed_.reset();
  dragging_ = false;
  if (!dragged) return;
  start_.reset();
  height_ = pages::panelHeightAtDragEnd(height_);
  emit heightChanged(height_);
}

void BottomPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, 0.5);
  QPainterPath shape;
  shape.moveTo(box.left(), box.bottom() + 1);
  shape.lineTo(box.left(), box.top() + cornerRadius);
  shape.arcTo(QRectF(box.left(), box.top(), 2 * cornerRadius, 2 * cornerRadius), 180, -90);
  shape.lineTo(box.right() - cornerRadius, box.top());
  shape.arcTo(QRectF(box.right() - 2 * cornerRadius, box.top(), 2 * cornerRadius, 2 * cornerRadius), 90, -90);
  shape.lineTo(box.right(), box.bottom() + 1);
  painter.fillPath(shape, colour(ColourRole::panelBackground, this));
  QColor outline = colour(ColourRole::secondary, this);
  outline.setAlphaF(outline.alphaF() * 0.3f);
  painter.strokePath(shape, QPen(outline, 1));
}

void BottomPanel::placeShadow() {
  if (!shadow_ && parentWidget() != nullptr) shadow_ = new PanelShadow(parentWidget());
  if (!shadow_) return;
  if (shadow_->parentWidget() != parentWidget()) shadow_->setParent(parentWidget());
  shadow_->setGeometry(x(), y() - shadowDepth + shadowOffset, width(), shadowDepth);
  shadow_->setVisible(isVisible());
  shadow_->stackUnder(this);
}

void BottomPanel::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  placeShadow();
}

void BottomPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  backdrop_->setGeometry(PanelBackdrop::within(rect()));
  placeShadow();
}

void BottomPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  placeShadow();
}

void BottomPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (shadow_) shadow_->hide();
}

void BottomPanel::mousePressEvent(QMouseEvent* event) { event->accept(); }

void BottomPanel::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

Divider::Divider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setDumpProperties(this, QString(), roleName(ColourRole::separator));
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), colour(ColourRole::separator, this));
}

}  // namespace kit
