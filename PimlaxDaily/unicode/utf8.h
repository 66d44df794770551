#pragma once

#include <string>
#include <string_view>

namespace unicode {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as the Unicode standard recommends).
std::string decodeUtf8Lossy(std::string_view bytes);

// The first `count` Unicode scalar values of a UTF-8 text (all of it when
// shorter).
std::string firstScalars(std::string_view text, std::size_t count);

// The last `count` Unicode scalar values of a UTF-8 text (all of it when
// shorter).
std::string lastScalars(std::string_view text, std::size_t count);

}  // namespace unicode
