/*
 * Runs server::bind against real paths in a temporary directory to pin down what it creates, what
 * it replaces and what it leaves in place. Two helpers read a path back from disk, and a third
 * plants a socket file that nobody listens on. The tests compare file type, mode bits and mostly
 * the exact error text. After a refusal they usually look at the path again, because returning an
 * error is not enough if the file was already removed.
 */
#include "server.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // A missing path gives 0, which no test expects, so it shows up as a mode mismatch.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit also
  // fails an exact comparison with 0600 or 0700.
  return st.st_mode & 07777;
}

bool is_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file left behind by a daemon that is gone.
void leave_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the size minus one keep the name terminated; the path must fit in
  // sun_path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Binding creates the file and closing the descriptor does not unlink it, which is what makes it
  // stale.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace

TEST(ServerBind, CreatesTheDaemonDirectoryOwnerOnlyAndTheSocket0600) {
  support::TempDir dir;
  // Both a and daemon are missing, so more than one directory level has to be created.
  const auto path = dir / "a/daemon/control.sock";
  auto bound = server::bind(path, server::Directory::derived);
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_TRUE(is_socket_file(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
}

TEST(ServerBind, LiveDaemonIsAnErrorAndStaleSocketIsReplaced) {
  support::TempDir dir;
  const auto path = dir / "daemon/control.sock";
  {
    auto first = server::bind(path, server::Directory::derived);
    ASSERT_TRUE(first.ok()) << first.error();
    // The first result is still in scope and listening, so this attempt meets a live daemon.
    auto second = server::bind(path, server::Directory::derived);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "another daemon answers on " + path.string());
    // The refused attempt must not have unlinked the live daemon's file.
    EXPECT_TRUE(is_socket_file(path));
  }
  // The first listener is closed: its file is stale now.
  auto again = server::bind(path, server::Directory::derived);
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST(ServerBind, StaleSocketFromAnotherProcessIsRemoved) {
  support::TempDir dir;
  const auto path = dir / "daemon/control.sock";
  std::filesystem::create_directories(path.parent_path());
  leave_stale_socket(path);
  auto bound = server::bind(path, server::Directory::derived);
  EXPECT_TRUE(bound.ok()) << bound.error();
}

TEST(ServerBind, LeavesAnythingButAStaleSocketAlone) {
  support::TempDir dir;
  const auto file = dir.write("daemon/control.sock", "precious", 0644);
  auto bound = server::bind(file, server::Directory::derived);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), file.string() + " exists and is not a socket; left in place");
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "precious");

  std::filesystem::create_directories(dir / "other");
  const auto dir_path = dir / "other/control.sock";
  // A directory is the other kind of non-socket; it must survive even though it is empty.
  std::filesystem::create_directory(dir_path);
  EXPECT_FALSE(server::bind(dir_path, server::Directory::derived).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir_path));
}

TEST(ServerBind, StaleSocketOfAnotherUserIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
  support::TempDir dir;
  const auto path = dir / "daemon/control.sock";
  std::filesystem::create_directories(path.parent_path());
  leave_stale_socket(path);
  // The new owner only has to differ from the effective uid 0 checked above.
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  auto bound = server::bind(path, server::Directory::derived);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), path.string() + " is a socket of another user; left in place");
  EXPECT_TRUE(is_socket_file(path));
}

TEST(ServerBind, NamedDirectoryKeepsItsMode) {
  support::TempDir dir;
  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  auto bound = server::bind(dir / "shared/control.sock", server::Directory::given);
  ASSERT_TRUE(bound.ok()) << bound.error();
  // The existing 0755 directory is not tightened, while the socket inside it still gets 0600.
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir / "shared/control.sock"), 0600u);

  // A named directory that had to be created is the daemon's own.
  auto fresh = server::bind(dir / "new/control.sock", server::Directory::given);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
}

TEST(ServerBind, PathWithoutParentIsRefused) {
  // A bare file name has an empty parent_path, so there is no directory to create or protect.
  auto bound = server::bind("control.sock", server::Directory::derived);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), "socket needs a parent directory");
}
