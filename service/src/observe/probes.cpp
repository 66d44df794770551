/*
 * Asks brokers over Unix sockets and model servers over HTTP whether they answer as expected, and
 * checks whether a broker process has children. Broker connections are started first and then
 * driven together by one poll loop, each sending a fixed request and collecting one line; the
 * first acceptable reply ends the probe. An HTTP probe passes through a live process, a numeric
 * address, one exchange, the body framing, the JSON and the model entry, and stops at the first
 * that fails. Waits are computed from the time left before the caller's deadline.
 */
#include "observe/probes.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "observe/facts.h"
#include "platform/reads.h"
#include "platform/socket_io.h"
#include "platform/timing.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <iostream>
#include <limits>

namespace probes {

const std::string_view BROKER_REQUEST = "{\"op\": \"status\", \"include_events\": false}\n";

using json_forms::member;

namespace {

// Folds only A to Z, independent of the locale, so "Content-Length" equals "content-length" and
// other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One or more digits of the base, fitting 64 bits; no sign, no blanks.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  std::uint64_t v = 0;
  // With the digits already checked, overflow is what remains to fail: sixteen "f" digits in base
  // 16 fit, a seventeenth does not.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An expected value that is missing or empty matches nothing, so two absent values do not pass as
// agreement.
bool non_empty_string_equal(const ordered_json& expected, const ordered_json& found) {
  return expected.is_string() && !expected.get_ref<const std::string&>().empty() && found.is_string() &&
         found.get_ref<const std::string&>() == expected.get_ref<const std::string&>();
}

bool id_is(const ordered_json& entry, std::string_view model) {
  const auto& id = member(entry, "id");
  return id.is_string() && id.get_ref<const std::string&>() == model;
}

int poll_timeout_ms(Clock::duration remaining) {
  // Whole milliseconds, at least 1 while any time remains.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  // Rounding 0.4 ms down to 0 would make poll return at once and the calling loop spin until the
  // deadline. The upper bound keeps a long wait from overflowing poll's int.
  return static_cast<int>(std::clamp<long long>(ms, 1, std::numeric_limits<int>::max()));
}

// These errors mean that the call may succeed after a later poll, so the connection is kept.
bool transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// One broker exchange in progress.
struct Connection {
  std::string path;
  // Also marks the phase: while it is below the request's length the connection waits to write,
  // afterwards to read.
  std::size_t written = 0;
  std::string reply;
  socket_io::Fd socket;
  // Keeps the credential check to once per connection when the request takes several sends.
  bool peer_checked = false;
};

// `wait` keeps the connection for another round, `drop` closes it, and `accepted` ends the whole
// probe.
enum class Step { wait, drop, accepted };

// Advances one connection after poll reported events on it.
Step advance(Connection& c, const std::optional<std::string>& events_path, std::optional<uid_t> peer_uid,
             ordered_json& accepted) {
  const int fd = c.socket.get();
  int pending = 0;
  socklen_t len = sizeof pending;
  // A connect that fails in the background shows up here, and poll reports error events even when
  // they were not asked for, so this comes before reading or writing.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
    return transient(errno) ? Step::wait : Step::drop;
  if (pending != 0) return transient(pending) ? Step::wait : Step::drop;

  if (c.written < BROKER_REQUEST.size()) {
    if (peer_uid && !c.peer_checked) {
      // A socket anyone could have placed: only a broker of our own user is
      // asked anything.
      struct ucred cred {};
      socklen_t cred_len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) return Step::drop;
      if (cred.uid != *peer_uid) return Step::drop;
      c.peer_checked = true;
    }
    const auto rest = BROKER_REQUEST.substr(c.written);
    // MSG_NOSIGNAL turns a broker that has closed its end into an EPIPE error; without it SIGPIPE
    // could end the service. A send may be partial: after 30 of the 42 bytes, the next round sends
    // the last 12.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) return transient(errno) ? Step::wait : Step::drop;
    if (n == 0) return Step::drop;
    c.written += static_cast<std::size_t>(n);
    // Returns even when the request is complete, so that the next poll waits for input before the
    // read.
    return Step::wait;
  }

  char buffer[BROKER_READ_CHUNK];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return transient(errno) ? Step::wait : Step::drop;
  if (n == 0) return Step::drop;  // incomplete broker reply
  std::string_view got(buffer, static_cast<std::size_t>(n));
  // A reply is one line, so bytes after its newline are discarded and do not count toward the
  // limit.
  if (auto lf = got.find('\n'); lf != std::string_view::npos) got = got.substr(0, lf + 1);
  // Checked before appending, so the stored reply never exceeds the limit.
  if (c.reply.size() + got.size() > BROKER_REPLY_LIMIT) return Step::drop;  // oversized broker reply
  c.reply.append(got);
  // The read returned at least one byte, so the reply is not empty and back() is valid.
  if (c.reply.back() != '\n') return Step::wait;

  auto parsed = json_forms::read(c.reply);
  if (!parsed || !parsed.value().is_object()) return Step::drop;  // invalid broker reply
  if (events_path) {
    // A well-formed reply from a broker that serves another events path is not an answer to this
    // question, so that broker is dropped while the others continue.
    const auto& named = member(parsed.value(), "events_path");
    if (!named.is_string() || named.get_ref<const std::string&>() != *events_path) return Step::drop;
  }
  accepted = std::move(parsed).value();
  return Step::accepted;
}

// Callers must have limited the pid to 1 through the largest pid_t: zero and negative numbers make
// kill address process groups, and a larger one would be truncated into another process's id.
bool alive(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// A numeric socket address: "a.b.c.d:port" or "[v6]:port". Host names are
// never looked up.
std::optional<sockaddr_storage> numeric_address(std::string_view text, socklen_t& length) {
  std::string host;
  std::string_view port;
  sockaddr_storage out{};
  if (!text.empty() && text.front() == '[') {
    // "[::1]:8000" gives host "::1" and port "8000"; the brackets are what separate the port from
    // the colons inside the address.
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    // inet_pton takes only dotted decimal, so a host name ends here with no address.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  }
  const auto number = parse_unsigned(port, 10);
  // Checked before the narrowing cast, which would turn 65537 into port 1.
  if (!number || *number > 65535) return std::nullopt;
  const auto net_port = htons(static_cast<std::uint16_t>(*number));
  if (out.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = net_port;
  else
    reinterpret_cast<sockaddr_in*>(&out)->sin_port = net_port;
  return out;
}

// The whole reply, at most one byte more than the limit; nothing on any
// error or when the deadline passes.
std::optional<std::string> http_exchange(const sockaddr_storage& address, socklen_t length,
                                         const std::string& request, Deadline deadline) {
  if (Clock::now() >= deadline) return std::nullopt;  // HTTP observation deadline
  // Non-blocking, so that connect returns at once and the wait for it happens in poll, where the
  // deadline applies.
  socket_io::Fd stream(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!stream) return std::nullopt;
  if (::connect(stream.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    for (;;) {
      const auto remaining = deadline - Clock::now();
      if (remaining <= Clock::duration::zero()) return std::nullopt;
      pollfd p{stream.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, poll_timeout_ms(remaining));
      // After an interruption or a timeout the loop starts over and computes the remaining time
      // afresh.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::nullopt;
      if (ready > 0) break;
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    // Writable does not yet mean connected: a refused connection also wakes poll, and SO_ERROR
    // tells the two apart.
    if (::getsockopt(stream.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0)
      return std::nullopt;
  }
  socket_io::DeadlineIo io(std::move(stream), deadline);
  if (!io.write_all(request)) return std::nullopt;
  std::string reply;
  char buffer[65536];
  while (reply.size() <= HTTP_REPLY_LIMIT) {
    // Allows one byte beyond the limit, so a reply of exactly the limit can be told from a longer
    // one, which http_endpoint_ok() refuses.
    const std::size_t want = std::min(sizeof buffer, HTTP_REPLY_LIMIT + 1 - reply.size());
    auto n = io.read(buffer, want);
    if (!n) return std::nullopt;
    // The peer closing its side is the normal end of the reply, since the request asks for
    // "Connection: close".
    if (n.value() == 0) break;
    reply.append(buffer, n.value());
  }
  return reply;
}

}  // namespace

// Returns the path of the socket that answered together with its reply, or two nulls when none was
// acceptable in time. `events_path` and `peer_uid` are extra conditions that apply only when
// given. Paths that cannot be connected to are skipped.
std::pair<ordered_json, ordered_json> probe_owners(const std::vector<std::filesystem::path>& sockets,
                                                   const std::optional<std::filesystem::path>& events_path,
                                                   Deadline deadline, std::optional<uid_t> peer_uid) {
  const std::pair<ordered_json, ordered_json> none{nullptr, nullptr};
  std::optional<std::string> expected_events;
  if (events_path) expected_events = text::lossy_utf8(events_path->native());
  std::vector<Connection> live;
  for (const auto& path : sockets) {
    if (Clock::now() >= deadline) break;
    auto started = socket_io::start_unix(path.native());
    if (!started) continue;
    Connection c;
    c.path = path.native();
    c.socket = std::move(started).value();
    live.push_back(std::move(c));
  }

  std::vector<pollfd> fds;
  while (!live.empty()) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return none;
    fds.clear();
    for (const auto& c : live) {
      // The request must be fully written before input is waited for. Asking for POLLOUT
      // afterwards would wake poll continually, as an idle socket is nearly always writable.
      const short want = c.written < BROKER_REQUEST.size() ? POLLOUT : POLLIN;
      fds.push_back(pollfd{c.socket.get(), want, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return none;
    }
    // Survivors go into a new list, so index i keeps naming the same connection in `live` and
    // `fds` throughout the pass.
    std::vector<Connection> kept;
    kept.reserve(live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (Clock::now() >= deadline) return none;
      if (fds[i].revents == 0) {
        kept.push_back(std::move(live[i]));
        continue;
      }
      ordered_json reply;
      switch (advance(live[i], expected_events, peer_uid, reply)) {
        case Step::accepted:
          // When several brokers are ready in the same round, the one earlier in the list wins.
          // Returning closes the other connections.
          return {ordered_json(text::lossy_utf8(live[i].path)), std::move(reply)};
        case Step::wait:
          kept.push_back(std::move(live[i]));
          break;
        case Step::drop:
          break;  // closed by its destructor
      }
    }
    live = std::move(kept);
  }
  return none;
}

// The caller's deadline can shorten the wait but not stretch it past the probe limit. The socket
// is already known here, so neither the events path nor the peer's user is checked.
ordered_json owner_status_until(const std::filesystem::path& socket, Deadline deadline) {
  const auto capped = std::min(deadline, timing::after(timing::Limit::probe));
  return probe_owners({socket}, std::nullopt, capped).second;
}

// For path "/v1" and authority "localhost:8000" the first line is "GET /v1/models HTTP/1.1". An
// empty path asks for "/models".
std::string http_request(std::string_view path, std::string_view authority) {
  std::string out = "GET ";
  out += path;
  out += "/models HTTP/1.1\r\nHost: ";
  out += authority;
  out += "\r\nConnection: close\r\n\r\n";
  return out;
}

// Joins the chunks of a body: "3\r\nabc\r\n0\r\n\r\n" gives "abc". A truncated body, a malformed
// size or bytes after the end give nothing, never a partial text.
std::optional<std::string> dechunk(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto eol = bytes.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    const auto line = bytes.substr(pos, eol - pos);
    if (!text::valid_utf8(line)) return std::nullopt;
    // A chunk extension after ";" is ignored. Without one, find returns npos and the whole line is
    // the size.
    const auto size = parse_unsigned(line.substr(0, line.find(';')), 16);
    if (!size) return std::nullopt;
    pos = eol + 2;
    if (*size > 0) {
      // The size comes from the peer and may be close to 2^64, so it is subtracted from what is
      // left; `pos + *size` could wrap and pass the test.
      if (bytes.size() - pos < *size || bytes.size() - pos - *size < 2 ||
          bytes.substr(pos + *size, 2) != "\r\n")
        return std::nullopt;
      out.append(bytes.substr(pos, *size));
      pos += *size + 2;
      continue;
    }
    // The trailer: header lines up to an empty line that ends the input.
    for (;;) {
      const auto end = bytes.find("\r\n", pos);
      if (end == std::string_view::npos) return std::nullopt;
      if (end == pos) {
        if (end + 2 != bytes.size()) return std::nullopt;
        return out;
      }
      if (bytes.substr(pos, end - pos).find(':') == std::string_view::npos) return std::nullopt;
      pos = end + 2;
    }
  }
}

// Accepts only a complete 200 reply whose body agrees with its framing headers, and returns the
// decoded body. Redirects and other success codes count as no answer.
std::optional<std::string> http_body(std::string_view bytes) {
  const auto blank = bytes.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  const auto head = bytes.substr(0, blank);
  if (!text::valid_utf8(head)) return std::nullopt;

  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const auto eol = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos));
    if (eol == std::string_view::npos) break;
    pos = eol + 2;
  }
  const auto status = text::tokens(lines.front());
  if (status.size() < 2 || (status[0] != "HTTP/1.0" && status[0] != "HTTP/1.1") || status[1] != "200")
    return std::nullopt;

  std::optional<std::string_view> transfer_encoding;
  std::optional<std::uint64_t> content_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto name = lines[i].substr(0, colon);
    const auto value = text::trim(lines[i].substr(colon + 1));
    if (ascii_iequal(name, "transfer-encoding")) {
      // A repeated framing header fails the reply even if both values agree, since the length of
      // the body must rest on one statement.
      if (transfer_encoding) return std::nullopt;
      transfer_encoding = value;
    } else if (ascii_iequal(name, "content-length")) {
      if (content_length) return std::nullopt;
      content_length = parse_unsigned(value, 10);
      if (!content_length) return std::nullopt;
    }
  }

  const auto body = bytes.substr(blank + 4);
  if (transfer_encoding) {
    // Chunked is the only coding understood, and a length given beside it is refused as a second
    // claim about where the body ends.
    if (!ascii_iequal(*transfer_encoding, "chunked") || content_length) return std::nullopt;
    return dechunk(body);
  }
  if (content_length) {
    // The connection was read to its end, so fewer bytes mean a cut reply and more mean unexpected
    // data. With neither header, the body is simply what came before the close.
    if (body.size() != *content_length) return std::nullopt;
  }
  return std::string(body);
}

// Without an expectation the id alone decides. An expected runtime instance must match together
// with the id. Otherwise an entry that carries "runtime" is compared with the session's model,
// tag, boot and registry id, and one without it is again judged by id.
bool models_entry_matches(const ordered_json& entry, std::string_view model,
                          const ordered_json* expectation) {
  if (!expectation) return id_is(entry, model);
  const auto& instance = member(*expectation, "runtime_instance");
  if (instance.is_string()) {
    const auto& expected = instance.get_ref<const std::string&>();
    // An empty instance name identifies no run, so it must not match an entry whose name is empty
    // too.
    if (expected.empty()) return false;
    const auto& found = member(entry, "runtime_instance");
    return id_is(entry, model) && found.is_string() && found.get_ref<const std::string&>() == expected;
  }
  if (!entry.is_object() || !entry.contains("runtime")) return id_is(entry, model);
  const auto& runtime = member(entry, "runtime");
  return json_forms::equal(member(entry, "model"), member(*expectation, "model")) &&
         non_empty_string_equal(member(*expectation, "tag"), member(runtime, "tag")) &&
         non_empty_string_equal(member(*expectation, "boot"), member(runtime, "boot")) &&
         json_forms::equal(member(runtime, "registry_id"), member(*expectation, "registry_id"));
}

bool http_endpoint_ok(const ordered_json& model, const ordered_json& url, const ordered_json& pid,
                      Deadline deadline, const ordered_json* expectation) {
  if (!url.is_string() || !model.is_string() || !pid.is_number_integer()) return false;
  // An unsigned number above INT64_MAX would become negative in the conversion below, so each JSON
  // number kind gets its own test.
  if (pid.is_number_unsigned() ? pid.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                               : pid.get<std::int64_t>() < 1)
    return false;
  const auto owner = pid.get<std::int64_t>();
  // The process is checked before a connection is tried, so a dead server's port is not asked on
  // its behalf. The range test has to come before alive(), which narrows the number.
  if (owner < 1 || owner > std::numeric_limits<pid_t>::max() || !alive(owner)) return false;

  std::string_view rest = url.get_ref<const std::string&>();
  constexpr std::string_view scheme = "http://";
  if (!rest.starts_with(scheme)) return false;
  rest.remove_prefix(scheme.size());
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  const auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string target(authority);
  constexpr std::string_view localhost = "localhost:";
  // Names are not resolved, so this one is replaced by its IPv4 loopback address. The Host header
  // still carries the authority as written in the URL.
  if (authority.starts_with(localhost))
    target = "127.0.0.1:" + std::string(authority.substr(localhost.size()));
  socklen_t length = 0;
  const auto address = numeric_address(target, length);
  if (!address) return false;

  const auto reply = http_exchange(*address, length, http_request(path, authority), deadline);
  if (!reply || reply->size() > HTTP_REPLY_LIMIT) return false;
  const auto body = http_body(*reply);
  if (!body) return false;
  auto parsed = json_forms::read(*body);
  if (!parsed) return false;
  const auto& data = member(parsed.value(), "data");
  if (!data.is_array()) return false;

  const auto& wanted = model.get_ref<const std::string&>();
  // A server tied to one runtime instance must list exactly that model; a second entry makes the
  // answer no. In the other cases one matching entry among several is enough.
  if (expectation && member(*expectation, "runtime_instance").is_string())
    return data.size() == 1 && models_entry_matches(data[0], wanted, expectation);
  return std::any_of(data.begin(), data.end(), [&](const ordered_json& entry) {
    return models_entry_matches(entry, wanted, expectation);
  });
}

// The session's request id is what the server must report as its runtime instance, so a server
// left from an earlier request does not pass.
bool vllm_http_ok(const ordered_json& vllm, std::int64_t pid) {
  const ordered_json expectation = {{"runtime_instance", member(vllm, "request_id")}};
  return http_endpoint_ok(member(vllm, "model_id"), member(vllm, "url"), ordered_json(pid),
                          timing::after(timing::Limit::probe), &expectation);
}

// Answers true only when pgrep positively reports no children. A pid out of range, a failed run or
// an unexpected result gives false, so that doubt never reads as childless.
bool childless_until(std::int64_t pid, Deadline deadline) {
  if (pid < 1 || pid > 2147483647) return false;
  const auto cap = timing::after(timing::Limit::probe);
  reads::Command pgrep("/usr/bin/pgrep");
  pgrep.arg("-P").arg(std::to_string(pid));
  const auto run = reads::capture_until(pgrep, std::min(deadline, cap));
  if (!run) {
    std::cerr << "cannot verify broker children; broker retained: " + run.error().message + "\n";
    return false;
  }
  const auto& out = run.value();
  const bool exited = WIFEXITED(out.status);
  // pgrep exits with 1 when nothing matched. Both outputs must be empty as well, so a complaint
  // printed with that code is not taken for "no children".
  if (exited && WEXITSTATUS(out.status) == 1 && out.out.empty() && out.err.empty()) return true;
  // Children were found: an ordinary answer, so nothing is logged. What falls through to the
  // message is an unclear result.
  if (exited && WEXITSTATUS(out.status) == 0 && !out.out.empty()) return false;
  std::cerr << "cannot verify broker children; broker retained: " + text::exit_status_text(out.status) + " " +
                   text::cut_chars(text::lossy_utf8(out.err), 512) + "\n";
  return false;
}

}  // namespace probes
