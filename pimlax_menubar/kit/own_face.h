#pragma once

#include <QFont>

#include <bitset>
#include <string_view>

namespace kit {

// ownFaceLine (text_drawing.h) for one font asked of thousands of texts, a long list's row each:
// the characters the font's own face draws are looked up once, not by the font on every call.
class OwnFace {
 public:
  explicit OwnFace(const QFont& font);
  bool line(std::string_view text) const;

 private:
  std::bitset<95> own_;
  bool all_ = false;
};

}  // namespace kit
