#pragma once

#include <string>
#include <string_view>

namespace unicode {

// The text lower-cased by Unicode's full rules in the root locale (no Turkish dotless i, a final
// sigma stays context-dependent as ICU decides), as UTF-8; invalid bytes become U+FFFD first.
// Two addresses typed in different cases compare equal after this.
std::string lowerCased(std::string_view text);

}  // namespace unicode
