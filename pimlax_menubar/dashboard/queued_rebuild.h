#pragma once

#include <QMetaObject>
#include <QObject>
#include <utility>

namespace dashboard {

// Runs `work` once on the next turn of the event loop however often it is
// asked before then: a burst of store changes rebuilds a page once.
template <class Work>
void runOnceLater(QObject* owner, bool& queued, Work work) {
  if (queued) return;
  queued = true;
  QMetaObject::invokeMethod(
      owner,
      [&queued, work = std::move(work)] {
        queued = false;
        work();
      },
      Qt::QueuedConnection);
}

}  // namespace dashboard
