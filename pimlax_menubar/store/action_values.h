#pragma once

#include <nlohmann/json.hpp>

#include <string>

class QThread;

#include "runtime/command_result.h"

namespace store {

// What a change the runner refused tells where it was asked for: its last non-empty line, or the
// generic text when it wrote none.
std::string refusalText(const CommandResult& result);

// A time-out among the action hook's arguments: whole seconds as an integer, so that a recording
// reads as the call was written.
nlohmann::json seconds(double value);

// The thread a concern's object was built on. Where the build keeps the check (the test builds), a
// write from another thread ends the program at once instead of racing the interface thread.
class OwningThread {
 public:
  OwningThread();
  void check(const char* owner) const;

 private:
  const QThread* thread_;
};

}  // namespace store
