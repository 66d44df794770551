/*
 * Paints a closed picker with its current entry cut to the room the style leaves for text, and
 * keeps the tooltip in step at each paint. An editable picker is painted by Qt alone.
 */
#include "kit/eliding_combo.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

#include "kit/middle_cut.h"
#include "kit/text.h"
#include "kit/text_memo.h"

namespace kit {

ElidingComboBox::ElidingComboBox(QWidget* parent) : QComboBox(parent) {}

void ElidingComboBox::paintEvent(QPaintEvent* event) {
  if (isEditable()) return QComboBox::paintEvent(event);
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  const QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  int room = field.width() - 2;
  if (!option.currentIcon.isNull()) room -= option.iconSize.width() + 4;
  const QString whole = option.currentText;
  // The cut goes into the style option alone, so the entry itself stays whole.
  option.currentText = cutToWidth(font(), whole, mode_, std::max(room, 0));
  const QString wanted = option.currentText != whole ? forTooltip(whole) : QString();
  // A tooltip other than the one last set here belongs to the owner and stays.
  if (toolTip() == toolTipOwn_ && wanted != toolTipOwn_) setToolTip(wanted);
  toolTipOwn_ = wanted;
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace kit
