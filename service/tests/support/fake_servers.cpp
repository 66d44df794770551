/*
 * Runs two small servers, each on a thread of its own, that accept a connection, read one request,
 * record it and write a scripted reply. Both constructors open the listener before starting the
 * thread, so a client can connect as soon as the object exists. Connections are handled one after
 * another; a second client waits in the listen backlog until the first is done. The thread and the
 * test share the stop flag and the connection counter as atomics, and the request list under a
 * mutex.
 */
#include "support/fake_servers.h"

#include "support/unix_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support {
namespace {

// Accepts with a short poll so that the destructor can stop the thread.
int accept_or_stop(int listener, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

// Reads until `end` was seen or the peer closes (at most 2 s).
std::string read_until(int fd, std::string_view end, const std::atomic<bool>& stop) {
  // The result may lack `end`: on a stop, at the limit or when the peer closes, the caller gets
  // what arrived so far. Bytes that came after `end` in the same read stay in it.
  std::string got;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!stop.load() && got.find(end) == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

FakeBroker::FakeBroker(std::filesystem::path socket, Behaviour behaviour)
    : path_(std::move(socket)), behaviour_(std::move(behaviour)) {
  std::filesystem::create_directories(path_.parent_path());
  listener_ = listen_unix(path_, 16);
  if (listener_ < 0)
    throw std::runtime_error("cannot listen on " + path_.string() + ": " + std::strerror(errno));
  thread_ = std::thread([this] { serve(); });
}

FakeBroker::~FakeBroker() {
  stop_ = true;
  // Join before closing: the thread polls the listener until it sees the flag, and a closed
  // descriptor number could be reused by another open.
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> FakeBroker::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeBroker::serve() {
  std::vector<int> open;
  for (;;) {
    int fd = accept_or_stop(listener_, stop_);
    if (fd < 0) break;
    ++connections_;
    auto request = read_until(fd, "\n", stop_);
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (!behaviour_.silent) {
      for (const auto& chunk : behaviour_.chunks) {
        send_all(fd, chunk);
        std::this_thread::sleep_for(behaviour_.gap);
      }
    }
    if (behaviour_.close_after)
      ::close(fd);
    else
      open.push_back(fd);  // kept open: a broker may linger after its reply
  }
  for (int fd : open) ::close(fd);
}

FakeHttp::FakeHttp(std::string reply) : reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address carries port 0, which asks the kernel for a free port; getsockname then
  // reads back the one it chose.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeHttp::~FakeHttp() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> FakeHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttp::serve() {
  for (;;) {
    int fd = accept_or_stop(listener_, stop_);
    if (fd < 0) break;
    ++connections_;
    // Waits only for the blank line that ends the request head; body bytes are kept only if they
    // came in the same reads.
    auto request = read_until(fd, "\r\n\r\n", stop_);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    send_all(fd, reply_);
    ::close(fd);
  }
}

}  // namespace support
