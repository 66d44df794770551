#pragma once
// What the application's benches share: ports that do nothing, the event queue drained as the
// running loop would before it sleeps, and the resident memory.
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "kit/ports.h"

namespace bench {

class QuietPorts : public kit::Ports {
 public:
  void copyToClipboard(const QString&) override {}
  void openUrl(const QUrl&) override {}
  bool canStart(const QString&) const override { return false; }
  bool start(const QString&) override { return false; }
  void reveal(const QString&) override {}
  void openSettings(const QString&) override {}
  void openMainWindow() override {}
  std::optional<QString> chooseFolder(QWidget*, const QString&, const QString&) override { return {}; }
  int ask(QWidget*, const QString&, const QString&, const std::vector<kit::DialogButton>&) override {
    return -1;
  }
  int askText(QWidget*, const QString&, const QString&, const QString&, const QString&, QString&,
              const std::vector<kit::DialogButton>&) override {
    return -1;
  }
};

// Counts the events delivered on the interface thread, so that a drain knows when a turn of the
// event loop found nothing left to do.
class Delivered : public QObject {
 public:
  Delivered() { qApp->installEventFilter(this); }
  long count = 0;

 protected:
  bool eventFilter(QObject*, QEvent*) override {
    ++count;
    return false;
  }
};

// Turns the event loop until a turn delivers nothing: posted events (queued calls and rebuilds,
// layout and update requests and the paints they lead to), zero-interval timers and deletions
// asked for with deleteLater(), as the running application's loop would before it sleeps.
inline void drain() {
  static Delivered* delivered = new Delivered;
  for (int turn = 0; turn < 10000; ++turn) {
    const long before = delivered->count;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (delivered->count == before) return;
  }
  std::fprintf(stderr, "bench: the event queue never came to rest\n");
}

inline long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace bench
