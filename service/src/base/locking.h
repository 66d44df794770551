#pragma once
// A mutex and its scoped lock that clang's thread-safety analysis can follow
// (-Wthread-safety, on in the clang build), and the annotations that say
// which state a mutex guards and which functions need it held. Under any
// other compiler the annotations are nothing and the types are a plain
// std::mutex and lock.
//
// The analysis is per function: it checks that every access to a member
// marked GUARDED_BY(m) happens where `m` is held, and that a lock is not
// taken twice or given back when not held. It does not follow a reference to
// the guarded state once taken out from under the lock.

#include <mutex>

#if defined(__clang__)
#define ZUNOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZUNOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZUNOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZUNOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZUNOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZUNOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZUNOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZUNOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZUNOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZUNOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZUNOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZUNOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace locking {

// std::mutex, named as a capability for the analysis.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction, or until unlock().
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() RELEASE() {
    if (owned_) mutex_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Gives the mutex back before the end of the scope.
  void unlock() RELEASE() {
    mutex_.unlock();
    owned_ = false;
  }
  bool owns_lock() const { return owned_; }

 private:
  Mutex& mutex_;
  bool owned_ = true;
};

}  // namespace locking
