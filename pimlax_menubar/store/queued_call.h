#pragma once

#include <QObject>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define ZUNOR_QUEUED_CALL_ANNOTATED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUNOR_QUEUED_CALL_ANNOTATED 1
#endif
#endif
#ifdef ZUNOR_QUEUED_CALL_ANNOTATED
#include <sanitizer/tsan_interface.h>
#endif

// Runs `call` later on `receiver`'s thread; callable from any thread. Qt hands the call over through
// its own event queue, whose locks the thread sanitizer cannot see in a Qt built without it: under
// the sanitizer the hand-off of everything the call holds is told to it here, so that what it does
// find is a real race.
template <class F>
void queuedCall(QObject* receiver, F call) {
#ifdef ZUNOR_QUEUED_CALL_ANNOTATED
  auto deliver = [receiver, call = std::move(call)]() mutable {
    __tsan_acquire(receiver);
    call();
  };
  __tsan_release(receiver);
  QMetaObject::invokeMethod(receiver, std::move(deliver), Qt::QueuedConnection);
#else
  QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
#endif
}
