#pragma once

#include <QFont>

namespace kit {

// Text styles relative to the application font (the body size), so that the desktop's font
// setting scales every screen alike.
enum class FontRole {
  title2,
  title3,
  headline,
  body,
  callout,
  subheadline,  // between callout and headline, bold
  caption,
  caption2,
  monospaced,
  monospacedDigits
};

QFont font(FontRole role);
QFont font(FontRole role, QFont::Weight weight);

}  // namespace kit
