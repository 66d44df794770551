#pragma once

#include <QProxyStyle>

namespace kit {

// The platform's style, with room around a push button's label: Fusion pads a label wider than
// its 80-pixel floor by a few pixels only, and a Japanese or Chinese label then touches the frame.
// A tool button that opens its menu on a press keeps the menu's arrow beside its label, not on it.
// The chosen button of a switch (checkable tool buttons of one exclusive group) carries a bar in
// its text's colour: the style's sunken fill alone stands too faintly off its neighbour's.
// The menu bar's overflow arrow is read when first drawn: reading it as every menu bar is made
// loads Qt's image plugins, at start-up, for an arrow seldom shown.
class ButtonStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace kit
