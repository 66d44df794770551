#include "unicode/lower_case.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LowerCase {
  const char* why;
  std::string text;
  std::string lowered;
};

TEST(LowerCase, RootLocaleFullMapping) {
  const LowerCase cases[] = {
      {"ASCII host and port", "Host.Example:50443", "host.example:50443"},
      {"digits and punctuation stay", "192.168.1.20:50443", "192.168.1.20:50443"},
      {"empty", "", ""},
      {"Latin-1 letters", "ÄÖÜ-Straße", "äöü-straße"},
      {"Greek", "ΑΒΓ", "αβγ"},
      // The root locale, not Turkish: I becomes i, and İ keeps its dot as a combining mark.
      {"dotted capital I", "İ", "i\xCC\x87"},
      {"plain capital I", "I", "i"},
      {"full-width letters", "ＡＢＣ", "ａｂｃ"},
      {"Cyrillic", "УЗЕЛ", "узел"},
      {"blanks are kept, nothing trimmed", "  A\t", "  a\t"},
      {"invalid byte becomes U+FFFD", "A\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::lowerCased(c.text), c.lowered) << c.why;
}

}  // namespace
