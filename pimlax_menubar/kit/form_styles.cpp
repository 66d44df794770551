#include "kit/form_styles.h"

#include "kit/elided_label.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kit/colour_roles.h"
#include "kit/shades.h"
#include "kit/text.h"
#include "kit/text_baseline.h"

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
  painter.setBrush(shade::knobFace());
  painter.setPen(QPen(shade::switchKnobEdge(), 0.5));
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    painter.setPen(QPen(colour(ColourRole::accent, this), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(track, radius, radius);
  }
}

TrailingSwitch::TrailingSwitch(const QString& label, QWidget* parent)
    : QWidget(parent), label_(new WrappingLabel(this)), switch_(new Switch(this)) {
  setPlainText(label_, label);
  label_->setWordWrap(true);
  // A new policy drops the height-for-width that word wrap set: without it the row takes the
  // label's own preferred shape, two or three lines for a long text that fits on one.
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  label_->setSizePolicy(policy);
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

LeadingLabeledContent::LeadingLabeledContent(const QString& label, const QString& text, QWidget* parent,
                                             int lines)
    : QWidget(parent) {
  text_ = new LinesLabel(lines, this);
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

bool LeadingLabeledContent::event(QEvent* event) {
  const bool done = QWidget::event(event);
  // After the layout placed the label and the content: a new size, a label that changed its text.
  if (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
      event->type() == QEvent::LayoutRequest)
    align();
  return done;
}

bool LeadingLabeledContent::eventFilter(QObject* watched, QEvent* event) {
  // The content drawn anew at another height or in another font, or what it holds laid out anew
  // (a picker's segments given their words), moves its text.
  if (watched == content_ && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange ||
                              event->type() == QEvent::LayoutRequest))
    alignBaseline();
  return QWidget::eventFilter(watched, event);
}

void LeadingLabeledContent::align() {
  if (label_ == nullptr || aligning_ || !isVisible()) return;
  aligning_ = true;
  std::vector<LeadingLabeledContent*> rows;
  if (QWidget* parent = parentWidget())
    for (auto* row : parent->findChildren<LeadingLabeledContent*>(Qt::FindDirectChildrenOnly))
      if (row->isVisible() && row->label_ != nullptr) rows.push_back(row);
  if (rows.empty()) rows.push_back(this);
  // A long label (a file's name) takes what the content leaves of the row, and at least half of
  // it: a short content ("supported") leaves the name its room, a wide one keeps the other half.
  // The narrowest row's share bounds the column, whichever row works it out.
  int half = std::numeric_limits<int>::max();
  for (LeadingLabeledContent* row : rows) {
    const int content = row->content_ ? row->content_->sizeHint().width() + row->layout()->spacing() : 0;
    half = std::min(half, std::max({row->width() / 2, row->width() - content, 40}));
  }
  // The widest label's own width, not the column it was given.
  int column = 0;
  for (LeadingLabeledContent* row : rows) {
    if (!row->label_->fullText().isEmpty()) column = std::max(column, row->label_->textSizeHint().width());
  }
  column = std::min(column, half);
  for (LeadingLabeledContent* row : rows) {
    // The column is asked for, not required: a narrow row still cuts the label first.
    row->label_->setHintWidth(row->label_->fullText().isEmpty() ? 0 : column);
    if (row->label_->maximumWidth() != half) row->label_->setMaximumWidth(half);
  }
  aligning_ = false;
  alignBaseline();
}

void LeadingLabeledContent::alignBaseline() {
  // Once the layouts inside the content have placed what it holds.
  if (baselinePending_) return;
  baselinePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        baselinePending_ = false;
        placeBaseline();
      },
      Qt::QueuedConnection);
}

void LeadingLabeledContent::placeBaseline() {
  if (label_ == nullptr || content_ == nullptr || aligning_ || !isVisible()) return;
  aligning_ = true;
  const auto label = firstBaseline(label_);
  const auto content = firstBaseline(content_);
  if (label && content) {
    // The shift is kept in the margins above the label's text or, where the label's text stands
    // lower (a taller fallback font), above the content's text.
    // Text content of its own or given (a selectable name) moves the same way.
    LinesLabel* text = text_ != nullptr ? text_ : qobject_cast<LinesLabel*>(content_);
    const QMargins labelMargins = label_->contentsMargins();
    const double labelLine = *label + label_->y() - labelMargins.top();
    QMargins textMargins = text != nullptr ? text->contentsMargins() : QMargins();
    const double contentLine = *content + content_->y() - textMargins.top();
    const int shift = int(std::lround(contentLine - labelLine));
    const int labelTop = std::max(shift, 0);
    if (labelMargins.top() != labelTop) {
      QMargins moved = labelMargins;
      moved.setTop(labelTop);
      label_->setContentsMargins(moved);
    }
    if (text != nullptr && textMargins.top() != std::max(-shift, 0)) {
      textMargins.setTop(std::max(-shift, 0));
      text->setContentsMargins(textMargins);
    }
  }
  aligning_ = false;
}

void LeadingLabeledContent::build(const QString& label, QWidget* content) {
  // The label may be a name (a file's): it is cut before the content is.
  label_ = new ElidedLabel(this);
  setPlainText(label_, label);
  content_ = content;
  content->installEventFilter(this);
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
