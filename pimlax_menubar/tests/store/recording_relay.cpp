/*
 * Stands between a client and a service on Unix sockets, passing each request line on unchanged
 * and writing it down on the way. One thread accepts; each connection has its own thread, which
 * reads one line, records it, asks the target and sends the reply back. One mutex guards the
 * records and open counts, so a test can read them while requests run. A pipe wakes the waiting
 * threads at destruction.
 */
#include "recording_relay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/unix_socket.h"

namespace {

// How long a connection waits for its request line.
constexpr int requestWaitMs = 20000;

}  // namespace

RecordingRelay::RecordingRelay(std::filesystem::path front, std::filesystem::path target,
                               std::filesystem::path log)
    : listen_(std::move(front)), target_(std::move(target)), log_(std::move(log)) {
  std::filesystem::create_directories(listen_.parent_path());
  listener_ = support::listen_unix(listen_, 16);
  if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("relay: " + std::string(std::strerror(errno)));
  }
  thread_ = std::thread([this] { accept(); });
}

// The byte is never read, so the pipe stays readable for the accepting thread and every connection
// still waiting for its line. The accepting thread is joined first, since it alone adds to
// connections_. A connection already asking the target is not woken; its join waits for the
// exchange to end.
RecordingRelay::~RecordingRelay() {
  stopping_ = true;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  for (auto& connection : connections_) connection.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
  std::error_code ignored;
  std::filesystem::remove(listen_, ignored);
}

std::vector<nlohmann::json> RecordingRelay::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> RecordingRelay::ops() const {
  std::vector<std::string> out;
  for (const auto& request : requests()) out.push_back(request.value("op", ""));
  return out;
}

int RecordingRelay::mostOpen(const std::string& op) const {
  std::lock_guard lock(mutex_);
  auto found = mostOpen_.find(op);
  return found == mostOpen_.end() ? 0 : found->second;
}

void RecordingRelay::accept() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0 && errno != EINTR) return;
    if (watched[1].revents) return;
    if (!(watched[0].revents & POLLIN)) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A connection of its own: the store polls an operation while its
    // refresh asks for other things.
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { relay(fd); });
  }
}

void RecordingRelay::relay(int fd) {
  std::string frame;
  char buffer[65536];
  while (frame.empty() || frame.back() != '\n') {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(watched, 2, requestWaitMs) <= 0 || watched[1].revents) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    frame.append(buffer, static_cast<std::size_t>(n));
  }
  // A line cut short by a close, the time-out or the wake is neither recorded nor passed on.
  if (frame.empty() || frame.back() != '\n') {
    close(fd);
    return;
  }
  // Text that does not parse gives no exception: it is recorded with a null op and null params,
  // and still passed on.
  const auto request = nlohmann::json::parse(frame, nullptr, false);
  nlohmann::json entry = {
      {"op", request.is_object() ? request.value("op", nlohmann::json()) : nlohmann::json()},
      {"params", request.is_object() ? request.value("params", nlohmann::json()) : nlohmann::json()}};
  const std::string op = entry["op"].is_string() ? entry["op"].get<std::string>() : "";
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(entry);
    std::ofstream(log_, std::ios::app) << entry.dump() << '\n';
    // Two status requests at once take the count to 1, then 2; the peak stays 2 after both are
    // answered.
    int& open = ++open_[op];
    mostOpen_[op] = std::max(mostOpen_[op], open);
  }
  // Asked without the lock: if it were held from the count above to here, no peak could pass 1.
  const std::string reply = support::exchange(target_, frame);
  {
    // Answered once the service replied, before the store reads the reply.
    std::lock_guard lock(mutex_);
    --open_[op];
  }
  support::send_all(fd, reply);
  close(fd);
}
