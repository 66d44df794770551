/*
 * Builds a collapsible section from a checkable header button and a body whose visibility follows
 * the button's checked state. A click reaches the button's own toggled handler, which shows or
 * hides the body and renews the mark, and the group passes the same signal on as expandedChanged.
 * Opening from code goes through setOpen, which does the same work without the signal.
 */
#include "kit/disclosure_group.h"

#include <QEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/icons.h"
#include "kit/text.h"

namespace kit {

DisclosureGroup::DisclosureGroup(const QString& label, QWidget* parent)
    : QWidget(parent),
      header_(new DisclosureButton(this, DisclosureButton::Look::chevron)),
      content_(new QWidget(this)),
      rows_(new QVBoxLayout(content_)) {
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header_->setCursor(Qt::PointingHandCursor);
  header_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0px; text-align: left; }"));
  setLabel(label);
  rows_->setContentsMargins(16, 6, 0, 0);
  rows_->setSpacing(8);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header_);
  column->addWidget(content_);
  // The header starts unchecked, so this also hides the content until the group is first opened.
  header_->setBody(content_);
  connect(header_, &QToolButton::toggled, this, &DisclosureGroup::expandedChanged);
}

void DisclosureGroup::setExpanded(bool expanded) { header_->setOpen(expanded); }

void DisclosureGroup::setLabel(const QString& label) { setButtonText(header_, label); }

DisclosureButton::DisclosureButton(QWidget* parent, Look look) : QToolButton(parent), look_(look) {
  setCheckable(true);
  setAutoRaise(true);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  if (look_ == Look::chevron) setIconSize(QSize(10, 10));
  connect(this, &QToolButton::toggled, this, [this](bool open) {
    if (body_) body_->setVisible(open);
    showState();
  });
  // Construction emits no toggled, so the first mark has to be set here.
  showState();
}

void DisclosureButton::setBody(QWidget* body) {
  // A body replaced here keeps the visibility it had; only the new one follows the button.
  body_ = body;
  if (body_) body_->setVisible(isChecked());
}

void DisclosureButton::setOpen(bool open) {
  {
    // Blocks the constructor's handler along with outside listeners, which is why the body and the
    // mark are updated by hand below.
    const QSignalBlocker quiet(this);
    setChecked(open);
  }
  if (body_) body_->setVisible(open);
  showState();
}

void DisclosureButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  // The chevron's icon is made in a palette colour and must be made again when that changes; the
  // arrow is drawn by the style.
  if (event->type() == QEvent::PaletteChange && look_ == Look::chevron) showState();
}

void DisclosureButton::showState() {
  if (look_ == Look::arrow) {
    setArrowType(isChecked() ? Qt::DownArrow : Qt::RightArrow);
    return;
  }
  const QString symbol = isChecked() ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right");
  // The group's palette: the header's own style sheet leaves its colours as they are.
  setIcon(symbolIcon(symbol, colour(ColourRole::secondary, parentWidget() ? parentWidget() : this), 10));
  setDumpProperties(this, symbol, QString());
}

}  // namespace kit
