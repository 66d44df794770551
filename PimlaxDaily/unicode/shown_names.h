#pragma once

#include <string>
#include <string_view>

namespace unicode {

// What would make a name show as something else than it holds, checked in this order: a
// bidirectional control (U+061C, U+200E, U+200F, U+202A-202E, U+2066-2069) reorders what is drawn
// ("a\u202Eexe.txt" shows as "atxt.exe"); a line or paragraph separator (or another mandatory line
// break) splits one card line into two rows; a name of nothing but white space, control, format,
// default-ignorable characters, marks without a base (U+0301 alone) and blanks (U+2800, U+3164)
// draws an empty row or a lone accent. Joined emoji (U+200D between pictographs) and
// every script pass. The service and the runtime tool refuse the same names.
enum class ShownNameFault { none, bidiControl, lineBreak, invisible };
ShownNameFault shownNameFault(std::string_view name);

// A name from outside (a pairing's label, an agent's id) as it is to be shown: unchanged when it
// has no fault; else each character behind the fault written as "\u{hex}" (every character of
// a name that draws nothing), so an override cannot reorder the row and an empty label is seen.
std::string shownAsHeld(std::string_view name);

}  // namespace unicode
