#pragma once

// An idle ComfyUI "/queue" stub on a free port, ended with its owner: the image lane's busy check
// asks it and hears that nothing is queued.
#include <QProcess>
#include <QString>

#include <filesystem>

namespace e2e {

class IdleQueue {
 public:
  // The stub's requests are written to `log`.
  explicit IdleQueue(const std::filesystem::path& log) {
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-B"), QStringLiteral(PIMLAX_DAILY_FIXTURES "/image/queue_stub.py"),
                    QStringLiteral("0"), QStringLiteral("idle"), QString::fromStdString(log.string())});
    process_.waitForStarted();
    while (process_.state() == QProcess::Running && !process_.canReadLine()) process_.waitForReadyRead(100);
    port = QString::fromUtf8(process_.readLine()).trimmed().section(' ', 1).toInt();
  }
  ~IdleQueue() {
    process_.kill();
    process_.waitForFinished();
  }
  IdleQueue(const IdleQueue&) = delete;
  IdleQueue& operator=(const IdleQueue&) = delete;

  int port = 0;

 private:
  QProcess process_;
};

}  // namespace e2e
