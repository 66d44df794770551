// The ComfyUI install status: what makes it undecodable, the defaults, the
// installs kept, and the version test.
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "comfy/comfy_status.h"

namespace {

// The smallest server object that decodes, a url and a port, kept without outer braces so that a
// case can splice it into an object, or between square brackets to get a root of the wrong type.
const std::string server = R"("server":{"url":"http://127.0.0.1:8188","port":8188})";

// The comma is already written, so rest must bring at least one member or the text is not valid
// JSON.
std::optional<ComfyStatus> withServer(const std::string& rest) {
  return ComfyStatus::decode("{" + server + "," + rest + "}");
}

TEST(ComfyStatusDecode, TakesItsDefaults) {
  const auto s = withServer(R"("installs":[])");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->installs.empty());
  EXPECT_EQ(s->minVersion, "0.35.0");
  EXPECT_TRUE(s->takeoverEverywhere);
  EXPECT_EQ(s->serverURL, "http://127.0.0.1:8188");
  EXPECT_FALSE(s->serverRunning);
  EXPECT_EQ(s->port, 8188);
  EXPECT_EQ(s->launcher, std::nullopt);
  EXPECT_EQ(s->sdBundle, std::nullopt);
}

TEST(ComfyStatusDecode, NeedsAServerWithURLAndPortAndAnArrayOfInstallObjects) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> port;
  };
  // The value goes in as raw JSON, so a case picks its type as well: port("\"8188\"") gives a
  // string, port("true") a boolean.
  auto port = [](const std::string& value) {
    return R"({"installs":[],"server":{"url":"u","port":)" + value + "}}";
  };
  // An empty port means that the whole status is refused. Accepted ports run from 1 to 65535, a
  // fraction is cut off (8188.9 gives 8188), and 1e300 has to be turned away before any conversion
  // to an integer. One element of installs that is not an object, such as the null after a valid
  // install, refuses everything.
  const Case cases[] = {
      {port("0"), std::nullopt},
      {port("65536"), std::nullopt},
      {port("\"8188\""), std::nullopt},
      {port("1e300"), std::nullopt},
      {port("-1e300"), std::nullopt},
      {port("true"), std::nullopt},
      {port("1"), 1},
      {port("65535"), 65535},
      {port("8188.9"), 8188},
      {R"({"installs":[],"server":{"url":"u"}})", std::nullopt},
      {R"({"installs":[],"server":{"url":5,"port":1}})", std::nullopt},
      {R"({"installs":[],"server":[]})", std::nullopt},
      {R"({"installs":[]})", std::nullopt},
      {"{" + server + "}", std::nullopt},
      {"{" + server + R"(,"installs":{}})", std::nullopt},
      {"{" + server + R"(,"installs":[5]})", std::nullopt},
      {"{" + server + R"(,"installs":[{"name":"a","custom_nodes":"c","node":"n"},null]})", std::nullopt},
      {"[" + server + "]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = ComfyStatus::decode(c.json);
    EXPECT_EQ(s ? std::optional(s->port) : std::nullopt, c.port) << c.json;
  }
}

TEST(ComfyStatusDecode, ReadsItsKeysWhereTheyBelong) {
  // launcher and sd_bundle stand at both levels with different values, so reading either at the
  // wrong level shows in the result.
  const auto s =
      ComfyStatus::decode(R"({"min_version":"0.40.0","takeover":5,"launcher":"top","sd_bundle":"/sd",
      "server":{"url":"u","port":1,"running":true,"launcher":"/l","sd_bundle":"inner"},
      "installs":[
        {"name":"a","custom_nodes":"/a/custom_nodes","node":"active","version":"0.36.0","target":"t","dedicated":true},
        {"name":"b","custom_nodes":"/b"},
        {"name":"c","custom_nodes":"/c","node":"other","version":3,"dedicated":"yes"}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->minVersion, "0.40.0");
  // A takeover of 5 is no text, so the default stays.
  EXPECT_TRUE(s->takeoverEverywhere);
  EXPECT_TRUE(s->serverRunning);
  EXPECT_EQ(s->launcher, "/l");
  EXPECT_EQ(s->sdBundle, "/sd");
  // Install b has no node and is dropped without failing the decode. Install c stays, but its
  // version 3 and dedicated "yes" have the wrong types and read as absent and false.
  const std::vector<ComfyStatus::Install> installs = {
      {"a", "/a/custom_nodes", "active", "0.36.0", "t", true},
      {"c", "/c", "other", std::nullopt, std::nullopt, false},
  };
  EXPECT_EQ(s->installs, installs);

  // Keys found just at the wrong level are not used as a fallback.
  const auto misplaced = ComfyStatus::decode(R"({"launcher":"top","installs":[],
      "server":{"url":"u","port":1,"sd_bundle":"inner"}})");
  ASSERT_TRUE(misplaced);
  EXPECT_EQ(misplaced->launcher, std::nullopt);
  EXPECT_EQ(misplaced->sdBundle, std::nullopt);

  // Only the exact text dedicated-only, in lower case, turns the takeover off.
  for (const auto& [takeover, everywhere] :
       std::vector<std::pair<std::string, bool>>{{R"("dedicated-only")", false},
                                                 {R"("Dedicated-only")", true},
                                                 {R"("all")", true},
                                                 {"null", true}}) {
    const auto t = withServer(R"("installs":[],"takeover":)" + takeover);
    ASSERT_TRUE(t) << takeover;
    EXPECT_EQ(t->takeoverEverywhere, everywhere) << takeover;
  }
}

TEST(ComfyStatusInstall, SupportedComparesVersionsByTheirNumbers) {
  struct Case {
    std::optional<std::string> version;
    const char* min;
    bool supported;
  };
  // As text 0.4.1 would beat 0.35.0, but 4 is less than 35. The long run of nines exceeds 64 bits
  // and must still compare as large. A missing part loses (0.35 against 0.35.0), and an absent
  // version fails even against an empty minimum, which an empty text meets.
  const Case cases[] = {
      {"0.35.0", "0.35.0", true},
      {"0.4.1", "0.35.0", false},
      {"0.100.0", "0.35.0", true},
      {"0.99999999999999999999999.0", "0.35.0", true},
      {"0.35.0", "0.99999999999999999999999.0", false},
      {"0.00035.0", "0.35.0", true},
      {"0.35", "0.35.0", false},
      {"0.35.0.1", "0.35.0", true},
      {"0.35.0-rc1", "0.35.0", true},
      {"v1", "1", true},
      {"0.35.a", "0.35.0", true},
      {"", "0.35.0", false},
      {"", "", true},
      {std::nullopt, "0.35.0", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    const ComfyStatus::Install install{"n", "c", "active", c.version, std::nullopt, false};
    EXPECT_EQ(install.supported(c.min), c.supported) << c.version.value_or("(none)") << " vs " << c.min;
  }
}

TEST(ComfyStatusInstall, EqualInstallsHashAlike) {
  const ComfyStatus::Install a{"n", "c", "active", "1", std::nullopt, false};
  ComfyStatus::Install b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ComfyStatus::Install>()(a), std::hash<ComfyStatus::Install>()(b));
  b.dedicated = true;
  EXPECT_NE(a, b);
  // b differs from a in dedicated alone, so the set keeps two of the three. The second a is
  // dropped only because equal installs share a hash and a bucket.
  const std::unordered_set<ComfyStatus::Install> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
