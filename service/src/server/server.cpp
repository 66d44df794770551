#include "server/server.h"

#include "base/text.h"
#include "base/threads.h"
#include "platform/durable.h"
#include "platform/intake.h"
#include "platform/timing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace server {
namespace {

using namespace std::chrono_literals;
using socket_io::Fd;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kQueueCapacity = 2;
constexpr std::size_t kAdapterThreads = 2;

std::string system_text(int code) { return text::os_error_text(code); }

result::Failure<std::string> fail(std::string text) { return result::fail(std::move(text)); }

// A connection's way back and its request, waiting for a read adapter.
struct Job {
  intake::Reply connection;
  protocol::Request request;
};

// First-in first-out, bounded; handing over never waits.
class AdapterQueue {
 public:
  // Takes the job when there is room; otherwise leaves it with the caller.
  bool try_push(Job& job) {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= kQueueCapacity) return false;
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  // The next job, or nothing once the queue is closed and empty.
  std::optional<Job> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

bool peer_is_our_user(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  // The service never changes its user: asked once, not per connection.
  static const uid_t self = ::geteuid();
  return length == sizeof credentials && credentials.uid == self;
}

// Turns a whole request into its reply, or hands it to an adapter.
void serve_connection(intake::Reply connection, std::string_view bytes, const Dispatch& dispatch,
                      AdapterQueue& queue) {
  protocol::Parsed parsed = decode_frame(bytes);
  if (auto* reply = std::get_if<protocol::ordered_json>(&parsed)) {
    respond(std::move(connection), *reply);
    return;
  }
  auto& req = std::get<protocol::Request>(parsed);
  if (adapter_operation(req.op)) {
    Job job{std::move(connection), std::move(req)};
    if (queue.try_push(job)) return;
    respond(std::move(job.connection), protocol::failure(job.request.id, protocol::ErrorCode::NOT_READY,
                                                         "read adapters busy; retry later"));
    return;
  }
  respond(std::move(connection), dispatch(req));
}

}  // namespace

bool adapter_operation(std::string_view op) {
  const protocol::Operation* entry = protocol::operation(op);
  return entry && entry->read_adapter();
}

namespace {

// The socket's directory, once the path is one a client can reach.
result::Result<std::filesystem::path> socket_directory(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return fail("socket needs a parent directory");
  return parent;
}

// The directory ends owner-only, whether created here or found: other local
// users must not list the daemon's files nor read its owners. A named one
// that is another user's, or a shared sticky one, keeps its mode, and so
// does one whose mode cannot be set: the note returned says so.
result::Result<std::optional<std::string>> make_directory(const std::filesystem::path& parent,
                                                          Directory directory) {
  if (auto made = durable::make_directories(parent); !made)
    return fail("cannot create " + parent.string() + ": " + system_text(made.error().code));
  if (directory == Directory::derived) {
    if (::chmod(parent.c_str(), 0700) != 0)
      return fail("cannot set the mode of " + parent.string() + ": " + system_text(errno));
    return std::optional<std::string>{};
  }
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0)
    return fail("cannot inspect " + parent.string() + ": " + system_text(errno));
  std::string why;
  if (info.st_uid != ::geteuid())
    why = "it belongs to another user";
  else if ((info.st_mode & S_ISVTX) != 0)
    why = "it is a shared sticky directory";
  else if ((info.st_mode & 07777) == 0700 || ::chmod(parent.c_str(), 0700) == 0)
    return std::optional<std::string>{};
  else
    why = system_text(errno);
  if ((info.st_mode & 077) == 0) return std::optional<std::string>{};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return std::optional<std::string>{"the socket's directory " + parent.string() + " keeps its mode " + mode +
                                    " (" + why + "): other local users may list it"};
}

}  // namespace

namespace {

// A new listening socket at `path`, where nothing is, owner-only.
result::Result<Fd> listen_at(const std::filesystem::path& path) {
  const std::string& native = path.native();
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail("cannot create a socket: " + system_text(errno));
  if (socket_io::bind_or_connect(listener.get(), native, true) != 0) {
    const int error = errno;
    std::string way_out;
    if (error == ENAMETOOLONG)
      way_out = "; a socket's own name has at most " + std::to_string(socket_io::kSocketPathBytes - 30) +
                " bytes, whatever its folder's length: choose a shorter name";
    return fail("cannot bind " + native + ": " + system_text(error) + way_out);
  }
  if (::listen(listener.get(), SOMAXCONN) != 0)
    return fail("cannot listen on " + native + ": " + system_text(errno));
  if (::chmod(native.c_str(), 0600) != 0)
    return fail("cannot set the mode of " + native + ": " + system_text(errno));
  return listener;
}

}  // namespace

result::Result<Fd> claim(const std::filesystem::path& path, Directory directory) {
  auto parent = socket_directory(path);
  if (!parent) return fail(parent.error());
  auto made = make_directory(*parent, directory);
  if (!made) return fail(made.error());
  if (*made) std::cerr << **made << "\n";
  const std::filesystem::path lock_path = *parent / kLockName;
  // Non-blocking, so that a FIFO planted at the name cannot hold the start;
  // close-on-exec, so that a worker outliving the daemon does not keep the
  // directory locked.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) return fail("cannot open " + lock_path.string() + ": " + system_text(errno));
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0)
    return fail("cannot inspect " + lock_path.string() + ": " + system_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(lock_path.string() + " is not a regular file; left in place");
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      // The holder is the live daemon of this folder; whether it answers on
      // its socket is told apart, so the line says what is true.
      auto probe = socket_io::DeadlineIo::connect(path.native(), timing::after(timing::Limit::exchange));
      if (probe.ok() || probe.error().code == EAGAIN)
        return fail("another daemon answers on " + path.string());
      return fail("another daemon " + not_answering(path, lock_holder(path)));
    }
    return fail("cannot lock " + lock_path.string() + ": " + system_text(errno));
  }
  return lock;
}

result::Result<Fd> bind(const std::filesystem::path& path, Directory directory) {
  auto parent = socket_directory(path);
  if (!parent) return fail(parent.error());
  // What could not be narrowed was said by `claim`, which a serving daemon
  // went through first.
  if (auto made = make_directory(*parent, directory); !made) return fail(made.error());

  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0) {
    if (!S_ISSOCK(entry.st_mode)) return fail(path.string() + " exists and is not a socket; left in place");
    auto probe = socket_io::DeadlineIo::connect(path.native(), timing::after(timing::Limit::exchange));
    // A full backlog is a daemon too busy to accept at once, still a live one.
    if (probe.ok() || probe.error().code == EAGAIN) return fail("another daemon answers on " + path.string());
    const int refused = probe.error().code;
    if (refused != ECONNREFUSED && refused != ENOENT)
      return fail("cannot probe " + path.string() + ": " + probe.error().text + "; left in place");
    if (refused == ECONNREFUSED) {
      if (entry.st_uid != ::geteuid())
        return fail(path.string() + " is a socket of another user; left in place");
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail("cannot remove stale socket " + path.string() + ": " + system_text(errno));
    }
  } else if (errno != ENOENT) {
    return fail("cannot inspect " + path.string() + ": " + system_text(errno));
  }

  return listen_at(path);
}

protocol::Parsed decode_frame(std::string_view bytes) {
  const std::size_t newline = bytes.find('\n');
  if (newline == std::string_view::npos || newline + 1 > kFrameLimit)
    return protocol::failure("invalid", protocol::ErrorCode::INVALID_REQUEST,
                             "one newline-terminated JSON frame of at most 1 MiB");
  protocol::Parsed parsed = protocol::parse(bytes.substr(0, newline + 1));
  if (auto* request = std::get_if<protocol::Request>(&parsed);
      request && !protocol::served_operation(request->op))
    return protocol::failure(request->id, protocol::ErrorCode::INVALID_REQUEST,
                             "not served by this daemon yet: use pimlax for this operation");
  return parsed;
}

void respond(intake::Reply connection, const protocol::ordered_json& reply) {
  connection.send(protocol::frame(reply));
}

std::optional<long> lock_holder(const std::filesystem::path& socket) {
  struct stat lock {};
  if (::stat((socket.parent_path() / kLockName).c_str(), &lock) != 0) return std::nullopt;
  auto table = durable::read_file("/proc/locks", 1 << 22);
  if (!table) return std::nullopt;
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(lock.st_dev), minor(lock.st_dev),
                static_cast<unsigned long long>(lock.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF"; a waiter's line has
  // "->" after its number and is no holder.
  std::string_view rest = *table;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    const auto words = text::tokens(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (words.size() < 6 || words[1] != "FLOCK" || words[5] != device) continue;
    if (auto pid = text::signed_decimal(words[4]); pid && *pid > 0) return static_cast<long>(*pid);
  }
  return std::nullopt;
}

std::string not_answering(const std::filesystem::path& socket, std::optional<long> holder) {
  const auto every = std::chrono::ceil<std::chrono::seconds>(timing::limit(timing::Limit::socket_check));
  return (holder ? "(pid " + std::to_string(*holder) + ") " : std::string()) + "holds the folder of " +
         socket.string() +
         " but does not answer there: it is starting, or its socket file was removed and it makes it again "
         "within " +
         std::to_string(every.count()) + " s";
}

namespace {

// The socket's file as the service bound it; looked at by the loop's tick.
struct Watched {
  std::filesystem::path path;
  Fd listener;
  dev_t device = 0;
  ino_t inode = 0;
  std::string ended;

  bool note_file() {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return false;
    device = entry.st_dev;
    inode = entry.st_ino;
    return true;
  }

  // The listening socket to go on with, or -1 with `ended` saying why.
  int check() {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) == 0) {
      if (S_ISSOCK(entry.st_mode) && entry.st_dev == device && entry.st_ino == inode) return listener.get();
      ended = "control socket " + path.string() +
              " was replaced by another file; ending so that a new start can serve there";
      return -1;
    }
    // A look that fails for another reason than absence changes nothing.
    if (errno != ENOENT) return listener.get();
    auto fresh = listen_at(path);
    if (!fresh) {
      ended = "control socket " + path.string() + " is gone and cannot be made again (" + fresh.error() +
              "); ending so that a new start can serve there";
      return -1;
    }
    if (!socket_io::set_nonblocking(fresh->get()).ok() || !note_file()) {
      ended = "control socket " + path.string() +
              " is gone and its new one cannot be used; ending so that a new start can serve there";
      return -1;
    }
    listener = std::move(*fresh);
    std::cerr << "control socket " << path.string() << " was gone; made it again" << std::endl;
    return listener.get();
  }
};

}  // namespace

result::Status serve(Fd listener, Dispatch dispatch, std::stop_token stop,
                     const std::filesystem::path& path) {
  AdapterQueue queue;
  std::vector<std::thread> adapters;
  for (std::size_t i = 0; i < kAdapterThreads; ++i) {
    auto adapter = threads::start("ctl-adapter", [&queue, &dispatch] {
      while (auto job = queue.pop()) respond(std::move(job->connection), dispatch(job->request));
    });
    if (!adapter) throw adapter.error();  // as a refused std::thread always did
    adapters.push_back(std::move(*adapter));
  }

  // A stop request wakes the loop through a pipe, so it never polls on a timer.
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  Fd wake_read(wake[0]), wake_write(wake[1]);
  std::stop_callback on_stop(stop, [&] {
    const char byte = 0;
    if (wake_write) (void)!::write(wake_write.get(), &byte, 1);
  });

  Watched watched{path, std::move(listener), 0, 0, {}};
  intake::Listener control;
  control.fd = watched.listener.get();
  if (!path.empty() && watched.note_file()) control.tick = [&watched] { return watched.check(); };
  control.limit = timing::Limit::exchange;
  control.reply_limit = timing::Limit::exchange;
  control.held = kHeldConnections;
  control.chunk = kReadBuffer;
  control.accepted = [](int connection) -> std::optional<std::string> {
    if (peer_is_our_user(connection)) return std::nullopt;
    return protocol::frame(
        protocol::failure("invalid", protocol::ErrorCode::INVALID_REQUEST, "peer is not the daemon's user"));
  };
  // Up to the first newline, the end of input, or one byte past the limit.
  control.judge = [](std::string_view bytes, bool ended) {
    const bool whole = ended || bytes.find('\n') != std::string_view::npos || bytes.size() > kFrameLimit;
    return whole ? intake::Verdict::ready : intake::Verdict::more;
  };
  control.handle = [&](std::string bytes, intake::Reply connection) {
    serve_connection(std::move(connection), bytes, dispatch, queue);
  };
  intake::run(control, stop, wake_read.get());
  queue.close();
  for (auto& adapter : adapters) adapter.join();
  if (!watched.ended.empty()) return fail(watched.ended);
  return {};
}

}  // namespace server
