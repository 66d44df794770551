#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/comfy_queue.h"
#include "tests/language_scope.h"
#include "tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The "/queue" stub of the fixtures on a free port, stopped with the test.
class QueueStub {
 public:
  QueueStub(const TempDir& dir, const std::string& mode, const std::string& delay = "0")
      : log_(dir / (mode + ".log")) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(PIMLAX_PYTHON, PIMLAX_PYTHON, "-B", PIMLAX_DAILY_FIXTURES "/image/queue_stub.py", "0",
            mode.c_str(), log_.c_str(), delay.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* reading = fdopen(out[0], "r");
    char line[64] = {};
    if (reading != nullptr && fgets(line, sizeof line, reading) != nullptr)
      std::sscanf(line, "listening %d", &port_);
    if (reading != nullptr) fclose(reading);
  }
  ~QueueStub() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  QueueStub(const QueueStub&) = delete;
  QueueStub& operator=(const QueueStub&) = delete;

  int port() const { return port_; }
  // The requests it was asked, one "METHOD PATH" line each.
  std::string requests() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port bound on the loopback but not listening: a connection is refused.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ComfyBusyQueue, ReadsEachKindOfReply) {
  const TempDir dir;
  struct Row {
    const char* mode;
    bool busy;
  };
  for (const Row row :
       {Row{"busy-pending", true}, Row{"busy-running", true}, Row{"idle", false}, Row{"number", false},
        Row{"html-500", false}, Row{"chunked", true}, Row{"to-end", true}}) {
    const QueueStub stub(dir, row.mode);
    ASSERT_NE(stub.port(), 0) << row.mode;
    EXPECT_EQ(comfyBusyQueue({stub.port()}), row.busy ? std::optional<int>(stub.port()) : std::nullopt)
        << row.mode;
    EXPECT_EQ(stub.requests(), "GET /queue\n") << row.mode;
  }
}

TEST(ComfyBusyQueue, StopsAtTheFirstBusyPort) {
  const TempDir dir;
  const QueueStub idle(dir, "html-500"), busy(dir, "busy-pending"), after(dir, "busy-running");
  EXPECT_EQ(comfyBusyQueue({0, 70000, idle.port(), busy.port(), after.port()}), busy.port());
  EXPECT_EQ(idle.requests(), "GET /queue\n");
  EXPECT_EQ(after.requests(), "");
}

TEST(ComfyBusyQueue, SkipsPortsOutsideTheRange) {
  // Each of these reads as the busy stub's port once cut to 16 bits: a
  // port that is not skipped reaches the stub.
  const TempDir dir;
  const QueueStub busy(dir, "busy-pending");
  ASSERT_NE(busy.port(), 0);
  for (const int port : {0, busy.port() - 65536, busy.port() + 65536, busy.port() + 2 * 65536}) {
    EXPECT_EQ(comfyBusyQueue({port}), std::nullopt) << port;
  }
  EXPECT_EQ(busy.requests(), "");
}

TEST(ComfyBusyQueue, AReplyAfterTheDeadlineCountsAsIdle) {
  // The reply comes long after the deadline, so that a loaded machine's
  // delays cannot pass for it.
  const TempDir dir;
  const QueueStub late(dir, "delayed", "60");
  const auto start = Clock::now();
  EXPECT_EQ(comfyBusyQueue({late.port()}, 300ms), std::nullopt);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s);
  // The stub may log the request after the client has given up on it.
  for (const auto until = Clock::now() + 30s; late.requests().empty() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(late.requests(), "GET /queue\n");
}

// A body of up to 16 MiB is read; a longer one is no queue answer and
// counts as idle, read no further.
TEST(ComfyBusyQueue, ABodyPastItsBoundCountsAsIdle) {
  const TempDir dir;
  const QueueStub under(dir, "under-bound"), over(dir, "over-bound");
  EXPECT_EQ(comfyBusyQueue({under.port()}), under.port());
  EXPECT_EQ(comfyBusyQueue({over.port()}), std::nullopt);
  EXPECT_EQ(over.requests(), "GET /queue\n");
}

// The port's deadline covers the reading of the body as well: a reading
// still going when it passes ends as idle, whatever the body holds.
TEST(ComfyBusyQueue, TheDeadlineCoversTheReadingOfTheBody) {
  std::string body = R"({"queue_pending":[)";
  for (int i = 0; i < 20'000; ++i) body += "[1,2],";
  body += R"([3]],"queue_running":[["x"]]})";
  EXPECT_TRUE(comfyQueueBodyBusy(body));
  EXPECT_TRUE(comfyQueueBodyBusy(body, Clock::now() + 1h));
  EXPECT_FALSE(comfyQueueBodyBusy(body, Clock::now() - 1ms));
  // Nested past any document bound, read without recursion.
  EXPECT_TRUE(comfyQueueBodyBusy(R"({"queue_running":[)" + std::string(500'000, '[') +
                                 std::string(500'000, ']') + "]}"));
}

TEST(ComfyQueueBody, ReadsTheListsAsADocumentReaderWould) {
  struct Row {
    const char* body;
    bool busy;
  };
  for (const Row row : {
           Row{R"({"queue_running":[],"queue_pending":[["x"]]})", true},
           Row{R"({"queue_running":[{}],"queue_pending":[]})", true},
           Row{R"({"queue_running":5,"queue_pending":[]})", false},
           Row{R"({"queue_running":[[]],"queue_pending":[]} x)", false},  // no JSON as a whole
           Row{R"({"queue_running":[1],"queue_running":[]})", false},     // the last of a key counts
           Row{R"({"queue_running":[],"queue_running":[1]})", true},
           Row{R"({"other":{"queue_running":[1]},"queue_pending":[]})", false},
           Row{R"([{"queue_running":[1]}])", false},
           Row{R"({"queue_pending":{"a":[1]}})", false},
           Row{"", false},
       }) {
    EXPECT_EQ(comfyQueueBodyBusy(row.body), row.busy) << row.body;
  }
}

TEST(ComfyBusyQueue, RefusedPortsAndNoPortsEndAtOnce) {
  const ClosedPort first, second;
  const auto start = Clock::now();
  EXPECT_EQ(comfyBusyQueue({first.port(), second.port()}), std::nullopt);
  EXPECT_EQ(comfyBusyQueue({}), std::nullopt);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(RadeonQueueRefusal, NamesTheBusyPortForTheAction) {
  std::vector<int> asked;
  const ComfyBusyCheck busy = [&](const std::vector<int>& ports) {
    asked = ports;
    return std::optional<int>(ports.front());
  };
  const ComfyBusyCheck idle = [](const std::vector<int>&) { return std::optional<int>(); };
  {
    LanguageScope japanese("ja");
    EXPECT_EQ(
        radeonQueueRefusal("Eject", {8188, 8190}, busy),
        "ComfyUI（:8188）のキューに実行中・待ちの workflow があります。終わってから Eject してください");
    EXPECT_EQ(asked, (std::vector<int>{8188, 8190}));
    EXPECT_EQ(radeonQueueRefusal("eject", {8188}, busy),
              "ComfyUI（:8188）のキューに実行中・待ちの workflow があります。終わってから Load してください");
    EXPECT_EQ(radeonQueueRefusal("Load", {8188}, idle), std::nullopt);
  }
  LanguageScope english("en");
  EXPECT_EQ(radeonQueueRefusal("Load", {8188}, busy),
            "ComfyUI (:8188) has running or queued workflows. Load once they finish");
}

}  // namespace
