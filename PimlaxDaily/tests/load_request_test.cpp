// The pending load request left in the daily home: its rules, and files that
// are no request (a FIFO, an oversized file) refused at once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "loading/load_request.h"
#include "temp_dir.h"

namespace {

TEST(LoadRequest, RulesOfTheFile) {
  struct Case {
    std::string text;
    std::optional<LoadRequest> request;
  };
  // The time goes in as raw JSON, so a case can pass a number or a quoted string. Extra members
  // must bring their own leading comma.
  const auto at = [](const std::string& requestedAt, const std::string& more = "") {
    return R"({"schema":1,"id":"r","configuration":"c","requested_at":)" + requestedAt + more + "}";
  };
  const LoadRequest r{"r", "c", std::nullopt};
  // The clock is 1000 and the age limit 120, so 880 is just too old, while 880.5, at 119.5, still
  // counts. A time in the future is accepted. A client_id of the wrong type is dropped, but a
  // wrong id, configuration or schema type refuses the whole request. Schema 1.0 equals 1; true
  // does not.
  const Case cases[] = {
      {at("880"), std::nullopt},
      {at("881"), r},
      {at("880.5"), r},
      {at("5000"), r},
      {at("881", R"(,"client_id":"agent")"), LoadRequest{"r", "c", "agent"}},
      {at("881", R"(,"client_id":5)"), r},
      {at("\"900\""), std::nullopt},
      {R"({"schema":2,"id":"r","configuration":"c","requested_at":900})", std::nullopt},
      {R"({"schema":1.0,"id":"r","configuration":"c","requested_at":900})", r},
      {R"({"schema":true,"id":"r","configuration":"c","requested_at":900})", std::nullopt},
      {R"({"schema":1,"configuration":"c","requested_at":900})", std::nullopt},
      {R"({"schema":1,"id":"r","configuration":5,"requested_at":900})", std::nullopt},
      {R"({"schema":1,"id":"r","requested_at":900})", std::nullopt},
      {R"([{"schema":1,"id":"r","configuration":"c","requested_at":900}])", std::nullopt},
      {R"({"schema":1,"id":"r")", std::nullopt},
      {"", std::nullopt},
  };
  // The second read must give the same answer: pending() neither removes nor marks the file.
  for (const auto& c : cases) {
    TempDir home;
    home.write("load-request.json", c.text);
    EXPECT_EQ(LoadRequest::pending(home.path(), 1000, 120), c.request) << c.text;
    EXPECT_EQ(LoadRequest::pending(home.path(), 1000, 120), c.request) << "read again: " << c.text;
  }
  TempDir empty;
  EXPECT_EQ(LoadRequest::pending(empty.path(), 1000, 120), std::nullopt);
}

TEST(LoadRequest, OnlyASmallRegularFileIsRead) {
  // Ten seconds old at the clock used here, so only the kind and size of the file can refuse it.
  const std::string request = R"({"schema":1,"id":"r","configuration":"c","requested_at":990})";
  {
    // Nobody writes to it: a blocking open would never return.
    TempDir home;
    // This has to succeed, or the check below would pass merely because no file exists.
    ASSERT_EQ(mkfifo((home / "load-request.json").c_str(), 0600), 0);
    EXPECT_EQ(LoadRequest::pending(home.path(), 1000, 120), std::nullopt);
  }
  {
    TempDir home;
    // Trailing spaces are valid JSON, so the padding changes the size alone. Exactly 65536 bytes
    // are still accepted, and 65537 are not.
    home.write("load-request.json", request + std::string(64 * 1024 - request.size(), ' '));
    EXPECT_EQ(LoadRequest::pending(home.path(), 1000, 120), (LoadRequest{"r", "c", std::nullopt}))
        << "64 KiB";
    home.write("load-request.json", request + std::string(64 * 1024 + 1 - request.size(), ' '));
    EXPECT_EQ(LoadRequest::pending(home.path(), 1000, 120), std::nullopt) << "a byte more";
  }
  {
    TempDir home;
    std::filesystem::create_directory(home / "load-request.json");
    EXPECT_EQ(LoadRequest::pending(home.path(), 1000, 120), std::nullopt);
  }
}

}  // namespace
