/*
 * Checks the property list parser and writer as text in, value out and back again. Bodies are
 * wrapped by doc, parsed, and flattened by show into one line, so that whole trees compare as
 * strings. Accepted values, refused documents and a write and read round trip each have their own
 * test, with the limits of the integer range on both sides of the line.
 */
#include "platform/plist.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Supplies a correct prologue and root element, so a refused case fails because of its body and
// not its wrapping.
std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// A readable one-line form of a value, so that cases compare as text.
std::string show(const plist::Value& value) {
  // One overload per kind, picked by std::visit. Arrays and dictionaries call show again for their
  // members, so nesting depth becomes recursion depth.
  struct Shower {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const plist::Integer& i) const {
      // Sign and magnitude are stored apart, which lets one type cover both the full unsigned
      // 64-bit range and negative numbers.
      return "int:" + std::string(i.negative ? "-" : "") + std::to_string(i.magnitude);
    }
    // to_string prints six decimals, so 2.5 shows as 2.500000 and smaller differences between
    // reals go unseen.
    std::string operator()(double d) const { return "real:" + std::to_string(d); }
    std::string operator()(const std::string& s) const { return "str:'" + s + "'"; }
    std::string operator()(const plist::Data& d) const {
      std::string out = "data:";
      // Iterating as unsigned char prints the byte 0xff as 255; a signed char would give -1.
      for (unsigned char c : d.bytes) out += std::to_string(c) + ".";
      return out;
    }
    std::string operator()(const plist::Date& d) const { return "date:" + d.text; }
    std::string operator()(const plist::Array& a) const {
      std::string out = "[";
      for (const auto& item : a) out += show(item) + ",";
      return out + "]";
    }
    std::string operator()(const plist::Dict& d) const {
      std::string out = "{";
      // Entries appear in stored order, so a changed key order changes the text.
      for (const auto& e : d) out += e.key + "=" + show(e.value) + ",";
      return out + "}";
    }
  };
  return std::visit(Shower{}, value.kind);
}

// The integers include the largest unsigned and the smallest signed 64-bit value, and -0 loses its
// sign. Line breaks and tabs inside data are ignored, while a string of one space is kept. For a
// repeated key the last value wins but stays in the first one's place: a, b, a gives
// {a=true,b=[],}.
TEST(Plist, ReadsEveryValueKindApart) {
  struct Case {
    std::string body;
    std::string shown;
  } cases[] = {
      {"<integer>18446744073709551615</integer>", "int:18446744073709551615"},
      {"<integer>-9223372036854775808</integer>", "int:-9223372036854775808"},
      {"<integer>-0</integer>", "int:0"},
      {"<integer>0x10</integer>", "int:16"},
      {"<data>AhAAAA==</data>", "data:2.16.0.0."},
      {"<data>\n\tAhAA\n\tAA==\n</data>", "data:2.16.0.0."},
      {"<data></data>", "data:"},
      {"<string>a &amp; b</string>", "str:'a & b'"},
      {"<string> </string>", "str:' '"},
      {"<string/>", "str:''"},
      {"<string><![CDATA[<x>]]></string>", "str:'<x>'"},
      {"<true/>", "true"},
      {"<false/>", "false"},
      {"<real>2.5</real>", "real:2.500000"},
      {"<date>2024-01-02T03:04:05Z</date>", "date:2024-01-02T03:04:05Z"},
      {"<array><integer>1</integer><string>x</string></array>", "[int:1,str:'x',]"},
      {"<dict><key>a</key><integer>1</integer><key>b</key><array/><key>a</key><true/></dict>",
       "{a=true,b=[],}"},
  };
  for (const auto& c : cases) {
    auto value = plist::parse(doc(c.body));
    ASSERT_TRUE(value.ok()) << c.body << ": " << value.error();
    EXPECT_EQ(show(*value), c.shown) << c.body;
  }
}

TEST(Plist, RefusesWhatIsNotAPropertyList) {
  // Well formed but 100000 levels deep, so only its depth can be the reason to refuse it. A parser
  // recursing without a limit could exhaust the stack here.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  for (int i = 0; i < 100000; ++i) deep += "</array>";
  // The two large integers lie exactly one past the ends accepted in the test above. Other rows
  // cover a missing root element, broken padding, a key without a value, stray text in an array,
  // two top-level values and invalid UTF-8.
  const std::string cases[] = {
      "",
      "not xml at all",
      "<array></array>",
      doc("<array><integer>1</integer>"),
      doc("<integer>18446744073709551616</integer>"),
      doc("<integer>-9223372036854775809</integer>"),
      doc("<integer>12abc</integer>"),
      doc("<integer></integer>"),
      doc("<real>1,5</real>"),
      doc("<data>A</data>"),
      doc("<data>AA=A</data>"),
      doc("<dict><key>a</key></dict>"),
      doc("<dict><string>a</string><true/></dict>"),
      doc("<array>text<true/></array>"),
      doc("<blob/>"),
      doc("<true/><false/>"),
      doc(""),
      doc("<string>\xff</string>"),
      doc(deep),
  };
  for (const auto& text : cases) {
    auto value = plist::parse(text);
    // Only the first 200 characters are printed, since the deep document is about 1.5 million
    // characters long.
    EXPECT_FALSE(value.ok()) << text.substr(0, 200);
    if (!value.ok()) {
      EXPECT_FALSE(value.error().empty());
    }
  }
}

TEST(Plist, WrittenDocumentReadsBackTheSameValue) {
  // The values are picked to strain the writer: the largest integer, markup characters, bytes
  // outside ASCII, and an empty string and array that must keep their kinds.
  plist::Value value{plist::Array{
      plist::Value{plist::Dict{
          {"IORegistryEntryID", plist::Value{plist::Integer{false, 18446744073709551615u}}},
          {"vendor-id", plist::Value{plist::Data{std::string("\x02\x10\x00\x00", 4)}}},
          {"name", plist::Value{std::string("a <b> & \"c\"")}},
          {"empty", plist::Value{std::string()}},
          {"neg", plist::Value{plist::Integer{true, 5}}},
          {"flag", plist::Value{true}},
          {"ratio", plist::Value{0.25}},
          {"odd", plist::Value{plist::Data{std::string("\xff\x00\x7f\x80\x01", 5)}}},
          {"children", plist::Value{plist::Array{}}},
      }},
  }};
  std::string text = plist::write(value);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist", 0), 0u) << text;
  auto back = plist::parse(text);
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
  // Compared through show, so kind, order and content of nested values all count.
  EXPECT_EQ(show(*back), show(value));
}

}  // namespace
