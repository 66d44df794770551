#include "kit/font_roles.h"

#include <QApplication>
#include <QFontDatabase>
#include <array>

namespace kit {

namespace {

struct FontStep {
  FontRole role;
  double scale;  // of the body size
  QFont::Weight weight;
};

constexpr std::array<FontStep, 10> fontTable{{
    {FontRole::title2, 17.0 / 13, QFont::Normal},
    {FontRole::title3, 15.0 / 13, QFont::Normal},
    {FontRole::headline, 1.0, QFont::Bold},
    {FontRole::body, 1.0, QFont::Normal},
    {FontRole::callout, 12.0 / 13, QFont::Normal},
    {FontRole::subheadline, 12.5 / 13, QFont::Bold},
    {FontRole::caption, 10.0 / 13, QFont::Normal},
    {FontRole::caption2, 10.0 / 13, QFont::Normal},
    {FontRole::monospaced, 1.0, QFont::Normal},
    {FontRole::monospacedDigits, 1.0, QFont::Normal},  // the desktop fonts set digits on equal widths
}};

}  // namespace

QFont font(FontRole role) {
  const QFont body = QApplication::font();
  FontStep step{role, 1.0, QFont::Normal};
  for (const FontStep& entry : fontTable)
    if (entry.role == role) step = entry;
  QFont made = body;
  if (role == FontRole::monospaced) {
    made = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Asked for by pitch as well as by family, so that matching keeps to fixed-pitch faces where the
    // desktop's fixed font is missing.
    made.setStyleHint(QFont::Monospace);
    made.setFixedPitch(true);
  }
  const double size = body.pointSizeF() > 0 ? body.pointSizeF() : 10;
  made.setPointSizeF(size * step.scale);
  made.setWeight(step.weight);
  return made;
}

QFont font(FontRole role, QFont::Weight weight) {
  QFont made = font(role);
  made.setWeight(weight);
  return made;
}

}  // namespace kit
