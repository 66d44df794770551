/*
 * Checks what durable file writes, appends, directory creation and reads leave behind on a real
 * file system, on success, after an injected fault and after a simulated crash. The tests work in
 * temporary directories and judge the outcome by the returned error code, the file content and the
 * directory listing. A FaultyDisk is never handed to the code under test: it takes effect by being
 * alive, so its scope decides which calls see the fault. Calls that must succeed again therefore
 * stand after the block that holds it.
 */
#include "platform/durable.h"

#include "support/faulty_disk.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using durable::Point;
using support::FaultyDisk;

// The iteration order of a directory is unspecified, so the names are sorted before tests compare
// them with a literal list. Hidden files are listed too, which is how a forgotten temporary file
// would show up as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A way the disk fails, and the errno the write then reports.
struct Fault {
  // Streamed into failed assertions to tell which row of a table broke.
  const char* name;
  // Takes the disk by reference because the loops build a fresh FaultyDisk for each row and only
  // then apply the fault.
  std::function<void(FaultyDisk&)> arrange;
  int error;
};

// The three outcomes share one directory: replacing a file, replacing a link and creating a new
// name.
TEST(DurableWrite, ReplacesWholeAndLeavesNoTemporary) {
  support::TempDir dir;
  const auto target = dir.write("settings.json", "old");
  // With the umask ignored the file must end up exactly 0640. Under a umask of 077 the same
  // request would otherwise lose its group read bit and give 0600.
  ASSERT_TRUE(durable::write_atomic(target, "new content", 0640, durable::Umask::ignored).ok());
  EXPECT_EQ(support::slurp(target), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions along with setuid,
  // setgid and sticky, so a stray special bit fails the test as well.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A missing file is created; a link at the name is replaced, not followed.
  const auto victim = dir.write("victim", "keep me");
  fs::create_symlink(victim, dir / "link.json");
  ASSERT_TRUE(durable::write_atomic(dir / "link.json", "x", 0600).ok());
  EXPECT_EQ(support::slurp(victim), "keep me");
  // is_symlink looks at the name itself without following it, so this holds only if the link was
  // swapped for a regular file.
  EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
  ASSERT_TRUE(durable::write_atomic(dir / "fresh.json", "", 0600).ok());
  EXPECT_EQ(support::slurp(dir / "fresh.json"), "");
}

// Every way the write can fail keeps the old content and removes the
// temporary file; the error is the failing call's.
TEST(DurableWrite, EachFailureKeepsOldContentAndNoTemporary) {
  // The first row lets 4 of the 20 new bytes through, the second none, and the last two fail after
  // the data is written. Together they cover the steps before the new content takes over the name.
  const std::vector<Fault> cases = {
      {"write stops half-way", [](FaultyDisk& d) { d.writes_stop_after(4, EIO); }, EIO},
      {"full disk", [](FaultyDisk& d) { d.writes_stop_after(0, ENOSPC); }, ENOSPC},
      {"fsync fails", [](FaultyDisk& d) { d.fsync_fails(EIO); }, EIO},
      {"rename fails", [](FaultyDisk& d) { d.rename_fails(EXDEV); }, EXDEV},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const auto target = dir.write("config.json", "old content");
    // Declared inside the loop so that one row's fault is gone before the next row starts.
    FaultyDisk disk;
    c.arrange(disk);
    auto written = durable::write_atomic(target, "a longer new content", 0644);
    ASSERT_FALSE(written.ok()) << c.name;
    EXPECT_EQ(written.error().code, c.error) << c.name;
    EXPECT_EQ(support::slurp(target), "old content") << c.name;
    // A single name in the listing proves the temporary file was removed on the error path, not
    // just that the target survived.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"}) << c.name;
  }
}

// A crash is modelled as an exception thrown out of the write. Unlike the failure test, this one
// does not demand a clean directory, only that the old content is intact and the next write works.
TEST(DurableWrite, CrashBeforeRenameLeavesOldContent) {
  for (Point point : {Point::before_write, Point::before_sync}) {
    support::TempDir dir;
    const auto target = dir.write("config.json", "old content");
    {
      // The inner block ends the simulated crash point, so the retry below runs on a working disk.
      FaultyDisk disk;
      disk.crash_at(point);
      EXPECT_THROW((void)durable::write_atomic(target, "new content", 0644), support::Crash);
    }
    EXPECT_EQ(support::slurp(target), "old content");
    // The next write does not trip over what the crash left behind.
    ASSERT_TRUE(durable::write_atomic(target, "new content", 0644).ok());
    EXPECT_EQ(support::slurp(target), "new content");
  }
}

// An append changes the file in place, so there is no temporary file to throw away and a failure
// has to be undone by truncation. With 3 of the 7 bytes written the log would read "first\nsec",
// and the next record would be glued onto that fragment. When fsync fails the whole record is
// already in the file and must be cut as well.
TEST(DurableAppend, FailureCutsBackToTheLengthBefore) {
  const std::vector<Fault> cases = {
      {"write stops half-way", [](FaultyDisk& d) { d.writes_stop_after(3, ENOSPC); }, ENOSPC},
      {"fsync fails", [](FaultyDisk& d) { d.fsync_fails(EIO); }, EIO},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const auto log = dir / "journal.jsonl";
    // Also shows that append creates a missing file; the 6 bytes written here are the length a
    // failed append must return to.
    ASSERT_TRUE(durable::append(log, "first\n").ok());
    {
      FaultyDisk disk;
      c.arrange(disk);
      auto appended = durable::append(log, "second\n");
      ASSERT_FALSE(appended.ok()) << c.name;
      EXPECT_EQ(appended.error().code, c.error) << c.name;
    }
    EXPECT_EQ(support::slurp(log), "first\n") << c.name;
    // Appending once more shows that the cut left the file ending exactly on a record boundary.
    ASSERT_TRUE(durable::append(log, "third\n").ok());
    EXPECT_EQ(support::slurp(log), "first\nthird\n") << c.name;
  }
}

// The link points to an ordinary writable file, so following it would succeed and change the
// victim. ELOOP is what open reports for a link when told not to follow it.
TEST(DurableAppend, ALinkAtTheNameIsRefusedNotFollowed) {
  support::TempDir dir;
  const auto victim = dir.write("victim", "kept\n");
  fs::create_symlink(victim, dir / "log");
  auto appended = durable::append(dir / "log", "more\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, ELOOP);
  EXPECT_EQ(support::slurp(victim), "kept\n");
}

// Every directory made is owner-only whatever the umask; what was there
// keeps its mode, and a file in the way is ENOTDIR.
TEST(DurableDirectories, MadeOwnerOnlyWhateverTheUmask) {
  support::TempDir dir;
  fs::create_directories(dir / "old");
  // Set explicitly because the mode create_directories gives depends on the umask of the test run.
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0755), 0);
  // The two extremes: 0 strips nothing, so a generous mkdir mode would show, while 0777 strips
  // everything, so a directory made by mkdir alone would have no permissions at all.
  for (const mode_t umask : {mode_t{0}, mode_t{0777}}) {
    // Removes the first round's directories; otherwise the second umask would be tested against
    // directories that already exist.
    fs::remove_all(dir / "old/a");
    // The umask belongs to the whole process, so it is put back right after the call, before an
    // assertion can leave the test early.
    const mode_t previous = ::umask(umask);
    auto made = durable::make_directories(dir / "old/a/b/c");
    ::umask(previous);
    ASSERT_TRUE(made) << made.error().bare_text();
    for (const char* name : {"old/a", "old/a/b", "old/a/b/c"})
      EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms::owner_all) << name << " umask " << umask;
    EXPECT_EQ(fs::status(dir / "old").permissions(), fs::perms(0755));
  }
  // Repeating the call on an existing path is a success, not an error.
  EXPECT_TRUE(durable::make_directories(dir / "old/a/b/c"));
  dir.write("file", "");
  auto blocked = durable::make_directories(dir / "file/x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ENOTDIR);
}

TEST(DurableDirectories, ForeignOrLooseDirectoriesAreNamed) {
  support::TempDir dir;
  struct Case {
    mode_t mode;
    bool foreign;
    // Holds no value when the directory is acceptable, otherwise the exact reason expected.
    std::optional<std::string> why;
  } cases[] = {
      {0700, false, std::nullopt},
      {0755, false, std::nullopt},
      {0775, false, "is writable by group or others"},
      {0702, false, "is writable by group or others"},
      {01777, false, "is writable by group or others"},
      {0700, true, "belongs to another user"},
  };
  // One path is reused, and removed before each row, so neither mode nor owner carries over from
  // the row before.
  const fs::path d = dir / "d";
  for (const auto& c : cases) {
    fs::remove_all(d);
    fs::create_directory(d);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    if (c.foreign) {
      // The foreign row is skipped for ordinary users because chown would fail; its mode is 0700,
      // so only ownership can be the complaint.
      if (::geteuid() != 0) continue;  // only root can hand a directory to another user
      ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(durable::foreign_directory(d), c.why) << std::oct << c.mode;
  }
  // A missing directory gives the same answer as an acceptable one, so callers cannot use this
  // check to learn whether it exists.
  EXPECT_EQ(durable::foreign_directory(dir / "missing"), std::nullopt);
  dir.write("file", "");
  EXPECT_EQ(durable::foreign_directory(dir / "file"), "is not a directory");
}

TEST(DurableRead, WholeFileWithinItsBound) {
  support::TempDir dir;
  const auto file = dir.write("f", "12345");
  // The bound is inclusive: 5 bytes fit a limit of 5. With a limit of 4 the read fails instead of
  // returning a shortened text.
  auto whole = durable::read_file(file, 5);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "12345");
  auto over = durable::read_file(file, 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, EFBIG);
  // text() appends the system error number to the message and bare_text() leaves it out.
  EXPECT_EQ(durable::read_file(dir / "missing").error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(durable::read_file(dir / "missing").error().bare_text(), "No such file or directory");
  fs::create_directory(dir / "d");
  EXPECT_EQ(durable::read_file(dir / "d").error().code, EISDIR);

  // A file that grows past the bound after its size was looked at is still
  // cut off at the bound.
  auto opened = durable::open_regular(file);
  ASSERT_TRUE(opened.ok());
  // The append reaches the same file the open descriptor refers to, so its 5 bytes become 9
  // against a bound of 5.
  std::FILE* grow = std::fopen(file.c_str(), "a");
  ASSERT_NE(grow, nullptr);
  std::fputs("6789", grow);
  // Closing flushes the buffered bytes; without it read_rest might still see only 5.
  std::fclose(grow);
  EXPECT_EQ(durable::read_rest(opened->fd.get(), 5).error().code, EFBIG);
}

TEST(DurableRead, LinksFollowedOnlyWhenAllowed) {
  support::TempDir dir;
  const auto real = dir.write("real", "content");
  fs::create_symlink(real, dir / "link");
  EXPECT_EQ(*durable::read_file(dir / "link"), "content");
  // The default limit is spelled out only to reach the links argument after it.
  auto refused = durable::read_file(dir / "link", durable::default_read_limit, durable::Links::refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ELOOP);
}

// A FIFO planted at a name must not block the reader (the test would hang)
// and reads as unreadable, with or without a writer at its other end.
TEST(DurableRead, FifoIsUnreadableWithoutBlocking) {
  support::TempDir dir;
  const auto fifo = dir / "session.json";
  // A plain blocking open for reading would wait here until some process opened the FIFO for
  // writing, and nothing in this test does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = durable::read_file(fifo);
  ASSERT_FALSE(read.ok());
  // not_regular is the layer's own code, with its own text, not one passed on from a failing
  // system call.
  EXPECT_EQ(read.error().code, durable::Error::not_regular);
  EXPECT_EQ(read.error().text(), "not a regular file");
  EXPECT_FALSE(durable::open_regular(fifo, durable::Links::refuse).ok());
}

}  // namespace
