// The control-socket client's transport, envelope and texts, against the
// scripted socket: frames at the size limits, replies the service never
// gives, silence and a full backlog.
#include <filesystem>
#include <ostream>
#include <regex>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/daemon_client.h"
#include "language_scope.h"
#include "scripted_control_socket.h"
#include "temp_dir.h"

using nlohmann::json;

namespace {

// Builds the smallest reply the client accepts, echoing the request's id, since a reply under
// another id is rejected. The envelope tests send it as it is, and `changed` spoils one member of
// it at a time.
json success(const std::string& id, const json& result = json::object()) {
  return {{"v", 1}, {"kind", "response"}, {"id", id}, {"ok", true}, {"result", result}};
}

// Both the fake socket and the client take their path from here, so they meet at the same file in
// the test's own folder.
std::string socketIn(const TempDir& dir) { return dir / "daemon/control.sock"; }

// ---- framing limits -------------------------------------------------------

struct FramingCase {
  const char* name;
  // Counts the closing line feed, as `lineOf` does, so a limit of N bytes covers N - 1 bytes of
  // content.
  std::size_t frameBytes;
  // Absent: the socket never answers. `std::nullopt` with `replyBytes`: a
  // line of that many bytes, made when the test runs rather than at every
  // start of the test program.
  std::optional<std::string> reply;
  // A duration in seconds from the start of the exchange, unlike the deadline `call` takes, which
  // is a point on `DaemonClient::now()`'s clock.
  double timeout;
  std::optional<std::string> failure;  // absent: the reply comes back whole
  // Connections the fake must have seen. Zero shows that a request was refused before the client
  // even connected.
  int connections;
  // Zero means that `reply` decides; any other value takes precedence over `reply`.
  std::size_t replyBytes = 0;
};
// Listed by its name, not its bytes.
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

// `bytes` is the whole length including the line feed, so `lineOf(10)` is nine spaces and a line
// feed. It must be at least 1: zero would wrap around in the unsigned subtraction.
std::string lineOf(std::size_t bytes) { return std::string(bytes - 1, ' ') + "\n"; }

class FramingLimits : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingLimits, RefusesPastTheLimitsAndAcceptsAtThem) {
  const auto& c = GetParam();
  // Leaves three situations: a generated line, a literal reply, or no reply at all. An empty
  // literal is still a reply, as it is present, and stands for a peer that closes without sending
  // a byte.
  const std::optional<std::string> reply = c.replyBytes ? lineOf(c.replyBytes) : c.reply;
  TempDir dir;
  std::optional<ScriptedControlSocket::Script> script;
  // The script owns a copy of the text. Without a script the fake stays silent, which is what the
  // deadline case needs.
  if (reply) script = [line = *reply](const std::string&) { return line; };
  ScriptedControlSocket fake(socketIn(dir), script);
  const DaemonClient client(socketIn(dir), "operator", std::nullopt);

  // Sends the raw frame with no envelope around it, so only the size and line rules are tested
  // here; the content need not be JSON.
  const auto got = client.exchange(lineOf(c.frameBytes), c.timeout);
  // Checked before the branch on the outcome, so that it holds for refused and for accepted
  // exchanges alike.
  EXPECT_EQ(fake.connections(), c.connections);
  if (c.failure) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.description(), "zuNOR daemon unreachable: " + *c.failure);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.description();
  EXPECT_EQ(got->size(), reply->size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of up to 16 MiB; the
  // size check above gives the readable hint.
  EXPECT_TRUE(*got == *reply);
  ASSERT_EQ(fake.requests().size(), 1u);
  // The fake records a request without its line feed, hence one byte less: 1,048,575 for the
  // largest request.
  EXPECT_EQ(fake.requests()[0].size(), c.frameBytes - 1);
}

// Both limits are tested at the last accepted size and one byte past it: 1,048,576 bytes for a
// request and 16,777,216 for a reply, line feed included. The oversized reply does end in a line
// feed, yet is refused, so finding the end of the line does not excuse its length. Complete JSON
// without a line feed counts as no reply. The name of a case becomes part of the test's name, so
// it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Exchange, FramingLimits,
    ::testing::Values(
        FramingCase{"LargestRequestIsSent", 1'048'576, "ok\n", 10, std::nullopt, 1},
        FramingCase{"OneByteMoreIsNeverSent", 1'048'577, "ok\n", 10, "request too large", 0},
        FramingCase{"LargestReplyIsAccepted", 10, std::nullopt, 10, std::nullopt, 1, 16'777'216},
        FramingCase{"OneByteMoreIsRefusedThoughItEndsTheLine", 10, std::nullopt, 10, "reply too large", 1,
                    16'777'217},
        FramingCase{"ClosedWithoutLineFeed", 10, R"({"v":1})", 10, "no reply", 1},
        FramingCase{"ClosedWithoutAnyByte", 10, "", 10, "no reply", 1},
        FramingCase{"SilentPeerMeetsTheDeadline", 10, std::nullopt, 0.3, "exchange deadline exceeded", 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// No fake is started and the `daemon` folder does not exist, so connecting fails in the system.
// The message must carry the full path and the system's own words, which tell the user where a
// service was expected.
TEST(DaemonClientTransport, NoServiceListeningNamesTheSocketAndTheSystemText) {
  TempDir dir;
  const DaemonClient client(dir / "daemon/control.sock", "operator", std::nullopt);
  const auto got = client.call("status", json::object());
  ASSERT_NE(got.failure(), nullptr);
  EXPECT_EQ(got.failure()->kind, DaemonClient::Failure::unreachable);
  EXPECT_EQ(got.description(),
            "zuNOR daemon unreachable: " + (dir / "daemon/control.sock") + ": No such file or directory");
}

// A path of any length is tried, through its folder past the address field;
// only a socket's own name too long even that way is refused, by the system.
TEST(DaemonClientTransport, SocketPathsOfAnyLengthAreTried) {
  TempDir dir;
  // The folder is created so that in the long case, too, the missing piece is the socket itself.
  const std::string deep = dir / std::string(100, 'f');
  std::filesystem::create_directories(deep);
  // Pads the socket's name until the whole path has exactly `bytes` characters. With a
  // 20-character folder, 103 gives 20 + 1 + 82. The folder must be shorter than `bytes` - 1, or
  // the unsigned subtraction wraps; lengths past 150 go into the deep folder so that the socket's
  // own name stays short.
  const auto pathOf = [&](std::size_t bytes) {
    const std::string folder = bytes > 150 ? deep : dir.path();
    return folder + "/" + std::string(bytes - folder.size() - 1, 's');
  };
  // The address field holds 104 bytes on macOS and 108 on Linux, so these lengths fall just below
  // and at each size, with 200 well past both. Each must end in "No such file or directory", which
  // shows that the path was really tried and not rejected for its length.
  for (const std::size_t bytes : {103, 104, 107, 108, 200}) {
    const auto got = DaemonClient(pathOf(bytes), "operator", std::nullopt).call("status", json::object());
    EXPECT_EQ(got.description(), "zuNOR daemon unreachable: " + pathOf(bytes) + ": No such file or directory")
        << bytes;
  }
  // Here the length sits in the last component, which going through the folder cannot shorten. The
  // failure keeps the usual prefix and path, and only the system's text differs.
  const std::string ownNameTooLong = dir.path() + "/" + std::string(100, 'n');
  const auto refused = DaemonClient(ownNameTooLong, "operator", std::nullopt).call("status", json::object());
  EXPECT_EQ(refused.description(), "zuNOR daemon unreachable: " + ownNameTooLong + ": File name too long");
}

// Uses a bare listener instead of the scripted socket, because the queue fills up only if nobody
// accepts.
TEST(DaemonClientTransport, FullBacklogIsRetriedUntilTheDeadline) {
  TempDir dir;
  const std::string path = dir / "busy.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the field, so the path stays
  // null-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  // Fill the backlog, never accepting, until the kernel refuses for now.
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, because a blocking connect to a full backlog would wait here and hang the
    // test; this way the kernel answers EAGAIN.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Stored before connecting, so the descriptor that gets refused is closed at the end as well,
    // and the accepted ones keep their places in the queue meanwhile.
    waiting.push_back(fd);
    // EAGAIN is the sign that the backlog is full. The loop looks for it instead of assuming how
    // many connections a backlog of 0 admits; 64 only bounds the search.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EAGAIN) break;
  }

  const auto got = DaemonClient(path, "operator", std::nullopt)
                       .call("status", json::object(), std::nullopt, std::nullopt, DaemonClient::now() + 0.3);
  // The text must be the deadline's and not the system's for EAGAIN: a full queue is a reason to
  // wait and try again, not a failure in itself.
  EXPECT_EQ(got.description(), "zuNOR daemon unreachable: exchange deadline exceeded");
  for (int fd : waiting) close(fd);
  close(listener);
}

// ---- the envelope ---------------------------------------------------------

TEST(DaemonClientEnvelope, CarriesAFreshUpperCaseIdAndBothExpectationsOrNeither) {
  TempDir dir;
  ScriptedControlSocket fake(socketIn(dir), envelopeReply([](const std::string& id) { return success(id); }));
  const DaemonClient client(socketIn(dir), "operator", std::nullopt);
  // An expectation is sent only as a pair. The first call gives epoch and revision and both go
  // out; the next two each lack one, and then the other must be dropped too.
  ASSERT_TRUE(client.call("metal.stop", {{"model", "m"}}, "e1-2", 7).ok());
  ASSERT_TRUE(client.call("metal.stop", {{"model", "m"}}, "e1-2", std::nullopt).ok());
  ASSERT_TRUE(client.call("metal.stop", {{"model", "m"}}, std::nullopt, 7).ok());

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);
  const json both = json::parse(sent[0]);
  EXPECT_EQ(both["v"], 1);
  EXPECT_EQ(both["kind"], "request");
  EXPECT_EQ(both["op"], "metal.stop");
  EXPECT_EQ(both["params"], (json{{"model", "m"}}));
  EXPECT_EQ(both["expected_epoch"], "e1-2");
  EXPECT_EQ(both["expected_revision"], 7);
  // The form of a random UUID in upper case: the third group starts with the version digit 4 and
  // the fourth with 8, 9, A or B. The match covers the whole id, so nothing may precede `app-` or
  // follow the last group.
  const std::regex uuid4("app-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(both["id"].get<std::string>(), uuid4)) << both["id"];
  for (const auto& line : {sent[1], sent[2]}) {
    const json one = json::parse(line);
    EXPECT_FALSE(one.contains("expected_epoch")) << line;
    EXPECT_FALSE(one.contains("expected_revision")) << line;
    // Both later ids are compared with the first, so an id made once per client instead of once
    // per call would fail here.
    EXPECT_NE(one["id"], both["id"]);
  }
}

// The deadline is checked before connecting, so no connection is seen at all. The text names the
// operation and says that it was not sent, which tells the caller that the service did nothing.
TEST(DaemonClientEnvelope, ADeadlineAlreadyPassedSendsNothing) {
  TempDir dir;
  ScriptedControlSocket fake(socketIn(dir), envelopeReply([](const std::string& id) { return success(id); }));
  const auto got = DaemonClient(socketIn(dir), "operator", std::nullopt)
                       .call("status", json::object(), std::nullopt, std::nullopt, DaemonClient::now() - 1);
  EXPECT_EQ(got.description(), "zuNOR daemon unreachable: deadline passed before status was sent");
  EXPECT_EQ(fake.connections(), 0);
}

struct ReplyCase {
  const char* name;
  // Receives the id of the actual request, which is fresh for each call and so cannot be written
  // into the table.
  std::function<json(const std::string& id)> reply;
  std::string expected;  // the failure's text, or the result's compact JSON
};
// Listed by its name, not its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ReplyChecks : public ::testing::TestWithParam<ReplyCase> {};

// One expected text serves both outcomes: a good reply yields the dumped `result` alone, without
// its envelope, and a bad one yields the failure's description.
TEST_P(ReplyChecks, OnlyAWellFormedReplyToThisRequestCounts) {
  const auto& c = GetParam();
  TempDir dir;
  ScriptedControlSocket fake(socketIn(dir), envelopeReply(c.reply));
  const auto got = DaemonClient(socketIn(dir), "operator", std::nullopt).call("status", json::object());
  EXPECT_EQ(got.ok() ? got->dump() : got.description(), c.expected);
}

// Starts from a valid reply whose result is {"epoch":"e1-2"} and replaces, adds or removes one
// top-level member, so a rejected case can be blamed on that member.
json changed(const std::string& id, const char* key, json value) {
  json reply = success(id, {{"epoch", "e1-2"}});
  if (value.is_discarded())
    reply.erase(key);
  else
    reply[key] = std::move(value);
  return reply;
}

// Marks a member for removal. A discarded value is used because null is itself a value that a
// reply could carry.
const json kRemoved = json(json::value_t::discarded);
const std::string mismatched = "zuNOR daemon unreachable: invalid or mismatched reply";

// The checks are strict about type but not about how a number is written: 1.0 passes as version 1,
// while true and "1" do not, and `ok` must be a real boolean. An extra member such as `retryable`
// does no harm. Faults in the envelope share one text; a missing or non-object `result` has its
// own.
INSTANTIATE_TEST_SUITE_P(
    Call, ReplyChecks,
    ::testing::Values(
        ReplyCase{"Valid", [](auto& id) { return changed(id, "retryable", false); }, R"({"epoch":"e1-2"})"},
        ReplyCase{"VersionAsFloat", [](auto& id) { return changed(id, "v", 1.0); }, R"({"epoch":"e1-2"})"},
        ReplyCase{"VersionTrue", [](auto& id) { return changed(id, "v", true); }, mismatched},
        ReplyCase{"VersionText", [](auto& id) { return changed(id, "v", "1"); }, mismatched},
        ReplyCase{"VersionTwo", [](auto& id) { return changed(id, "v", 2); }, mismatched},
        ReplyCase{"NoVersion", [](auto& id) { return changed(id, "v", kRemoved); }, mismatched},
        ReplyCase{"KindRequest", [](auto& id) { return changed(id, "kind", "request"); }, mismatched},
        ReplyCase{"AnotherRequestsId", [](auto&) { return success("app-other"); }, mismatched},
        ReplyCase{"OkAsNumber", [](auto& id) { return changed(id, "ok", 1); }, mismatched},
        ReplyCase{"NoOk", [](auto& id) { return changed(id, "ok", kRemoved); }, mismatched},
        ReplyCase{"NotAnObject", [](auto&) { return json::array({1}); }, mismatched},
        ReplyCase{"NoResult", [](auto& id) { return changed(id, "result", kRemoved); },
                  "zuNOR daemon unreachable: invalid result"},
        ReplyCase{"ListResult", [](auto& id) { return changed(id, "result", json::array()); },
                  "zuNOR daemon unreachable: invalid result"},
        ReplyCase{"Refused",
                  [](auto& id) {
                    // A proper refusal is reported as "code: message" without the "unreachable"
                    // prefix, because the service did answer.
                    return json{
                        {"v", 1},
                        {"kind", "response"},
                        {"id", id},
                        {"ok", false},
                        {"error",
                         {{"code", "STALE_STATE"}, {"message", "state changed"}, {"retryable", false}}}};
                  },
                  "STALE_STATE: state changed"},
        ReplyCase{
            "ErrorWithoutMessage",
            [](auto& id) {
              // An error needs both code and message as text. If either is missing or of another
              // type, the reply is treated as unusable and not shown as a refusal by the service.
              return json{
                  {"v", 1}, {"kind", "response"}, {"id", id}, {"ok", false}, {"error", {{"code", "X"}}}};
            },
            "zuNOR daemon unreachable: invalid error reply"},
        ReplyCase{"ErrorCodeNotText",
                  [](auto& id) {
                    return json{{"v", 1},
                                {"kind", "response"},
                                {"id", id},
                                {"ok", false},
                                {"error", {{"code", 3}, {"message", "m"}}}};
                  },
                  "zuNOR daemon unreachable: invalid error reply"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DaemonClientEnvelope, AReplyThatIsNotJSONIsTheReadersOwnError) {
  TempDir dir;
  ScriptedControlSocket fake(socketIn(dir), [](const std::string&) { return std::string("not json\n"); });
  const auto got = DaemonClient(socketIn(dir), "operator", std::nullopt).call("status", json::object());
  ASSERT_FALSE(got.ok());
  // A failed result need not hold a `Failure`: for a line that is not JSON `failure()` is null and
  // `jsonError()` is set. Code that reads `failure()` after a failed call must allow for this.
  EXPECT_EQ(got.failure(), nullptr);
  ASSERT_NE(got.jsonError(), nullptr);
  EXPECT_NE(got.description().find("parse"), std::string::npos) << got.description();
}

// ---- run's reading of replies the service never gives ---------------------

// A service that answers status, starts every op as "op-1" and reports it
// ended with `end` (its "rc" member as given).
ScriptedControlSocket::Script endingWith(json start, json end) {
  // Plays the sequence `run` goes through: `status` supplies the epoch and revision, the operation
  // itself gets `start`, and `operations.get` returns the records. The end record is there at the
  // first poll, placed after a start record, so the client has to pick it out by its kind. The
  // script keeps its own copies, as it is used after this function returns.
  return [start = std::move(start), end = std::move(end)](const std::string& line) {
    const json request = json::parse(line);
    json result = json::object();
    if (request["op"] == "status")
      result = {{"epoch", "e1-2"}, {"revision", 3}};
    else if (request["op"] == "operations.get")
      result = {{"records", {{{"kind", "op-start"}}, end}}, {"log_tail", "tail\n"}};
    else
      result = start;
    // The id has to be echoed and the line feed added, or the client would reject the reply before
    // `run` reads its content.
    return success(request["id"].get<std::string>(), result).dump() + "\n";
  };
}

TEST(DaemonClientRun, ReadsExitCodesItCannotHoldAsUnknown) {
  TempDir dir;
  const DaemonClient client(socketIn(dir), "operator", std::nullopt);
  const json started = {{"operation_id", "op-1"}};
  // An `rc` that does not fit an int must not be cut down: 4294967296 is 2 to the 32nd, whose low
  // 32 bits are 0 and would read as success. -2147483649 is one below the smallest int. Null and
  // the text "0" are not numbers. These become -1, while the run itself still counts as ok, since
  // its end was seen and only the code is unknown.
  for (const auto& [rc, code] : std::vector<std::pair<json, int>>{{json(3), 3},
                                                                  {json(4294967296LL), -1},
                                                                  {json(-2147483649LL), -1},
                                                                  {json(nullptr), -1},
                                                                  {json("0"), -1}}) {
    // The client above was made before this socket existed and serves each round's new one, since
    // it holds only the path and connects anew for each exchange.
    ScriptedControlSocket fake(socketIn(dir), endingWith(started, {{"kind", "op-end"}, {"rc", rc}}));
    const auto got = client.run("models.serve", {{"model", "m"}}, 0.01, 10);
    ASSERT_TRUE(got.ok()) << got.description();
    EXPECT_EQ(*got, (CommandResult{code, "tail\n"})) << rc;
    // A Unix socket's file remains after its descriptor is closed, and binding to an existing path
    // fails, so the file must go before the next round binds there.
    std::filesystem::remove(socketIn(dir));
  }
}

TEST(DaemonClientRun, WrittenListsAreJoinedAndAResultWithoutAnOperationFails) {
  TempDir dir;
  const DaemonClient client(socketIn(dir), "operator", std::nullopt);
  {
    ScriptedControlSocket fake(socketIn(dir),
                               endingWith({{"written", {"settings.json", "models.json"}}}, {}));
    // A result with `written` needs no polling: the run ends at once with code 0 and the names
    // joined by ", ".
    const auto got = client.run("settings.set", {{"model", "m"}, {"by", "codex"}}, 0.01, 10);
    ASSERT_TRUE(got.ok()) << got.description();
    EXPECT_EQ(*got, (CommandResult{0, "written: settings.json, models.json"}));
    // "by" is always the client's own caller name, with the status's state.
    const json sent = json::parse(fake.requests().at(1));
    // Request 0 was the status exchange and request 1 the operation. The "codex" passed in the
    // parameters is overwritten, and the epoch and revision are those the status reply gave.
    EXPECT_EQ(sent["params"]["by"], "operator");
    EXPECT_EQ(sent["expected_epoch"], "e1-2");
    EXPECT_EQ(sent["expected_revision"], 3);
  }
  std::filesystem::remove(socketIn(dir));
  // A single entry that is not text disqualifies the whole list. The result is then read as the
  // start of an operation, and fails for lack of an `operation_id`.
  ScriptedControlSocket fake(socketIn(dir), endingWith({{"written", {"settings.json", 3}}}, {}));
  EXPECT_EQ(client.run("settings.set", json::object(), 0.01, 10).description(),
            "zuNOR daemon unreachable: no operation_id");
}

// A service that stops answering at one request of `run` (closes without a
// reply): before the op went out nothing was sent; after, the outcome is
// unconfirmed, worded as the service's own `call` words it.
TEST(DaemonClientRun, SilenceAfterTheOpWentOutIsUnconfirmed) {
  // One row for each exchange of `run` at which the service may fall silent. What matters is
  // whether the operation could have been received: before that the failure is `unreachable`,
  // afterwards `unconfirmed`, which warns against sending it again.
  struct Case {
    std::string silentAt;
    DaemonClient::Failure::Case kind;
    std::string description;  // "{socket}" stands for the socket's path
  };
  const std::vector<Case> cases = {
      {"status", DaemonClient::Failure::unreachable, "zuNOR daemon unreachable: no reply"},
      {"models.serve", DaemonClient::Failure::unconfirmed,
       "{socket}: no reply; request outcome unconfirmed; no retry or owner action"},
      {"operations.get", DaemonClient::Failure::unconfirmed,
       "operation op-1: no reply; completion not confirmed successful; inspect operations.get; no retry or "
       "owner action"},
  };
  TempDir dir;
  const DaemonClient client(socketIn(dir), "operator", std::nullopt);
  for (const auto& c : cases) {
    const auto answer = endingWith({{"operation_id", "op-1"}}, {{"kind", "op-end"}, {"rc", 0}});
    // Captures `answer` and the case by reference. `answer` is declared first, so it is destroyed
    // after the fake that calls it. An empty reply makes the fake close without sending a byte.
    ScriptedControlSocket fake(socketIn(dir), [&](const std::string& line) {
      return json::parse(line)["op"] == c.silentAt ? std::string() : answer(line);
    });
    const auto got = client.run("models.serve", {{"model", "m"}}, 0.01, 10);
    ASSERT_FALSE(got.ok()) << c.silentAt;
    ASSERT_NE(got.failure(), nullptr);
    EXPECT_EQ(got.failure()->kind, c.kind) << c.silentAt;
    EXPECT_EQ(got.description(),
              std::regex_replace(c.description, std::regex("\\{socket\\}"), socketIn(dir)));
    std::filesystem::remove(socketIn(dir));
  }
  // No service at all: nothing went out.
  const auto none = client.run("models.serve", {{"model", "m"}}, 0.01, 10);
  // The last round removed the socket file, so this run already fails to connect at its status
  // exchange.
  ASSERT_NE(none.failure(), nullptr);
  EXPECT_EQ(none.failure()->kind, DaemonClient::Failure::unreachable);
}

// ---- texts ----------------------------------------------------------------

TEST(DaemonClientTexts, TimeOutTextCountsWholeMinutes) {
  // Minutes are rounded down: 1500 s give 25, 90 s give 1 and 59.9 s give 0.
  EXPECT_EQ(operationTimeoutText("models.serve", 1500),
            "operation models.serve did not end within 25 min; it was not resent or cancelled");
  EXPECT_EQ(operationTimeoutText("models.serve", 90),
            "operation models.serve did not end within 1 min; it was not resent or cancelled");
  EXPECT_EQ(operationTimeoutText("workers.stop", 59.9),
            "operation workers.stop did not end within 0 min; it was not resent or cancelled");
}

TEST(DaemonClientTexts, FailureDescriptions) {
  // `makeUnreachable` puts the fixed prefix before its text, while `makeRefused` joins code and
  // message with a colon and adds no prefix.
  EXPECT_EQ(DaemonClient::Failure::makeUnreachable("no reply").description(),
            "zuNOR daemon unreachable: no reply");
  EXPECT_EQ(DaemonClient::Failure::makeRefused("IDENTITY_MISMATCH",
                                               "controller belongs to another GPU; no operation sent")
                .description(),
            "IDENTITY_MISMATCH: controller belongs to another GPU; no operation sent");
}

TEST(DaemonClientTexts, CompetingProcessHint) {
  // The hint's wording depends on the language, so it is fixed to English for as long as this
  // object lives.
  LanguageScope english("en");
  EXPECT_EQ(competingProcessHint("x potential competing GPU process: 4242 [render-worker] y"),
            "\u26A0\uFE0E Possible conflict: render-worker (PID 4242) was detected at Load. It may not be "
            "using the "
            "GPU, but Load was stopped to be safe. Quit render-worker normally, then Load again manually.\n");
  // The name ends at the first closing bracket, so "a]b]" is read as "a".
  EXPECT_EQ(competingProcessHint("potential competing GPU process: 4242 [a]b]"),
            competingProcessHint("potential competing GPU process: 4242 [a]"));
  // A name may not run over a line break, and the process id must consist of digits. Otherwise
  // there is no hint at all, not one with a part left out.
  EXPECT_EQ(competingProcessHint("potential competing GPU process: 4242 [render-worker\n] y"), std::nullopt);
  EXPECT_EQ(competingProcessHint("potential competing GPU process: pid [render-worker]"), std::nullopt);
  EXPECT_EQ(competingProcessHint("loaded fine"), std::nullopt);
  // A report that does not match is skipped for the next one.
  EXPECT_EQ(
      competingProcessHint("potential competing GPU process: 1 [x\npotential competing GPU process: 7 [b]"),
      competingProcessHint("potential competing GPU process: 7 [b]"));
}

// The runtime's report may be of any length: names and pids far longer than a
// recursive matcher's stack allows are read like short ones.
TEST(DaemonClientTexts, CompetingProcessHintOnReportsOfAnyLength) {
  LanguageScope english("en");
  const std::string longName(400'000, 'n');
  const std::string longPid(400'000, '7');
  const auto named = competingProcessHint("potential competing GPU process: 42 [" + longName + "]");
  ASSERT_TRUE(named.has_value());
  EXPECT_NE(named->find("(PID 42)"), std::string::npos);
  EXPECT_NE(named->find(longName), std::string::npos);
  const auto numbered = competingProcessHint("potential competing GPU process: " + longPid + " [w]");
  ASSERT_TRUE(numbered.has_value());
  // 400,000 digits fit no integer type, so the id has to be carried through as text.
  EXPECT_NE(numbered->find("(PID " + longPid + ")"), std::string::npos);
  // A name that is never closed yields no hint, however far the search for its bracket has to go.
  EXPECT_EQ(competingProcessHint("potential competing GPU process: 42 [" + longName), std::nullopt);
}

TEST(DaemonClientStandard, SocketUnderTheDataRoot) {
  TempDir dir;
  // Two roots that disagree are both ignored, and the socket falls back to the standard folder
  // under HOME. A single root, as in the last check, is used directly.
  const auto conflicting =
      DaemonClient::standard({{"HOME", dir.path()}, {"ZUNOR_ROOT", "/a/b"}, {"PIMLAX_ROOT", "/a/c"}});
  EXPECT_EQ(conflicting.socketPath, dir.path() + "/Library/Application Support/zuNOR/daemon/control.sock");
  EXPECT_EQ(conflicting.by, "operator");
  // Without an expected registry id the client is not bound to one particular GPU.
  EXPECT_EQ(conflicting.expectedRegistryID, std::nullopt);
  EXPECT_EQ(DaemonClient::standard({{"HOME", dir.path()}, {"PIMLAX_ROOT", "/r"}}).socketPath,
            "/r/daemon/control.sock");
}

}  // namespace
