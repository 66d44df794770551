/*
 * Runs the real service as a child process and talks to it over two channels: the MCP endpoint on
 * loopback TCP and the control socket in the file system. The fixture starts the service and waits
 * for both; a test then gets a pairing code over the control socket, trades it for a token over
 * HTTP and uses that token for tool calls. Other tests cover refusals, a client that stays silent,
 * and a port that is already taken. Helpers return raw response text where a test has to judge the
 * status line itself.
 */
#include "mcp/listener.h"

#include "protocol/protocol.h"
#include "support/control_server.h"
#include "support/daily_home.h"
#include "support/files.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include <fstream>
#include <sstream>

using nlohmann::ordered_json;

namespace {

unsigned mode_of(const std::filesystem::path& path) {
  // Zeroed, so a failed stat yields mode 0 after the reported failure. The check is not fatal
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so comparing with 0600 is
  // exact.
  return info.st_mode & 07777;
}

}  // namespace

// --- the real service on loopback -------------------------------------------

namespace {

// Without a line end the whole text is returned, which makes a cut-off response visible in the
// failure output.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A response with no blank line gives the same empty string as one with an empty body, so callers
// check the status line or headers as well.
std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// One control request over the Unix socket; the reply object.
ordered_json control_request(const std::filesystem::path& socket_path, const std::string& op,
                             const ordered_json& params = ordered_json::object()) {
  // A frame is a single line of JSON, and the newline marks its end.
  const std::string frame =
      ordered_json({{"v", 1}, {"kind", "request"}, {"id", "t1"}, {"op", op}, {"params", params}}).dump() +
      "\n";
  // Parsing runs without exceptions: a reply that is not JSON becomes a discarded value.
  return ordered_json::parse(support::exchange(socket_path, frame), nullptr, false);
}

// Gives each test its own directory, port and service process. The member order matters: the paths
// are built from dir, so dir comes first, and service comes last so that it is destroyed before
// the directory it works in.
class McpEndpoint : public ::testing::Test {
 protected:
  support::TempDir dir;
  // Chosen before the service starts, because the port goes into its command line and into the
  // URLs the tests expect.
  int port = support::free_tcp_port();
  std::filesystem::path daemon_dir = dir / "d";
  std::filesystem::path socket_path = daemon_dir / "control.sock";
  // A pointer, since the process can start only after SetUp() has made the daily home.
  std::unique_ptr<support::ServiceProcess> service;

  void SetUp() override {
    support::make_daily_home(dir / "daily");
    service = std::make_unique<support::ServiceProcess>(
        std::vector<std::string>{"serve", "--socket", socket_path.string(), "--home",
                                 (dir / "daily").string(), "--mcp-http-port", std::to_string(port)},
        // The product gives a request 5 s to arrive; every request here is sent
        // whole at once, so a shorter limit only speeds up the silent client.
        support::Env{{"ZUNOR_ROOT", (dir / "root").string()},
                     {"HOME", dir.path().string()},
                     {"ZUNOR_TEST_LIMITS", "mcp_read=1000"}});
    // Waits for the announcement on stderr, as a request sent earlier could find the port still
    // closed. A fatal failure in SetUp() keeps the test body from running.
    ASSERT_TRUE(
        service->wait_for_stderr("read-only MCP on http://127.0.0.1:" + std::to_string(port) + "/mcp\n"))
        << service->err();
    ASSERT_TRUE(service->wait_for_socket(socket_path)) << service->err();
  }

  // Sends one POST and returns the raw response. The headers text must end each header with CRLF,
  // because Content-Length is appended right after it. An empty host means the endpoint's own
  // address, so a test that wants a foreign one passes it.
  std::string request(std::string_view path, std::string_view headers, std::string_view body,
                      std::string_view host = {}) {
    const std::string host_text = host.empty() ? "127.0.0.1:" + std::to_string(port) : std::string(host);
    return support::http_exchange(port, "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host_text +
                                            "\r\n" + std::string(headers) + "Content-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }

  // Asks over the control socket, not HTTP, and checks on the way that the advertised URLs carry
  // this fixture's port.
  std::string pairing_code() {
    const auto reply = control_request(socket_path, "mcp.pairing.code");
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["result"]["enabled"], true);
    EXPECT_EQ(reply["result"]["pair_url"], "http://127.0.0.1:" + std::to_string(port) + "/pair");
    EXPECT_EQ(reply["result"]["mcp_url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    return reply["result"]["code"].get<std::string>();
  }

  // Returns the whole response instead of the token, so that a refused code can be tested with it
  // as well.
  std::string pair(const std::string& code) {
    return request("/pair", "Content-Type: application/json\r\n",
                   ordered_json({{"agent_id", "claude-code"}, {"code", code}}).dump());
  }

  ordered_json rpc(const std::string& token, const ordered_json& message) {
    const auto response = request("/mcp",
                                  "Authorization: Bearer " + token +
                                      "\r\nContent-Type: application/json\r\nAccept: application/json, "
                                      "text/event-stream\r\nMCP-Protocol-Version: 2025-06-18\r\n",
                                  message.dump());
    // Tool errors also come with 200, so this holds for them; a test that expects an HTTP refusal
    // has to use request() instead.
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
    return ordered_json::parse(body_of(response), nullptr, false);
  }
};

}  // namespace

// The requests to /mcp carry no token, yet most get another status than 401. This shows the order
// of the checks: host, method and size limits are judged before the token. The requests are sent
// while the table is being built, so the loop only looks at stored responses.
TEST_F(McpEndpoint, RefusalsHaveNoBody) {
  const std::string p = std::to_string(port);
  // Contains no Authorization header, which is what the "no token" row relies on.
  const std::string json = "Content-Type: application/json\r\nAccept: application/json\r\n";
  struct Case {
    std::string name;
    std::string response;
    std::string status;
  } cases[] = {
      {"foreign host", request("/mcp", json, "{}", "evil.example:" + p), "HTTP/1.1 403 Forbidden"},
      {"host without port", request("/mcp", json, "{}", "localhost"), "HTTP/1.1 403 Forbidden"},
      {"foreign origin", request("/pair", "Origin: http://evil.example\r\n" + json, "{}"),
       "HTTP/1.1 403 Forbidden"},
      {"GET", support::http_exchange(port, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n"),
       "HTTP/1.1 405 Method Not Allowed"},
      {"head too large",
       support::http_exchange(port, "POST /mcp HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body too large",
       support::http_exchange(
           port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 65537\r\n\r\n"),
       "HTTP/1.1 413 Payload Too Large"},
      {"no token", request("/mcp", json, "{}"), "HTTP/1.1 401 Unauthorized"},
      // Sent whole before the reply is read: the refusal reaches the client,
      // not a reset of the bytes left unread.
      {"JSON-RPC id of 100 KB",
       request("/mcp", json,
               R"({"jsonrpc":"2.0","id":")" + std::string(100'000, '7') + R"(","method":"ping"})"),
       "HTTP/1.1 413 Payload Too Large"},
      {"body of 20 MB", request("/mcp", json, std::string(20'000'000, ' ')),
       "HTTP/1.1 413 Payload Too Large"},
      {"head of 10 MB",
       support::http_exchange(port,
                              "POST /mcp HTTP/1.1\r\nX-Fill: " + std::string(10'000'000, 'a') + "\r\n\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.response), c.status) << c.name << "\n" << c.response;
    // Compares the three headers as one run, so their order and adjacency count too.
    EXPECT_NE(c.response.find("\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(c.response.find("Content-Type"), std::string::npos) << c.name;
    EXPECT_EQ(body_of(c.response), "") << c.name;
  }
  // Index 3 is the GET row; a row inserted above it would shift this check. Allow comes last in
  // the head of a 405.
  EXPECT_NE(cases[3].response.find("\r\nAllow: POST\r\n\r\n"), std::string::npos);
}

// Follows one token through its life: the code is traded for it, tools are called with it, and it
// is refused once the permissions of the pairings file are widened. The steps build on each other
// and cannot be reordered.
TEST_F(McpEndpoint, PairOnceThenCallTools) {
  const std::string code = pairing_code();
  const auto first = pair(code);
  ASSERT_EQ(status_line(first), "HTTP/1.1 200 OK") << first;
  const auto answer = ordered_json::parse(body_of(first));
  EXPECT_EQ(answer["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  const std::string token = answer["token"];
  // The code was used up by the first pairing, so the same request now fails.
  EXPECT_EQ(status_line(pair(code)), "HTTP/1.1 401 Unauthorized");

  for (const char* name : {"mcp-pairings.json"}) EXPECT_EQ(mode_of(daemon_dir / name), 0600u);
  // The returned code is not needed; the call is made so that the code file can be checked next.
  pairing_code();
  EXPECT_EQ(mode_of(daemon_dir / "mcp-pairing.code"), 0600u);

  const auto listed = rpc(token, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_EQ(listed["result"]["tools"].size(), 5u) << listed;
  for (const auto& tool : listed["result"]["tools"]) {
    EXPECT_EQ(tool["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(tool["annotations"]["destructiveHint"], false);
  }

  // The status tool answers what the status op answers over the socket.
  const auto tool = [&](const std::string& name, const ordered_json& arguments) {
    // Unwraps the JSON-RPC envelope, so the checks below see just the tool result.
    return rpc(token, {{"jsonrpc", "2.0"},
                       {"id", "s"},
                       {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", arguments}}}})["result"];
  };
  // Null is sent as the arguments and has to count as none.
  const auto status = tool("pimlax_get_status", nullptr);
  const auto direct = control_request(socket_path, "status");
  ASSERT_EQ(direct["ok"], true) << direct;
  EXPECT_EQ(status["isError"], false) << status;
  // The two answers are fetched one after the other, so a status member that changes between calls
  // would break this equality.
  EXPECT_EQ(status["structuredContent"]["data"], direct["result"]);
  EXPECT_EQ(status["content"][0]["text"], ordered_json({{"data", direct["result"]}}).dump());

  const auto models = tool("pimlax_list_models", ordered_json::object());
  EXPECT_EQ(models["isError"], false) << models;
  EXPECT_EQ(models["structuredContent"]["data"], control_request(socket_path, "models.list")["result"]);

  // A refusal of the handler comes back as a tool error, not a protocol error.
  const auto operation = tool("pimlax_get_operation", {{"operation_id", "nope"}});
  // The id "nope" is well formed, so it passes the argument check and it is the daemon that
  // refuses it.
  EXPECT_EQ(
      operation["structuredContent"]["data"].dump(),
      R"({"error":{"code":"INVALID_REQUEST","message":"unknown operation_id","retryable":false,"outcome":"refused"}})");
  EXPECT_EQ(operation["isError"], true);

  // A widened pairings file refuses every token and the listing.
  ASSERT_EQ(chmod((daemon_dir / "mcp-pairings.json").c_str(), 0644), 0);
  // The service was not restarted, so the changed mode has to be noticed while it runs.
  const auto refused = control_request(socket_path, "mcp.pairings.list");
  EXPECT_EQ(refused["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(refused["error"]["message"],
            (daemon_dir / "mcp-pairings.json").string() + " must be a regular 0600 file owned by this user");
  // This is the token that worked above, and the request is otherwise acceptable, so the 401 comes
  // from the file's mode.
  EXPECT_EQ(
      status_line(request(
          "/mcp", "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\nAccept: */*\r\n",
          "{}")),
      "HTTP/1.1 401 Unauthorized");
}

TEST_F(McpEndpoint, SilentClientIsDroppedAtTheReadLimitAndHoldsUpNoOther) {
  // Taken before the connection is made, so the time measured cannot be shorter than the service's
  // own wait.
  const auto started = std::chrono::steady_clock::now();
  const int idle = support::connect_tcp(port);
  ASSERT_GE(idle, 0);
  const auto next = support::http_exchange(
      port, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(status_line(next), "HTTP/1.1 405 Method Not Allowed");
  // Served while the silent one still waits within its limit.
  char byte;
  // Without blocking, -1 means that nothing has arrived and the connection is still open; a closed
  // one would give 0.
  EXPECT_EQ(recv(idle, &byte, 1, MSG_DONTWAIT), -1);
  // Bounds the test itself: if the service never closed the connection, recv would give up after
  // 10 s with -1, and the check for 0 would fail.
  timeval timeout{10, 0};
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0) << "closed without a response";
  // The fixture sets the read limit to 1000 ms, and 10 ms of slack are allowed for timing
  // differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(990));
  close(idle);
}

// Losing the MCP port must not cost the control socket: the service reports the endpoint as
// disabled and goes on. Asking for a pairing code then still succeeds, but with "enabled" false
// and null URLs.
TEST(McpEndpointStart, PortInUseLeavesTheServiceRunning) {
  support::TempDir dir;
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  // Reads back the port the kernel chose. It is in network byte order, hence the ntohs below.
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);

  const auto socket_path = dir / "d" / "control.sock";
  support::ServiceProcess service(
      {"serve", "--socket", socket_path.string(), "--home", (dir / "daily").string(), "--mcp-http-port",
       std::to_string(port)},
      support::Env{{"ZUNOR_ROOT", (dir / "root").string()}, {"HOME", dir.path().string()}});
  // The text stops after the colon because the reason that follows is the system's and is not
  // pinned here.
  ASSERT_TRUE(service.wait_for_stderr("read-only MCP disabled: 127.0.0.1:" + std::to_string(port) + ": "))
      << service.err();
  ASSERT_TRUE(service.wait_for_socket(socket_path)) << service.err();
  const auto reply = control_request(socket_path, "mcp.pairing.code");
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"]["enabled"], false);
  EXPECT_TRUE(reply["result"]["pair_url"].is_null());
  EXPECT_TRUE(reply["result"]["mcp_url"].is_null());
  // Held until now so that the port stays taken for as long as the service is being checked.
  close(holder);
}
