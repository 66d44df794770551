#pragma once

#include <string_view>

namespace unicode {

// Whether a UTF-16 text has a character drawn as emoji by default: one whose Emoji_Presentation
// property is set (😀, 🇯, ⌚), or an emoji character followed by the emoji presentation selector
// U+FE0F ("❤️", "1️⃣"). Characters that are emoji only when asked to be (✓, ©, ▶, ❤ alone) are
// drawn as text. Unpaired surrogates are read as themselves.
bool drawnAsEmoji(std::u16string_view text);

}  // namespace unicode
