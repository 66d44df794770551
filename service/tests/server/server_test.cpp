#include "server/server.h"

#include "platform/timing.h"

#include "support/control_server.h"
#include "support/moved_clock.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

unsigned lstat_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool is_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file left behind by a daemon that is gone.
void leave_dead_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace

TEST(ServerBind, CreatesTheDaemonDirectoryOwnerOnlyAndTheSocket0600) {
  support::TempDir dir;
  const auto path = dir / "a/daemon/control.sock";
  auto bound = server::bind(path, server::Directory::derived);
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_TRUE(is_socket_file(path));
  EXPECT_EQ(lstat_mode(path), 0600u);
  EXPECT_EQ(lstat_mode(path.parent_path()), 0700u);
}

TEST(ServerBind, LiveDaemonIsAnErrorAndStaleSocketIsReplaced) {
  support::TempDir dir;
  const auto path = dir / "daemon/control.sock";
  {
    auto first = server::bind(path, server::Directory::derived);
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = server::bind(path, server::Directory::derived);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "another daemon answers on " + path.string());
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
  leave_dead_socket(path);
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
  std::filesystem::create_directory(dir_path);
  EXPECT_FALSE(server::bind(dir_path, server::Directory::derived).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir_path));
}

TEST(ServerBind, StaleSocketOfAnotherUserIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
  support::TempDir dir;
  const auto path = dir / "daemon/control.sock";
  std::filesystem::create_directories(path.parent_path());
  leave_dead_socket(path);
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  auto bound = server::bind(path, server::Directory::derived);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), path.string() + " is a socket of another user; left in place");
  EXPECT_TRUE(is_socket_file(path));
}

// A named directory of this user ends owner-only, as a derived one does; a
// shared sticky one keeps its mode, and the daemon says so.
TEST(ServerBind, NamedDirectoryIsMadeOwnerOnlyUnlessShared) {
  struct Case {
    const char* name;
    mode_t mode;  // 0: created by the daemon
    mode_t after;
    const char* said;
  };
  const Case cases[] = {
      {"open", 0755, 0700, ""},
      {"created", 0, 0700, ""},
      {"sticky", 01777, 01777,
       "keeps its mode 1777 (it is a shared sticky directory): other local users may list it"},
      {"private", 0700, 0700, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const auto folder = dir / c.name;
    if (c.mode != 0) {
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    }
    testing::internal::CaptureStderr();
    auto claimed = server::claim(folder / "control.sock", server::Directory::given);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    auto bound = server::bind(folder / "control.sock", server::Directory::given);
    ASSERT_TRUE(bound.ok()) << bound.error();
    EXPECT_EQ(lstat_mode(folder), c.after);
    EXPECT_EQ(lstat_mode(folder / "control.sock"), 0600u);
    if (*c.said == 0)
      EXPECT_EQ(said, "");
    else
      EXPECT_EQ(said, "the socket's directory " + folder.string() + " " + c.said + "\n");
  }
}

TEST(ServerBind, NamedDirectoryOfAnotherUserKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  support::TempDir dir;
  const auto folder = dir / "theirs";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  auto claimed = server::claim(folder / "control.sock", server::Directory::given);
  const std::string said = testing::internal::GetCapturedStderr();
  // Root may still write there; the directory stays as its owner set it.
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_EQ(lstat_mode(folder), 0755u);
  EXPECT_EQ(said, "the socket's directory " + folder.string() +
                      " keeps its mode 0755 (it belongs to another user): other local users may list it\n");
}

// A path longer than a socket address holds is bound and reached through its
// folder; only a socket's own name too long even that way is refused, with
// the way out.
TEST(ServerBind, PathsOfAnyLengthAreBoundAndReached) {
  support::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path deep = dir / std::string(120, 'd') / std::string(120, 'e');
  for (const fs::path& path : {dir / "d/c.sock", deep / "control.sock", deep / std::string(70, 's')}) {
    auto bound = server::bind(path, server::Directory::derived);
    ASSERT_TRUE(bound.ok()) << bound.error();
    EXPECT_TRUE(is_socket_file(path)) << path;
    EXPECT_EQ(lstat_mode(path), 0600u) << path;
    EXPECT_TRUE(
        socket_io::DeadlineIo::connect(path.native(), socket_io::Clock::now() + std::chrono::seconds(5)).ok())
        << path;
  }
  const fs::path too_long = deep / std::string(100, 'x');
  auto bound = server::bind(too_long, server::Directory::derived);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(),
            "cannot bind " + too_long.string() +
                ": File name too long (os error 36); a socket's own name has at most 78 bytes, "
                "whatever its folder's length: choose a shorter name");
}

TEST(ServerBind, PathWithoutParentIsRefused) {
  auto bound = server::bind("control.sock", server::Directory::derived);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), "socket needs a parent directory");
}

namespace {

using nlohmann::ordered_json;

std::string request_frame(std::string_view op, std::string_view id = "t1") {
  return R"({"v":1,"kind":"request","id":")" + std::string(id) + R"(","op":")" + std::string(op) +
         R"(","params":{}})" + "\n";
}

std::string answered(std::string_view op, std::string_view id = "t1") {
  return R"({"v":1,"kind":"response","id":")" + std::string(id) + R"(","ok":true,"result":{"op":")" +
         std::string(op) + R"("}})" + "\n";
}

std::string refused(std::string_view id, std::string_view code, std::string_view message) {
  return R"({"v":1,"kind":"response","id":")" + std::string(id) + R"(","ok":false,"error":{"code":")" +
         std::string(code) + R"(","message":")" + std::string(message) + R"(","retryable":false}})" + "\n";
}

// Answers every request with its op name.
ordered_json echo(const protocol::Request& request) {
  return protocol::success(request.id, ordered_json{{"op", request.op}});
}

const char* kFrameRule = "one newline-terminated JSON frame of at most 1 MiB";

}  // namespace

TEST(ServerLoop, AnswersFramesItCannotAcceptWithExactReplies) {
  support::ControlServer daemon(echo);
  struct Case {
    std::string frame;
    std::string reply;
  } cases[] = {
      {request_frame("status"), answered("status")},
      {"", refused("invalid", "INVALID_REQUEST", kFrameRule)},
      {"{\"v\":1}", refused("invalid", "INVALID_REQUEST", kFrameRule)},
      {"\n", ""},  // filled in below: the reader's own message
      {request_frame("recipes.list", "r-1"),
       refused("r-1", "INVALID_REQUEST", "not served by this daemon yet: use pimlax for this operation")},
      {request_frame("requests.cancel"),
       refused("t1", "INVALID_REQUEST", "not served by this daemon yet: use pimlax for this operation")},
      {"[]\n", refused("invalid", "API_VERSION_MISMATCH", "API version 1 required")},
      {R"({"v":1,"kind":"request","id":"x","op":"status","params":{},"by":"me"})"
       "\n",
       refused("x", "INVALID_REQUEST",
               "unknown field `by`, expected one of `v`, `kind`, `id`, `op`, `params`, "
               "`expected_epoch`, `expected_revision` at line 1 column 63")},
  };
  for (auto& c : cases) {
    if (c.frame == "\n") {
      auto parsed = protocol::parse("\n");
      c.reply = protocol::frame(std::get<ordered_json>(parsed));
    }
    EXPECT_EQ(support::exchange(daemon.socket(), c.frame), c.reply) << c.frame;
  }
}

TEST(ServerLoop, TwoFramesOnOneConnectionGetOneReply) {
  support::ControlServer daemon(echo);
  EXPECT_EQ(
      support::exchange(daemon.socket(), request_frame("status", "one") + request_frame("doctor", "two")),
      answered("status", "one"));
}

TEST(ServerLoop, FrameOfExactlyOneMebibyteIsReadAndOneByteMoreIsNot) {
  support::ControlServer daemon(echo);
  const std::string head = R"({"v":1,"kind":"request","id":"big","op":"status","params":{"pad":")";
  const std::string tail = "\"}}\n";
  const std::string exact = head + std::string(server::kFrameLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 1'048'576u);
  EXPECT_EQ(support::exchange(daemon.socket(), exact), answered("status", "big"));
  const std::string over =
      head + std::string(server::kFrameLimit + 1 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(support::exchange(daemon.socket(), over), refused("invalid", "INVALID_REQUEST", kFrameRule));
}

// The product's limit is 5 s; a shorter one shows the same thing.
TEST(ServerLoop, SilentClientIsDroppedAtItsLimitAndHoldsUpNoOther) {
  const timing::ScopedLimit limit(timing::Limit::exchange, std::chrono::milliseconds(1000));
  support::ControlServer daemon(echo);
  const auto start = std::chrono::steady_clock::now();
  int silent = support::connect_unix(daemon.socket());
  ASSERT_GE(silent, 0);
  EXPECT_EQ(support::exchange(daemon.socket(), request_frame("status")), answered("status"));
  // Served while the silent one still waits within its limit.
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Then the silent client is closed without a reply, not before its limit.
  EXPECT_EQ(support::read_to_end(silent), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  ::close(silent);
}

TEST(ServerLoop, ARequestSentInTimeIsServedAfterTheHandlerOutlastsItsLimit) {
  const timing::ScopedLimit limit(timing::Limit::exchange, std::chrono::milliseconds(300));
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  support::ControlServer daemon([&](const protocol::Request& request) {
    if (request.op == "doctor") {
      {
        std::lock_guard lock(mutex);
        entered = true;
      }
      changed.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    return echo(request);
  });
  // Taken first, and still sending when the handler starts on another.
  int waiting = support::connect_unix(daemon.socket());
  ASSERT_GE(waiting, 0);
  std::string doctor;
  std::thread busy([&] { doctor = support::exchange(daemon.socket(), request_frame("doctor", "d")); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  // Whole within its limit, but read only once the handler is done.
  support::send_all(waiting, request_frame("status", "w"));
  EXPECT_EQ(support::read_to_end(waiting), answered("status", "w"));
  ::close(waiting);
  busy.join();
  EXPECT_EQ(doctor, answered("doctor", "d"));
}

TEST(ServerLoop, BusyAdaptersRefuseAFifthReadAtOnceWhileStatusIsAnswered) {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool release = false;
  support::ControlServer daemon([&](const protocol::Request& request) {
    if (request.op == "models.plan") {
      std::unique_lock lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    return echo(request);
  });
  auto wait_entered = [&](int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; });
  };

  std::vector<int> slow;
  auto send_plan = [&](std::string_view id) {
    int fd = support::connect_unix(daemon.socket());
    support::send_all(fd, request_frame("models.plan", id));
    slow.push_back(fd);
  };
  send_plan("p1");
  send_plan("p2");
  ASSERT_TRUE(wait_entered(2));  // both adapters are busy
  // Three more on their own connections: the loop may read them in any order, so whichever it reads
  // last finds the queue of two full and is refused at once, the other two wait their turn.
  const char* ids[] = {"p1", "p2", "p3", "p4", "p5"};
  for (std::size_t i = 2; i < 5; ++i) send_plan(ids[i]);
  std::vector<pollfd> waiting;
  for (std::size_t i = 2; i < 5; ++i) waiting.push_back({slow[i], POLLIN, 0});
  ASSERT_EQ(::poll(waiting.data(), waiting.size(), 20000), 1);
  std::size_t refused_at = 0;
  for (std::size_t i = 0; i < waiting.size(); ++i)
    if (waiting[i].revents != 0) refused_at = i + 2;
  ASSERT_NE(refused_at, 0u);
  EXPECT_EQ(support::read_to_end(slow[refused_at]),
            refused(ids[refused_at], "NOT_READY", "read adapters busy; retry later"));

  EXPECT_EQ(support::exchange(daemon.socket(), request_frame("status", "s1")), answered("status", "s1"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(entered, 2);
    release = true;
    changed.notify_all();
  }
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (i != refused_at) {
      EXPECT_EQ(support::read_to_end(slow[i]), answered("models.plan", ids[i]));
    }
    ::close(slow[i]);
  }
}

// Clients that send a request and never read its far larger reply: each
// reply waits in its own connection's buffer, so the next client is answered
// at once, on the loop and on an adapter alike. A client that takes its reply
// before its deadline gets it whole; one that does not is closed at it. The
// deadline passes on a moved clock; the waits below end at once unless a
// reply is held up.
TEST(ServerLoop, ClientsThatNeverReadHoldUpNoOtherAndAreClosedAtTheirReplyDeadline) {
  using std::chrono::milliseconds;
  // A held-up reply would wait for the moved clock and never come: the bound only has to outlast a
  // slow machine building a megabyte's reply (a sanitizer build on a busy host took over 2 s).
  constexpr int kHeldUp = 20000;
  support::MovedClock clock;
  const std::string big(1 << 20, 'x');  // far more than a socket's buffers hold
  support::ControlServer daemon([&](const protocol::Request& request) {
    return request.id.starts_with("big") ? protocol::success(request.id, big) : echo(request);
  });
  const std::string whole_reply = protocol::frame(protocol::success("big", big));
  std::vector<int> never_read;
  for (const char* op : {"status", "models.plan"}) {
    SCOPED_TRACE(op);
    std::vector<int> quiet;
    for (int i = 0; i < 4; ++i) {
      quiet.push_back(support::connect_unix(daemon.socket()));
      support::send_all(quiet.back(), request_frame(op, "big"));
    }
    // Each has been handled once its reply begins to arrive (the adapters
    // are free again then).
    for (int fd : quiet) {
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, kHeldUp), 1);
    }
    // Without the buffers the first of them alone would hold this one up
    // for the whole of its 5-s reply limit.
    const int next = support::connect_unix(daemon.socket());
    support::send_all(next, request_frame(op, "r"));
    EXPECT_EQ(support::read_within(next, milliseconds(kHeldUp)), answered(op, "r"));
    ::close(next);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(support::read_within(quiet[i], milliseconds(kHeldUp)), whole_reply) << i;
      ::close(quiet[i]);
    }
    never_read.push_back(quiet[2]);
    never_read.push_back(quiet[3]);
  }
  clock.move(std::chrono::seconds(6));
  // The loop looks at its deadlines when anything wakes it.
  EXPECT_EQ(support::exchange(daemon.socket(), request_frame("status")), answered("status"));
  for (int fd : never_read) {
    const std::string part = support::read_within(fd, milliseconds(kHeldUp));
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), whole_reply.size()) << "closed at its deadline, before the reply was written";
    ::close(fd);
  }
}

TEST(ServerLoop, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  support::ControlServer daemon(echo);
  // Let the other user reach the socket; the check under test is the peer's.
  ::chmod(daemon.dir().path().c_str(), 0755);
  ::chmod(daemon.socket().parent_path().c_str(), 0755);
  ::chmod(daemon.socket().c_str(), 0777);
  const std::string frame = request_frame("status");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = support::connect_unix(daemon.socket());
    if (fd < 0) ::_exit(3);
    support::send_all(fd, frame);
    char buffer[512];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      (void)!::write(out[1], buffer, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply = support::read_to_end(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(reply, refused("invalid", "INVALID_REQUEST", "peer is not the daemon's user"));
}

TEST(ServerLoop, ReplyToAVanishedPeerDoesNotEndTheProcess) {
  // The handler answers after the client has gone; the loop must live on.
  support::ControlServer daemon([](const protocol::Request& request) {
    if (request.op == "doctor") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return protocol::success(request.id, std::string(256 * 1024, 'x'));
  });
  int fd = support::connect_unix(daemon.socket());
  support::send_all(fd, request_frame("doctor"));
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string reply = support::exchange(daemon.socket(), request_frame("status"));
  EXPECT_EQ(reply.substr(0, 40), R"({"v":1,"kind":"response","id":"t1","ok":)");
}

TEST(ServerFrame, DecodesOnlyTheFirstNewlineTerminatedFrame) {
  auto parsed = server::decode_frame(request_frame("status") + "garbage after the newline");
  EXPECT_TRUE(std::holds_alternative<protocol::Request>(parsed));
  for (std::string bytes : {std::string(), std::string("{}"), std::string(server::kFrameLimit + 1, ' ')}) {
    auto refused_frame = server::decode_frame(bytes);
    ASSERT_TRUE(std::holds_alternative<ordered_json>(refused_frame));
    EXPECT_EQ(std::get<ordered_json>(refused_frame)["error"]["message"], kFrameRule);
  }
}

// A NUL byte ends the text for the JSON library; a frame holding one is not
// one JSON value, wherever the NUL stands.
TEST(ServerFrame, AFrameWithANulByteIsRefused) {
  const std::string request = R"({"v":1,"kind":"request","id":"a","op":"status","params":{}})";
  struct Case {
    std::string frame;
    std::string message;
  } cases[] = {
      {request + std::string("\0garbage\n", 9),
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 column " +
           std::to_string(request.size() + 1)},
      {request + std::string(" \0\n", 3),
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 column " +
           std::to_string(request.size() + 2)},
      {std::string("\0", 1) + request + "\n", ""},
      {R"({"v":1,"kind":"request","id":"a","op":"status","params":{"x":")" + std::string("\0", 1) + "\"}}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto refused = server::decode_frame(c.frame);
    ASSERT_TRUE(std::holds_alternative<ordered_json>(refused));
    const auto& reply = std::get<ordered_json>(refused);
    EXPECT_EQ(reply["error"]["code"], "INVALID_REQUEST");
    EXPECT_EQ(reply["id"], "invalid");
    if (!c.message.empty()) {
      EXPECT_EQ(reply["error"]["message"], c.message);
    }
  }
}

TEST(ServerFrame, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const std::size_t depth = 400'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  auto top = server::decode_frame(nested + "\n");
  ASSERT_TRUE(std::holds_alternative<ordered_json>(top));
  EXPECT_EQ(std::get<ordered_json>(top)["error"]["message"], "recursion limit exceeded at line 1 column 128");
  const std::string head = R"({"v":1,"kind":"request","id":"a","op":"status","params":{"x":)";
  auto inside = server::decode_frame(head + nested + "}}\n");
  ASSERT_TRUE(std::holds_alternative<ordered_json>(inside));
  EXPECT_EQ(std::get<ordered_json>(inside)["error"]["message"],
            "recursion limit exceeded at line 1 column " +
                std::to_string(head.size() + 126));  // two levels are the envelope and params
}

TEST(ServerDaemon, RealDaemonAnswersFramesItCannotAcceptAndServesAfterASilentClient) {
  support::TempDir dir;
  const support::Env env{{"HOME", dir.path().string()},
                         {"ZUNOR_ROOT", (dir / "root").string()},
                         {"ZUNOR_TEST_LIMITS", "exchange=1000"}};
  const auto socket = dir / "root/daemon/control.sock";
  support::ServiceProcess daemon({"serve", "--home", (dir / "home").string()}, env);
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();

  struct Case {
    std::string frame;
    std::string reply;
  } cases[] = {
      {"{\"v\":1}", refused("invalid", "INVALID_REQUEST", kFrameRule)},
      {R"({"v":3,"kind":"request","id":"q","op":"status","params":{}})"
       "\n",
       refused("q", "API_VERSION_MISMATCH", "API version 1 required")},
      {R"({"v":1,"kind":"request","id":"q","op":"status"})"
       "\n",
       refused("q", "INVALID_REQUEST", "missing field `params` at line 1 column 47")},
      {request_frame("recipes.apply", "q"),
       refused("q", "INVALID_REQUEST", "not served by this daemon yet: use pimlax for this operation")},
  };
  for (const auto& c : cases) EXPECT_EQ(support::exchange(socket, c.frame), c.reply) << c.frame;

  // A silent client holds up no other: the next is served while it still
  // waits, and it is dropped at the exchange limit (5 s, shortened here).
  int silent = support::connect_unix(socket);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(support::exchange(socket, request_frame("recipes.list", "n")),
            refused("n", "INVALID_REQUEST", "not served by this daemon yet: use pimlax for this operation"));
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(support::read_to_end(silent), "");
  ::close(silent);
  EXPECT_TRUE(daemon.running());
}

TEST(ServerFrame, MutatedFramesAlwaysGetARequestOrAWellFormedReply) {
  // A fixed seed keeps the run repeatable; the mutations cover bytes the
  // reader treats specially (quotes, escapes, brackets, separators, spaces).
  const std::string base =
      R"({"v":1,"kind":"request","id":"m-1","op":"models.plan","params":{"a":[1,{"b":"\u00e9\"x"}],"c":null},"expected_epoch":"e1-2","expected_revision":3})"
      "\n";
  const char specials[] = {'"',  '\\', '{', '}', '[', ']', ',',    ':',   ' ',
                           '\n', '1',  '-', 'e', '.', 'n', '\x00', '\xC3'};
  std::mt19937 random(20260101);
  for (int round = 0; round < 20000; ++round) {
    std::string frame = base;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % frame.size();
      switch (random() % 3) {
        case 0:
          frame[at] = specials[random() % sizeof specials];
          break;
        case 1:
          frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), specials[random() % sizeof specials]);
          break;
        default:
          frame.erase(at, 1 + random() % 3);
          break;
      }
    }
    auto parsed = server::decode_frame(frame);
    if (auto* reply = std::get_if<ordered_json>(&parsed)) {
      const std::string wire = protocol::frame(*reply);
      ASSERT_EQ(wire.find('\n'), wire.size() - 1) << frame;
      auto back = ordered_json::parse(wire);
      ASSERT_EQ(back["ok"], false) << frame;
      ASSERT_TRUE(back["error"]["message"].is_string()) << frame;
    } else {
      const auto& request = std::get<protocol::Request>(parsed);
      ASSERT_TRUE(protocol::valid_id(request.id)) << frame;
      ASSERT_TRUE(protocol::served_operation(request.op)) << frame;
      ASSERT_TRUE(request.params.is_object()) << frame;
    }
  }
}
