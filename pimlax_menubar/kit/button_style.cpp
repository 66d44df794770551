#include "kit/button_style.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <QButtonGroup>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPaintDevice>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionButton>
#include <QStyleOptionToolButton>
#include <QToolButton>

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

// An icon made when it is first drawn or measured; the same icon from then on.
class DeferredIconEngine : public QIconEngine {
 public:
  explicit DeferredIconEngine(std::function<QIcon()> make) : made_(std::make_shared<Made>()) {
    made_->make = std::move(make);
  }

  // As the platform's picture icons draw: the picture for the rectangle at the device's scale.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal scale =
        painter->device() != nullptr ? painter->device()->devicePixelRatio() : qApp->devicePixelRatio();
    painter->drawPixmap(rect, icon().pixmap(rect.size(), scale, mode, state));
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, 1.0, mode, state);
  }
  // Asked in device pixels at `scale`: the made icon is asked as its own caller would have asked it.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    return icon().pixmap(size / scale, scale, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return icon().availableSizes(mode, state);
  }
  // The style's arrows are never empty; asking would make the icon now.
  bool isNull() override { return false; }
  QString key() const override { return QStringLiteral("kit-deferred"); }
  QIconEngine* clone() const override { return new DeferredIconEngine(*this); }

 private:
  // Shared by the copies Qt makes of the icon, so that it is made once.
  struct Made {
    std::function<QIcon()> make;
    std::optional<QIcon> icon;
  };
  const QIcon& icon() {
    if (!made_->icon) made_->icon = made_->make();
    return *made_->icon;
  }
  std::shared_ptr<Made> made_;
};

}  // namespace

QIcon ButtonStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption* option,
                                const QWidget* widget) const {
  if (standardIcon != SP_ToolBarHorizontalExtensionButton &&
      standardIcon != SP_ToolBarVerticalExtensionButton)
    return QProxyStyle::standardIcon(standardIcon, option, widget);
  // The direction it is asked in now, as the platform's style would read it now.
  QStyleOption asked;
  asked.direction = option != nullptr ? option->direction : QGuiApplication::layoutDirection();
  return QIcon(new DeferredIconEngine([style = QPointer<const ButtonStyle>(this), standardIcon, asked,
                                       from = QPointer<const QWidget>(widget)] {
    return style ? style->QProxyStyle::standardIcon(standardIcon, &asked, from.data()) : QIcon();
  }));
}

QSize ButtonStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                    const QWidget* widget) const {
  QSize contents = size;
  // A one-line label stands as high as its font's own line, whatever script it is written in: a
  // Japanese label's fallback font is taller than the Latin one, and buttons of one row would
  // differ in height by language.
  if (type == CT_PushButton)
    if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        button != nullptr && !button->text.isEmpty() && !button->text.contains(QLatin1Char('\n')))
      contents.setHeight(
          std::max(button->icon.isNull() ? 0 : button->iconSize.height(), button->fontMetrics.height()));
  QSize made = QProxyStyle::sizeFromContents(type, option, contents, widget);
  if (type == CT_PushButton)
    if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        button != nullptr && !button->text.isEmpty())
      made.setWidth(std::max(made.width(), size.width() + 2 * buttonStyleLabelMargin));
  // The platform's style draws the arrow over the label's trailing margin: the button grows by it.
  if (type == CT_ToolButton && cornerArrow(option))
    made.setWidth(made.width() + pixelMetric(PM_MenuButtonIndicator, option, widget));
  return made;
}

void ButtonStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                     QPainter* painter, const QWidget* widget) const {
  QProxyStyle::drawComplexControl(control, option, painter, widget);
  const auto* button = qobject_cast<const QToolButton*>(widget);
  if (control != CC_ToolButton || button == nullptr || !(option->state & State_On) ||
      !button->isCheckable() || button->group() == nullptr || !button->group()->exclusive())
    return;
  // Under the label, clear of the frame.
  const QRect& box = option->rect;
  const int inset = std::min(8, box.width() / 4);
  const QRect bar(box.left() + inset, box.bottom() - 4, box.width() - 2 * inset, 2);
  painter->fillRect(bar, option->palette.color(QPalette::ButtonText));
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
