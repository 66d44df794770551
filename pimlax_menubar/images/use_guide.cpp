/*
 * Shows numbered instructions for the way of use picked in a segmented control. The pick is kept
 * in use_ and written to the settings, and pages::useGuide() turns it and the ComfyUI status into
 * texts. refresh() compares these with the last ones shown: a new mode rebuilds the lower section
 * through buildMode(), while the same mode only has its texts replaced. StepRow and StepBadge draw
 * a single step, its number in a tinted disc beside the wrapped text.
 */
#include "images/use_guide.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSettings>
#include <QVBoxLayout>

#include "kit/form_kit.h"
#include "kit/segmented_picker.h"
#include "kit/text.h"
#include "records/texts.h"
#include "store/image_state.h"
#include "store/image_store.h"

namespace images {
namespace {

// Both the width and the height of the badge, which makes the ellipse a circle; the baseline
// calculation in StepRow relies on it too.
constexpr int badgeSize = 18;

// Shared by the badge and StepRow's measurements, which would disagree with the drawn number if
// the fonts differed.
QFont badgeFont() { return kit::font(kit::FontRole::caption, QFont::Bold); }

}  // namespace

StepBadge::StepBadge(int number, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(kit::qs(records::decimal(number)));
  setFont(badgeFont());
  setAlignment(Qt::AlignCenter);
  setFixedSize(badgeSize, badgeSize);
  kit::setDumpProperties(this, QString(), kit::roleName(kit::ColourRole::accent));
}

void StepBadge::paintEvent(QPaintEvent* event) {
  {
    // The inner block ends this painter before QLabel opens its own, as Qt allows one active
    // painter per widget. The disc goes first so the number lies on top of it.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = kit::colour(kit::ColourRole::accent, this);
    fill.setAlphaF(0.2f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(rect()));
  }
  QLabel::paintEvent(event);
}

StepRow::StepRow(int number, const QString& text, QWidget* parent) : QWidget(parent), text_(new QLabel) {
  text_->setWordWrap(true);
  kit::setPlainText(text_, text);
  auto* badge = new StepBadge(number);
  // The badge's number and the text's first line share a baseline: whichever sits higher moves down.
  const QFontMetrics small(badgeFont());
  const QFontMetrics body(text_->font());
  // The number is centred in the badge, so half the spare height lies above it. With a small font
  // of height 14 and ascent 11 its baseline is (18 - 14) / 2 + 11 = 13. A body ascent of 15 then
  // moves the badge down by 2, and one of 12 moves the text down by 1; the other margin stays 0.
  const int badgeBaseline = (badgeSize - small.height()) / 2 + small.ascent();
  const int textBaseline = body.ascent();
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  auto* badgeColumn = new QVBoxLayout;
  badgeColumn->setContentsMargins(0, std::max(0, textBaseline - badgeBaseline), 0, 0);
  badgeColumn->addWidget(badge);
  // Holds the badge at the top when the text wraps over several lines.
  badgeColumn->addStretch(1);
  text_->setContentsMargins(0, std::max(0, badgeBaseline - textBaseline), 0, 0);
  line->addLayout(badgeColumn);
  line->addWidget(text_, 1, Qt::AlignTop);
}

void StepRow::setText(const QString& text) { kit::setPlainText(text_, text); }

UseGuide::UseGuide(store::ImageStore& store, QWidget* parent)
    : QWidget(parent),
      store_(store),
      use_(kit::utf8(
          store.settings().value(QStringLiteral("imageUse"), QStringLiteral("browser")).toString())),
      picker_(new kit::SegmentedPicker(kit::form::qstrings(pages::useModeLabels()))) {
  picker_->setObjectName(QStringLiteral("imageUse"));
  // A stored value that names no mode checks no segment; it stays stored until the user picks.
  const int segment = pages::segmentOf(pages::useModeValues(), use_);
  if (segment >= 0) picker_->setCurrent(segment);
  // Only the header is used from this guide, and refresh() does not update it later.
  auto* where = new kit::form::Section(kit::qs(pages::useGuide(use_, std::nullopt).header));
  where->addRow(picker_);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  column->addWidget(where);
  // use_ is set before refresh(), which reads the mode from it and not from the settings.
  connect(picker_, &kit::SegmentedPicker::picked, this, [this](int index) {
    use_ = pages::useModeValues().at(static_cast<std::size_t>(index));
    store_.settings().setValue(QStringLiteral("imageUse"), kit::qs(use_));
    refresh();
  });
  refresh();
}

void UseGuide::refresh() {
  const pages::UseGuide guide = pages::useGuide(use_, store_.comfy());
  if (shown_ == guide) return;
  // Within one mode no row is added or removed, so pages::useGuide() must give a mode the same
  // number of steps and the same presence of a note whatever the ComfyUI status.
  if (!shown_ || shown_->mode != guide.mode) {
    buildMode(guide);
  } else {
    kit::setPlainText(modeSection_->header(), kit::qs(guide.title));
    introduction_->setPlain(kit::qs(guide.introduction));
    for (std::size_t i = 0; i < steps_.size() && i < guide.steps.size(); ++i)
      steps_[i]->setText(kit::qs(guide.steps[i]));
    if (note_ && guide.note) note_->setPlain(kit::qs(*guide.note));
  }
  shown_ = guide;
}

void UseGuide::buildMode(const pages::UseGuide& guide) {
  // Deleting the section deletes its rows too, so the pointers in steps_ and note_ are dropped at
  // once. note_ may stay null, which refresh() checks before writing to it.
  delete modeSection_;
  steps_.clear();
  note_ = nullptr;
  modeSection_ = new kit::form::Section(kit::qs(guide.title));
  introduction_ = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  introduction_->setWordWrap(true);
  introduction_->setPlain(kit::qs(guide.introduction));
  modeSection_->addRow(introduction_);
  for (std::size_t i = 0; i < guide.steps.size(); ++i) {
    auto* step = new StepRow(static_cast<int>(i + 1), kit::qs(guide.steps[i]));
    steps_.push_back(step);
    modeSection_->addRow(step);
  }
  if (guide.note) {
    note_ = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
    note_->setWordWrap(true);
    note_->setPlain(kit::qs(*guide.note));
    modeSection_->addRow(note_);
  }
  // Appends below the picker's section. The old section left the layout when it was deleted, so
  // the order of the two never changes.
  layout()->addWidget(modeSection_);
}

}  // namespace images
