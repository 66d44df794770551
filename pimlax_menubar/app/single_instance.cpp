#include "app/single_instance.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <zunor/unix_address.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>

#include <algorithm>
#include <cerrno>

namespace app::single_instance {

namespace {

// Binds or connects `fd` to `path`, of any length: a runtime folder too long for a socket address
// is reached through its descriptor, so that a long one still gives one instance.
int reach(int fd, const QString& path, bool listen) {
  return unix_address::bind_or_connect(fd, QFile::encodeName(path).toStdString(), listen);
}

// What the instance answers once it took a whole message.
constexpr char taken = 'y';

// How long listening rests when a connection can be neither taken nor refused.
constexpr int restMs = 200;

}  // namespace

QString socketPath() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Qt makes the runtime folder the user's own (mode 0700) when it has to make one.
  if (folder.isEmpty()) folder = QDir::tempPath();
  return QDir(folder).filePath(QStringLiteral("pimlax_menubar.socket"));
}

namespace {

// The toolkit's options that take a value of their own, and those that take none; each may be
// written with one dash or two, and a valued one as "-style=Fusion" too.
const QStringList& optionsWithValue() {
  static const QStringList options{QStringLiteral("-platform"),        QStringLiteral("-platformpluginpath"),
                                   QStringLiteral("-platformtheme"),   QStringLiteral("-plugin"),
                                   QStringLiteral("-qwindowgeometry"), QStringLiteral("-qwindowicon"),
                                   QStringLiteral("-qwindowtitle"),    QStringLiteral("-style"),
                                   QStringLiteral("-stylesheet"),      QStringLiteral("-display"),
                                   QStringLiteral("-session"),         QStringLiteral("-name"),
                                   QStringLiteral("-geometry"),        QStringLiteral("-title"),
                                   QStringLiteral("-visual")};
  return options;
}

bool isToolkitFlag(const QString& option) {
  static const QStringList flags{QStringLiteral("-reverse"), QStringLiteral("-widgetcount"),
                                 QStringLiteral("-nograb"),  QStringLiteral("-dograb"),
                                 QStringLiteral("-sync"),    QStringLiteral("-testability")};
  return flags.contains(option) || option.startsWith(QLatin1String("-qmljsdebugger="));
}

// The option with one dash ("--style" is "-style").
QString singleDashed(const QString& argument) {
  return argument.startsWith(QLatin1String("--")) ? argument.mid(1) : argument;
}

bool isOption(const QString& argument) { return argument.startsWith(QLatin1Char('-')); }

}  // namespace

QString startArgument(const QStringList& arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (!isOption(argument)) return argument;
    if (optionsWithValue().contains(singleDashed(argument))) ++i;
  }
  return {};
}

StartOptions startOptions(const QStringList& arguments) {
  StartOptions options;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (!isOption(argument)) continue;
    const QString option = singleDashed(argument);
    if (option == QLatin1String("-help") || option == QLatin1String("-h")) {
      options.usage = true;
    } else if (optionsWithValue().contains(option)) {
      ++i;
    } else if (!isToolkitFlag(option) &&
               !optionsWithValue().contains(option.section(QLatin1Char('='), 0, 0)) &&
               options.unknown.isEmpty()) {
      options.unknown = argument;
    }
  }
  return options;
}

StartLock::StartLock(const QString& path, std::chrono::milliseconds limit) {
  fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd_ < 0) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= end) return;
    ::usleep(5000);
  }
}

void StartLock::unlock() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  locked_ = false;
}

HandOff handOff(const QString& path, const QByteArray& message, int timeoutMs) {
  if (message.size() > maximumMessage) return HandOff::failed;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOff::failed;
  // A running instance that does not take the message within the time is a failure, not a hang.
  const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (reach(fd, path, false) != 0) {
    const int error = errno;
    ::close(fd);
    // A path no socket can have (empty, or too long even through its folder) has no instance.
    return error == ENOENT || error == ECONNREFUSED || error == EINVAL || error == ENAMETOOLONG
               ? HandOff::noInstance
               : HandOff::failed;
  }
  qsizetype sent = 0;
  while (sent < message.size()) {
    const ssize_t n =
        ::send(fd, message.constData() + sent, static_cast<size_t>(message.size() - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return HandOff::failed;
    }
    sent += n;
  }
  // The end of the message is the end of what is sent; then the instance says it took it.
  ::shutdown(fd, SHUT_WR);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char answer = 0;
  ssize_t n = 0;
  do n = ::recv(fd, &answer, 1, 0);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 1 && answer == taken ? HandOff::delivered : HandOff::failed;
}

Server::Server(Limits limits, QObject* parent) : QObject(parent), limits_(limits) {}

Server::~Server() {
  for (auto& [id, held] : held_) ::close(held.fd);
  if (spare_ >= 0) ::close(spare_);
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(QFile::encodeName(path_).constData());
}

bool Server::listen(const QString& path) {
  if (fd_ >= 0 || path.isEmpty()) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // The socket file is made with the socket's own mode: the user's alone from the moment it exists.
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  auto bound = [&] { return reach(fd, path, true) == 0; };
  bool ok = bound();
  if (!ok && errno == EADDRINUSE) {
    // The caller found nothing answering there: a socket file left by an instance that ended.
    ::unlink(QFile::encodeName(path).constData());
    ok = bound();
  }
  if (!ok || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  listening_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(listening_, &QSocketNotifier::activated, this, &Server::accept);
  return true;
}

QString Server::path() const { return path_; }

void Server::accept() {
  for (;;) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EMFILE && errno != ENFILE) return;
      // No descriptor left: the oldest connection held makes room; with none, the one waiting is
      // refused, as leaving it waiting would wake this again at once.
      if (!held_.empty())
        drop(held_.begin()->first);
      else
        refuseOne();
      if (listening_->isEnabled()) continue;
      return;
    }
    while (held_.size() >= static_cast<size_t>(std::max(1, limits_.maximumHeld))) drop(held_.begin()->first);
    const std::uint64_t id = next_++;
    auto* notifier = new QSocketNotifier(client, QSocketNotifier::Read, this);
    held_[id] = Held{client, notifier, {}};
    connect(notifier, &QSocketNotifier::activated, this, [this, id] { read(id); });
    // A connection that has not sent its whole message within the limit is not a start.
    QTimer::singleShot(limits_.idleLimit, notifier, [this, id] { drop(id); });
  }
}

void Server::refuseOne() {
  if (spare_ >= 0) {
    ::close(spare_);
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) ::close(client);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (client >= 0) return;
  }
  // Not even that: listening rests a moment instead of spinning.
  listening_->setEnabled(false);
  QTimer::singleShot(restMs, listening_, [this] {
    if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    listening_->setEnabled(true);
  });
}

void Server::drop(std::uint64_t id) {
  const auto found = held_.find(id);
  if (found == held_.end()) return;
  found->second.notifier->setEnabled(false);
  found->second.notifier->deleteLater();
  ::close(found->second.fd);
  held_.erase(found);
}

void Server::read(std::uint64_t id) {
  const auto found = held_.find(id);
  if (found == held_.end()) return;
  Held& held = found->second;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(held.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) {
      held.bytes.append(buffer, n);
      // Too long: dropped whole, never cut short.
      if (held.bytes.size() <= maximumMessage) continue;
    }
    // The end of the connection is the end of the message; one cut off by an error is not whole.
    const bool whole = n == 0 && held.bytes.size() <= maximumMessage;
    if (whole) ::send(held.fd, &taken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    const QByteArray message = held.bytes;
    drop(id);
    if (whole) emit received(QString::fromUtf8(message));
    return;
  }
}

}  // namespace app::single_instance
