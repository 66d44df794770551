#include "kit/form_styles.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>
#include <algorithm>

#include "kit/colour_roles.h"
#include "kit/text.h"

namespace kit {

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const { return {38, 22}; }

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const qreal radius = track.height() / 2;
  QColor fill = isChecked() ? colour(ColourRole::accent, this) : colour(ColourRole::tertiary, this);
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(track, radius, radius);
  const qreal knob = track.height() - 4;
  const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(QColor(Qt::white));
  painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    painter.setPen(QPen(colour(ColourRole::accent, this), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(track, radius, radius);
  }
}

TrailingSwitch::TrailingSwitch(const QString& label, QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)), switch_(new Switch(this)) {
  setPlainText(label_, label);
  label_->setWordWrap(true);
  label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  switch_->setAccessibleName(label);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(label_, 1, Qt::AlignVCenter);
  row->addSpacing(12);
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  connect(switch_, &Switch::toggled, this, &TrailingSwitch::toggled);
}

bool TrailingSwitch::isChecked() const { return switch_->isChecked(); }

void TrailingSwitch::setChecked(bool on) { switch_->setChecked(on); }

LeadingLabeledContent::LeadingLabeledContent(const QString& label, const QString& text, QWidget* parent)
    : QWidget(parent) {
  text_ = new LinesLabel(2, this);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setFullText(text);
  tintText();
  setDumpProperties(text_, QString(), roleName(ColourRole::secondary));
  build(label, text_);
}

LeadingLabeledContent::LeadingLabeledContent(const QString& label, QWidget* content, QWidget* parent)
    : QWidget(parent) {
  build(label, content);
}

void LeadingLabeledContent::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A long label (a file's name) takes at most half the row: the content keeps the rest.
  const int half = std::max(event->size().width() / 2, 40);
  if (label_ && label_->maximumWidth() != half) label_->setMaximumWidth(half);
}

void LeadingLabeledContent::build(const QString& label, QWidget* content) {
  // The label may be a name (a file's): it is cut before the content is.
  label_ = new ElidedLabel(this);
  setPlainText(label_, label);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(label_, 0, Qt::AlignTop);
  row->addWidget(content, 1, Qt::AlignTop);  // the full remaining width; text starts at the leading edge
}

void LeadingLabeledContent::tintText() {
  if (text_ == nullptr) return;
  tint(text_, ColourRole::secondary);
}

void LeadingLabeledContent::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) tintText();
}

void LeadingLabeledContent::setText(const QString& text) {
  if (text_ != nullptr) text_->setFullText(text);
}

}  // namespace kit
