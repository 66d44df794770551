#include "kit/colour_roles.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kit/text.h"

namespace kit {

namespace {

struct RoleColours {
  ColourRole role;
  QRgb light;  // with alpha
  QRgb dark;
};

// The hues, once each.
constexpr QRgb blueLight = 0xff0a63d1, blueDark = 0xff3d8ef5;
constexpr QRgb greenLight = 0xff1f9e40, greenDark = 0xff34c759;
constexpr QRgb orangeLight = 0xffd9730d, orangeDark = 0xffff9f0a;
constexpr QRgb redLight = 0xffd92b20, redDark = 0xffff5147;
constexpr QRgb yellowLight = 0xffc79a00, yellowDark = 0xffffd60a;
constexpr QRgb purpleLight = 0xff8f3fbf, purpleDark = 0xffbf5af2;
constexpr QRgb tealLight = 0xff2e8a99, tealDark = 0xff6ac4dc;
constexpr QRgb cyanLight = 0xff0b8fc4, cyanDark = 0xff64d2ff;
constexpr QRgb grayLight = 0xff8e8e93, grayDark = 0xff98989d;

// Each meaning's fixed colour in both appearances; the text and surface roles derive from the
// palette below instead.
constexpr std::array<RoleColours, 23> roleTable{{
    {ColourRole::ready, greenLight, greenDark},
    {ColourRole::busy, orangeLight, orangeDark},
    {ColourRole::warning, orangeLight, orangeDark},
    {ColourRole::error, redLight, redDark},
    {ColourRole::destructive, redLight, redDark},
    {ColourRole::unverified, tealLight, tealDark},
    {ColourRole::defaultMark, yellowLight, yellowDark},
    {ColourRole::llm, purpleLight, purpleDark},
    {ColourRole::image, 0xff697300, 0xfff2ff59},
    {ColourRole::i2p, tealLight, tealDark},
    {ColourRole::inkOnWork, 0xffffffff, 0xffffffff},
    {ColourRole::inkOnImageWork, 0xffffffff, 0xffffffff},
    {ColourRole::runningItem, 0xff33e6cc, 0xff33e6cc},
    {ColourRole::cardMetal, grayLight, grayDark},
    {ColourRole::cardIntel, blueLight, blueDark},
    {ColourRole::cardDiscrete, redLight, redDark},
    {ColourRole::gpuMetal, blueLight, blueDark},
    {ColourRole::gpuMacNode, 0xff646e84, 0xff98a2b6},
    {ColourRole::gpuRadeon, orangeLight, orangeDark},
    {ColourRole::gpuRadeonSecond, purpleLight, purpleDark},
    {ColourRole::gpuIntel, cyanLight, cyanDark},
    {ColourRole::gpuOther, tealLight, tealDark},
    {ColourRole::gpuAbsent, grayLight, grayDark},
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
    case ColourRole::link:
      return palette.color(QPalette::Link);
    case ColourRole::shadow:
      return QColor::fromRgba(0x54000000);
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
  const std::string_view name = pages::colourRoleName(role);
  return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

namespace {

std::vector<QPalette::ColorRole> paletteRoles(TextParts parts) {
  switch (parts) {
    case TextParts::windowText:
      return {QPalette::WindowText};
    case TextParts::windowAndFieldText:
      return {QPalette::WindowText, QPalette::Text};
    case TextParts::windowFieldAndButtonText:
      return {QPalette::WindowText, QPalette::Text, QPalette::ButtonText};
  }
  return {};
}

}  // namespace

void setTextColour(QWidget* widget, ColourRole role, QColor ink, TextParts parts) {
  QPalette palette = widget->palette();
  for (const auto part : paletteRoles(parts)) palette.setColor(part, ink);
  widget->setPalette(palette);
  setDumpProperties(widget, QString(), roleName(role));
}

void setDisabledTextColour(QWidget* widget, QColor ink, TextParts parts) {
  QPalette palette = widget->palette();
  const auto roles = paletteRoles(parts);
  if (std::all_of(roles.begin(), roles.end(), [&](QPalette::ColorRole part) {
        return palette.isBrushSet(QPalette::Disabled, part) && palette.color(QPalette::Disabled, part) == ink;
      }))
    return;
  for (const auto part : roles) palette.setColor(QPalette::Disabled, part, ink);
  widget->setPalette(palette);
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

// One filter over the application, from the first tint on: a tinted widget whose palette changes
// (a new parent, a new appearance) takes its role's colour again, and so does one whose style sheet
// was applied again (a panel redrawn in the new appearance's colours). A widget under a style sheet
// hears nothing else when the application's palette changes, so a new appearance also takes every
// tinted widget's colour again once it has reached every palette.
class Retint : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance()) {
      if (!queued_) {
        queued_ = true;
        QMetaObject::invokeMethod(
            this, [this] { retintAll(); }, Qt::QueuedConnection);
      }
    } else if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) &&
               watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (const auto role = tintedRole(widget)) applyTint(widget, *role);
    }
    return false;
  }

 private:
  void retintAll() {
    queued_ = false;
    for (QWidget* widget : QApplication::allWidgets())
      if (const auto role = tintedRole(widget)) applyTint(widget, *role);
  }

  bool queued_ = false;
};

Retint* retint() {
  static auto* filter = [] {
    auto* made = new Retint(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(made);
    return made;
  }();
  return filter;
}

// The widget's palette as Qt resolves it, built again from what each widget set itself: Qt does
// not renew all of a style sheet's widget's palette when the appearance changes, only the
// background its sheet paints. A tinted widget's text is its own role's colour, so the texts within
// never derive theirs from it (a secondary text in a secondary one would be fainter still).
QPalette ownSettings(const QWidget* widget) {
  const QWidget* parent = widget->parentWidget();
  const bool styled = widget->testAttribute(Qt::WA_StyleSheet);
  const bool inherits = parent && !widget->isWindow() && !styled && !parent->testAttribute(Qt::WA_StyleSheet);
  QPalette palette = inherits ? ownSettings(parent) : QApplication::palette(widget);
  const QPalette& own = widget->palette();
  const bool tinted = tintedRole(widget).has_value();
  for (int group = 0; group < QPalette::NColorGroups; ++group)
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
      const auto g = QPalette::ColorGroup(group);
      const auto r = QPalette::ColorRole(role);
      if (tinted && (r == QPalette::WindowText || r == QPalette::Text)) continue;
      if (styled && r != widget->backgroundRole()) continue;
      if (own.isBrushSet(g, r)) palette.setBrush(g, r, own.brush(g, r));
    }
  return palette;
}

}  // namespace

QPalette inheritedPalette(const QWidget* widget) {
  if (const QWidget* parent = widget->parentWidget(); parent && !widget->isWindow())
    return ownSettings(parent);
  return QApplication::palette(widget);
}

double contrastGoal(ColourRole role) {
  switch (role) {
    case ColourRole::secondary:
      return 3;
    case ColourRole::tertiary:
    case ColourRole::separator:
    case ColourRole::panelBackground:
    case ColourRole::shadow:
    case ColourRole::inkOnWork:  // drawn on a filled bar, not on a background of the palette
    case ColourRole::inkOnImageWork:
      return 0;
    default:
      return 4.5;
  }
}

namespace {

double linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double luminance(QColor c) {
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

QColor over(QColor ink, QColor background) {
  const double a = ink.alphaF();
  return QColor::fromRgbF(float(ink.redF() * a + background.redF() * (1 - a)),
                          float(ink.greenF() * a + background.greenF() * (1 - a)),
                          float(ink.blueF() * a + background.blueF() * (1 - a)));
}

QColor mixed(QColor from, QColor to, double t) {
  return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                          float(from.greenF() + (to.greenF() - from.greenF()) * t),
                          float(from.blueF() + (to.blueF() - from.blueF()) * t));
}

}  // namespace

double contrastRatio(QColor a, QColor b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable(QColor ink, const QPalette& palette, double goal) {
  if (goal <= 0) return ink;
  // Over the goal: the thin strokes of a small Latin text, anti-aliased, are drawn a good shade
  // lighter than their colour.
  goal += 1.0;
  // The form panels' fill in the dark appearance is the lightest of them.
  const QColor window = palette.color(QPalette::Window);
  const QColor backgrounds[] = {window, palette.color(QPalette::Base),
                                colour(ColourRole::panelBackground, palette),
                                isDark(palette) ? window.lighter(125) : palette.color(QPalette::Base)};
  auto least = [&](QColor opaque) {
    double worst = 21;
    for (const QColor& background : backgrounds) worst = std::min(worst, contrastRatio(opaque, background));
    return worst;
  };
  auto leastOver = [&](QColor c) {
    double worst = 21;
    for (const QColor& background : backgrounds)
      worst = std::min(worst, contrastRatio(over(c, background), background));
    return worst;
  };
  if (leastOver(ink) >= goal) return ink;
  const QColor start = over(ink, palette.color(QPalette::Window));
  const QColor far = isDark(palette) ? QColor(Qt::white) : QColor(Qt::black);
  for (int step = 1; step <= 40; ++step) {
    const QColor candidate = mixed(start, far, step / 40.0);
    if (least(candidate) >= goal) return candidate;
  }
  return far;
}

namespace {

// `colour` made darker or lighter, whichever stands further from `against`, just enough to reach
// `goal` against it.
QColor awayFrom(QColor colour, QColor against, double goal) {
  if (contrastRatio(colour, against) >= goal) return colour;
  const QColor far = luminance(against) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
  for (int step = 1; step <= 40; ++step) {
    const QColor candidate = mixed(colour, far, step / 40.0);
    if (contrastRatio(candidate, against) >= goal) return candidate;
  }
  return far;
}

}  // namespace

// What painted texts keep over their goal: they are often small, and the thin strokes of a small
// font, anti-aliased, never reach their ink's full colour.
constexpr double paintedMargin = 1.5;

QColor surfaceUnder(QColor surface, const QPalette& palette, QColor ink) {
  const double goal = contrastGoal(ColourRole::primary) + paintedMargin;
  const QColor opaque = over(surface, palette.color(QPalette::Window));
  if (contrastRatio(ink, opaque) >= goal) return opaque;
  const QColor far = luminance(ink) > luminance(opaque) ? QColor(Qt::black) : QColor(Qt::white);
  for (int step = 1; step <= 40; ++step) {
    const QColor candidate = mixed(opaque, far, step / 40.0);
    if (contrastRatio(ink, candidate) >= goal) return candidate;
  }
  return far;
}

QColor surfaceUnder(ColourRole role, const QPalette& palette, QColor ink) {
  return surfaceUnder(colour(role, palette), palette, ink);
}

QColor textColourOn(ColourRole role, const QPalette& palette, QColor background) {
  // The inks of the work bars are body text on the bar they were made for.
  const bool barInk = role == ColourRole::inkOnWork || role == ColourRole::inkOnImageWork;
  const double goal = barInk ? contrastGoal(ColourRole::primary) : contrastGoal(role);
  const QColor ink = colour(role, palette);
  if (goal <= 0) return ink;
  const QColor opaque = over(background, palette.color(QPalette::Window));
  return awayFrom(over(ink, opaque), opaque, goal + paintedMargin);
}

QColor textColour(ColourRole role, const QPalette& palette) {
  return readable(colour(role, palette), palette, contrastGoal(role));
}

QColor textColour(ColourRole role, const QWidget* widget) {
  return textColour(role, inheritedPalette(widget));
}

void tint(QWidget* widget, ColourRole role) {
  retint();
  widget->setProperty(tintProperty, static_cast<int>(role));
  widget->setProperty("role", roleName(role));
  applyTint(widget, role);
}

std::optional<ColourRole> tintedRole(const QWidget* widget) {
  const QVariant role = widget->property(tintProperty);
  if (!role.isValid()) return std::nullopt;
  return static_cast<ColourRole>(role.toInt());
}

void tintLabel(QWidget* label, ColourRole role, const QWidget* reference) {
  const QColor shown = textColour(role, reference->palette());
  QColor faded = shown;
  faded.setAlphaF(shown.alphaF() * 0.45f);
  // Dimmed as the platform dims plain labels, yet still readable.
  faded = readable(faded, reference->palette(), 3);
  QPalette palette = label->palette();
  palette.setColor(QPalette::Active, QPalette::WindowText, shown);
  palette.setColor(QPalette::Inactive, QPalette::WindowText, shown);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, faded);
  label->setPalette(palette);
  setDumpProperties(label, QString(), roleName(role));
  label->setProperty("formTint", int(role));
}

void retintLabels(QWidget* top) {
  for (QWidget* label : top->findChildren<QWidget*>()) {
    const QVariant tint = label->property("formTint");
    if (tint.isValid()) tintLabel(label, ColourRole(tint.toInt()), top);
  }
}

}  // namespace kit
