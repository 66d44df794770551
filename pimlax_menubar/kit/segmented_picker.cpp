/*
 * Lays out checkable buttons in an exclusive group, with each segment's index as its button's id,
 * and paints the track and the raised knob itself beneath them. A click passes from the group's
 * idClicked to picked, while setCurrent checks a button without that signal. Both call update(),
 * because the knob is the picker's own drawing.
 */
#include "kit/segmented_picker.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>

#include "kit/colour_roles.h"
#include "kit/shades.h"
#include "kit/text.h"

namespace kit {

SegmentedPicker::SegmentedPicker(const QStringList& segments, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  group_.setExclusive(true);
  for (int i = 0; i < segments.size(); ++i) {
    auto* button = new QToolButton(this);
    button->setCheckable(true);
    setButtonText(button, segments[i]);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    button->setAutoRaise(true);
    // Transparent and borderless, so that the track and knob painted by the parent show through.
    button->setStyleSheet(
        QStringLiteral("QToolButton { background: transparent; border: none; padding: 2px 8px; }"));
    group_.addButton(button, i);
    row->addWidget(button);
  }
  // idClicked answers clicks, not setChecked; clicking the segment already chosen emits picked
  // again.
  connect(&group_, &QButtonGroup::idClicked, this, [this](int id) {
    update();
    emit picked(id);
  });
  // As high as its segments ask once styled: a height fixed before the style applies cut them.
  setSizePolicy(sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
}

void SegmentedPicker::setCurrent(int index) {
  // An index without a button leaves the choice as it was.
  if (QAbstractButton* button = group_.button(index)) button->setChecked(true);
  update();
}

// The cast holds because the constructor adds only QToolButtons; an unknown index gives null.
QToolButton* SegmentedPicker::segment(int index) const {
  return static_cast<QToolButton*>(group_.button(index));
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const bool dark = isDark(palette());
  // In dark the track stays low and the chosen segment is lifted well above it: a lighter shade of
  // the button colour alone sat within a few steps of the track.
  const QColor text = palette().color(QPalette::WindowText);
  QColor track = text;
  track.setAlphaF(dark ? 0.1f : colour(ColourRole::separator, this).alphaF());
  painter.setBrush(track);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
  QAbstractButton* chosen = group_.checkedButton();
  // Until a segment is chosen, only the track is drawn.
  if (chosen == nullptr) return;
  const QRectF knob = QRectF(chosen->geometry());
  painter.setBrush(dark ? shade::chosenSegmentShadowDark() : shade::chosenSegmentShadowLight());
  // Drawn before the knob, which covers all but its lower edge.
  painter.drawRoundedRect(knob.translated(0, 0.8), 5.5, 5.5);
  const QColor window = palette().color(QPalette::Window);
  const float lift = 0.34f;
  // Each channel goes 34% of the way from window to text: 0.2 towards 1.0 gives 0.472.
  painter.setBrush(dark ? QColor::fromRgbF(window.redF() + (text.redF() - window.redF()) * lift,
                                           window.greenF() + (text.greenF() - window.greenF()) * lift,
                                           window.blueF() + (text.blueF() - window.blueF()) * lift)
                        : palette().color(QPalette::Base));
  painter.drawRoundedRect(knob, 5.5, 5.5);
}

}  // namespace kit
