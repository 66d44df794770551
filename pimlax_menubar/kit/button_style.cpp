#include "kit/button_style.h"

#include <algorithm>

#include <QStyleOptionButton>

namespace kit {

namespace {

// Between the label and the frame, on each side.
constexpr int buttonStyleLabelMargin = 12;

}  // namespace

QSize ButtonStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                    const QWidget* widget) const {
  QSize made = QProxyStyle::sizeFromContents(type, option, size, widget);
  if (type == CT_PushButton)
    if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        button != nullptr && !button->text.isEmpty())
      made.setWidth(std::max(made.width(), size.width() + 2 * buttonStyleLabelMargin));
  return made;
}

}  // namespace kit
