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

#ifdef ZUNOR_QUEUED_CALL_ANNOTATED

namespace store {

namespace queued_call_detail {

// The call as Qt keeps it. Qt builds it on the calling thread, runs it on the receiver's and frees it
// on whichever thread drops the last reference (often the caller's, after the run); the atomics and
// locks that order those steps are Qt's own, which the thread sanitizer cannot see in a Qt built
// without it. Each step is told to it here: the build (Qt's move into its slot object is the last
// write before posting) before the run, the run before the freeing.
template <class F>
class Handed {
 public:
  explicit Handed(F call) : call_(std::move(call)) {}
  Handed(Handed&& other) noexcept : call_(std::move(other.call_)) { __tsan_release(this); }
  Handed(const Handed&) = delete;
  Handed& operator=(const Handed&) = delete;
  Handed& operator=(Handed&&) = delete;
  ~Handed() { __tsan_acquire(this); }

  void operator()() {
    __tsan_acquire(this);
    call_();
    __tsan_release(this);
  }

 private:
  F call_;
};

}  // namespace queued_call_detail

}  // namespace store

#endif

namespace store {

// Runs `call` later on `receiver`'s thread; callable from any thread. Qt hands the call over through
// its own event queue, whose locks the thread sanitizer cannot see in a Qt built without it: under
// the sanitizer the hand-off of everything the call holds is told to it, so that what it does find
// is a real race.
template <class F>
void queuedCall(QObject* receiver, F call) {
#ifdef ZUNOR_QUEUED_CALL_ANNOTATED
  QMetaObject::invokeMethod(receiver, queued_call_detail::Handed<F>(std::move(call)), Qt::QueuedConnection);
#else
  QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
#endif
}

}  // namespace store
