// The bench's scripted control socket, driven through the core's client: the
// store's bench relies on it for silence, older-service refusals and exact
// retry sequences, so its answers must be what the client decodes.
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/daemon_client.h"
#include "temp_dir.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so the child runs
// with the test's own environment.
extern char** environ;

using nlohmann::json;

namespace {

// The built program on a socket of its own, ended with the test.
class FakeService {
 public:
  // Writes the script, starts the program and returns once its socket file exists, so a test can
  // connect straight away.
  FakeService(const TempDir& dir, const json& script)
      : socket_(dir / "daemon/control.sock"), log_(dir / "requests.jsonl") {
    const std::string scriptPath = dir.write("script.json", script.dump());
    // Binding a Unix socket does not create parent directories, so the directory has to exist
    // before the program starts.
    std::filesystem::create_directories(dir / "daemon");
    std::vector<std::string> words = {PIMLAX_FAKE_SERVICE, "--socket", socket_, "--script",
                                      scriptPath,          "--log",    log_};
    // posix_spawn wants mutable char pointers ended by a null one. They point into the strings of
    // words, which must therefore stay unchanged until the spawn has returned.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno. The -1 keeps the destructor
    // from signalling anything; kill(-1) would reach every process the user may signal.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // A loaded machine may take seconds to start it; the wait ends as soon as it listens.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Ends the program and reaps it, so no zombie is left. The tests declare their TempDir first, so
  // it is destroyed only after this wait.
  ~FakeService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and its destructor would signal and wait for a process that
  // was already reaped.
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  DaemonClient client(std::optional<std::string> registryID = std::nullopt) const {
    return DaemonClient(socket_, "operator", std::move(registryID));
  }
  // Reads the whole log again on each call, so later requests show up. A log that does not exist
  // yet gives an empty list; a line that is not complete JSON makes json::parse throw.
  std::vector<json> logged() const {
    std::vector<json> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

 private:
  std::string socket_;
  std::string log_;
  pid_t pid_ = -1;
};

// The registry id is the one the mutating test hands to its client, so both sides name the same
// registry.
const json kStatus = {{"epoch", "e-7"}, {"revision", 12}, {"registry_id", "0x00000000000000a1"}};

TEST(FakeService, AnswersItsQueueInOrderThenItsDefault) {
  TempDir dir;
  const json notReady = {{"code", "NOT_READY"}, {"message", "read adapters busy; retry later"}};
  // Three answers are queued: the first entry twice, then a result held back for 0.2 s. Calls four
  // and five get the default.
  FakeService fake(
      dir, {{"status", kStatus},
            {"ops",
             {{"calibration.status",
               {{"answers", json::array({{{"error", notReady}, {"repeat", 2}},
                                         {{"result", {{"reservations", json::array()}}}, {"delay", 0.2}}})},
                {"default",
                 {{"error",
                   {{"code", "INVALID_REQUEST"},
                    {"message", "not served by this daemon yet: use pimlax for this operation"}}}}}}}}}});
  const auto client = fake.client();

  // Each call must use up one queued answer. If call() retried NOT_READY by itself, it would reach
  // the delayed result early and the second pass would fail.
  for (int i = 0; i < 2; ++i) {
    const auto got = client.call("calibration.status", json::object());
    ASSERT_FALSE(got.ok());
    ASSERT_NE(got.failure(), nullptr);
    EXPECT_EQ(got.failure()->code, "NOT_READY");
    EXPECT_EQ(got.failure()->message, "read adapters busy; retry later");
  }
  // The delayed answer still arrives within a deadline longer than its delay.
  const auto delayed =
      client.call("calibration.status", json::object(), std::nullopt, std::nullopt, DaemonClient::now() + 30);
  ASSERT_TRUE(delayed.ok()) << delayed.description();
  EXPECT_EQ(*delayed, json({{"reservations", json::array()}}));
  // Asking twice shows that the default, unlike the queue, is not used up.
  for (int i = 0; i < 2; ++i) {
    const auto older = client.call("calibration.status", json::object());
    ASSERT_NE(older.failure(), nullptr);
    EXPECT_EQ(older.failure()->code, "INVALID_REQUEST");
  }

  // There is no "status" entry under "ops", so this answer comes from the script's top-level
  // status.
  const auto status = client.call("status", json::object());
  ASSERT_TRUE(status.ok()) << status.description();
  EXPECT_EQ(*status, kStatus);
  // An op with no entry in the script is refused instead of being left without an answer.
  const auto unknown = client.call("models.list", json::object());
  ASSERT_NE(unknown.failure(), nullptr);
  EXPECT_EQ(unknown.failure()->message, "unknown kind, id or op");
}

TEST(FakeService, FollowsAMutatingOpToItsScriptedEnd) {
  TempDir dir;
  json status = kStatus;
  status["selection_rebind_allowed"] = true;
  // The scripted op_end is what run() must hand back: rc becomes the code 5, and log_tail the
  // output.
  FakeService fake(dir, {{"status", status},
                         {"ops", {{"models.serve", {{"op_end", {{"rc", 5}, {"log_tail", "no room\n"}}}}}}}});

  const auto ran = fake.client("0x00000000000000a1").run("models.serve", {{"model", "m"}}, 0.01, 60);
  ASSERT_TRUE(ran.ok()) << ran.description();
  EXPECT_EQ(ran->code, 5);
  EXPECT_EQ(ran->output, "no room\n");

  const auto log = fake.logged();
  // The order is fixed: status, then the op itself, then a single operations.get that already
  // finds the end. A second poll would make it four entries.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], json({{"op", "status"}, {"params", json::object()}}));
  // The test passed only the model; "by" is added on the way and carries the name given to
  // DaemonClient.
  EXPECT_EQ(log[1], json({{"op", "models.serve"}, {"params", {{"model", "m"}, {"by", "operator"}}}}));
  EXPECT_EQ(log[2]["op"], "operations.get");
  // rfind with position 0 can only match at the start, so a result of 0 means the id begins with
  // "op-".
  EXPECT_EQ(log[2]["params"]["operation_id"].get<std::string>().rfind("op-", 0), 0u);
  // This request comes after the log was read, so it does not disturb the count of three. It shows
  // that extra status fields reach the caller.
  EXPECT_EQ(fake.client().call("status", json::object())->value("selection_rebind_allowed", false), true);
}

TEST(FakeService, SilenceOutlastsTheClientsDeadlineButIsLogged) {
  TempDir dir;
  FakeService fake(dir, {{"ops", {{"status", {{"default", {{"silent", true}}}}}}}});
  const auto got =
      fake.client().call("status", json::object(), std::nullopt, std::nullopt, DaemonClient::now() + 0.3);
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.failure(), nullptr);
  // Silence is reported by kind, as an unreachable service, and not by an error code as a refusal
  // is.
  EXPECT_EQ(got.failure()->kind, DaemonClient::Failure::unreachable);
  // The client gave up first; a loaded machine may have the fake log the request after that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake.logged().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Exactly one entry also shows that the client did not send the request again after its
  // deadline.
  ASSERT_EQ(fake.logged().size(), 1u);
  EXPECT_EQ(fake.logged()[0]["op"], "status");

  // A second directory gives the second program its own socket and log. Here silence is set for
  // the whole script, and it wins over the status that would otherwise be answered.
  TempDir whole;
  FakeService mute(whole, {{"silent", true}, {"status", kStatus}});
  EXPECT_FALSE(mute.client()
                   .call("status", json::object(), std::nullopt, std::nullopt, DaemonClient::now() + 0.3)
                   .ok());
}

}  // namespace
