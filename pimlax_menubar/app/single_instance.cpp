#include "app/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <memory>

namespace app::single_instance {

QString socketPath() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Qt makes the runtime folder the user's own (mode 0700) when it has to make one.
  if (folder.isEmpty()) folder = QDir::tempPath();
  return QDir(folder).filePath(QStringLiteral("pimlax_menubar.socket"));
}

QString startArgument(const QStringList& arguments) {
  // The toolkit's options that take a value of their own.
  static const QStringList withValue{
      QStringLiteral("-platform"),        QStringLiteral("-platformpluginpath"),
      QStringLiteral("-platformtheme"),   QStringLiteral("-plugin"),
      QStringLiteral("-qwindowgeometry"), QStringLiteral("-qwindowicon"),
      QStringLiteral("-qwindowtitle"),    QStringLiteral("-style"),
      QStringLiteral("-stylesheet"),      QStringLiteral("-display"),
      QStringLiteral("-session"),         QStringLiteral("-name")};
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (!argument.startsWith(QLatin1Char('-'))) return argument;
    QString option = argument.startsWith(QLatin1String("--")) ? argument.mid(1) : argument;
    if (withValue.contains(option)) ++i;
  }
  return {};
}

HandOff handOff(const QString& path, const QByteArray& message, int timeoutMs) {
  if (message.size() > maximumMessage) return HandOff::failed;
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(timeoutMs)) {
    const auto error = socket.error();
    return error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError
               ? HandOff::noInstance
               : HandOff::failed;
  }
  socket.write(message);
  if (!message.isEmpty() && !socket.waitForBytesWritten(timeoutMs)) return HandOff::failed;
  // The end of the message is the end of the connection.
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState && !socket.waitForDisconnected(timeoutMs))
    return HandOff::failed;
  return HandOff::delivered;
}

Server::Server(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      client->setParent(this);
      // Shared by the two handlers; goes with the connection.
      struct Reading {
        QByteArray bytes;
        bool overflow = false;
      };
      auto reading = std::make_shared<Reading>();
      connect(client, &QLocalSocket::readyRead, client, [client, reading] {
        const QByteArray more = client->readAll();
        if (reading->overflow) return;
        reading->bytes.append(more);
        if (reading->bytes.size() > maximumMessage) {
          // Too long: dropped whole, never cut short.
          reading->overflow = true;
          reading->bytes.clear();
          client->abort();
        }
      });
      connect(client, &QLocalSocket::disconnected, this, [this, client, reading] {
        if (!reading->overflow) reading->bytes.append(client->readAll());
        client->deleteLater();
        if (reading->overflow || reading->bytes.size() > maximumMessage) return;
        emit received(QString::fromUtf8(reading->bytes));
      });
    }
  });
}

bool Server::listen(const QString& path) {
  if (server_->listen(path)) return true;
  if (server_->serverError() != QAbstractSocket::AddressInUseError) return false;
  // The caller found nothing answering there: a socket file left by an instance that ended.
  QLocalServer::removeServer(path);
  return server_->listen(path);
}

QString Server::path() const { return server_->fullServerName(); }

}  // namespace app::single_instance
