// How the records read numbers from JSON and write them into texts.
#include <clocale>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/json_numbers.h"
#include "records/texts.h"

namespace {

using nlohmann::json;
using I = std::optional<std::int64_t>;
// The ends of the 64-bit range, where the three readings below start to differ.
constexpr std::int64_t maxI = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minI = std::numeric_limits<std::int64_t>::min();

TEST(RecordNumbers, IntegerReadings) {
  struct Case {
    const char* text;
    // An empty value means that the reading refuses the number.
    I exact, truncated, saturated;
  };
  // The exact reading wants a whole number in range, but 4242.0 counts as whole. The truncating
  // one drops the fraction towards zero, so -12.7 gives -12, and refuses what is out of range. The
  // saturating one goes to the nearer end instead: one above the maximum gives the maximum. No
  // reading converts a boolean, a quoted number or null.
  const Case cases[] = {
      {"42", 42, 42, 42},
      {"-12", -12, -12, -12},
      {"4242.0", 4242, 4242, 4242},
      {"40.9", std::nullopt, 40, 40},
      {"-12.7", std::nullopt, -12, -12},
      {"9223372036854775807", maxI, maxI, maxI},
      {"9223372036854775808", std::nullopt, std::nullopt, maxI},
      {"-9223372036854775808", minI, minI, minI},
      {"1e19", std::nullopt, std::nullopt, maxI},
      {"-1e30", std::nullopt, std::nullopt, minI},
      {"1e300", std::nullopt, std::nullopt, maxI},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"\"12\"", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.text);
    EXPECT_EQ(records::exactInteger(value), c.exact) << c.text;
    EXPECT_EQ(records::truncatedInteger(value), c.truncated) << c.text;
    EXPECT_EQ(records::saturatedInteger(value), c.saturated) << c.text;
  }
  // A boolean is not read as 1.
  EXPECT_EQ(records::number(json(true)), std::nullopt);
  EXPECT_EQ(records::number(json::parse("2.5")), 2.5);
}

TEST(RecordTexts, UnreadableTailKeepsTheLast300BytesAsText) {
  EXPECT_EQ(records::unreadableTail("short"), "short");
  const std::string tail(300, 'b');
  EXPECT_EQ(records::unreadableTail(std::string(100, 'a') + tail), tail);
  // "あ" is three bytes: 302 bytes lose two, so the boundary cuts the first
  // character, whose last byte becomes U+FFFD.
  std::string cut;
  for (int i = 0; i < 100; ++i) cut += "あ";
  cut += "xy";
  const std::string read = records::unreadableTail(cut);
  EXPECT_TRUE(read.starts_with("\xEF\xBF\xBD")) << read.substr(0, 6);
  EXPECT_EQ(records::invalidStatus("x").payload(), "x");
}

TEST(RecordTexts, NumbersIgnoreTheLocale) {
  // Where a comma-decimal locale is installed, it must not reach the figures.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // The old name was copied into a string first, because this call may overwrite the buffer that
  // setlocale returned.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(records::gib(0), "0.0 GiB");
  EXPECT_EQ(records::gib(1610612736), "1.5 GiB");
  const records::FormatArgument args[] = {12.34, 456.6, 1.234, std::string("x")};
  // 456.6 rounds to 457, "%%" becomes one percent sign, and "%d" stays in the text as it is.
  EXPECT_EQ(records::format("a %.1f b %.0f c %.2f d %@ e 100%% %d", args),
            "a 12.3 b 457 c 1.23 d x e 100% %d");
  // The locale belongs to the whole process and would otherwise reach later tests.
  std::setlocale(LC_ALL, before.c_str());
  // The span passes one argument: "%@" writes 12.34 as 12, and the second, with none left, writes
  // nothing.
  EXPECT_EQ(records::format("%@ and %@", std::span<const records::FormatArgument>(args, 1)), "12 and ");
  // The minimum has no positive counterpart in 64 bits, so its digits cannot come from negating
  // it.
  EXPECT_EQ(records::decimal(minI), "-9223372036854775808");
}

}  // namespace
