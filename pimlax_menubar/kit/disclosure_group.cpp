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
      header_(new QToolButton(this)),
      content_(new QWidget(this)),
      rows_(new QVBoxLayout(content_)) {
  header_->setCheckable(true);
  header_->setAutoRaise(true);
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header_->setIconSize(QSize(10, 10));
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
  content_->setVisible(false);
  connect(header_, &QToolButton::toggled, this, [this](bool on) {
    content_->setVisible(on);
    redraw();
    emit expandedChanged(on);
  });
  redraw();
}

void DisclosureGroup::setExpanded(bool expanded) {
  const QSignalBlocker quiet(header_);
  header_->setChecked(expanded);
  content_->setVisible(expanded);
  redraw();
}

void DisclosureGroup::setLabel(const QString& label) { setButtonText(header_, label); }

void DisclosureGroup::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) redraw();
}

void DisclosureGroup::redraw() {
  const QString symbol = isExpanded() ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right");
  header_->setIcon(symbolIcon(symbol, colour(ColourRole::secondary, this), 10));
  setDumpProperties(header_, symbol, QString());
}

DisclosureButton::DisclosureButton(QWidget* parent) : QToolButton(parent) {
  setCheckable(true);
  setAutoRaise(true);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setArrowType(Qt::RightArrow);
  connect(this, &QToolButton::toggled, this, [this](bool open) {
    setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    if (body_) body_->setVisible(open);
  });
}

void DisclosureButton::setBody(QWidget* body) {
  body_ = body;
  if (body_) body_->setVisible(isChecked());
}

}  // namespace kit
