#include "mcp/listener.h"

#include "base/text.h"
#include "base/threads.h"
#include "mcp/route.h"
#include "platform/intake.h"
#include "platform/timing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace mcp_http {

std::atomic<std::uint16_t> PORT{0};

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto WRITE_TIME = std::chrono::seconds(5);

void send_all(int fd, std::string_view bytes) {
  const auto deadline = Clock::now() + WRITE_TIME;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  while (!bytes.empty()) {
    if (Clock::now() >= deadline) return;
    const ssize_t put = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

void connection(descriptor::Fd stream, const ReadOutcome& outcome, const std::filesystem::path& daemon_dir,
                std::uint16_t port, const RequestHandler& handler) {
  Reply reply;
  if (const int* refusal = std::get_if<int>(&outcome))
    reply = {*refusal, std::nullopt};
  else
    reply = route(std::get<Request>(outcome), daemon_dir, port, handler);
  send_all(stream.get(), response_bytes(reply.first, reply.second));
}

void start(const std::filesystem::path& daemon_dir, std::uint16_t port, RequestHandler handler) {
  const std::string prefix = "read-only MCP disabled: 127.0.0.1:" + std::to_string(port) + ": ";
  descriptor::Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    std::fputs((prefix + text::os_error_text(errno) + "\n").c_str(), stderr);
    return;
  }
  const int reuse = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 128) != 0) {
    const int error = errno;
    listener.reset();
    std::fputs((prefix + text::os_error_text(error) + "\n").c_str(), stderr);
    return;
  }

  std::uint16_t unset = 0;
  PORT.compare_exchange_strong(unset, port);
  std::fputs(("read-only MCP on " + endpoint_url(port, "/mcp") + "\n").c_str(), stderr);

  auto thread = threads::start(
      "mcp-listener", [listener = std::move(listener), daemon_dir, port, handler = std::move(handler)] {
        intake::Listener endpoint;
        endpoint.fd = listener.get();
        endpoint.limit = timing::Limit::mcp_read;
        endpoint.held = HELD_CONNECTIONS;
        endpoint.chunk = READ_CHUNK;
        endpoint.accepted = [](descriptor::Fd&) { return true; };
        // The request is read whole before anything is checked; a peer
        // that ends early gets no response.
        endpoint.judge = [](std::string_view bytes, bool ended) {
          if (ended) return intake::Verdict::drop;
          return std::holds_alternative<NeedMore>(read_request(bytes)) ? intake::Verdict::more
                                                                       : intake::Verdict::ready;
        };
        endpoint.handle = [&](descriptor::Fd stream, std::string bytes) {
          connection(std::move(stream), read_request(bytes), daemon_dir, port, handler);
        };
        intake::run(endpoint);
      });
  if (!thread) {
    // The listener went with the thread's body and is closed already.
    std::fputs(("read-only MCP thread: " + std::string(thread.error().what()) + "\n").c_str(), stderr);
    return;
  }
  // Detached: the endpoint serves for the life of the process, whose exit
  // ends it; nothing stops it earlier.
  thread->detach();
}

}  // namespace mcp_http
