#pragma once
// The one way the service starts a thread: named, so that ps and a debugger
// tell the threads apart, and with the system's refusal to start one handed
// back as a value rather than thrown.

#include "base/result.h"

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace threads {

// Names the calling thread; the system keeps the first 15 bytes.
void name_this_thread(const std::string& name);

// Starts `body` on a new thread called `name`. The caller joins the thread
// or detaches it; a detached one says in a comment what ends it.
template <class F>
result::Result<std::thread, std::system_error> start(std::string_view name, F&& body) {
  try {
    return std::thread([name = std::string(name), body = std::forward<F>(body)]() mutable {
      name_this_thread(name);
      body();
    });
  } catch (const std::system_error& error) {
    return result::Failure<std::system_error>{error};
  }
}

}  // namespace threads
