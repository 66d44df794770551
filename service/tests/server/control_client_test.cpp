/*
 * Runs control_client against a daemon scripted in the test process and checks which requests
 * arrive, in what order, and the exact text of each way to fail. ScriptedDaemon keeps the requests
 * it is handed and answers from public fields that a test sets before calling run(). A mutating op
 * goes out as a status probe, the op itself, then operations.get polls until an op-end record
 * appears. The error texts keep apart nothing sent, a request with unknown outcome, and an
 * operation whose success was not confirmed. The last test starts the service as a process to
 * check its output and exit code.
 */
#include "server/control_client.h"
#include "platform/timing.h"
#include "protocol/operations.h"

#include "support/control_server.h"
#include "support/moved_clock.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// Ends the message when a request has gone out but no valid reply came back, so the caller cannot
// know whether the daemon acted on it.
const char* kUnconfirmed = "; request outcome unconfirmed; no retry or owner action";
// Used for a missing socket and for a refused connection only; other failures to connect end in
// just "no operation sent", as they do not show whether a service runs.
const char* kNotRunning =
    "; no service is running there; no operation sent (ZUNOR_ROOT names the data root whose socket "
    "is used; --socket PATH names another)";
// Ends the message once an operation has been started and its id is known, but a successful end
// was not seen.
const char* kNotConfirmed =
    "; completion not confirmed successful; inspect operations.get; no retry or owner action";

// A daemon that answers status with what the test sets, starts operations
// and reports their records; every request it sees is kept.
class ScriptedDaemon {
 public:
  // The handler captures this, so the object must stay where it was built; its mutex already rules
  // out copying and moving.
  ScriptedDaemon() : server_([this](const protocol::Request& request) { return answer(request); }) {}

  const std::filesystem::path& socket() const { return server_.socket(); }

  // Returns a copy made under the lock, so a test can walk it while the server may still be adding
  // requests.
  std::vector<protocol::Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Op names in order of arrival. seen() takes the lock, so this must not hold it as well:
  // std::mutex is not recursive.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& r : seen()) out.push_back(r.op);
    return out;
  }

  // answer() reads this and the fields below without the lock, so a test sets them between calls
  // and not while one is running.
  ordered_json status = {{"epoch", "e100-7"}, {"revision", 4}, {"registry_id", nullptr}};
  // What a mutating op returns.
  ordered_json started = {{"operation_id", "e100-7-12"}};
  // Polls of operations.get before the op-end record shows up.
  int polls_before_end = 1;
  // JSON rather than int, so that a test can also send null, 0.0 or a string; the integer 0 is
  // what the client takes for success.
  ordered_json end_rc = 0;
  ordered_json records_override;      // used instead of the records when set
  ordered_json operations_get_reply;  // a whole reply, sent instead of the above when set

 private:
  ordered_json answer(const protocol::Request& request) {
    // Number of this operations.get, counted from 1; it stays 0 for other ops. It is taken under
    // the lock so that the reply can be built after the lock is released.
    int poll = 0;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
      if (request.op == "operations.get") poll = ++polls_;
    }
    if (request.op == "status") return protocol::success(request.id, status);
    if (request.op == "operations.get") {
      // The whole-reply override wins over everything else and may carry a foreign request id.
      // records_override further down replaces only the records, so the log tail still goes out
      // with it.
      if (!operations_get_reply.is_null()) return operations_get_reply;
      // The id the client asked for is echoed in the records, so they identify the requested job
      // unless a test overrides them.
      const std::string id = request.params.value("operation_id", "");
      ordered_json records = ordered_json::array();
      records.push_back({{"seq", 3}, {"kind", "op-start"}, {"op_id", id}});
      // With polls_before_end at 1, poll 1 carries only op-start and poll 2 adds op-end. With 0
      // the first poll already shows the end.
      if (poll > polls_before_end)
        records.push_back({{"seq", 5}, {"kind", "op-end"}, {"op_id", id}, {"rc", end_rc}});
      if (!records_override.is_null()) records = records_override;
      return protocol::success(request.id, {{"records", records}, {"log_tail", "worker said bye\n"}});
    }
    if (request.op == "models.list") return protocol::success(request.id, ordered_json::array({"m1"}));
    // Any op not named above is treated as one that starts an operation.
    return protocol::success(request.id, started);
  }

  std::mutex mutex_;
  std::vector<protocol::Request> seen_;
  // Counts over the daemon's whole life and not per operation: after a first operation that took
  // two polls, a second would find its end at once. Tests that need a fresh count build a new
  // daemon.
  int polls_ = 0;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  support::ControlServer server_;
};

// Calls through the daemon's socket with a limit of 30 seconds. params is JSON text and not a
// parsed value, so a test can pass text that does not parse. Without a log, what the client prints
// goes to a local stream and is dropped.
result::Result<ordered_json> run(ScriptedDaemon& daemon, std::string_view op, std::string_view params = "{}",
                                 std::optional<std::string> by = std::nullopt,
                                 std::optional<std::uint64_t> registry = std::nullopt,
                                 std::ostream* log = nullptr) {
  std::ostringstream sink;
  return control_client::call(daemon.socket(), op, params, by, registry, 30s, log ? *log : sink);
}

}  // namespace

TEST(ControlClient, TheTenReadsAreTheOpsThatChangeNothing) {
  // Written out by hand, and compared for every op in kOperations, so both a read taken for a
  // change and a change taken for a read would show. An op added there counts as mutating until it
  // is listed here.
  const std::set<std::string_view> reads = {
      "status",       "doctor",         "models.list",     "models.plan",      "settings.get",
      "metal.status", "operations.get", "components.list", "calibration.show", "calibration.status"};
  for (auto op : protocol::kOperations)
    EXPECT_EQ(control_client::read_operation(op), reads.contains(op)) << op;
  // Names are matched with their case, and an unknown name is not a read.
  EXPECT_FALSE(control_client::read_operation("Status"));
}

TEST(ControlClientWait, ParsesTheWaitAndItsDefaults) {
  using V = std::vector<std::string>;
  // Without the flag the default depends on the op: 1200 seconds for models.serve, 300 for
  // workers.stop.
  EXPECT_EQ(control_client::wait_timeout(V{"call", "models.serve"}, "models.serve").value(), 1200s);
  EXPECT_EQ(control_client::wait_timeout(V{"call", "workers.stop"}, "workers.stop").value(), 300s);
  EXPECT_EQ(control_client::wait_timeout(V{"call", "x", "--wait-seconds", "+7"}, "x").value(), 7s);
  // The value is checked before the repetition. A second flag without a value, or with "zero" as
  // in the table, gets the value error; only a second good value, 5 and then 6, is called a
  // duplicate.
  EXPECT_EQ(control_client::wait_timeout(V{"--wait-seconds", "7", "--wait-seconds"}, "x").error(),
            "--wait-seconds requires positive integer seconds; no operation sent");

  const std::string bad = "--wait-seconds requires positive integer seconds; no operation sent";
  // The two long numbers sit on either side of a limit. 18446744073709551616 is 2^64, which no
  // unsigned 64-bit integer holds, so it counts as no valid integer. 18446744073709551615 is one
  // less and parses, but is refused as too large to wait for.
  struct Case {
    V arguments;
    std::string error;
  } cases[] = {
      {{"call", "x", "--wait-seconds", "0"}, bad},
      {{"call", "x", "--wait-seconds", "-5"}, bad},
      {{"call", "x", "--wait-seconds"}, bad},
      {{"call", "x", "--wait-seconds", "5s"}, bad},
      {{"call", "x", "--wait-seconds", "18446744073709551616"}, bad},
      {{"call", "x", "--wait-seconds", "5", "--wait-seconds", "6"},
       "duplicate --wait-seconds; no operation sent"},
      {{"call", "x", "--wait-seconds", "5", "--wait-seconds", "zero"}, bad},
      {{"call", "x", "--wait-seconds", "18446744073709551615"},
       "--wait-seconds is too large; no operation sent"},
  };
  for (const auto& c : cases) {
    auto wait = control_client::wait_timeout(c.arguments, "x");
    ASSERT_FALSE(wait.ok()) << c.arguments.back();
    EXPECT_EQ(wait.error(), c.error) << c.arguments.back();
  }
}

// Nothing was sent when the socket is missing or nobody listens on it (a service that ended
// leaves its socket file behind): said so, with where the socket comes from.
TEST(ControlClient, WithoutADaemonNothingIsSent) {
  support::TempDir dir;
  // The daemon directory does not exist yet, so the connection fails with ENOENT, which is error
  // 2.
  const auto socket = dir / "daemon/control.sock";
  std::ostringstream log;
  auto outcome = control_client::call(socket, "status", "{}", std::nullopt, std::nullopt, 30s, log);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), socket.string() + ": No such file or directory (os error 2)" + kNotRunning);

  std::filesystem::create_directories(socket.parent_path());
  // bind creates the socket file, and closing the descriptor without listen leaves that file with
  // nobody behind it. Connecting then gives ECONNREFUSED, error 111 on Linux, and not the
  // missing-file error.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array and the struct was zeroed, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // A mutating op this time, for which the client would ask status first; the message is the same
  // as for a read.
  outcome = control_client::call(socket, "workers.stop", "{}", std::nullopt, std::nullopt, 30s, log);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), socket.string() + ": Connection refused (os error 111)" + kNotRunning);
}

// A connection that cannot even be made sent nothing, whatever stopped it:
// the caller may try again, unlike after a request whose outcome is unknown.
TEST(ControlClient, AConnectionThatCannotBeMadeSendsNothing) {
  support::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // The first path runs through a regular file, so the system answers ENOTDIR. The second is too
  // long for a socket address.
  const struct {
    std::filesystem::path socket;
    std::string said;
  } cases[] = {
      {dir / "file/control.sock", "Not a directory (os error 20)"},
      {dir / std::string(100, 'f') / std::string(100, 's'), "File name too long (os error 36)"},
  };
  // The directory exists so that length is the only obstacle: each name has 100 characters, within
  // the usual limit of 255, but the path exceeds 200, more than the 108 bytes Linux gives
  // sun_path.
  std::filesystem::create_directories(dir / std::string(100, 'f'));
  for (const auto& c : cases) {
    std::ostringstream log;
    for (const char* op : {"status", "workers.stop"}) {
      auto outcome = control_client::call(c.socket, op, "{}", std::nullopt, std::nullopt, 30s, log);
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.socket.string() + ": " + c.said + "; no operation sent") << op;
    }
  }
}

TEST(ControlClient, ReadOperationIsOneExchange) {
  ScriptedDaemon daemon;
  auto outcome = run(daemon, "models.list", "{}", "me");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->dump(), R"(["m1"])");
  ASSERT_EQ(daemon.ops(), std::vector<std::string>{"models.list"});
  const auto sent = daemon.seen()[0];
  // The client puts the caller's name into the params itself: "{}" went in and {"by":"me"}
  // arrives.
  EXPECT_EQ(sent.params.dump(), R"({"by":"me"})");
  // A read changes nothing, so it is not tied to the daemon state the caller last saw.
  EXPECT_FALSE(sent.expected_epoch);
  // The client runs inside the test process, so the id it forms carries this process's pid.
  EXPECT_EQ(sent.id, "cli-" + std::to_string(::getpid()));
}

TEST(ControlClient, StatusWithRegistryIdIsCheckedAndSentOnce) {
  ScriptedDaemon daemon;
  daemon.status["registry_id"] = "0x00000000000000ab";
  // 0xab has to be written as "0x" and sixteen hex digits before it can equal the daemon's string.
  // The status reply serves both as the check and as the answer, so one exchange is enough.
  auto outcome = run(daemon, "status", "{}", std::nullopt, 0xab);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ((*outcome)["registry_id"], "0x00000000000000ab");
  EXPECT_EQ(daemon.ops(), std::vector<std::string>{"status"});

  auto other = run(daemon, "models.serve", R"({"model":"m"})", std::nullopt, 0xcd);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(
      other.error(),
      R"(control socket targets registry_id="0x00000000000000ab", expected "0x00000000000000cd"; no operation sent)");
  // The second call added only its status probe; models.serve did not go out.
  EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"status", "status"}));
}

// A read op other than status, for a registry id: the daemon's target is
// checked first, then the op goes out once, without expectations.
TEST(ControlClient, ReadOpWithRegistryIdGoesOnlyToTheDaemonOfThatProvider) {
  ScriptedDaemon daemon;
  daemon.status["registry_id"] = "0x00000000000000ab";
  auto outcome = run(daemon, "models.list", "{}", "me", 0xab);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->dump(), R"(["m1"])");
  EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"status", "models.list"}));
  EXPECT_FALSE(daemon.seen()[1].expected_epoch);
  EXPECT_EQ(daemon.seen()[1].params.dump(), R"({"by":"me"})");

  auto other = run(daemon, "models.list", "{}", "me", 0xcd);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(
      other.error(),
      R"(control socket targets registry_id="0x00000000000000ab", expected "0x00000000000000cd"; no operation sent)");
  // The mismatch adds one status and no second models.list.
  EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"status", "models.list", "status"}));
}

TEST(ControlClient, MutatingOpWithoutRegistryIdNeedsAnUnselectedOrBoardDaemon) {
  ScriptedDaemon daemon;
  daemon.status["registry_id"] = "0x0000000000000001";
  auto refused = run(daemon, "settings.set");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            R"(control socket targets registry_id="0x0000000000000001", expected null; no operation sent)");

  // The registry id is still set and the caller still names none; the "board" selection alone
  // lifts the refusal.
  daemon.status["device_selection"] = "board";
  daemon.started = {{"operation_id", "e100-7-12"}, {"deferred", true}};
  auto deferred = run(daemon, "workers.stop");
  ASSERT_TRUE(deferred.ok()) << deferred.error();
  EXPECT_EQ(*deferred, daemon.started);  // printed at once, never waited for
  // The first status belongs to the refused call. No operations.get follows workers.stop, although
  // its reply carries an operation_id, because the reply is marked deferred.
  EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"status", "status", "workers.stop"}));
}

TEST(ControlClient, MutatingOpCarriesExpectationsAndWaitsForItsEnd) {
  support::MovedClock clock;  // the one-second pause between polls passes at once
  ScriptedDaemon daemon;
  daemon.polls_before_end = 1;
  std::ostringstream log;
  auto outcome =
      run(daemon, "models.serve", R"({"model":"m","by":"x","z":1})", "operator", std::nullopt, &log);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ((*outcome)["kind"], "op-end");
  // Both polls return this tail, yet it is printed once.
  EXPECT_EQ(log.str(), "worker said bye\n");
  EXPECT_EQ(daemon.ops(),
            (std::vector<std::string>{"status", "models.serve", "operations.get", "operations.get"}));
  const auto seen = daemon.seen();
  EXPECT_EQ(seen[0].params.dump(), "{}");  // the status probe carries no caller
  EXPECT_FALSE(seen[0].expected_epoch);
  // The caller's name replaces the "by" inside the params and keeps its place between model and z.
  EXPECT_EQ(seen[1].params.dump(), R"({"model":"m","by":"operator","z":1})");
  // Epoch and revision are taken from the status reply just before, "e100-7" and 4, so the op
  // names the daemon state it was meant for.
  EXPECT_EQ(seen[1].expected_epoch, "e100-7");
  EXPECT_EQ(seen[1].expected_revision, 4u);
  EXPECT_EQ(seen[2].params.dump(), R"({"operation_id":"e100-7-12"})");
}

TEST(ControlClient, MissingEpochAndRevisionAreSentAsNull) {
  ScriptedDaemon daemon;
  // This status has no registry_id either, which counts as an unselected daemon, so the op is let
  // through.
  daemon.status = ordered_json::object();
  // Without an operation_id there is nothing to wait for: the reply is the outcome, and the daemon
  // sees two requests only.
  daemon.started = {{"changed", true}};
  auto outcome = run(daemon, "metal.stop");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const auto seen = daemon.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].expected_epoch);
  EXPECT_FALSE(seen[1].expected_revision);
}

TEST(ControlClient, OperationThatEndsBadlyIsNotConfirmed) {
  struct Case {
    // Only the integer 0 means success. nlohmann's == holds 0 and 0.0 equal, so the 0.0 case shows
    // that the client looks at the type as well as the value.
    ordered_json rc;
    std::string ended;
  } cases[] = {{nullptr, "ended null"}, {2, "ended 2"}, {0.0, "ended 0.0"}, {"0", "ended \"0\""}};
  for (const auto& c : cases) {
    ScriptedDaemon daemon;
    // The first poll already carries op-end, so the test never sits through a pause between polls.
    daemon.polls_before_end = 0;
    daemon.end_rc = c.rc;
    std::ostringstream log;
    auto outcome = run(daemon, "models.serve", "{}", std::nullopt, std::nullopt, &log);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "operation e100-7-12: " + c.ended + kNotConfirmed);
    EXPECT_EQ(log.str(), "worker said bye\n");  // the tail comes first
  }
}

TEST(ControlClient, RecordsOfAnotherJobAreRefused) {
  ScriptedDaemon daemon;
  // The record is well formed, but its op_id is "e1-1" while the operation started is "e100-7-12".
  daemon.records_override = ordered_json::array({{{"kind", "op-start"}, {"op_id", "e1-1"}}});
  auto outcome = run(daemon, "models.serve");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            std::string("operation e100-7-12: operation records do not identify the requested job") +
                kNotConfirmed);

  ScriptedDaemon no_records;
  // Text in place of the array is a wrong shape and gets a message of its own, apart from records
  // of a wrong job.
  no_records.records_override = "none";
  outcome = run(no_records, "models.serve");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), std::string("operation e100-7-12: invalid operation records") + kNotConfirmed);
}

TEST(ControlClient, WaitEndsAtItsDeadline) {
  support::MovedClock clock;  // the one-second pauses between polls pass at once
  ScriptedDaemon daemon;
  // Far more polls than fit into two seconds with a one-second pause between them, so op-end never
  // shows and only the deadline can end the wait.
  daemon.polls_before_end = 1000;
  std::ostringstream log;
  auto outcome = control_client::wait_operation(daemon.socket(), "e100-7-12", 2s, log);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            std::string("operation e100-7-12: completion observation deadline") + kNotConfirmed);
  // Shows that the client kept asking after an unfinished answer. The exact number depends on
  // timing, so it is not pinned.
  EXPECT_GE(daemon.ops().size(), 2u);
}

TEST(ControlClient, DaemonRefusalIsItsErrorObject) {
  ScriptedDaemon daemon;
  // Params that are not an object go out unchanged and the daemon refuses them.
  auto outcome = run(daemon, "models.list", "[1]", "me");
  ASSERT_FALSE(outcome.ok());
  // The request text up to the value of params. The daemon reports as column the number of
  // characters before the "[", and that varies with the digits of the pid, so it is computed and
  // not written out.
  const std::string before = R"({"v":1,"kind":"request","id":"cli-)" + std::to_string(::getpid()) +
                             R"(","op":"models.list","params":)";
  EXPECT_EQ(
      outcome.error(),
      R"({"code":"INVALID_REQUEST","message":"invalid type: sequence, expected a map at line 1 column )" +
          std::to_string(before.size()) + R"(","retryable":false})");
  // The request was refused while it was being read, so the scripted handler never saw it.
  EXPECT_TRUE(daemon.ops().empty());

  auto bad_params = run(daemon, "models.list", "{oops");
  ASSERT_FALSE(bad_params.ok());
  // "{oops" does not parse, so the failure concerns the params themselves. rfind with position 0
  // returns 0 only if the text starts with the prefix; what follows the prefix is not compared.
  EXPECT_EQ(bad_params.error().rfind("params: ", 0), 0u) << bad_params.error();
}

TEST(ControlClient, ReplyForAnotherRequestIsRefused) {
  ScriptedDaemon daemon;
  // A well-formed success whose id is not the one the client sent. The request did go out, so the
  // error must call the outcome unconfirmed.
  daemon.operations_get_reply = protocol::success("someone-else", ordered_json::object());
  auto outcome = run(daemon, "operations.get");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            daemon.socket().string() + ": invalid or mismatched control reply" + kUnconfirmed);
}

TEST(ControlClient, RequestOverOneMebibyteIsNotSent) {
  ScriptedDaemon daemon;
  // The padding alone is 1,048,576 bytes, one mebibyte, so the rest of the request is sure to push
  // it over the limit.
  const std::string params = R"({"pad":")" + std::string(1'048'576, 'x') + R"("})";
  auto outcome = run(daemon, "models.list", params);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "control request too large; no request sent");
  EXPECT_TRUE(daemon.ops().empty());
}

TEST(ControlClient, ReplyOfSixteenMebibytesIsTheLimit) {
  // The daemon gives a client its exchange's limit to take the reply: a sanitizer build on a busy
  // host has taken over a minute to write, read and parse sixteen mebibytes twice, which is not
  // what is tested, so both ends get far more than that.
  const timing::ScopedLimit limit(timing::Limit::exchange, std::chrono::seconds(240));
  // head and tail are the reply's text around the payload, final newline included. They must match
  // what protocol::success produces, or the padded reply would miss the intended size.
  const std::string head =
      R"({"v":1,"kind":"response","id":"cli-)" + std::to_string(::getpid()) + R"(","ok":true,"result":")";
  const std::string tail = "\"}\n";
  for (std::size_t size : {std::size_t{16'777'216}, std::size_t{16'777'217}}) {
    // The padding fills what head and tail leave, so the whole line is 16,777,216 bytes, which is
    // accepted, or one byte more, which is refused.
    const std::string text(size - head.size() - tail.size(), 'x');
    // The handler refers to text instead of copying it. text is declared first and so outlives the
    // server.
    support::ControlServer daemon(
        [&](const protocol::Request& request) { return protocol::success(request.id, text); });
    auto outcome = control_client::ask_until(daemon.socket(), "models.list", ordered_json::object(),
                                             std::nullopt, control_client::Clock::now() + 240s);
    if (size == 16'777'216) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      // Comparing lengths through a reference copies nothing and keeps a failure from printing
      // strings of sixteen mebibytes.
      EXPECT_EQ(outcome->get_ref<const std::string&>().size(), text.size());
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(),
                daemon.socket().string() + ": incomplete or oversized control reply" + kUnconfirmed);
    }
  }
}

TEST(CallCommand, WithoutADaemonTheFailureIsPrintedAndTheExitIsThree) {
  support::TempDir dir;
  // Both variables point into the temporary directory, so a service running on the host is not
  // reached, and the socket named in the message is known beforehand.
  const support::Env env{{"HOME", dir.path().string()}, {"ZUNOR_ROOT", (dir / "root").string()}};
  const auto socket = dir / "root/daemon/control.sock";
  auto run = support::run_service({"call", "status"}, env);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, socket.string() + ": No such file or directory (os error 2)" + kNotRunning + "\n");

  // A refused wait is refused before any connection is tried.
  for (const char* seconds : {"0", "-5"}) {
    auto refused = support::run_service({"call", "models.serve", "--wait-seconds", seconds}, env);
    EXPECT_EQ(refused.exit_code, 3);
    // The socket is missing here too, so an attempt to connect would have given the message about
    // the missing file instead of this one.
    EXPECT_EQ(refused.err, "--wait-seconds requires positive integer seconds; no operation sent\n");
  }
  auto valueless = support::run_service({"call", "models.serve", "--wait-seconds"}, env);
  EXPECT_EQ(valueless.exit_code, 3);
  EXPECT_EQ(valueless.err, "--wait-seconds requires positive integer seconds; no operation sent\n");
}
