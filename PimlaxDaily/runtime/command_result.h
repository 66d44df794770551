#pragma once

#include <cstdint>
#include <string>

// What a run of a runtime script (or a service operation) gave back: the exit
// code and everything it wrote, or the text that explains code -1 or 1.
struct CommandResult {
  std::int32_t code = 0;
  std::string output;
  // Code -1 of a service op that went out before the service stopped answering: it may have run.
  bool unconfirmed = false;

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};
