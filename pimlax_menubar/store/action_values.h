#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "runtime/command_result.h"

namespace store {

// What a change the runner refused tells where it was asked for: its last non-empty line, or the
// generic text when it wrote none.
std::string refusalText(const CommandResult& result);

// A time-out among the action hook's arguments: whole seconds as an integer, so that a recording
// reads as the call was written.
nlohmann::json seconds(double value);

}  // namespace store
