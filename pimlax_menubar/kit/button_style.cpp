#include "kit/button_style.h"

#include <algorithm>

#include <QStyleOptionButton>
#include <QStyleOptionToolButton>

namespace kit {

namespace {

// Between the label and the frame, on each side.
constexpr int buttonStyleLabelMargin = 12;

// A tool button with text whose arrow sits in its corner: the whole button opens the menu.
bool cornerArrow(const QStyleOption* option) {
  const auto* tool = qstyleoption_cast<const QStyleOptionToolButton*>(option);
  return tool != nullptr && (tool->features & QStyleOptionToolButton::HasMenu) &&
         !(tool->features & QStyleOptionToolButton::MenuButtonPopup) && !tool->text.isEmpty() &&
         tool->toolButtonStyle != Qt::ToolButtonIconOnly;
}

}  // namespace

QSize ButtonStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                    const QWidget* widget) const {
  QSize made = QProxyStyle::sizeFromContents(type, option, size, widget);
  if (type == CT_PushButton)
    if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        button != nullptr && !button->text.isEmpty())
      made.setWidth(std::max(made.width(), size.width() + 2 * buttonStyleLabelMargin));
  // The platform's style draws the arrow over the label's trailing margin: the button grows by it.
  if (type == CT_ToolButton && cornerArrow(option))
    made.setWidth(made.width() + pixelMetric(PM_MenuButtonIndicator, option, widget));
  return made;
}

void ButtonStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                              const QWidget* widget) const {
  if (element == CE_ToolButtonLabel && cornerArrow(option)) {
    // The label centred in what the arrow leaves, so that as much room lies between the text and
    // the arrow as before the text.
    QStyleOptionToolButton label = *qstyleoption_cast<const QStyleOptionToolButton*>(option);
    const QRect room = label.rect.adjusted(0, 0, -pixelMetric(PM_MenuButtonIndicator, option, widget), 0);
    label.rect = visualRect(label.direction, label.rect, room);
    QProxyStyle::drawControl(element, &label, painter, widget);
    return;
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

}  // namespace kit
