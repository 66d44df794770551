#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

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

enum class HandOff { delivered, noInstance, failed };

// Gives `message` to the instance listening at `path`. `noInstance` when nothing listens there.
HandOff handOff(const QString& path, const QByteArray& message, int timeoutMs = 3000);

// The running instance's end: each message that arrives whole and within the limit is passed on.
class Server : public QObject {
  Q_OBJECT
 public:
  explicit Server(QObject* parent = nullptr);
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
  void read(int client, QSocketNotifier* notifier, const std::shared_ptr<QByteArray>& bytes);

  int fd_ = -1;
  QString path_;
  QSocketNotifier* listening_ = nullptr;
};

}  // namespace app::single_instance
