// Linked into test programs built with the thread sanitizer (never into the
// product). QProcess starts its child with clone() sharing this process's
// memory until the exec (vfork style). The sanitizer's clone interceptor then
// does its child-side bookkeeping on the parent's own thread state: once the
// child has run, the thread that started it ignores every intercepted call for
// the rest of its life, so its mutex and condition-variable calls go unseen and
// the sanitizer reports races on data that is always locked. Here such a clone
// gets a copy of the memory instead, as fork() would; the parent still waits
// for the exec, so QProcess sees no difference.
#include <dlfcn.h>
#include <sched.h>

#include <sys/types.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

CloneFn nextClone() {
  // The next definition is the sanitizer's interceptor, which calls the C library's.
  static const CloneFn next = reinterpret_cast<CloneFn>(dlsym(RTLD_NEXT, "clone"));
  if (!next) {
    std::fputs("clone: no next definition\n", stderr);
    std::abort();
  }
  return next;
}

}  // namespace

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list more;
  va_start(more, arg);
  pid_t* parentTid = va_arg(more, pid_t*);
  void* tls = va_arg(more, void*);
  pid_t* childTid = va_arg(more, pid_t*);
  va_end(more);
  // A new thread shares memory on purpose; only a new process gets a copy.
  if (!(flags & CLONE_THREAD)) flags &= ~CLONE_VM;
  return nextClone()(fn, stack, flags, arg, parentTid, tls, childTid);
}
