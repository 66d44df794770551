#pragma once

#include <string_view>

namespace unicode {

// As people read numbers: a run of digits is compared by its value ("c 3" before "c 19"), the rest
// by scalar value; names equal so ("c 7", "c 07") fall back to scalar order. Both texts are taken
// as they are: callers compare composed forms (`nfc`) so that one name has one place.
bool numberAwareLess(std::string_view a, std::string_view b);

}  // namespace unicode
