// Slow and silent clients against the real binary on the fake machine, on
// both listeners (the control socket and the loopback MCP endpoint): none of
// them holds up another client's request. The read limits are shortened to
// 1.5 s, so that "answered before the silent ones were given up" is seen as
// "the silent ones are still open when the answer comes", not by timing.

#include "mcp/listener.h"
#include "server/server.h"
#include "support/service_process.h"
#include "support/serving_machine.h"
#include "support/unix_socket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLimits = "exchange=1500,mcp_read=1500";

// Open and silent on our side: the service has neither answered nor closed.
bool still_open(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closed by the service, now, without a reply (a connection given up before
// its bytes were read is reset rather than ended).
bool closed_now(int fd) {
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Closed by the service without a byte of reply (given the time its limit leaves).
bool dropped_without_reply(int fd) {
  char byte;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// One listener of the service and the request a client asks it.
struct Listener {
  std::string name;
  std::size_t held;
  std::function<int()> open;
  std::string request;
  std::string answer;  // what the whole reply holds
  std::size_t head;    // a prefix of the request that is not yet whole: its whole head, where it has one
};

class SlowClients : public ::testing::Test {
 protected:
  int port = support::free_tcp_port();
  support::ServingMachine m{{},
                            support::ServingMachine::Socket::data_root,
                            {{"ZUNOR_TEST_LIMITS", kLimits}},
                            {"--mcp-http-port", std::to_string(port)}};
  std::vector<Listener> listeners;

  void SetUp() override {
    ASSERT_TRUE(m.daemon->wait_for_stderr("read-only MCP on")) << m.daemon->err();
    const auto code = m.request("mcp.pairing.code", ordered_json::object(), false);
    ASSERT_EQ(code["ok"], true) << code;
    const std::string pairing =
        ordered_json({{"agent_id", "slow-test"}, {"code", code["result"]["code"]}}).dump();
    const int fd = support::connect_tcp(port);
    support::send_all(fd, post("/pair", "", pairing));
    const std::string paired = support::read_within(fd, 2000ms);
    ::close(fd);
    const auto body = ordered_json::parse(paired.substr(paired.find("\r\n\r\n") + 4), nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("token")) << paired;
    const std::string token = body["token"];

    listeners.push_back({"control socket", server::kHeldConnections,
                         [this] { return support::connect_unix(m.socket); },
                         R"({"v":1,"kind":"request","id":"s1","op":"status","params":{}})"
                         "\n",
                         R"("id":"s1","ok":true,"result":{)", 20});
    listeners.push_back({"MCP endpoint", mcp_http::HELD_CONNECTIONS,
                         [this] { return support::connect_tcp(port); },
                         post("/mcp", "Authorization: Bearer " + token + "\r\nAccept: application/json\r\n",
                              R"({"jsonrpc":"2.0","id":7,"method":"ping"})"),
                         "\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}", 0});
    auto& mcp = listeners.back();
    mcp.head = mcp.request.find("\r\n\r\n") + 4;
  }

  std::string post(const std::string& path, const std::string& headers, const std::string& body) const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  // One whole request on a new connection; the reply, or what came in 2 s.
  static std::string ask(const Listener& listener) {
    const int fd = listener.open();
    support::send_all(fd, listener.request);
    std::string reply = support::read_within(fd, 2000ms);
    ::close(fd);
    return reply;
  }

  static std::vector<int> open_silent(const Listener& listener, std::size_t count) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < count; ++i) fds.push_back(listener.open());
    return fds;
  }
};

}  // namespace

TEST_F(SlowClients, SilentConnectionsHoldUpNoRequestAndAreDroppedAtTheirOwnDeadline) {
  for (const auto& listener : listeners) {
    SCOPED_TRACE(listener.name);
    const std::vector<int> silent = open_silent(listener, 20);
    ASSERT_EQ(std::count(silent.begin(), silent.end(), -1), 0);
    const std::string reply = ask(listener);
    EXPECT_NE(reply.find(listener.answer), std::string::npos) << reply;
    // Answered while every silent connection was still within its limit.
    for (int fd : silent) EXPECT_TRUE(still_open(fd));
    for (int fd : silent) {
      EXPECT_TRUE(dropped_without_reply(fd));
      ::close(fd);
    }
  }
}

// At the bound of held connections a newcomer takes the place of the one
// that has sent the least (none at all first, the oldest among equals), never
// of one whose request head is whole: a request begun before a crowd of
// connections is still served when it is finished.
TEST_F(SlowClients, ANewConnectionPastTheBoundTakesThePlaceOfTheOneThatHasSentTheLeast) {
  struct Case {
    std::size_t listener;
    std::string crowd_sends;  // what each of the crowd sends, never a whole head
  } cases[] = {
      {0, ""},
      {1, ""},
      // More than the begun one has sent, yet only its head is whole.
      {1, "POST /mcp HTTP/1.1\r\nX-Fill: " + std::string(1000, 'a')},
  };
  for (const auto& c : cases) {
    const Listener& listener = listeners[c.listener];
    SCOPED_TRACE(listener.name + ", the crowd sending " + std::to_string(c.crowd_sends.size()) + " bytes");
    // The oldest connection; without the rule it would be the first given up.
    const int begun = listener.open();
    ASSERT_GE(begun, 0);
    support::send_all(begun, listener.request.substr(0, listener.head));
    // Answered once what `begun` sent has been read.
    EXPECT_NE(ask(listener).find(listener.answer), std::string::npos);

    std::vector<int> crowd = open_silent(listener, listener.held);
    ASSERT_EQ(std::count(crowd.begin(), crowd.end(), -1), 0);
    for (int fd : crowd) support::send_all(fd, c.crowd_sends);
    // The bound is passed: once this is answered, every one before it has
    // been taken.
    EXPECT_NE(ask(listener).find(listener.answer), std::string::npos);
    const auto closed = std::count_if(crowd.begin(), crowd.end(), closed_now);
    EXPECT_GE(closed, 1);
    if (c.crowd_sends.empty()) {
      // The oldest of those that sent nothing went (and the next one too
      // when the answered one was taken before its bytes were there).
      EXPECT_TRUE(closed_now(crowd[0]));
      for (std::size_t i = 2; i < crowd.size(); ++i) EXPECT_TRUE(still_open(crowd[i])) << i;
    }
    ASSERT_TRUE(still_open(begun));
    support::send_all(begun, listener.request.substr(listener.head));
    const std::string reply = support::read_within(begun, 2000ms);
    EXPECT_NE(reply.find(listener.answer), std::string::npos) << reply;
    ::close(begun);
    for (int fd : crowd) ::close(fd);
  }
}

TEST_F(SlowClients, AByteAtATimeSenderHoldsUpNoOtherAndIsServedWithinItsLimit) {
  for (const auto& listener : listeners) {
    SCOPED_TRACE(listener.name);
    const int slow = listener.open();
    ASSERT_GE(slow, 0);
    std::atomic<bool> sent{false};
    // Ten single bytes 100 ms apart, then the rest: whole after about a
    // second, within the 1.5-s limit.
    std::thread trickle([&] {
      for (std::size_t i = 0; i < 10; ++i) {
        support::send_all(slow, listener.request.substr(i, 1));
        std::this_thread::sleep_for(100ms);
      }
      support::send_all(slow, listener.request.substr(10));
      sent = true;
    });
    std::this_thread::sleep_for(150ms);  // the slow one is accepted first
    const std::string reply = ask(listener);
    const bool before_the_slow_one_was_whole = !sent;
    trickle.join();
    EXPECT_NE(reply.find(listener.answer), std::string::npos) << reply;
    EXPECT_TRUE(before_the_slow_one_was_whole);
    const std::string slow_reply = support::read_within(slow, 2000ms);
    EXPECT_NE(slow_reply.find(listener.answer), std::string::npos) << slow_reply;
    ::close(slow);
  }
}
