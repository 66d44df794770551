#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <map>

class QSocketNotifier;

// One instance per user: a second start hands its argument to the running one over a local socket
// in the user's own runtime folder, reachable by that user alone. Plain Unix sockets: Qt's network
// module and the libraries it pulls in (Kerberos, proxies, Brotli) cost the start-up their loading.
namespace app::single_instance {

// The longest message a start may hand over.
inline constexpr qsizetype maximumMessage = 4096;

// The socket's path: "pimlax_menubar.socket" in the runtime folder (XDG_RUNTIME_DIR).
QString socketPath();

// The argument a start hands over (a URL from the desktop's "%u"): the first argument, past the
// program's name, that is no option nor the value of one of the toolkit's options; empty for none.
QString startArgument(const QStringList& arguments);

// What a start is asked besides a link: the usage ("--help", "-h"), or an option that neither
// this program nor the toolkit takes ("-" and "--no-such-flag" among them), the first such.
struct StartOptions {
  bool usage = false;
  QString unknown;
};
StartOptions startOptions(const QStringList& arguments);

// Held from a start's look for a running instance until it listens itself, so that two starts at
// once do not both find none: a lock on the file `path` (made the user's own), waited for at most
// `limit`. The system lets go of it when its holder ends however it ends, so a start that was killed
// holds no later one, and nothing has to be written to the disk for it.
class StartLock {
 public:
  StartLock(const QString& path, std::chrono::milliseconds limit);
  ~StartLock() { unlock(); }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  // False when the file could not be opened or another holder kept it past the limit: the start goes
  // on without it.
  bool locked() const { return locked_; }
  void unlock();

 private:
  int fd_ = -1;
  bool locked_ = false;
};

enum class HandOff { delivered, noInstance, failed };

// Gives `message` to the instance listening at `path`. `noInstance` when nothing listens there.
// Delivered only once the instance said it took the whole message: one that dropped it (no
// descriptor left, too many connections) or does not answer within the time is a failure.
HandOff handOff(const QString& path, const QByteArray& message, int timeoutMs = 5000);

// The running instance's end: each message that arrives whole and within the limit is passed on.
// A connection is held at most `idleLimit` for its message, and at most `maximumHeld` at once (the
// oldest goes for a new one), so that connections that send nothing cannot use up the program's
// descriptors; with none left, a connection is closed at once, which its start sees as a failure.
class Server : public QObject {
  Q_OBJECT
 public:
  struct Limits {
    std::chrono::milliseconds idleLimit{5000};
    int maximumHeld = 16;
  };
  explicit Server(QObject* parent = nullptr) : Server(Limits{}, parent) {}
  Server(Limits limits, QObject* parent = nullptr);
  // The socket file goes with the server.
  ~Server() override;
  // Listens at `path`. Called once `handOff` found no instance there: a socket file left at the
  // path is taken over. False when the socket cannot be made.
  bool listen(const QString& path);
  QString path() const;

 signals:
  // A message, as UTF-8 text; empty for a start without an argument.
  void received(const QString& message);

 private:
  // Accepts every connection waiting, each read to its end as it comes.
  void accept();
  // Takes a connection waiting when no descriptor is left: closed unread, so its start fails.
  void refuseOne();
  void read(std::uint64_t id);
  void drop(std::uint64_t id);

  struct Held {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    QByteArray bytes;
  };

  Limits limits_;
  int fd_ = -1;
  // A descriptor kept back for `refuseOne`.
  int spare_ = -1;
  QString path_;
  QSocketNotifier* listening_ = nullptr;
  // By order of arrival.
  std::map<std::uint64_t, Held> held_;
  std::uint64_t next_ = 0;
};

}  // namespace app::single_instance
