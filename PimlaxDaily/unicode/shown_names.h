#pragma once

#include <string_view>

namespace unicode {

// What would make a name show as something else than it holds, checked in this order: a
// bidirectional control (U+061C, U+200E, U+200F, U+202A-202E, U+2066-2069) reorders what is drawn
// ("a\u202Eexe.txt" shows as "atxt.exe"); a line or paragraph separator (or another mandatory line
// break) splits one card line into two rows; a name of nothing but white space, format and
// default-ignorable characters draws an empty row. Joined emoji (U+200D between pictographs) and
// every script pass. The service and the runtime tool refuse the same names.
enum class ShownNameFault { none, bidiControl, lineBreak, invisible };
ShownNameFault shownNameFault(std::string_view name);

}  // namespace unicode
