// Documents from outside (tool output, files, server answers) under the
// readers' one depth and size bound: what lies beyond is unreadable, in every
// reader, and nothing of it is copied or printed on the way.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/calibration_result.h"
#include "clients/client_settings.h"
#include "comfy/comfy_status.h"
#include "configs/config_store.h"
#include "image/image_status.h"
#include "records/model_http_profile.h"
#include "records/outside_json.h"
#include "status/daily_status.h"

namespace {

// A value of `depth` nested arrays.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(OutsideJSON, DepthAndSizeBounds) {
  const std::size_t limit = records::outsideJSONDepth;
  struct Case {
    std::string text;
    bool within;
  };
  const std::vector<Case> cases = {
      {nested(limit - 1), true},
      {nested(limit), false},
      {"{\"a\":" + nested(limit - 2) + "}", true},
      {"{\"a\":" + nested(limit - 1) + "}", false},
      // Brackets inside strings, escaped quotes included, open nothing.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      // Closing brackets never take the depth below zero.
      {std::string(500, ']') + nested(limit - 1), true},
      {nested(200'000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::withinJSONBounds(c.text), c.within) << c.text.substr(0, 40);
    EXPECT_EQ(records::parseOutsideJSON(c.text).is_discarded(), !c.within || c.text.front() == ']')
        << c.text.substr(0, 40);
  }
  const std::string longest = "\"" + std::string(records::outsideJSONBytes - 2, 'x') + "\"";
  EXPECT_TRUE(records::parseOutsideJSON(longest).is_string());
  EXPECT_TRUE(records::parseOutsideJSON(longest + " ").is_discarded());
  EXPECT_TRUE(records::parseOutsideJSON("[1]", 2).is_discarded());
}

// Each reader with a document it accepts that carries `value` where the
// reader does not look.
struct Reader {
  const char* name;
  std::function<bool(const std::string& value)> accepts;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"status, last unload",
       [](const std::string& v) {
         return static_cast<bool>(DailyStatus::make(R"({"health":"healthy","last_unload":{"x":)" + v + "}}"));
       }},
      {"status, load",
       [](const std::string& v) {
         return static_cast<bool>(DailyStatus::make(R"({"health":"loading","load":)" + v + "}"));
       }},
      {"client settings",
       [](const std::string& v) {
         return ClientSettings::decode(R"({"base_url":"x","opencode":{"a":)" + v + "}}").has_value();
       }},
      {"calibration",
       [](const std::string& v) {
         return Calibration::decode(
                    R"({"status":"calibrated","configuration":"c","selected":3,"x":)" + v + "}", "c")
             .ok();
       }},
      {"image status",
       [](const std::string& v) { return ImageStatus::decode(R"({"phase":"idle","x":)" + v + "}").ok(); }},
      {"ComfyUI status",
       [](const std::string& v) {
         return ComfyStatus::decode(
                    R"({"server":{"url":"http://127.0.0.1:8188","port":8188},"installs":[],"x":)" + v + "}")
             .has_value();
       }},
      {"configurations",
       [](const std::string& v) {
         return ConfigStore::make(R"({"schema":1,"configurations":{},"other":)" + v + "}").has_value();
       }},
      {"HTTP profile",
       [](const std::string& v) {
         return !ModelHTTPProfile::error(R"({"version":1,"generation":{"a":)" + v + "}}").has_value();
       }},
  };
  return all;
}

TEST(OutsideDocuments, DeepValuesAreUnreadableInEveryReader) {
  for (const Reader& reader : readers()) {
    EXPECT_TRUE(reader.accepts(nested(20))) << reader.name;
    // Just past the bound, and far past it where copying or printing the
    // value recursively would exhaust the stack.
    EXPECT_FALSE(reader.accepts(nested(records::outsideJSONDepth))) << reader.name;
    EXPECT_FALSE(reader.accepts(nested(200'000))) << reader.name;
  }
}

TEST(OutsideDocuments, TooLongIsUnreadableInEveryReader) {
  const std::string tooLong = "\"" + std::string(records::outsideJSONBytes, 'x') + "\"";
  for (const Reader& reader : readers()) {
    if (std::string(reader.name) == "HTTP profile") continue;  // its own, smaller bound
    EXPECT_FALSE(reader.accepts(tooLong)) << reader.name;
  }
}

// A wide object's keys are each looked up once: 200,000 keys read in linear
// time, the first of two spellings of one field still counting.
TEST(OutsideDocuments, AWideImageStatusReadsWhole) {
  std::string text = R"({"phase":"idle","busy_label":"first","busyLabel":"second")";
  for (int i = 0; i < 200'000; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  text += R"(,"busy_label":"again"})";
  const auto status = ImageStatus::decode(text);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().busyLabel, "first");
}

}  // namespace
