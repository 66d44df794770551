/*
 * Pins down what the probes accept and refuse, starting with pure text functions and ending with
 * live sockets and processes. The first tests run tables of literal bytes and JSON through the
 * request builder, the reply parser, the chunk decoder and the entry matcher; the endpoint tests
 * then check whole exchanges with a local HTTP server. Broker tests put sockets in a temporary
 * directory and check which reply wins under an absolute deadline. Failure shows as an empty
 * optional, a JSON null or false, so the tests compare values and expect no exceptions.
 */
#include "observe/probes.h"

#include "platform/timing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

using nlohmann::ordered_json;

// The path prefix is joined to "/models", so "/api" gives "/api/models" and an empty prefix still
// gives a path with a leading slash. "Connection: close" asks the server to hang up after
// replying, which ends a body sent without a length.
TEST(ProbesHttp, RequestBytes) {
  EXPECT_EQ(probes::http_request("/api", "localhost:8080"),
            "GET /api/models HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(probes::http_request("", "127.0.0.1:8000"),
            "GET /models HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n\r\n");
}

// A declared length must equal the bytes after the blank line: for "body", 4 passes while 3 and 5
// both fail. Signs, a repeated length and a value too large for 64 bits are refused, but spaces
// around the number are not. With no length the body runs to the end of the input. The only
// transfer coding accepted is a single "chunked", in whatever letter case, and not together with a
// length.
TEST(ProbesHttp, ReplyBody) {
  const std::optional<std::string> none;
  struct Case {
    std::string reply;
    // An empty optional means the reply was refused, which is different from a reply whose body is
    // the empty string.
    std::optional<std::string> body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", "body"},
      {"HTTP/1.0 200\r\n\r\nto the end", "to the end"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nbody", none},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbody", none},
      {"HTTP/1.1 200 OK\r\nContent-Length: +4\r\n\r\nbody", none},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nbody", none},
      {"HTTP/1.1 200 OK\r\nContent-Length:   4  \r\n\r\nbody", "body"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nbody", none},
      {"HTTP/1.1 404 Not Found\r\n\r\n", none},
      {"HTTP/2 200\r\n\r\n", none},
      {"http/1.1 200\r\n\r\n", none},
      {"HTTP/1.1 2000\r\n\r\n", none},
      {"HTTP/1.1\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nX-Other: 1\r\n\r\nok", "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", none},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", "body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n4\r\nbody\r\n0\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
       none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", none},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\nraw", "raw"},
      {"", none},
  };
  // The input is added to the failure message because all cases share this one line, and the line
  // number alone would not tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(probes::http_body(c.reply), c.body) << c.reply;
}

// Chunk sizes are hexadecimal in either case, so "A" and "a" both mean 10 bytes. Text after ";" in
// a size line is dropped, and trailer lines are skipped but still need a colon. The data must end
// exactly at the blank line after the zero chunk; one extra byte refuses it all. The size
// 10000000000000000 is 2^64 and does not fit in 64 bits. ffffffffffffffff does fit, but adding 2
// for the line end would wrap to 1, so a bounds check must not rely on that sum.
TEST(ProbesHttp, Dechunk) {
  const std::optional<std::string> none;
  struct Case {
    std::string chunked;
    std::optional<std::string> body;
  } cases[] = {
      {"4\r\nbody\r\n0\r\n\r\n", "body"},
      {"4\r\nbody\r\n0\r\n\r\nx", none},
      {"4;name=value\r\nbody\r\n0\r\nTrailer: yes\r\n\r\n", "body"},
      {"3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789"},
      {"a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"0\r\n\r\n", ""},
      {"0\r\nno colon\r\n\r\n", none},
      {"0\r\nA: b\r\n", none},
      {"0\r\n", none},
      {"4\r\nbod\r\n0\r\n\r\n", none},
      {"4\r\nbodyX\r\n0\r\n\r\n", none},
      {"4\r\nbody", none},
      {"\r\nbody\r\n0\r\n\r\n", none},
      {"g\r\n", none},
      {"+4\r\nbody\r\n0\r\n\r\n", none},
      {"10000000000000000\r\n", none},
      {"ffffffffffffffff\r\nx\r\n", none},
      {"4\r\n", none},
  };
  for (const auto& c : cases) EXPECT_EQ(probes::dechunk(c.chunked), c.body) << c.chunked;
}

// Without an expectation only a string id equal to the model name counts. With a runtime instance,
// id and instance must both match, and an empty instance matches nothing. With the shared form, an
// entry carrying model and runtime is judged by those, so id "zz" still passes, while an entry
// with neither falls back to its id. A runtime key holding null does not get that fallback.
TEST(ProbesHttp, ModelEntryMatching) {
  auto j = [](const char* text) { return ordered_json::parse(text); };
  const auto instance = j(R"({"runtime_instance": "r1"})");
  const auto empty_instance = j(R"({"runtime_instance": ""})");
  // The library's own equality treats 1 and 1.0 as the same number, yet the case with {"m": 1.0}
  // must fail, so the matcher has to compare number types as well.
  const auto shared = j(R"({"model": {"m": 1}, "tag": "t", "boot": "b", "registry_id": "0x1"})");
  const auto shared_no_tag = j(R"({"model": {"m": 1}, "tag": "", "boot": "b", "registry_id": "0x1"})");
  struct Case {
    const char* entry;
    // A pointer, so that nullptr can mean "nothing expected", which is not the same as an
    // expectation with empty fields.
    const ordered_json* expectation;
    bool matches;
  } cases[] = {
      {R"({"id": "m"})", nullptr, true},
      {R"({"id": "other"})", nullptr, false},
      {R"({"id": 5})", nullptr, false},
      {R"("m")", nullptr, false},
      {R"({"id": "m", "runtime_instance": "r1"})", &instance, true},
      {R"({"id": "m", "runtime_instance": "r2"})", &instance, false},
      {R"({"id": "x", "runtime_instance": "r1"})", &instance, false},
      {R"({"id": "m", "runtime_instance": ""})", &empty_instance, false},
      {R"({"id": "m"})", &shared, true},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "t", "boot": "b", "registry_id": "0x1"}})",
       &shared, true},
      {R"({"id": "zz", "model": {"m": 1}, "runtime": {"tag": "t", "boot": "b", "registry_id": "0x1"}})",
       &shared, true},
      {R"({"id": "m", "model": {"m": 1.0}, "runtime": {"tag": "t", "boot": "b", "registry_id": "0x1"}})",
       &shared, false},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "u", "boot": "b", "registry_id": "0x1"}})",
       &shared, false},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "t", "boot": "c", "registry_id": "0x1"}})",
       &shared, false},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "t", "boot": "b"}})", &shared, false},
      {R"({"id": "m", "model": {"m": 1}, "runtime": {"tag": "", "boot": "b", "registry_id": "0x1"}})",
       &shared_no_tag, false},
      {R"({"id": "m", "runtime": null})", &shared, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(probes::models_entry_matches(j(c.entry), "m", c.expectation), c.matches) << c.entry;
}

// ---- owner broker probe ----

#include "support/child_process.h"
#include "support/fake_servers.h"
#include "support/temp_dir.h"

#include <unistd.h>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using support::FakeBroker;

// A deadline is a point in time, not a duration. Calling this inside each probe call gives that
// probe its full allowance; one stored value would be used up by the probes before it.
probes::Deadline in(std::chrono::milliseconds d) { return probes::Clock::now() + d; }

}  // namespace

// The socket and the reply are both null when nobody answered, and the tests below rely on that
// pair of nulls too.
TEST(ProbesOwner, EmptyListAnswersNullAtOnce) {
  auto [socket, reply] = probes::probe_owners({}, std::nullopt, in(10s));
  EXPECT_TRUE(socket.is_null());
  EXPECT_TRUE(reply.is_null());
}

TEST(ProbesOwner, AssemblesASplitReplyAndSendsTheExactRequest) {
  support::TempDir dir;
  // The JSON is split across two writes 50 ms apart, so a probe that parsed after its first read
  // would fail. The newline ends the reply, and the bytes behind it must not reach the parser.
  FakeBroker broker(dir / "b.sock", {.chunks = {"{\"state\":", " \"ready\"}\ntrailing bytes"}, .gap = 50ms});
  // Nothing listens on the second path. A failed connection there must not spoil the answer from
  // the first.
  auto [socket, reply] = probes::probe_owners({broker.path(), dir / "missing.sock"}, std::nullopt, in(10s));
  EXPECT_EQ(socket, broker.path().string());
  EXPECT_EQ(reply.dump(), R"({"state":"ready"})");
  // An assertion that stops the test, because the next line indexes the first request and would
  // read past an empty list.
  ASSERT_EQ(broker.requests().size(), 1u);
  EXPECT_EQ(broker.requests()[0], "{\"op\": \"status\", \"include_events\": false}\n");
  // The 42 bytes include the closing newline, which ends the request line.
  EXPECT_EQ(probes::BROKER_REQUEST.size(), 42u);
}

TEST(ProbesOwner, OnlyTheExpectedEventsPathWins) {
  support::TempDir dir;
  FakeBroker wrong(dir / "a.sock", {.chunks = {R"({"events_path": "/other", "state": "ready"})"
                                               "\n"}});
  // The right one answers in two parts, so the wrong reply usually comes
  // first and is the one dropped.
  FakeBroker right(dir / "b.sock",
                   {.chunks = {R"({"events_path": "/ev/native.stdout",)", R"( "state": "busy"})"
                                                                          "\n"},
                    .gap = 100ms});
  // Both brokers send a well-formed object with a state. Only the events path differs, so it alone
  // decides the winner.
  auto [socket, reply] =
      probes::probe_owners({wrong.path(), right.path()}, std::filesystem::path("/ev/native.stdout"), in(10s));
  EXPECT_EQ(socket, right.path().string());
  EXPECT_EQ(reply["state"], "busy");
  // Both requests are sent before any reply is read, but the fake broker
  // may only come to accept its connection after the probe has returned.
  const auto until = probes::Clock::now() + 10s;
  while (wrong.requests().empty() && probes::Clock::now() < until) std::this_thread::sleep_for(5ms);
  // These counts have to be read before the probe further down, which connects to the same broker
  // a second time.
  EXPECT_EQ(wrong.connections(), 1);
  EXPECT_EQ(wrong.requests(), std::vector<std::string>{std::string(probes::BROKER_REQUEST)});

  // Asked on its own, the wrong broker still yields null: a reply with another events path is not
  // kept as a second choice.
  auto none = probes::probe_owners({wrong.path()}, std::filesystem::path("/ev/native.stdout"), in(10s));
  EXPECT_TRUE(none.first.is_null());
}

// The first three fail in different ways: valid JSON that is not an object, text that is not JSON,
// and a line cut off by a close before its newline. Each costs just its own reply, and the fourth
// broker still wins.
TEST(ProbesOwner, BadRepliesAreDroppedAndTheOthersStillCount) {
  support::TempDir dir;
  FakeBroker array(dir / "1.sock", {.chunks = {"[1, 2]\n"}});
  FakeBroker garbage(dir / "2.sock", {.chunks = {"not json\n"}});
  FakeBroker cut(dir / "3.sock", {.chunks = {"{\"state\": \"rea"}, .close_after = true});
  FakeBroker slow(dir / "4.sock", {.chunks = {"{\"state\": \"late\"}\n"}, .gap = 0ms});
  const auto start = probes::Clock::now();
  auto [socket, reply] =
      probes::probe_owners({array.path(), garbage.path(), cut.path(), slow.path()}, std::nullopt, in(10s));
  EXPECT_EQ(socket, slow.path().string());
  EXPECT_EQ(reply["state"], "late");
  // Half of the 10 s deadline. A probe that kept waiting on the dropped brokers would run past it.
  EXPECT_LT(probes::Clock::now() - start, 5s);
}

TEST(ProbesOwner, SilentBrokerCostsOnlyTheDeadline) {
  support::TempDir dir;
  FakeBroker silent(dir / "s.sock", {.chunks = {}, .silent = true});
  const auto start = probes::Clock::now();
  auto [socket, reply] = probes::probe_owners({silent.path()}, std::nullopt, in(300ms));
  EXPECT_TRUE(socket.is_null());
  EXPECT_TRUE(reply.is_null());
  // The start time is taken before the deadline is computed, so a probe that waits until its
  // deadline cannot measure less than 300 ms. The 5 s bound below leaves room for a loaded
  // machine.
  EXPECT_GE(probes::Clock::now() - start, 300ms);
  EXPECT_LT(probes::Clock::now() - start, 5s);
}

TEST(ProbesOwner, ReplySizeLimit) {
  support::TempDir dir;
  auto padded = [](std::size_t total) {
    // {"pad":"xxx..."}\n of exactly `total` bytes.
    const std::string head = "{\"pad\":\"", tail = "\"}\n";
    // The filler is what remains after 8 bytes of head and 3 of tail. The total must be at least
    // 11, or the unsigned subtraction wraps to a huge length.
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  FakeBroker exact(dir / "e.sock", {.chunks = {padded(probes::BROKER_REPLY_LIMIT)}});
  auto [socket, reply] = probes::probe_owners({exact.path()}, std::nullopt, in(20s));
  EXPECT_EQ(socket, exact.path().string());
  // The limit counts the whole line with its newline, so a reply of exactly that size passes with
  // a pad 11 bytes shorter. One byte more, as below, loses the reply.
  EXPECT_EQ(reply["pad"].get<std::string>().size(), probes::BROKER_REPLY_LIMIT - 11);

  FakeBroker over(dir / "o.sock", {.chunks = {padded(probes::BROKER_REPLY_LIMIT + 1)}});
  EXPECT_TRUE(probes::probe_owners({over.path()}, std::nullopt, in(20s)).second.is_null());
}

TEST(ProbesOwner, PeerOfAnotherUserIsNeverAsked) {
  // Only root can start the broker under user id 65534, so other users skip the test instead of
  // failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a broker as another user";
  support::TempDir dir;
  // The broker runs as a different user and must be able to create its socket in this directory.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto socket = dir / "other.sock";
  support::ChildProcess broker({"/usr/bin/python3", ZUNOR_FIXTURES_DIR "/resident_owner.py", "serve",
                                "--state-dir", dir.path().string(), "--socket", socket.string(), "--reply",
                                R"({"state": "ready"})", "--uid", "65534"},
                               "ready");
  // The last argument is the user id the peer must have. Here it is root's 0 while the broker runs
  // as 65534, so the result is null.
  EXPECT_TRUE(probes::probe_owners({socket}, std::nullopt, in(10s), ::geteuid()).second.is_null());
  // The same broker answers when no user is required.
  EXPECT_EQ(probes::probe_owners({socket}, std::nullopt, in(10s)).second["state"], "ready");
  EXPECT_EQ(probes::probe_owners({socket}, std::nullopt, in(10s), 65534u).second["state"], "ready");
}

// The product's cap is 5 s; a shorter one shows the same thing.
TEST(ProbesOwner, OwnerStatusCapsTheDeadlineAtTheProbeLimit) {
  // This has to be a named local. An unnamed object would be destroyed at the end of this
  // statement, before the probes below run.
  const timing::ScopedLimit cap(timing::Limit::probe, 500ms);
  support::TempDir dir;
  FakeBroker silent(dir / "s.sock", {.chunks = {}, .silent = true});
  const auto start = probes::Clock::now();
  EXPECT_TRUE(probes::owner_status_until(silent.path(), in(60s)).is_null());
  const auto took = probes::Clock::now() - start;
  EXPECT_GE(took, 490ms);
  // Far below the 60 s passed in, which shows that the shorter cap decided and not the caller's
  // deadline.
  EXPECT_LT(took, 30s);

  FakeBroker answering(dir / "a.sock", {.chunks = {R"({"state": "unloaded", "events_path": "/x"})"
                                                   "\n"}});
  EXPECT_EQ(probes::owner_status_until(answering.path(), in(10s))["state"], "unloaded");
}

// ---- children check ----

TEST(ProbesChildren, OutOfRangePidsAreRefusedWithoutRunningAnything) {
  // 2147483648 is one more than the largest signed 32-bit value and would turn negative if
  // narrowed to that size. False therefore also covers "cannot tell", and just true confirms that
  // a process has no children.
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2147483648}})
    EXPECT_FALSE(probes::childless_until(pid, in(10s))) << pid;
}

TEST(ProbesChildren, SeesChildrenOfAProcess) {
  support::ChildProcess lone({"/bin/sleep", "30"});
  EXPECT_TRUE(probes::childless_until(lone.pid(), in(10s)));
  // The shell starts its child before it prints "ready", so the child exists once that word is
  // seen. The closing wait keeps the shell alive as the parent.
  support::ChildProcess parent({"/bin/sh", "-c", "sleep 30 & echo ready; wait"}, "ready");
  EXPECT_FALSE(probes::childless_until(parent.pid(), in(10s)));
}

// ---- HTTP probe ----

namespace {

// Deriving the length from the body keeps the length check out of the way, so a failing case fails
// for the reason it was written for.
std::string ok_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The test's own process is certain to be running, so the process check passes and the other
// arguments decide the result.
const ordered_json self_pid = static_cast<std::int64_t>(::getpid());

}  // namespace

TEST(ProbesHttpEndpoint, SendsTheExactRequestForLocalhostAndNumericAuthorities) {
  support::FakeHttp server(ok_reply(R"({"data": [{"id": "m"}]})"));
  const std::string port = std::to_string(server.port());
  EXPECT_TRUE(probes::http_endpoint_ok("m", "http://localhost:" + port + "/api", self_pid, in(10s), nullptr));
  EXPECT_TRUE(probes::http_endpoint_ok("m", "http://127.0.0.1:" + port, self_pid, in(10s), nullptr));
  // This call does reach the server and fails on the listed id, which is why three requests are
  // expected below and not two.
  EXPECT_FALSE(probes::http_endpoint_ok("other", "http://127.0.0.1:" + port, self_pid, in(10s), nullptr));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The Host header repeats the authority as the URL wrote it; "localhost" is not replaced by the
  // address it resolves to.
  EXPECT_EQ(requests[0],
            "GET /api/models HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1], "GET /models HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n");
}

TEST(ProbesHttpEndpoint, RefusesWithoutConnecting) {
  support::FakeHttp server(ok_reply(R"({"data": [{"id": "m"}]})"));
  const std::string port = std::to_string(server.port());
  struct Case {
    // JSON values and not strings or integers, because wrong types are part of the table: a null
    // model, a numeric model, a process id given as 1.0 or as "1".
    ordered_json model, url, pid;
  } cases[] = {
      {"m", "https://127.0.0.1:" + port, self_pid},
      {"m", "http://example.invalid:" + port, self_pid},
      {"m", "http://localhost", self_pid},
      {"m", "http://127.0.0.1:99999", self_pid},
      {"m", "HTTP://127.0.0.1:" + port, self_pid},
      {"m", "http://127.0.0.1:" + port, 0},
      {"m", "http://127.0.0.1:" + port, -4},
      {"m", "http://127.0.0.1:" + port, 1.0},
      {"m", "http://127.0.0.1:" + port, 4294967295u},
      {"m", "http://127.0.0.1:" + port, "1"},
      {"m", ordered_json(), self_pid},
      {5, "http://127.0.0.1:" + port, self_pid},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(probes::http_endpoint_ok(c.model, c.url, c.pid, in(10s), nullptr)) << c.url << " " << c.pid;
  // The server would have given a good answer for "m", so zero connections show that the refusals
  // came from checking the arguments first.
  EXPECT_EQ(server.connections(), 0);
}

TEST(ProbesHttpEndpoint, ProcessOfAnotherUserCountsAsAlive) {
  support::FakeHttp server(ok_reply(R"({"data": [{"id": "m"}]})"));
  // Process 1 usually belongs to root, so an ordinary user may be denied a signal to it although
  // it exists. The mapped IPv6 address is tried first, and the plain one only if that fails, so a
  // host without IPv6 passes too.
  EXPECT_TRUE(probes::http_endpoint_ok("m", "http://[::ffff:127.0.0.1]:" + std::to_string(server.port()), 1,
                                       in(10s), nullptr) ||
              probes::http_endpoint_ok("m", "http://127.0.0.1:" + std::to_string(server.port()), 1, in(10s),
                                       nullptr));
}

TEST(ProbesHttpEndpoint, RuntimeInstanceNeedsExactlyOneEntry) {
  const auto expectation = ordered_json::parse(R"({"runtime_instance": "r1"})");
  support::FakeHttp one(ok_reply(R"({"data": [{"id": "m", "runtime_instance": "r1"}]})"));
  support::FakeHttp two(ok_reply(
      R"({"data": [{"id": "m", "runtime_instance": "r1"}, {"id": "m", "runtime_instance": "r2"}]})"));
  auto url = [](const support::FakeHttp& s) { return "http://127.0.0.1:" + std::to_string(s.port()); };
  EXPECT_TRUE(probes::http_endpoint_ok("m", url(one), self_pid, in(10s), &expectation));
  // The first entry matches on its own, but a second one with the same id makes the answer
  // ambiguous and the whole list is refused.
  EXPECT_FALSE(probes::http_endpoint_ok("m", url(two), self_pid, in(10s), &expectation));

  // The request id takes the place of the runtime instance: "r1" equals what the server lists and
  // passes, "r9" does not.
  const auto vllm = ordered_json{{"model_id", "m"}, {"url", url(one)}, {"request_id", "r1"}};
  EXPECT_TRUE(probes::vllm_http_ok(vllm, ::getpid()));
  auto other = vllm;
  other["request_id"] = "r9";
  EXPECT_FALSE(probes::vllm_http_ok(other, ::getpid()));
}

TEST(ProbesHttpEndpoint, RepliesOutsideTheRulesFail) {
  // The list in this body is valid and names "m", and the reply declares no length. The pad alone
  // fills the limit, so size is the only reason left to refuse it.
  const std::string big_body =
      R"({"data": [{"id": "m"}], "pad": ")" + std::string(probes::HTTP_REPLY_LIMIT, 'x') + "\"}";
  const std::string replies[] = {
      "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n",
      ok_reply(R"({"data": {"id": "m"}})"),
      ok_reply("not json"),
      "HTTP/1.1 200 OK\r\n\r\n" + big_body,
      "",
  };
  for (const auto& reply : replies) {
    support::FakeHttp server(reply);
    EXPECT_FALSE(probes::http_endpoint_ok("m", "http://127.0.0.1:" + std::to_string(server.port()), self_pid,
                                          in(20s), nullptr))
        << reply.substr(0, 60);
  }
  // Past the deadline nothing is sent.
  support::FakeHttp server(ok_reply(R"({"data": [{"id": "m"}]})"));
  EXPECT_FALSE(probes::http_endpoint_ok("m", "http://127.0.0.1:" + std::to_string(server.port()), self_pid,
                                        probes::Clock::now() - 1s, nullptr));
  EXPECT_EQ(server.connections(), 0);
}
