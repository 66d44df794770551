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

void connection(intake::Reply stream, const ReadOutcome& outcome, const std::filesystem::path& daemon_dir,
                std::uint16_t port, const RequestHandler& handler) {
  Reply reply;
  if (const int* refusal = std::get_if<int>(&outcome))
    reply = {*refusal, std::nullopt};
  else
    reply = route(std::get<Request>(outcome), daemon_dir, port, handler);
  stream.send(response_bytes(reply.first, reply.second));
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
      listen(listener.get(), SOMAXCONN) != 0) {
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
        endpoint.reply_limit = timing::Limit::mcp_write;
        endpoint.held = HELD_CONNECTIONS;
        endpoint.chunk = READ_CHUNK;
        endpoint.accepted = [](int) { return std::optional<std::string>(); };
        // The request is read whole before anything is checked; a peer
        // that ends early gets no response. A head the reader has let
        // through (its terminator is there, nothing refused) is whole and
        // well formed, and its connection is kept at the bound.
        endpoint.judge = [](std::string_view bytes, bool ended) {
          if (ended) return intake::Verdict::drop;
          if (!std::holds_alternative<NeedMore>(read_request(bytes))) return intake::Verdict::ready;
          return bytes.find("\r\n\r\n") == std::string_view::npos ? intake::Verdict::more
                                                                  : intake::Verdict::headed;
        };
        endpoint.handle = [&](std::string bytes, intake::Reply stream) {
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
