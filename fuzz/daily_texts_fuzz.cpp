// The text helpers the application applies to outside text (tool output,
// runtime reports) on any bytes: characters split and cut without losing or
// inventing a byte, trims that only remove from the ends, a lossy decoding
// that is well-formed, and the competing-process report scanned at any length.

#include "client/daemon_client.h"
#include "fuzz_check.h"
#include "unicode/blanks.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string joined;
  const auto characters = unicode::graphemes(text);
  for (const auto character : characters) joined += character;
  FUZZ_CHECK(joined == text);

  // Cuts by characters: a prefix and a suffix, the whole text at its length.
  const std::size_t count = size == 0 ? 0 : data[0] % 16;
  const std::string first = unicode::firstCharacters(text, count);
  const std::string last = unicode::lastCharacters(text, count);
  FUZZ_CHECK(text.starts_with(first) && text.ends_with(last));
  FUZZ_CHECK(unicode::firstCharacters(text, characters.size()) == text);
  FUZZ_CHECK(unicode::lastCharacters(text, characters.size()) == text);
  if (count <= characters.size()) {
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) expected += characters[i];
    FUZZ_CHECK(first == expected);
  }

  for (const auto trimmed : {unicode::trimWhiteSpace(text), unicode::trimBlanks(text)}) {
    FUZZ_CHECK(trimmed.size() <= text.size());
    FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
  }
  FUZZ_CHECK(unicode::trimWhiteSpace(unicode::trimWhiteSpace(text)) == unicode::trimWhiteSpace(text));

  const std::string decoded = unicode::decodeUtf8Lossy(text);
  FUZZ_CHECK(unicode::decodeUtf8Lossy(decoded) == decoded);

  const std::string report(text);
  const auto hint = competingProcessHint(report);
  if (report.find("potential competing GPU process: ") == std::string::npos) FUZZ_CHECK(!hint);
  return 0;
}
