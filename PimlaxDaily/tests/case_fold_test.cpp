// Default full case folding: case goes, diacritics and width stay.
#include <gtest/gtest.h>

#include <string>

#include "unicode/case_fold.h"
#include "unicode/normalization.h"

namespace {

TEST(CaseFold, FoldsCaseOnly) {
  struct Case {
    const char* given;
    const char* folded;
  };
  const Case cases[] = {
      {"", ""},
      {"DELTA Delta delta", "delta delta delta"},
      {"Straße", "strasse"},   // full folding: one letter becomes two
      {"ẞ", "ss"},             // capital sharp s
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},  // final sigma folds like any sigma
      {"İ", "i\u0307"},        // default folding, not the Turkish one
      {"ÉCOLE", "école"},      // diacritics stay
      {"E\u0301", "e\u0301"},  // decomposed stays decomposed
      {"ＡＢＣ", "ａｂｃ"},    // width stays
      {"モデル 7B", "モデル 7b"},
      {" lead", " lead"},  // blanks are kept as they are
      {"\xff"
       "A",
       "\xEF\xBF\xBD"
       "a"},  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::caseFold(c.given), c.folded) << c.given;
}

TEST(CaseFold, ComposedAndDecomposedMeetAfterNFC) {
  EXPECT_NE(unicode::caseFold("\u00C9"), unicode::caseFold("E\u0301"));
  EXPECT_EQ(unicode::caseFold(unicode::nfc("\u00C9")), unicode::caseFold(unicode::nfc("e\u0301")));
}

}  // namespace
