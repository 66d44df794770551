#include "kit/colour_roles.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QWidget>
#include <array>

namespace kit {

namespace {

struct RoleColours {
  ColourRole role;
  const char* name;
  QRgb light;  // with alpha
  QRgb dark;
};

// Fixed colours of both appearances; the text roles derive from the palette below.
constexpr std::array<RoleColours, 20> roleTable{{
    {ColourRole::primary, "primary", 0, 0},
    {ColourRole::secondary, "secondary", 0, 0},
    {ColourRole::tertiary, "tertiary", 0, 0},
    {ColourRole::separator, "separator", 0, 0},
    {ColourRole::accent, "accent", 0, 0},
    {ColourRole::blue, "blue", 0xff0a63d1, 0xff3d8ef5},
    {ColourRole::green, "green", 0xff1f9e40, 0xff34c759},
    {ColourRole::orange, "orange", 0xffd9730d, 0xffff9f0a},
    {ColourRole::red, "red", 0xffd92b20, 0xffff5147},
    {ColourRole::yellow, "yellow", 0xffc79a00, 0xffffd60a},
    {ColourRole::purple, "purple", 0xff8f3fbf, 0xffbf5af2},
    {ColourRole::teal, "teal", 0xff2e8a99, 0xff6ac4dc},
    {ColourRole::cyan, "cyan", 0xff0b8fc4, 0xff64d2ff},
    {ColourRole::gray, "gray", 0xff8e8e93, 0xff98989d},
    {ColourRole::comfyUI, "comfyUI", 0xff697300, 0xfff2ff59},
    {ColourRole::macNode, "macNode", 0xff646e84, 0xff98a2b6},
    {ColourRole::imageInk, "imageInk", 0xffffffff, 0xff000000},
    {ColourRole::running, "running", 0xff33e6cc, 0xff33e6cc},
    {ColourRole::panelBackground, "panelBackground", 0, 0},
    {ColourRole::shadow, "shadow", 0x54000000, 0x54000000},
}};

QColor withAlpha(QColor colour, double alpha) {
  colour.setAlphaF(static_cast<float>(colour.alphaF() * alpha));
  return colour;
}

}  // namespace

bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor colour(ColourRole role, const QPalette& palette) {
  const QColor text = palette.color(QPalette::WindowText);
  switch (role) {
    case ColourRole::primary:
      return text;
    case ColourRole::secondary:
      return withAlpha(text, 0.55);
    case ColourRole::tertiary:
      return withAlpha(text, 0.3);
    case ColourRole::separator:
      return withAlpha(text, isDark(palette) ? 0.18 : 0.12);
    case ColourRole::accent:
      return palette.color(QPalette::Highlight);
    case ColourRole::panelBackground: {
      // A shade off the window, opaque: without a material's blur, what lies beneath would show
      // through as faint text.
      const QColor window = palette.color(QPalette::Window);
      QColor lifted = isDark(palette)
                          ? window.lighter(118)
                          : QColor::fromRgbF(window.redF() * 0.4f + 0.6f, window.greenF() * 0.4f + 0.6f,
                                             window.blueF() * 0.4f + 0.6f);
      lifted.setAlpha(255);
      return lifted;
    }
    default:
      break;
  }
  for (const RoleColours& entry : roleTable)
    if (entry.role == role) return QColor::fromRgba(isDark(palette) ? entry.dark : entry.light);
  return text;
}

QColor colour(ColourRole role, const QWidget* widget) { return colour(role, widget->palette()); }

QString roleName(ColourRole role) {
  for (const RoleColours& entry : roleTable)
    if (entry.role == role) return QString::fromLatin1(entry.name);
  return {};
}

namespace {

const char* const tintProperty = "kitTintRole";

void applyTint(QWidget* widget, ColourRole role) {
  const QColor wanted = textColour(role, widget);
  QPalette palette = widget->palette();
  if (palette.color(QPalette::WindowText) == wanted && palette.color(QPalette::Text) == wanted &&
      palette.isBrushSet(QPalette::Active, QPalette::WindowText))
    return;
  palette.setColor(QPalette::WindowText, wanted);
  palette.setColor(QPalette::Text, wanted);
  widget->setPalette(palette);
}

// One filter for every tinted widget: a new appearance reaches it as a change of the palette it
// inherits, and the role's colour is taken again from that.
class Retint : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::PaletteChange && watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (const auto role = tintedRole(widget)) applyTint(widget, *role);
    }
    return false;
  }
};

Retint* retint() {
  static auto* filter = new Retint(QCoreApplication::instance());
  return filter;
}

}  // namespace

QPalette inheritedPalette(const QWidget* widget) {
  if (const QWidget* parent = widget->parentWidget(); parent && !widget->isWindow()) return parent->palette();
  return QApplication::palette(widget);
}

QColor textColour(ColourRole role, const QWidget* widget) { return colour(role, inheritedPalette(widget)); }

void tint(QWidget* widget, ColourRole role) {
  const bool first = !tintedRole(widget).has_value();
  widget->setProperty(tintProperty, static_cast<int>(role));
  widget->setProperty("role", roleName(role));
  applyTint(widget, role);
  if (first) widget->installEventFilter(retint());
}

std::optional<ColourRole> tintedRole(const QWidget* widget) {
  const QVariant role = widget->property(tintProperty);
  if (!role.isValid()) return std::nullopt;
  return static_cast<ColourRole>(role.toInt());
}

}  // namespace kit
