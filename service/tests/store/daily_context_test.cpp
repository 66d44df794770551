/*
 * Checks how a device placement becomes a key text, which token counts are accepted, and how a
 * settings object and a placement together yield a token count and its source. Small builders make
 * valid placements that a case then spoils in one respect. Wrappers flatten a result, whether
 * value, no value or error, into one comparable string or JSON value, so tables can hold good and
 * bad outcomes side by side. The key text links the parts: the key tests fix its form, and the
 * resolve tests use the same text as the member name of an entry.
 */
#include "store/daily_context.h"
#include "base/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;

// The epoch is a text and defaults to "1", so a case names it just where it matters. Because
// `layers` is an int here, a case that needs another number type overwrites the member afterwards.
ordered_json context_device(const std::string& id, const std::string& backend, int layers,
                            const std::string& epoch = "1") {
  return {{"device_id", id}, {"connection_epoch", epoch}, {"layers", layers}, {"backend", backend}};
}

// The devices as a list: a single device given in braces is a list of one.
ordered_json context_placement(int total, const std::vector<ordered_json>& devices) {
  // The total is passed apart from the devices and not summed from them, so a case can make the
  // two disagree, such as 5 against 2 + 2.
  return {{"version", 1}, {"total_layers", total}, {"devices", ordered_json(devices)}};
}

// The key text, "<none>" for no key, or the error text.
std::string key_of(const ordered_json& value) {
  // The result has two layers: an error, or a success that may still hold no key. A key starts
  // with '[', unlike the error texts expected below, so one string tells the outcomes apart.
  auto result = daily_context::key(value);
  if (!result) return result.error();
  return result->value_or("<none>");
}

// The form to match byte for byte: compact JSON without spaces, pairs of id and backend sorted by
// id. "metal:builtin" comes before "pci:1002:7551:3" because 'm' sorts before 'p'.
const std::string kExampleKey = R"([["metal:builtin","metal"],["pci:1002:7551:3","hip"]])";

TEST(DailyContextKey, WorkedExampleAndItsVariants) {
  // The pci device is listed first, so the expected key also shows the sorting. The layers add up
  // to the total, 30 + 18 = 48, as a placement must.
  const auto example = ordered_json::parse(R"({"version": 1, "total_layers": 48, "devices": [
      {"device_id": "pci:1002:7551:3", "backend": "hip", "connection_epoch": "4", "layers": 30},
      {"device_id": "metal:builtin", "backend": "metal", "connection_epoch": "1", "layers": 18}]})");
  EXPECT_EQ(key_of(example), kExampleKey);
  // Another order, another split, other epochs: the same key.
  EXPECT_EQ(key_of(context_placement(48, {context_device("metal:builtin", "metal", 40, "9"),
                                          context_device("pci:1002:7551:3", "hip", 8, "x")})),
            kExampleKey);
  // Non-ASCII ids are escaped as the tool escapes them.
  EXPECT_EQ(key_of(context_placement(2, {context_device("gp\xC3\xBC", "hip", 1),
                                         context_device("x\xF0\x9F\x98\x80", "intel", 1)})),
            R"([["gp\u00fc","hip"],["x\ud83d\ude00","intel"]])");
  // A prefix sorts first; then the backend decides.
  EXPECT_EQ(key_of(context_placement(3, {context_device("ab", "hip", 1), context_device("a", "metal", 2)})),
            R"([["a","metal"],["ab","hip"]])");
}

TEST(DailyContextKey, NoKey) {
  // Null, an empty object and an empty device list are answers without a key, not errors. In the
  // last case no layers cover the total of 10, yet that is not reported as a coverage failure.
  EXPECT_EQ(key_of(nullptr), "<none>");
  EXPECT_EQ(key_of(ordered_json::object()), "<none>");
  EXPECT_EQ(key_of(context_placement(10, {})), "<none>");
}

TEST(DailyContextKey, Refusals) {
  // Seventeen devices of one layer match a total of 17, so the device count is the one thing
  // wrong. Dropping the last leaves sixteen, the largest count that passes.
  std::vector<ordered_json> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(context_device("d" + std::to_string(i), "hip", 1));
  std::vector<ordered_json> sixteen(seventeen.begin(), seventeen.end() - 1);
  auto extra = context_placement(1, {context_device("a", "hip", 1)});
  extra["note"] = 1;
  auto version2 = context_placement(1, {context_device("a", "hip", 1)});
  version2["version"] = 2;
  auto assignment5 = context_device("a", "hip", 1);
  assignment5["x"] = 1;
  // 1.0 equals 1 as a number but is stored as a float, and layer counts are refused by type as
  // well as by range.
  auto layers_float = context_device("a", "hip", 1);
  layers_float["layers"] = 1.0;
  // Cases aim at one rule by keeping the others satisfied: the total of 4097 comes with 4097
  // layers, while 4096 with 4096 gives a key. For a total of 5, both 2 + 2 and 5 + 5 are refused,
  // so the sum must be exact. The same id under two backends is still a duplicate.
  struct Case {
    ordered_json value;
    // An exact key or error text; empty stands for any key, which spares the table the long key of
    // sixteen devices.
    std::string expected;
  } cases[] = {
      {ordered_json::array(), "Context placement must be an object"},
      {"text", "Context placement must be an object"},
      {context_placement(0, {context_device("a", "hip", 1)}), "invalid Context placement layer count"},
      {context_placement(4097, {context_device("a", "hip", 4097)}), "invalid Context placement layer count"},
      {{{"version", 1},
        {"total_layers", 4096.0},
        {"devices", ordered_json::array({context_device("a", "hip", 1)})}},
       "invalid Context placement layer count"},
      {context_placement(4096, {context_device("a", "hip", 4096)}), R"([["a","hip"]])"},
      {context_placement(17, seventeen), "select at most 16 Context devices"},
      {context_placement(16, sixteen), ""},
      {{{"version", 1}, {"total_layers", 1}}, "select at most 16 Context devices"},
      {extra, "invalid Context placement fields"},
      {version2, "invalid Context placement fields"},
      {context_placement(1, {assignment5}), "invalid Context assignment fields"},
      {context_placement(1, {"a"}), "invalid Context assignment fields"},
      {context_placement(2, {context_device("a", "hip", 1), context_device("a", "intel", 1)}),
       "duplicate Context device"},
      {context_placement(1, {context_device("", "hip", 1)}), "invalid Context device identity"},
      {context_placement(1, {context_device("a\tb", "hip", 1)}), "invalid Context device identity"},
      {context_placement(1, {context_device(std::string(257, 'a'), "hip", 1)}),
       "invalid Context device identity"},
      {context_placement(1, {context_device("a", "hip", 1, "")}), "invalid Context device identity"},
      {context_placement(2, {context_device("a", "hip", 3)}), "invalid Context layers"},
      {context_placement(2, {context_device("a", "hip", 0)}), "invalid Context layers"},
      {context_placement(2, {layers_float}), "invalid Context layers"},
      {context_placement(1, {context_device("a", "HIP", 1)}), "invalid Context backend"},
      {context_placement(5, {context_device("a", "hip", 2), context_device("b", "hip", 2)}),
       "Context layers must cover every block"},
      {context_placement(5, {context_device("a", "hip", 5), context_device("b", "hip", 5)}),
       "Context layers must cover every block"},
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) {
      EXPECT_EQ(key_of(c.value).front(), '[') << c.value.dump();
    } else {
      EXPECT_EQ(key_of(c.value), c.expected) << c.value.dump();
    }
  }
  // 256 characters pass even when they take 512 bytes.
  std::string wide;
  // Each character here is two bytes in UTF-8, so 256 of them make 512 bytes. Since 257 plain
  // letters are refused above, the limit counts characters and not bytes.
  for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(key_of(context_placement(1, {context_device(wide, "hip", 1)})).front(), '[');
}

TEST(DailyContextValidators, Tokens) {
  for (int ok : {512, 4096, 262144}) EXPECT_TRUE(daily_context::tokens(ok).ok()) << ok;
  // 1000 lies between accepted values, so being in range is not enough, and 262400 is 256 more
  // than the accepted 262144. 4096.0 and "4096" fail by type although the integer 4096 passes.
  for (const ordered_json& bad :
       {ordered_json(256), ordered_json(1000), ordered_json(262400), ordered_json(4096.0), ordered_json(-512),
        ordered_json("4096"), ordered_json(nullptr)}) {
    auto result = daily_context::tokens(bad);
    ASSERT_FALSE(result.ok()) << bad.dump();
    EXPECT_EQ(result.error(), "invalid Context tokens");
  }
}

// Success gives an object and failure a JSON string, so a test can compare either one with a
// literal.
ordered_json resolve(const ordered_json& settings, const ordered_json& where) {
  auto result = daily_context::resolve(settings, where);
  return result ? *result : ordered_json(result.error());
}

TEST(DailyContextResolve, EntryOrShared) {
  const auto example = context_placement(
      48, {context_device("pci:1002:7551:3", "hip", 30), context_device("metal:builtin", "metal", 18)});
  // The first entry's name is the key of the example above, whose devices stand in the opposite
  // order, so it is found by computed key. The second belongs to a lone device "a" on hip.
  ordered_json settings = {
      {"context_tokens", 8192},
      {"context_by_devices",
       {{kExampleKey, {{"context_tokens", 32768}}}, {R"([["a","hip"]])", {{"context_tokens", 1024}}}}}};
  EXPECT_EQ(resolve(settings, example).dump(), R"({"context_tokens":32768,"source":"entry"})");
  EXPECT_EQ(resolve(settings, context_placement(1, {context_device("b", "hip", 1)})).dump(),
            R"({"context_tokens":8192,"source":"shared"})");
  for (const ordered_json& none : {ordered_json(nullptr), ordered_json::object(), context_placement(3, {})})
    EXPECT_EQ(resolve(settings, none).dump(), R"({"context_tokens":8192,"source":"shared"})");
  EXPECT_EQ(
      resolve({{"context_tokens", 512}, {"context_by_devices", ordered_json::object()}}, example).dump(),
      R"({"context_tokens":512,"source":"shared"})");
  // The placement's own failure comes through.
  EXPECT_EQ(resolve(settings, context_placement(5, {context_device("a", "hip", 2)})),
            "Context layers must cover every block");
}

TEST(DailyContextResolve, PolicyRefusals) {
  // This name and the next parse to the same pairs as the example key, but one has them out of
  // order and the other has an extra space. A name has to be the exact text that a placement
  // yields, or a lookup would miss it.
  const std::string swapped = R"([["pci:1002:7551:3","hip"],["metal:builtin","metal"]])";
  const std::string spaced = R"([["metal:builtin", "metal"],["pci:1002:7551:3","hip"]])";
  // The shared count of 4096 is valid, so a refusal must come from the single entry or its name.
  auto entries = [](const std::string& name, ordered_json entry) {
    return ordered_json{{"context_tokens", 4096}, {"context_by_devices", {{name, std::move(entry)}}}};
  };
  const ordered_json good_entry = {{"context_tokens", 8192}};
  struct Case {
    ordered_json settings;
    std::string expected;
  } cases[] = {
      {"nope", "invalid Context tokens"},
      {{{"context_tokens", 256}}, "invalid Context tokens"},
      {{{"context_tokens", 4096}, {"context_by_devices", nullptr}}, "context_by_devices must be an object"},
      {{{"context_tokens", 4096}, {"context_by_devices", ordered_json::array()}},
       "context_by_devices must be an object"},
      {entries(swapped, good_entry), "Context key must be canonical"},
      {entries(spaced, good_entry), "Context key must be canonical"},
      {entries("[]", good_entry), "invalid Context device set"},
      {entries(R"({"a":1})", good_entry), "invalid Context device set"},
      {entries(R"([["a"]])", good_entry), "invalid Context device pair"},
      {entries(R"([["a","hip"],["a","metal"]])", good_entry), "duplicate Context device"},
      {entries(R"([["a","cuda"]])", good_entry), "invalid Context backend"},
      {entries(R"([["","hip"]])", good_entry), "invalid Context device identity"},
      {entries(kExampleKey, {{"context_tokens", 8192}, {"note", 1}}), "invalid Context entry fields"},
      {entries(kExampleKey, {{"tokens", 8192}}), "invalid Context tokens"},
      {entries(kExampleKey, {{"context_tokens", 1000}}), "invalid Context tokens"},
      {entries(kExampleKey, 8192), "invalid Context entry fields"},
  };
  // With a null placement there is no key to look up, yet bad entries are still reported: the
  // whole policy is checked, not just the entry in use.
  for (const auto& c : cases) EXPECT_EQ(resolve(c.settings, nullptr), c.expected) << c.settings.dump();
  // A member name that is not JSON text gives the reader's own message.
  EXPECT_TRUE(resolve(entries("[[", good_entry), nullptr).is_string());
  EXPECT_NE(resolve(entries("[[", good_entry), nullptr).get<std::string>().find(" at line 1 column "),
            std::string::npos);
}

}  // namespace
