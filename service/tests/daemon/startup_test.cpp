/*
 * Checks how the service starts, first by calling the start-up functions in this process, then by
 * running the service as a child and comparing its exit code, stderr, journal and file modes. The
 * in-process part follows the course of a start: arguments and environment are resolved into
 * paths, open_daemon turns those into a record with its journal, and the journal tells of an
 * operation still in flight. In the process part the socket, the lock and the journal share one
 * folder, and whoever holds that folder's lock may serve. Several tests prepare that folder before
 * the start, because what a refused start leaves untouched matters as much as its message.
 */
#include "daemon/startup.h"

#include "server/server.h"

#include "support/control_server.h"
#include "support/daily_home.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using support::slurp;

// A socket file that nobody listens on, as a killed daemon leaves it.
void leave_stale_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared address remains after the copied
  // path and ends it.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  // The bind creates the file. Closing the descriptor without a listen does not remove it, so a
  // later connect finds a name with nobody behind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Does not follow a link, and gives 0 when the file is missing. Comparing the value before and
// after a refused start shows whether the socket was removed and bound anew under the same name.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Start-up reads these variables; each test sets the ones it needs.
class StartupResolve : public ::testing::Test {
 protected:
  // Declared before env, whose initialisers take their paths from it.
  support::TempDir dir;
  // HOME and ZUNOR_ROOT point into the temporary directory and the other names get no value, so
  // the defaults that DerivedPaths expects do not depend on the shell that runs the tests.
  support::ScopedEnv env{{"HOME", dir.path().string()},       {"ZUNOR_ROOT", (dir / "root").string()},
                         {"PIMLAX_ROOT", std::nullopt},       {"ZUNOR_DAILY_HOME", std::nullopt},
                         {"PIMLAX_DAILY_HOME", std::nullopt}, {"PIMLAX_REGISTRY_ID", std::nullopt}};
};

// The search looks at every argument, even one that was just taken as a value: "--socket" at index
// 2 is the value of the first "--home" and is also found as an option itself, with the second
// "--home" as its value. The later "--home x" is not reached.
TEST(StartupOptions, FirstOccurrenceAndValuelessLastArgument) {
  const startup::Args args = {"status", "--home", "--socket", "--home", "x", "--by"};
  EXPECT_EQ(startup::option(args, "--home"), "--socket");  // a value may look like an option
  EXPECT_EQ(startup::option(args, "--socket"), "--home");
  // An option that is the last argument has no value and reads the same as one that is absent, so
  // a caller cannot tell the two apart from this result alone.
  EXPECT_EQ(startup::option(args, "--by"), std::nullopt);
  EXPECT_EQ(startup::option(args, "--repo"), std::nullopt);
  EXPECT_EQ(startup::option({"status", "--home"}, "--home"), std::nullopt);
}

// The words between the mode and the first argument beginning with "--" are counted: one is the
// operation and gets "{}" as its parameters, two are the operation and its parameters, and none or
// three give no result.
TEST(StartupOptions, CallOperationTakesPositionalsBeforeTheFirstOption) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(startup::call_operation({"call", "status"}), (Pair{"status", "{}"}));
  EXPECT_EQ(startup::call_operation({"call", "settings.set", "{\"a\":1}", "--by", "x"}),
            (Pair{"settings.set", "{\"a\":1}"}));
  // A parameter text beginning with "--" is an option, not PARAMS_JSON.
  EXPECT_EQ(startup::call_operation({"call", "status", "--{}"}), (Pair{"status", "{}"}));
  EXPECT_EQ(startup::call_operation({"call"}), std::nullopt);
  EXPECT_EQ(startup::call_operation({"call", "a", "b", "c"}), std::nullopt);
  // An operation behind an option is not searched for: the count of words stops at "--by" with
  // none found, although "status" follows.
  EXPECT_EQ(startup::call_operation({"call", "--by", "x", "status"}), std::nullopt);
}

TEST(StartupOptions, McpPort) {
  // A plus sign and leading zeros are accepted whatever the length, since the value decides and
  // not the number of digits: "+0000000000065535" is still 65535.
  for (const char* good : {"1", "8080", "+8080", "65535", "00080", "+0000000000065535"})
    EXPECT_TRUE(startup::mcp_port(good).ok()) << good;
  EXPECT_EQ(startup::mcp_port("+8080").value(), 8080);
  // The bad texts cover both ends of the range (0 and 65536, also with leading zeros), a number
  // too large for 32 bits, a sign without digits, two signs, and trailing characters after a valid
  // number as in "80 ".
  for (const char* bad : {"0", "65536", "-1", "abc", "", "+", "80 ", "1e3", "99999999999", "0000000000",
                          "+-1", "0000000065536"}) {
    auto r = startup::mcp_port(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "--mcp-http-port requires 1..65535");
  }
}

// The support root comes from ZUNOR_ROOT and the home from HOME. Without a registry ID the control
// socket belongs to the root, and the daemon's directory is the socket's parent.
TEST_F(StartupResolve, DerivedPaths) {
  auto r = startup::resolve({"serve"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->support_root, dir / "root");
  EXPECT_EQ(r->home, dir / "Library/Application Support/zuNOR/daily");
  EXPECT_EQ(r->registry_id, std::nullopt);
  EXPECT_EQ(r->socket, dir / "root/daemon/control.sock");
  EXPECT_FALSE(r->socket_given);
  EXPECT_EQ(r->daemon_dir, dir / "root/daemon");
}

TEST_F(StartupResolve, RegistryIdGivesPerDeviceSocketUnlessSocketIsGiven) {
  auto per_device = startup::resolve({"serve", "--home", "/h", "--registry-id", "255"});
  ASSERT_TRUE(per_device.ok()) << per_device.error();
  EXPECT_EQ(per_device->registry_id, 255u);
  // The ID is written as 16 hexadecimal digits with leading zeros: 255 is ff, hence
  // 00000000000000ff.
  EXPECT_EQ(per_device->socket, "/h/ctl/00000000000000ff/control.sock");
  EXPECT_EQ(per_device->daemon_dir, "/h/ctl/00000000000000ff");

  auto given = startup::resolve({"serve", "--home", "/h", "--registry-id", "255", "--socket", "/s/d/c.sock"});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->socket, "/s/d/c.sock");
  EXPECT_TRUE(given->socket_given);
  // The daemon's directory follows the socket in use, so a given socket moves it away from the
  // per-device folder even though the registry ID is kept.
  EXPECT_EQ(given->daemon_dir, "/s/d");

  // The per-device path is checked even when --socket replaces it.
  auto relative =
      startup::resolve({"serve", "--home", "rel", "--registry-id", "255", "--socket", "/s/c.sock"});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "managed per-device control socket path is relative");
}

TEST_F(StartupResolve, RegistryIdRules) {
  // Each case holds either an error or an ID. The rules: the option may be given once, even if
  // both values agree; zero is refused; the environment alone is enough; and when both are given
  // they are compared as numbers, so 42 agrees with 0x2a while 43 does not.
  struct Case {
    startup::Args args;
    std::optional<std::string> env;
    std::optional<std::string> error;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {{"serve", "--registry-id", "0x2a", "--registry-id", "0x2a"},
       std::nullopt,
       "--registry-id requires one nonzero provider ID",
       std::nullopt},
      {{"serve", "--registry-id"},
       std::nullopt,
       "--registry-id requires one nonzero provider ID",
       std::nullopt},
      {{"serve", "--registry-id", "0"},
       std::nullopt,
       "registry ID must be a nonzero uint64 value",
       std::nullopt},
      {{"serve"}, "zz", "registry ID must be a nonzero decimal or 0x uint64 value", std::nullopt},
      {{"serve", "--registry-id", "42"}, "0x2a", std::nullopt, 42},
      {{"serve", "--registry-id", "42"}, "43", "--registry-id differs from PIMLAX_REGISTRY_ID", std::nullopt},
      {{"serve"}, "7", std::nullopt, 7},
  };
  for (const auto& c : cases) {
    // Lives for one round only, so the variable of one case does not reach the next.
    support::ScopedEnv id_env{{"PIMLAX_REGISTRY_ID", c.env}};
    auto args = c.args;
    // Put right after the mode. An absolute home is needed because an ID leads to a socket path
    // under the home, and a relative one would fail with another message.
    args.insert(args.begin() + 1, {"--home", "/h"});
    auto r = startup::resolve(args);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << *c.error;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->registry_id, c.id);
    }
  }
}

TEST_F(StartupResolve, DisagreeingRootsFail) {
  // The names are compared without their trailing slash, so "/a/" and "/a" agree.
  support::ScopedEnv roots{{"ZUNOR_ROOT", "/a/"}, {"PIMLAX_ROOT", "/a"}};
  EXPECT_TRUE(startup::resolve({"serve"}).ok());
  // Changes only the second name. ZUNOR_ROOT is still "/a/" from the scope above, which makes the
  // two differ.
  support::ScopedEnv other{{"PIMLAX_ROOT", "/b"}};
  EXPECT_EQ(startup::resolve({"serve"}).error(), "ZUNOR_ROOT and PIMLAX_ROOT name different directories");
}

TEST_F(StartupResolve, DaemonRecord) {
  auto where = startup::resolve({"serve", "--home", "/h", "--registry-id", "9"});
  ASSERT_TRUE(where.ok());
  // The paths were settled by resolve; the arguments are passed again because the interpreter and
  // the repository are read from them here.
  auto d = startup::open_daemon(*where, {"serve", "--python", "/opt/py", "--repo", "/src"});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->registry_id, 9u);
  EXPECT_EQ(d->selected_registry_id, 9u);
  EXPECT_EQ(d->home, "/h");
  EXPECT_EQ(d->python, "/opt/py");
  EXPECT_EQ(d->repo, fs::path("/src"));
  EXPECT_EQ(d->revision, 0u);
  EXPECT_TRUE(static_cast<bool>(d->live_registry));
  // The epoch is "e", a number without leading zeros, a dash and the process ID. Since open_daemon
  // runs in this process, the last part must be the test's own ID.
  EXPECT_THAT(d->epoch, ::testing::MatchesRegex("e[1-9][0-9]*-[1-9][0-9]*"));
  EXPECT_THAT(d->epoch, ::testing::EndsWith("-" + std::to_string(::getpid())));
  EXPECT_EQ(d->journal.path(), "/h/ctl/0000000000000009/journal.jsonl");

  // The same paths with no further options show the defaults: the system's python3, and no
  // repository at all rather than an empty path.
  auto plain = startup::open_daemon(*where, {"status"});
  EXPECT_EQ(plain->python, "/usr/bin/python3");
  EXPECT_EQ(plain->repo, std::nullopt);
}

TEST_F(StartupResolve, OnlyServeCutsATornJournal) {
  auto where = startup::resolve({"serve", "--socket", (dir / "d/control.sock").string()});
  ASSERT_TRUE(where.ok());
  // One whole record and the beginning of a second one without its newline, as an interrupted
  // append leaves it.
  const std::string torn = "{\"kind\":\"state\"}\n{\"kind\":";
  dir.write("d/journal.jsonl", torn);
  // The order matters: status goes first, while there is still something to cut. It may run beside
  // a daemon that is in the middle of an append, so it must leave the tail alone; serve then cuts
  // back to the last newline.
  ASSERT_TRUE(startup::open_daemon(*where, {"status"}).ok());
  EXPECT_EQ(slurp(dir / "d/journal.jsonl"), torn);
  ASSERT_TRUE(startup::open_daemon(*where, {"serve"}).ok());
  EXPECT_EQ(slurp(dir / "d/journal.jsonl"), "{\"kind\":\"state\"}\n");
}

TEST(StartupInFlight, FindsTheOperationAndItsNewestPid) {
  support::TempDir dir;
  // The newest op-pid of the same operation decides. With pids 10, 11 (of "b") and 12 the answer
  // is 12. If the newest is a string or does not fit a signed 64-bit number, there is no pid, and
  // the older 10 is not used instead. An op_id that is no string reads as empty, yet its pid 5 is
  // still found.
  struct Case {
    std::string lines;
    bool in_flight;
    std::string op_id;
    std::optional<std::int64_t> pid;
  } cases[] = {
      {R"({"kind":"op-start","op_id":"a"})", true, "a", std::nullopt},
      {R"({"kind":"op-start","op_id":"a"}
{"kind":"op-pid","op_id":"a","pid":10}
{"kind":"op-pid","op_id":"b","pid":11}
{"kind":"op-pid","op_id":"a","pid":12})",
       true, "a", 12},
      {R"({"kind":"op-start","op_id":"a"}
{"kind":"op-pid","op_id":"a","pid":10}
{"kind":"op-pid","op_id":"a","pid":"12"})",
       true, "a", std::nullopt},
      {R"({"kind":"op-start","op_id":"a"}
{"kind":"op-pid","op_id":"a","pid":18446744073709551615})",
       true, "a", std::nullopt},
      {R"({"kind":"op-start","op_id":7}
{"kind":"op-pid","op_id":7,"pid":5})",
       true, "", 5},
      {R"({"kind":"op-start","op_id":"a"}
{"kind":"op-end","op_id":"a"})",
       false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The added newline completes the last record; without it that record would be a torn one.
    auto path = dir.write("j.jsonl", c.lines + "\n");
    auto j = journal::Journal::open_with(path, false);
    ASSERT_TRUE(j.ok());
    Daemon d;
    d.journal = std::move(j).value();
    auto found = startup::in_flight_at_start(d);
    ASSERT_EQ(found.has_value(), c.in_flight) << c.lines;
    // An operation with its op-end is no longer in flight, so there is nothing to compare.
    if (!found) continue;
    EXPECT_EQ(found->op_id, c.op_id) << c.lines;
    EXPECT_EQ(found->pid, c.pid) << c.lines;
  }
}

// The real binary, on a socket in a temporary directory.
class ServeProcess : public ::testing::Test {
 protected:
  support::TempDir dir;
  // Given to each child instead of changing this process's environment. The root set here is what
  // puts the default socket and journal at the two paths below.
  support::Env env{{"HOME", dir.path().string()}, {"ZUNOR_ROOT", (dir / "root").string()}};
  fs::path socket = dir / "root/daemon/control.sock";
  fs::path journal = dir / "root/daemon/journal.jsonl";
  // The home is only named and not created. Serve starts without it; a test that needs an answer
  // about the home fills it first.
  std::vector<std::string> serve_args{"serve", "--home", (dir / "home").string()};
};

// The usage names every mode --help lists, `call` among them.
TEST_F(ServeProcess, NoArgumentOrUnknownModePrintsTheUsage) {
  for (const char* mode : {"serve", "status", "models", "classify", "call OP"})
    EXPECT_THAT(std::string(startup::kUsage), HasSubstr(mode));
  // The mode must be the first argument: with "--home" in front, a valid "serve" further on still
  // gives the usage.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"bogus"}, {"--home", (dir / "home").string(), "serve"}}) {
    auto r = support::run_service(args, env);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, std::string(startup::kUsage) + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A wrong mode leaves no journal behind.
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(ServeProcess, StartFailuresExitWithTwo) {
  // The second line is valid JSON but not an object, which makes it corrupt record 2. Even the
  // unknown mode "bogus" reports it, so the journal is read before the mode is judged, while
  // "call" gives its own usage and does not look at the journal.
  dir.write("root/daemon/journal.jsonl", "{}\n[1]\n");
  struct Case {
    std::vector<std::string> args;
    support::Env extra;
    std::string message;
  } cases[] = {
      {{"serve"}, {}, journal.string() + ": corrupt record 2"},
      {{"status"}, {}, journal.string() + ": corrupt record 2"},
      {{"models"}, {}, journal.string() + ": corrupt record 2"},
      {{"bogus"}, {}, journal.string() + ": corrupt record 2"},
      {{"serve", "--registry-id", "1", "--registry-id", "1"},
       {},
       "--registry-id requires one nonzero provider ID"},
      {{"serve"}, {{"PIMLAX_ROOT", "/elsewhere"}}, "ZUNOR_ROOT and PIMLAX_ROOT name different directories"},
      {{"call"}, {}, std::string(startup::kCallUsage)},
  };
  for (const auto& c : cases) {
    // A copy, so that a variable added for one case is gone in the next.
    auto e = env;
    e.insert(c.extra.begin(), c.extra.end());
    auto r = support::run_service(c.args, e);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ServeProcess, SecondServeIsRefusedAndAKilledDaemonIsReplaced) {
  support::ServiceProcess first(serve_args, env);
  ASSERT_TRUE(first.wait_for_socket(socket)) << first.err();
  EXPECT_EQ(first.err(), "pimlax-service on " + socket.string() + "\n");

  // Only the owner may enter the folder or connect: 0700 on the directory and 0600 on the socket.
  struct stat st {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = support::run_service(serve_args, env);
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, "another daemon answers on " + socket.string() + "\n");
  ASSERT_TRUE(first.running());

  // The first daemon still answers (here: that its home has no config.json).
  auto reply =
      support::exchange(socket, R"({"v":1,"kind":"request","id":"t1","op":"models.serve","params":{}})"
                                "\n");
  // rfind with position 0 can match only at the start, so this asks whether the reply begins with
  // the text. The wording of the message that follows is left open.
  EXPECT_EQ(reply.rfind(
                R"({"v":1,"kind":"response","id":"t1","ok":false,"error":{"code":"NOT_READY","message":)", 0),
            0u)
      << reply;

  // SIGKILL cannot be handled, so the daemon has no chance to remove its socket; its lock ends
  // with the process, which is what lets the third start replace the file.
  first.kill(SIGKILL);
  ASSERT_TRUE(fs::exists(socket));  // left behind, stale
  support::ServiceProcess third(serve_args, env);
  ASSERT_TRUE(third.wait_for_socket(socket)) << third.err();
}

TEST_F(ServeProcess, RefusedSecondServeLeavesTheLiveJournalAndSocketAlone) {
  support::ServiceProcess first(serve_args, env);
  ASSERT_TRUE(first.wait_for_socket(socket)) << first.err();
  // The first daemon is half-way through appending a record.
  {
    // Written from here behind the daemon's back: on disk this looks just like a torn tail, and
    // only the live owner tells the two apart.
    std::ofstream out(journal, std::ios::app | std::ios::binary);
    out << "{\"kind\":\"op-st";
  }
  // Taken after the half record is written. A start that cut the tail before finding the other
  // daemon would change this text, and one that removed and rebound the socket would change the
  // inode.
  const std::string before = slurp(journal);
  const ino_t bound = inode_of(socket);

  auto second = support::run_service(serve_args, env, {}, std::chrono::seconds(5));
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, "another daemon answers on " + socket.string() + "\n");
  EXPECT_EQ(slurp(journal), before);
  EXPECT_EQ(inode_of(socket), bound);
  EXPECT_TRUE(first.running());
}

// The socket's file removed while the service runs (a cleaner of /tmp does
// it): until the service's next look, `call` and a second start say that the
// service holding the folder does not answer; at that look the service makes
// its socket again and serves on; a file put in its place ends it, saying why.
TEST_F(ServeProcess, ARemovedSocketIsToldAndMadeAgain) {
  // The common part of two messages: `call` and the second start word the beginning differently
  // but explain the silent holder alike.
  const std::string lost =
      " holds the folder of " + socket.string() +
      " but does not answer there: it is starting, or its socket file was removed and it "
      "makes it again within 10 s";
  const std::vector<std::string> status = {"call", "status", "--socket", socket.string()};
  // Without a configured home the status at the end would be refused as NOT_READY and not exit
  // with 0.
  support::make_daily_home(dir / "home");
  {
    // Runs with the normal interval between looks, so that both commands below meet the time in
    // which the socket is still missing. The end of this block stops the daemon and frees the
    // folder for the next one.
    support::ServiceProcess daemon(serve_args, env);
    ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
    ASSERT_TRUE(fs::remove(socket));
    const std::string pid = "(pid " + std::to_string(daemon.pid()) + ")";
    // Exit code 3 says that no operation was sent, unlike 2, which stands for wrong usage or a
    // refused start. The holder's pid is known although its socket is gone.
    auto called = support::run_service(status, env);
    EXPECT_EQ(called.exit_code, 3);
    EXPECT_EQ(called.err, socket.string() + ": No such file or directory (os error 2); a service " + pid +
                              lost + "; no operation sent\n");
    auto second = support::run_service(serve_args, env);
    EXPECT_EQ(second.exit_code, 2);
    EXPECT_EQ(second.err, "another daemon " + pid + lost + "\n");
  }

  support::Env quick = env;
  // Shortens the time between two looks, so the test need not wait the 10 s that the message
  // speaks of.
  quick["ZUNOR_TEST_LIMITS"] = "socket_check=50";
  support::ServiceProcess daemon(serve_args, quick);
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  ASSERT_TRUE(fs::remove(socket));
  // The line on stderr is awaited first, as it proves that the socket found next is the one made
  // again.
  ASSERT_TRUE(daemon.wait_for_stderr("control socket " + socket.string() + " was gone; made it again\n"))
      << daemon.err();
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  EXPECT_EQ(support::run_service(status, env).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  // The socket made again must have the same owner-only mode as the first.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Put in place by a rename, so that no look between a removal and a write
  // finds the name free and makes the socket again.
  dir.write("root/daemon/control.sock.new", "");
  fs::rename(socket.string() + ".new", socket);
  // The service ends at its next look.
  for (int i = 0; i < 3000 && daemon.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(daemon.running());
  EXPECT_THAT(daemon.err(),
              HasSubstr("control socket " + socket.string() +
                        " was replaced by another file; ending so that a new start can serve there\n"));
}

// A data folder whose socket path is longer than a socket address holds is
// served, and `call` reaches it.
TEST_F(ServeProcess, ASocketInAFolderOfAnyLengthIsServedAndCalled) {
  // Two folder names of 100 characters each stay within the limit for a single name, while the
  // whole path passes the 108 bytes that sun_path holds on Linux.
  const fs::path deep = dir / std::string(100, 'l') / std::string(100, 'o') / "daemon";
  const fs::path path = deep / "control.sock";
  ASSERT_GT(path.native().size(), 108u);
  support::make_daily_home(dir / "home");
  support::ServiceProcess daemon({"serve", "--home", (dir / "home").string(), "--socket", path.string()},
                                 env);
  ASSERT_TRUE(daemon.wait_for_stderr("pimlax-service on " + path.string() + "\n")) << daemon.err();
  auto called = support::run_service({"call", "status", "--socket", path.string()}, env);
  EXPECT_EQ(called.exit_code, 0) << called.err;
  // Parsed without exceptions: output that is no JSON becomes a discarded value, which contains no
  // key, so the test fails with the text shown instead of throwing.
  EXPECT_TRUE(ordered_json::parse(called.out, nullptr, false).contains("epoch")) << called.out;
}

// A provider's own socket under a home whose path is longer than a socket address holds is
// served, and `call` with the same home and provider reaches it.
TEST_F(ServeProcess, APerDeviceSocketUnderAHomeOfAnyLengthIsServedAndCalled) {
  const fs::path home = dir / std::string(100, 'l') / std::string(100, 'o') / "home";
  const fs::path path = home / "ctl/00000000000000ff/control.sock";
  ASSERT_GT(path.native().size(), 108u);
  support::make_daily_home(home);
  // Shared by both commands and without --socket, so that serve and call must each derive the same
  // path from home and ID.
  const std::vector<std::string> where{"--home", home.string(), "--registry-id", "255"};
  std::vector<std::string> serve{"serve"};
  serve.insert(serve.end(), where.begin(), where.end());
  support::ServiceProcess daemon(serve, env);
  ASSERT_TRUE(daemon.wait_for_stderr("pimlax-service on " + path.string() + "\n")) << daemon.err();
  std::vector<std::string> call{"call", "status"};
  call.insert(call.end(), where.begin(), where.end());
  auto called = support::run_service(call, env);
  EXPECT_EQ(called.exit_code, 0) << called.err;
  EXPECT_TRUE(ordered_json::parse(called.out, nullptr, false).contains("epoch")) << called.out;
}

// The window of a start race made exact: another process holds the
// directory's lock but has not bound yet, and a killed daemon's socket is
// still there. The start is refused and removes, cuts and binds nothing.
TEST_F(ServeProcess, LockHeldBeforeTheBindRefusesTheStartAndTouchesNothing) {
  leave_stale_socket(socket);
  // A torn tail as well as the stale socket, so that a start which cleans up before it holds the
  // lock would be noticed in either file.
  dir.write("root/daemon/journal.jsonl", "{\"kind\":\"write\"}\n{\"kind\":\"op-st");
  const ino_t stale = inode_of(socket);
  {
    const int held =
        ::open((socket.parent_path() / server::kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto refused = support::run_service(serve_args, env, {}, std::chrono::seconds(5));
    ::close(held);
    EXPECT_EQ(refused.exit_code, 2);
    // The holder does not answer on the stale socket: it is starting.
    EXPECT_EQ(refused.err,
              "another daemon (pid " + std::to_string(::getpid()) + ") holds the folder of " +
                  socket.string() +
                  " but does not answer there: it is starting, or its socket file was removed and "
                  "it makes it again within 10 s\n");
    EXPECT_EQ(slurp(journal), "{\"kind\":\"write\"}\n{\"kind\":\"op-st");
    EXPECT_EQ(inode_of(socket), stale);
  }
  struct stat st {};
  ASSERT_EQ(::stat((socket.parent_path() / server::kLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once the lock is free the next start replaces the stale socket.
  support::ServiceProcess daemon(serve_args, env);
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  // The whole "write" record and the new baseline; the torn third piece was cut once the start
  // held the lock.
  EXPECT_EQ(support::json_lines(journal).size(), 2u);
}

// Two starts at once over a killed daemon's socket: exactly one serves,
// the other is refused, and the journal holds one baseline.
TEST_F(ServeProcess, TwoStartsAtOnceGiveOneDaemon) {
  leave_stale_socket(socket);
  for (int round = 0; round < 24; ++round) {
    // Gives each round an empty beginning, so that exactly one baseline can be expected. In the
    // first round there is nothing to remove, which is no error.
    fs::remove(journal);
    support::ServiceProcess a(serve_args, env);
    support::ServiceProcess b(serve_args, env);
    const bool a_serves = a.wait_for_socket(socket, std::chrono::seconds(5));
    const bool b_serves = b.wait_for_socket(socket, std::chrono::seconds(5));
    // Differing results mean that one serves and one does not. Both serving and both refused fail
    // alike.
    ASSERT_NE(a_serves, b_serves) << "round " << round << "\n" << a.err() << b.err();
    const auto& refused = a_serves ? b : a;
    // The winner answers, or is still starting.
    EXPECT_THAT(refused.err(),
                ::testing::AnyOf("another daemon answers on " + socket.string() + "\n",
                                 ::testing::HasSubstr("does not answer there: it is starting")))
        << "round " << round;
    // A single record shows that the refused start did not write a baseline of its own before
    // giving up.
    const auto lines = support::json_lines(journal);
    ASSERT_EQ(lines.size(), 1u) << "round " << round;
    EXPECT_EQ(lines[0]["seq"], 1);
  }  // both killed: the winner's socket is the next round's stale one
}

// A given directory that already exists (as the demo makes it) is narrowed
// too: another user could otherwise list it and read the lane owners.
TEST_F(ServeProcess, AGivenDirectoryAndTheDaemonFilesInItAreOwnerOnly) {
  const fs::path given = dir / "open";
  fs::create_directories(given);
  // Set explicitly, because the mode that create_directories gives depends on the umask.
  ASSERT_EQ(::chmod(given.c_str(), 0755), 0);
  // The child inherits the umask, so it is set just before the start and put back right after.
  // With 022, files made with ordinary modes would be readable by others, so 0600 below must come
  // from the service.
  const mode_t previous = ::umask(022);
  support::ServiceProcess daemon(
      {"serve", "--home", (dir / "home").string(), "--socket", (given / "control.sock").string()}, env);
  ::umask(previous);
  ASSERT_TRUE(daemon.wait_for_socket(given / "control.sock")) << daemon.err();
  // A missing file gives 0, which equals none of the expected modes and so fails the check.
  auto mode_of = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(mode_of(given), 0700u);
  EXPECT_EQ(mode_of(given / "journal.jsonl"), 0600u);
  EXPECT_EQ(mode_of(given / server::kLockName), 0600u);
  EXPECT_EQ(mode_of(given / "control.sock"), 0600u);
}

TEST_F(ServeProcess, CallTalksToTheDaemonAndNeverReadsTheJournal) {
  support::ServiceProcess daemon(serve_args, env);
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  // Spoils the journal under the running daemon. If call read it, the answers below would be a
  // corrupt record instead of what the daemon says.
  dir.write("root/daemon/journal.jsonl", "not a record\n");

  auto unserved = support::run_service({"call", "recipes.list"}, env);
  EXPECT_EQ(unserved.exit_code, 3);
  EXPECT_EQ(unserved.out, "");
  // The daemon's refusal is printed as it came: here that of the status
  // probe, since the home has no configuration.
  EXPECT_THAT(unserved.err, StartsWith(R"({"code":"NOT_READY","message":)"));

  // Zero is not positive. This complaint comes instead of the NOT_READY seen above, so the option
  // is checked before the daemon is asked.
  auto bad_wait = support::run_service({"call", "settings.set", "{}", "--wait-seconds", "0"}, env);
  EXPECT_EQ(bad_wait.exit_code, 3);
  EXPECT_EQ(bad_wait.err, "--wait-seconds requires positive integer seconds; no operation sent\n");

  auto usage = support::run_service({"call", "a", "b", "c"}, env);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, std::string(startup::kCallUsage) + "\n");
}

TEST_F(ServeProcess, BaselineStateRecordOnceWithTheTwelveFingerprints) {
  // The only one of the twelve files that exists at the first start; a file that is missing is
  // recorded as null, not left out.
  dir.write("home/config.json", "abc");
  {
    support::ServiceProcess daemon(serve_args, env);
    ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  }
  auto lines = support::json_lines(journal);
  ASSERT_EQ(lines.size(), 1u);
  const auto& baseline = lines[0];
  EXPECT_EQ(baseline["kind"], "state");
  EXPECT_EQ(baseline["seq"], 1);
  EXPECT_EQ(baseline["baseline"], true);
  EXPECT_EQ(support::keys(baseline), (std::vector<std::string>{"files", "baseline", "seq", "at", "kind"}));
  ASSERT_EQ(baseline["files"].size(), 12u);
  EXPECT_EQ(baseline["files"]["config.json"], "4aa3e4b34416e6c9");
  EXPECT_TRUE(baseline["files"]["settings.json"].is_null());

  // A restart, even after the home changed, adds no second baseline.
  dir.write("home/settings.json", "{}");
  {
    support::ServiceProcess daemon(serve_args, env);
    ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  }
  // The baseline of the first start counts. It is not merely a journal with records that prevents
  // another: in the torn-tail test a journal holding just a "write" record still receives one.
  EXPECT_EQ(support::json_lines(journal).size(), 1u);
}

TEST_F(ServeProcess, TornJournalTailIsCutAtServeStartAndSaidWithItsSize) {
  // The whole record with its newline is 17 bytes and the torn piece 14, so the message speaks of
  // 14 bytes at offset 17.
  const std::string complete = "{\"kind\":\"write\"}\n", torn = "{\"kind\":\"op-st";
  dir.write("root/daemon/journal.jsonl", complete + torn);
  support::ServiceProcess daemon(serve_args, env);
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  // Compared as a whole: the cut is reported before the line that announces the socket, and
  // nothing else is said.
  EXPECT_EQ(daemon.err(), journal.string() + ": cut a torn last record of " + std::to_string(torn.size()) +
                              " bytes at offset " + std::to_string(complete.size()) + "\npimlax-service on " +
                              socket.string() + "\n");
  auto lines = support::json_lines(journal);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["kind"], "state");
  // The earlier record carries no number of its own, yet the new one gets 2, its place in the
  // journal.
  EXPECT_EQ(lines[1]["seq"], 2);
}

// More than a record's worth without a newline is no torn append: serve
// will not cut it, says where it starts, and leaves everything as it was.
TEST_F(ServeProcess, AnUnterminatedRunLongerThanAnyRecordStopsTheStartUntouched) {
  const std::string complete = "{\"kind\":\"state\"}\n";
  // One byte more than 1 MiB, 1048577 in all, and without a newline. Cutting it as a torn append
  // could destroy a large part of a damaged journal.
  const std::string run((std::size_t{1} << 20) + 1, '\0');
  dir.write("root/daemon/journal.jsonl", complete + run);
  auto r = support::run_service(serve_args, env, {}, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, journal.string() + ": " + std::to_string(run.size()) +
                       " bytes without a newline at offset " + std::to_string(complete.size()) +
                       " are longer than any record, not a torn append; left in place\n");
  EXPECT_EQ(slurp(journal), complete + run);
  // The start ended before a socket was made.
  EXPECT_FALSE(fs::exists(socket));
}

// A record nested past the reader's bound is a corrupt record at every
// start, never a crash: in the daemon's journal it stops serve and status;
// in the model home's reservation journal serve starts and says why the
// reservations stay unsettled.
TEST_F(ServeProcess, ADeeplyNestedRecordIsACorruptRecordInEitherJournal) {
  constexpr std::size_t kDepth = 200000;
  // Well-formed JSON with every bracket closed, so only its depth can make it a corrupt record.
  const std::string deep =
      "{\"kind\":\"state\",\"v\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}\n";
  // The good first record shows that the number in the message is the record's place in the file.
  const std::string content = "{\"kind\":\"write\"}\n" + deep;
  dir.write("root/daemon/journal.jsonl", content);
  for (const char* mode : {"serve", "status"}) {
    auto args = serve_args;
    args[0] = mode;
    auto r = support::run_service(args, env, {}, std::chrono::seconds(10));
    // The signal is printed because running out of stack on this depth would end the process by a
    // signal instead of exit code 2.
    EXPECT_EQ(r.exit_code, 2) << mode << " signal " << r.signal;
    EXPECT_EQ(r.err, journal.string() + ": corrupt record 2\n") << mode;
  }
  EXPECT_EQ(slurp(journal), content);

  // The daemon's own journal must be gone, or the start would stop there and not reach the
  // reservations.
  fs::remove(journal);
  dir.write("home/config.json", R"({"schema":1,"bundle":"/nonexistent","host_profile":"p"})");
  const fs::path reservations = dir.write("home/daemon/calibration-journal.jsonl", deep);
  support::ServiceProcess daemon(serve_args, env);
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  // Record 1 this time, as the deep one stands alone in this file. The start goes on, and the
  // status operation repeats the same reason to a client.
  EXPECT_THAT(daemon.err(), HasSubstr("calibration return remains unconfirmed: " + reservations.string() +
                                      ": corrupt record 1\n"));
  const std::string reply =
      support::exchange(socket, R"({"v":1,"kind":"request","id":"c","op":"calibration.status","params":{}})"
                                "\n");
  EXPECT_THAT(reply, HasSubstr(reservations.string() + ": corrupt record 1")) << reply;
  EXPECT_TRUE(daemon.running());
}

// What serve creates is its user's alone whatever the umask, and it keeps
// nothing in a directory that someone else owns or may write: such a start
// is refused with one line naming the directory, before anything is made.
TEST_F(ServeProcess, DirectoriesItCreatesAreOwnerOnlyWhateverTheUmask) {
  // With an umask of 0 nothing is masked out, so a directory shows exactly the mode it was made
  // with. It is put back as soon as the child has inherited it.
  const mode_t previous = ::umask(0);
  support::ServiceProcess daemon(serve_args, env);
  ::umask(previous);
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  for (const fs::path& made : {dir / "root", dir / "root/daemon"})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
}

TEST_F(ServeProcess, DirectoriesOthersCanWriteOrOwnAreRefusedAtStart) {
  const fs::path root = dir / "root", daemon_dir = dir / "root/daemon", given = dir / "given";
  const std::vector<std::string> given_args = {"serve", "--home", (dir / "home").string(), "--socket",
                                               (given / "control.sock").string()};
  // `loose` is the directory that gets the mode and, if `foreign`, another owner; `line` is the
  // whole message. Any write bit for group or others is enough: 0770 and 0703 are refused like
  // 0777. The foreign cases have modes that would pass, so the owner alone is the cause.
  struct Case {
    const char* what;
    fs::path loose;
    mode_t mode;
    bool foreign;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"data root open to all", root, 0777, false, serve_args,
       "data root " + root.string() + " is writable by group or others; refusing to serve"},
      {"data root open to its group", root, 0770, false, serve_args,
       "data root " + root.string() + " is writable by group or others; refusing to serve"},
      {"daemon directory open to others", daemon_dir, 0703, false, serve_args,
       "daemon directory " + daemon_dir.string() + " is writable by group or others; refusing to serve"},
      {"sticky shared socket directory", given, 01777, false, given_args,
       "daemon directory " + given.string() + " is writable by group or others; refusing to serve"},
      {"data root of another user", root, 0700, true, serve_args,
       "data root " + root.string() + " belongs to another user; refusing to serve"},
      {"socket directory of another user", given, 0755, true, given_args,
       "daemon directory " + given.string() + " belongs to another user; refusing to serve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both trees are made anew for each case, since the mode or owner of the last one would
    // otherwise remain.
    fs::remove_all(root);
    fs::remove_all(given);
    fs::create_directories(daemon_dir);
    fs::create_directories(given);
    ASSERT_EQ(::chmod(c.loose.c_str(), c.mode), 0);
    if (c.foreign) {
      if (::geteuid() != 0) continue;  // only root can hand a directory to another user
      ASSERT_EQ(::chown(c.loose.c_str(), 65534, 65534), 0);
    }
    auto r = support::run_service(c.args, env, {}, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.line + "\n");
    // Both directories are empty whichever was refused: not even a lock file was made.
    for (const fs::path& inside : {daemon_dir, given}) EXPECT_TRUE(fs::is_empty(inside)) << inside;
  }
}

// A socket folder named with --socket that is the user's own and open to
// group or others is made owner-only and served in; a link to such a folder
// and a shared sticky one are refused and keep their mode.
TEST_F(ServeProcess, AGivenSocketFolderOfItsOwnIsMadeOwnerOnly) {
  const fs::path given = dir / "given", target = dir / "target";
  // `linked` makes the given path a link to the real folder, and `serves` is the expected outcome.
  // Mode 0777 is narrowed on a folder of one's own but refused behind a link; the sticky bit marks
  // a shared folder, which is refused even when named directly.
  struct Case {
    const char* what;
    mode_t mode;
    bool linked;
    bool serves;
  } cases[] = {
      {"open to its group", 0775, false, true},
      {"open to all", 0777, false, true},
      {"a link to a folder open to all", 0777, true, false},
      {"shared and sticky", 01777, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(given);
    fs::remove_all(target);
    // The real directory in either case. Mode and contents are checked on it, while the arguments
    // and the message use the given path.
    const fs::path folder = c.linked ? target : given;
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.linked) fs::create_directory_symlink(target, given);
    const std::vector<std::string> args = {"serve", "--home", (dir / "home").string(), "--socket",
                                           (given / "c.sock").string()};
    if (c.serves) {
      support::ServiceProcess daemon(args, env);
      ASSERT_TRUE(daemon.wait_for_socket(given / "c.sock")) << daemon.err();
      EXPECT_EQ(fs::status(given).permissions(), fs::perms::owner_all);
      EXPECT_THAT(daemon.err(), ::testing::Not(HasSubstr("keeps its mode")));
    } else {
      auto r = support::run_service(args, env, {}, std::chrono::seconds(10));
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.err,
                "daemon directory " + given.string() +
                    (c.linked ? " is a link to a folder that is writable by group or others (a folder "
                                "reached through a link is not made owner-only: name the folder itself)"
                              : " is writable by group or others") +
                    "; refusing to serve\n");
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0);
      // Masked with 07777 and not 0777, so that a lost sticky bit would be noticed too.
      EXPECT_EQ(info.st_mode & 07777, c.mode);
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
}

// A link planted at the journal's name is refused, not followed: the file
// it points at gets no baseline record.
TEST_F(ServeProcess, ALinkAtTheJournalsNameIsRefused) {
  const fs::path victim = dir.write("victim.jsonl", "{\"kind\":\"write\"}\n");
  fs::create_directories(journal.parent_path());
  fs::create_symlink(victim, journal);
  auto r = support::run_service(serve_args, env, {}, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 2);
  // ELOOP is what an open that must not follow links gives when the last name is one. The target's
  // content is then checked, as following the link would have added a baseline to it.
  EXPECT_EQ(r.err, journal.string() + ": " + std::strerror(ELOOP) + "\n");
  EXPECT_EQ(slurp(victim), "{\"kind\":\"write\"}\n");
}

// --help is asked for: every mode a line, and where the ops are listed.
TEST_F(ServeProcess, HelpListsEveryModeAndWhereTheOpsAreListed) {
  const std::string reference = slurp(fs::path(ZUNOR_SOURCE_DIR) / "docs" / "reference.md");
  for (const char* flag : {"--help", "-h"}) {
    auto r = support::run_service({flag}, env);
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    for (const char* mode : {"serve", "status", "models", "classify", "call OP [PARAMS_JSON]"})
      EXPECT_THAT(r.out, HasSubstr("\n  " + std::string(mode) + " ")) << flag;
    // Help quotes a heading of the reference. The text searched for is 20 characters long with its
    // opening quote, so the heading starts 20 further on and ends before the next quote.
    const auto quoted = r.out.find("docs/reference.md, \"");
    ASSERT_NE(quoted, std::string::npos) << r.out;
    const auto from = quoted + 20;
    const std::string heading = r.out.substr(from, r.out.find('"', from) - from);
    // Matched with its line breaks, so renaming the section in the document without changing the
    // help text fails here.
    EXPECT_THAT(reference, HasSubstr("\n## " + heading + "\n")) << heading;
  }
  EXPECT_FALSE(fs::exists(dir / "root"));
}

TEST_F(ServeProcess, BadPortEndsTheStartAfterTheBind) {
  auto args = serve_args;
  // Port 0 is outside the range. The line announcing the socket stands before the complaint, so by
  // then the journal has its baseline and the socket is bound.
  args.insert(args.end(), {"--mcp-http-port", "0"});
  auto r = support::run_service(args, env);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "pimlax-service on " + socket.string() + "\n--mcp-http-port requires 1..65535\n");
  // The socket file stays behind as a stale one; the next start removes it.
  EXPECT_EQ(support::json_lines(journal).size(), 1u);
  support::ServiceProcess daemon(serve_args, env);
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
}

}  // namespace
