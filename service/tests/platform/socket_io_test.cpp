/*
 * Exercises DeadlineIo, a Unix stream connection whose connect, read and write calls share one
 * absolute deadline. Refusals come first: an unusable path, a deadline already past, a missing
 * socket and a peer that stays silent. The last test skips connect and wraps one end of a
 * socketpair, so a single thread can drive both directions and the end of input.
 */
#include "platform/socket_io.h"

#include "server/server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using socket_io::Clock;
using socket_io::DeadlineIo;

TEST(SocketIo, RefusesPathsAClientCannotConnectTo) {
  // The explicit length 8 keeps the NUL inside the string. Read as a C string, it would end at
  // `/tmp/a` and name a different socket.
  for (std::string path : {std::string(), std::string("/tmp/a\0b", 8)}) {
    auto io = DeadlineIo::connect(path, Clock::now() + 5s);
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(io.error().text, "invalid owner socket path");
    EXPECT_EQ(io.error().kind, socket_io::IoError::Kind::invalid_input);
  }
}

TEST(SocketIo, PassedDeadlineFailsBeforeConnecting) {
  // This path does not exist either, so timed_out shows that the deadline is tested before the
  // system is asked.
  auto io = DeadlineIo::connect("/nonexistent/control.sock", Clock::now() - 1ms);
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().text, "socket exchange deadline");
  EXPECT_EQ(io.error().kind, socket_io::IoError::Kind::timed_out);
}

TEST(SocketIo, MissingSocketIsTheSystemsError) {
  support::TempDir dir;
  auto io = DeadlineIo::connect((dir / "none.sock").string(), Clock::now() + 5s);
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().code, ENOENT);
  EXPECT_FALSE(io.error().text.empty());
}

TEST(SocketIo, ReadFromASilentPeerEndsAtTheDeadline) {
  support::TempDir dir;
  auto listener = server::bind(dir / "d/s.sock", server::Directory::derived);
  ASSERT_TRUE(listener.ok()) << listener.error();
  // Nothing accepts this connection; the kernel completes it from the listen backlog, so it is the
  // read that runs out the 300 ms.
  auto io = DeadlineIo::connect((dir / "d/s.sock").string(), Clock::now() + 300ms);
  ASSERT_TRUE(io.ok()) << io.error().text;
  char buffer[16];
  EXPECT_EQ(io->read(buffer, 0).value(), 0u);  // an empty buffer reads nothing at once
  auto got = io->read(buffer, sizeof buffer);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "socket exchange deadline");
  EXPECT_GE(Clock::now(), io->deadline());
}

TEST(SocketIo, WritesAndReadsThroughTheSameDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // socketpair returns blocking descriptors, and a blocking read could sleep past the deadline.
  ASSERT_TRUE(socket_io::set_nonblocking(pair[0]));
  DeadlineIo io(socket_io::Fd(pair[0]), Clock::now() + 5s);
  ASSERT_TRUE(io.write_all("ping\n").ok());
  char buffer[8] = {};
  ASSERT_EQ(::read(pair[1], buffer, sizeof buffer), 5);
  ASSERT_EQ(::write(pair[1], "pong", 4), 4);
  ::close(pair[1]);
  // The peer is closed by now, but bytes already queued are delivered before the end of input.
  auto got = io.read(buffer, sizeof buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer, *got), "pong");
  EXPECT_EQ(io.read(buffer, sizeof buffer).value(), 0u);  // end of input
  // Writing to a vanished peer is an error, not a signal.
  auto lost = io.write_all("more");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().code, EPIPE);
}
