/*
 * Answers clients of a Unix socket from one background thread. serve() waits on the listener and a
 * wake pipe together, reads one request line per connection, logs it under the mutex, then sends
 * back the script's bytes and closes. Connections are handled one after another, so a slow one
 * delays the next. Destruction wakes the thread through the pipe and joins it.
 */
#include "scripted_control_socket.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/unix_socket.h"

ScriptedControlSocket::ScriptedControlSocket(std::filesystem::path socket, std::optional<Script> script)
    : path_(std::move(socket)), script_(std::move(script)) {
  std::filesystem::create_directories(path_.parent_path());
  listener_ = support::listen_unix(path_, 8);
  if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted socket: " + std::string(std::strerror(errno)));
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedControlSocket::~ScriptedControlSocket() {
  (void)!write(wake_[1], "x", 1);
  // The join comes before the closes: until serve() returns it still polls the listener and the
  // pipe and may append to held_, which has no lock.
  thread_.join();
  for (int fd : held_) close(fd);
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

std::vector<std::string> ScriptedControlSocket::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedControlSocket::serve() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0 && errno != EINTR) return;
    // After EINTR both revents are still the zeros set above, so the loop just polls again.
    if (watched[1].revents) return;
    if (!(watched[0].revents & POLLIN)) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::string line;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
      if (line.back() == '\n') break;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    {
      std::lock_guard lock(mutex_);
      // Logged before the reply is sent, so a client that has its answer finds its request in
      // requests(). A connection closed without a byte is logged as an empty line.
      requests_.push_back(line);
    }
    if (!script_) {
      held_.push_back(fd);  // silent: held open until the end
      continue;
    }
    const std::string reply = (*script_)(line);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client gave up reading
      sent += static_cast<std::size_t>(n);
    }
    close(fd);
  }
}

ScriptedControlSocket::Script envelopeReply(std::function<nlohmann::json(const std::string& id)> build) {
  return [build = std::move(build)](const std::string& line) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    // Text that does not parse yields a discarded value instead of an exception. That is no
    // object, so the id becomes empty, as it does for a missing or non-string "id".
    const std::string id = request.is_object() && request.contains("id") && request["id"].is_string()
                               ? request["id"].get<std::string>()
                               : std::string();
    return build(id).dump() + "\n";
  };
}
