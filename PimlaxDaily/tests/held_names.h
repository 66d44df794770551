#pragma once

#include <string>
#include <vector>

// Names as a hand-edited file, a model folder or the runtime's status may hold them, and how every
// screen is to show them: what would reorder the row or draw nothing written as "\u{hex}", every
// script and emoji as they are.
struct HeldName {
  const char* label;
  std::string held;
  std::string shown;
};

inline const std::vector<HeldName>& heldNames() {
  static const std::vector<HeldName> names = {
      {"right-to-left override", "demo \u202egguf.exe", "demo \\u{202e}gguf.exe"},
      {"left-to-right isolate", "\u2066x\u2069 y", "\\u{2066}x\\u{2069} y"},
      {"right-to-left isolate", "a\u2067b\u2069", "a\\u{2067}b\\u{2069}"},
      {"first-strong isolate", "\u2068abc", "\\u{2068}abc"},
      {"left-to-right mark", "x\u200ey", "x\\u{200e}y"},
      {"right-to-left mark", "x\u200fy", "x\\u{200f}y"},
      {"lone combining mark", "\u0301", "\\u{301}"},
      {"Braille blank", "\u2800", "\\u{2800}"},
      {"Arabic", "نموذج عربي", "نموذج عربي"},
      {"Hebrew", "מודל עברי", "מודל עברי"},
      {"Japanese", "日本語モデル", "日本語モデル"},
      {"emoji", "🦙 家族 👨‍👩‍👧", "🦙 家族 👨‍👩‍👧"},
  };
  return names;
}
