#include "image/comfy_queue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "records/texts.h"

namespace {

using Clock = std::chrono::steady_clock;

// A body above this size is not read: the queue then counts as idle.
// ComfyUI lists each running or waiting prompt with its workflow, a few to a
// few hundred kilobytes each: 16 MiB holds far more queued work than a Mac
// runs, while the reply and its reading stay within tens of megabytes and a
// fraction of the check's 5 seconds.
constexpr std::size_t maximumBody = 16u << 20;
// A header longer than this is no server's answer to the check.
constexpr std::size_t maximumHeader = 64u << 10;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for the events until the deadline; false when time ran out or poll failed.
// How often a wait looks at its stop token.
constexpr long long stopPollMs = 50;

bool waitFor(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline || stop.stop_requested()) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (stop.stop_possible()) left = std::min<long long>(left, stopPollMs);
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return !stop.stop_requested();
    if (ready < 0 && errno != EINTR) return false;
  }
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<std::size_t> parseSize(std::string_view text, int base) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// What can be said of the bytes received so far.
enum class Progress { incomplete, complete, unreadable };

// Reads one HTTP/1.1 response as its bytes arrive: the header once, then the
// body by Content-Length, as chunks, or to the end of the stream. Each byte
// is looked at a bounded number of times, however the reply is cut up.
class ResponseReader {
 public:
  Progress feed(std::string_view bytes, bool ended) {
    data_.append(bytes);
    if (!bodyStart_) {
      const auto headerEnd = data_.find("\r\n\r\n", scanned_);
      if (headerEnd == std::string::npos) {
        scanned_ = data_.size() < 3 ? 0 : data_.size() - 3;
        return ended || data_.size() > maximumHeader ? Progress::unreadable : Progress::incomplete;
      }
      if (!readHeader(headerEnd)) return Progress::unreadable;
      bodyStart_ = headerEnd + 4;
      chunkAt_ = *bodyStart_;
    }
    const std::size_t received = data_.size() - *bodyStart_;
    if (chunked_) {
      const Progress progress = dechunk();
      return progress == Progress::incomplete && ended ? Progress::unreadable : progress;
    }
    if (contentLength_) {
      if (received >= *contentLength_) {
        body_ = data_.substr(*bodyStart_, *contentLength_);
        return Progress::complete;
      }
      return ended ? Progress::unreadable : Progress::incomplete;
    }
    if (received > maximumBody) return Progress::unreadable;
    if (!ended) return Progress::incomplete;
    body_ = data_.substr(*bodyStart_);
    return Progress::complete;
  }

  std::string& body() { return body_; }

 private:
  bool readHeader(std::size_t headerEnd) {
    std::size_t at = data_.find("\r\n") + 2;  // past the status line
    while (at < headerEnd) {
      const auto lineEnd = data_.find("\r\n", at);
      const std::string line = data_.substr(at, lineEnd - at);
      at = lineEnd + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lowered(line.substr(0, colon));
      const std::string value = line.substr(colon + 1);
      if (name == "transfer-encoding" && lowered(value).find("chunked") != std::string::npos) chunked_ = true;
      if (name == "content-length") {
        contentLength_ = parseSize(value, 10);
        if (!contentLength_ || *contentLength_ > maximumBody) return false;
      }
    }
    return true;
  }

  // Takes the chunks that arrived whole; complete at the last (empty) chunk,
  // whose trailers are not needed.
  Progress dechunk() {
    for (;;) {
      const auto lineEnd = data_.find("\r\n", chunkAt_);
      if (lineEnd == std::string::npos) return pending();
      std::string_view sizeText = std::string_view(data_).substr(chunkAt_, lineEnd - chunkAt_);
      sizeText = sizeText.substr(0, sizeText.find(';'));
      const auto size = parseSize(sizeText, 16);
      if (!size || *size > maximumBody - body_.size()) return Progress::unreadable;
      if (*size == 0) return Progress::complete;
      if (data_.size() < lineEnd + 2 + *size + 2) return pending();
      body_.append(data_, lineEnd + 2, *size);
      chunkAt_ = lineEnd + 2 + *size + 2;
    }
  }

  // Drops the chunks already taken, so that only the one in flight is held;
  // it can never be longer than the largest body and its size line.
  Progress pending() {
    if (chunkAt_ > (1u << 20)) {
      data_.erase(0, chunkAt_);
      chunkAt_ = 0;
    }
    return data_.size() - chunkAt_ > maximumBody + 4096 ? Progress::unreadable : Progress::incomplete;
  }

  std::string data_;
  std::size_t scanned_ = 0;
  std::optional<std::size_t> bodyStart_;
  std::optional<std::size_t> contentLength_;
  bool chunked_ = false;
  std::size_t chunkAt_ = 0;
  std::string body_;
};

// The body of GET /queue on 127.0.0.1:port, or nothing when no whole reply
// arrived before the deadline. The socket is closed on every way out, so no
// part of the exchange outlives the call.
std::optional<std::string> fetchQueue(int port, Clock::time_point deadline, const std::stop_token& stop) {
  const Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::nullopt;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::nullopt;  // refused: at once
    if (!waitFor(socket.fd(), POLLOUT, deadline, stop)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return std::nullopt;
  }

  const std::string host = "127.0.0.1:" + records::decimal(port);
  const std::string request = "GET /queue HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!waitFor(socket.fd(), POLLOUT, deadline, stop)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  ResponseReader reader;
  char buffer[65536];
  for (;;) {
    if (!waitFor(socket.fd(), POLLIN, deadline, stop)) return std::nullopt;
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    const Progress progress = reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)), n == 0);
    if (progress == Progress::complete) return std::move(reader.body());
    if (progress == Progress::unreadable) return std::nullopt;
  }
}

// Reads a "/queue" body for the one thing the check needs, building nothing:
// whether the top-level object's "queue_running" or "queue_pending" (the
// last of a key written twice, as a document reader keeps) is an array with
// an element. A reading still going at the deadline ends, as idle.
class QueueReading : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit QueueReading(Clock::time_point deadline) : deadline_(deadline) {}

  bool busy() const { return topIsObject_ && (running_ || pending_); }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    return open();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && member_) listed_ = member_;
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return inTime();
    member_ = name == "queue_running" ? &running_ : name == "queue_pending" ? &pending_ : nullptr;
    if (member_) *member_ = false;  // a later value of the key replaces the earlier
    return inTime();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // An element directly inside a listed array makes it non-empty.
  bool value() {
    if (depth_ == 2 && listed_) *listed_ = true;
    return inTime();
  }
  bool open() {
    value();
    ++depth_;
    return inTime();
  }
  bool close() {
    --depth_;
    if (depth_ <= 1) listed_ = nullptr;
    if (depth_ == 1) member_ = nullptr;
    return inTime();
  }
  // The clock is read once per few thousand events.
  bool inTime() {
    if (++events_ % 4096 != 0) return true;
    return Clock::now() < deadline_;
  }

  Clock::time_point deadline_;
  std::size_t depth_ = 0;
  std::size_t events_ = 0;
  bool topIsObject_ = false;
  bool running_ = false;
  bool pending_ = false;
  bool* member_ = nullptr;  // the flag of the top-level key whose value comes next
  bool* listed_ = nullptr;  // the flag of the top-level array open now
};

}  // namespace

bool comfyQueueBodyBusy(std::string_view body, Clock::time_point deadline) {
  QueueReading reading(deadline);
  return nlohmann::json::sax_parse(body.begin(), body.end(), &reading) && reading.busy();
}

std::optional<int> comfyBusyQueue(const std::vector<int>& ports, std::chrono::milliseconds deadline,
                                  const std::stop_token& stop) {
  for (const int port : ports) {
    if (port < 1 || port > 65535 || stop.stop_requested()) continue;
    // One deadline for the exchange and the reading of its body.
    const auto portDeadline = Clock::now() + deadline;
    const auto body = fetchQueue(port, portDeadline, stop);
    if (body && comfyQueueBodyBusy(*body, portDeadline)) return port;
  }
  return std::nullopt;
}

std::optional<std::string> radeonQueueRefusal(const std::string& action, const std::vector<int>& ports,
                                              const ComfyBusyCheck& busy) {
  const auto port = busy(ports);
  if (!port) return std::nullopt;
  const std::string_view key =
      action == "Eject"
          ? "ComfyUI（:%@）のキューに実行中・待ちの workflow があります。終わってから Eject してください"
          : "ComfyUI（:%@）のキューに実行中・待ちの workflow があります。終わってから Load してください";
  return l10n::L(key, records::decimal(*port));
}
