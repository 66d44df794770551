/*
 * Checks session::read against real files, each test in a temporary directory of its own. A read
 * ends in one of the kinds absent, session or error, and the tests fix the borders between them:
 * only a path with no entry at all counts as absent. Malformed content, a broken link and a FIFO
 * must give an error that names the path and ends by saying the owner state is unknown.
 */
#include "store/session.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

using session::ReadResult;

TEST(SessionRead, MissingFileIsAbsentAndObjectsAreRead) {
  support::TempDir dir;
  EXPECT_EQ(session::read(dir / "session.json").kind, ReadResult::Kind::absent);

  // A null last_unloaded and the unknown key x must not turn a good object into an error.
  dir.write("session.json", R"({"active": {"tag": "t"}, "last_unloaded": null, "x": 1})");
  auto r = session::read(dir / "session.json");
  ASSERT_EQ(r.kind, ReadResult::Kind::session);
  EXPECT_EQ(r.value["active"]["tag"], "t");
}

TEST(SessionRead, RefusesWhatCannotBeTrusted) {
  support::TempDir dir;
  const std::string path = (dir / "s.json").string();
  struct Case {
    const char* content;
    std::string expected_prefix;
  } cases[] = {
      {"[1, 2]", "invalid daily session: " + path + "; owner state unknown"},
      {R"({"active": 3})", "invalid daily session: " + path + "; owner state unknown"},
      {R"({"last_unloaded": "x"})", "invalid daily session: " + path + "; owner state unknown"},
      {"{", path + ": syntax error"},
  };
  // Each round overwrites the same file. For "{" only the start and the end of the message are
  // checked, which leaves the parser's own detail between them free.
  for (const auto& c : cases) {
    dir.write("s.json", c.content);
    auto r = session::read(path);
    ASSERT_EQ(r.kind, ReadResult::Kind::error) << c.content;
    EXPECT_EQ(r.error.rfind(c.expected_prefix, 0), 0u) << r.error;
    EXPECT_TRUE(r.error.ends_with("; owner state unknown")) << r.error;
  }
}

TEST(SessionRead, DanglingLinkIsAnErrorNotAbsent) {
  support::TempDir dir;
  std::filesystem::create_symlink(dir / "missing.json", dir / "session.json");
  auto r = session::read(dir / "session.json");
  ASSERT_EQ(r.kind, ReadResult::Kind::error);
  EXPECT_EQ(r.error, (dir / "session.json").string() +
                         ": No such file or directory (os error 2); owner state unknown");
}

// A FIFO planted in a session file's place must not stall the daemon, which
// reads session files while it holds its lock.
TEST(SessionRead, FifoIsAnErrorWithoutBlocking) {
  support::TempDir dir;
  // Nobody opens the write end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "session.json").c_str(), 0600), 0);
  auto r = session::read(dir / "session.json");
  ASSERT_EQ(r.kind, ReadResult::Kind::error);
  EXPECT_EQ(r.error, (dir / "session.json").string() + ": not a regular file; owner state unknown");
}
