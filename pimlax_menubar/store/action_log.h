#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/command_result.h"

namespace store {

// One entry of an action's log for a command-line step:
// "$ pimlax <arguments>  (exit <code>)\n<output>\n".
std::string actionLogEntry(const std::vector<std::string>& arguments, const CommandResult& result);

// One entry for a service step: "$ <op> <action or model>  (exit <code>)\n<output>\n"; an op whose
// outcome is unconfirmed has "(outcome unconfirmed)" in place of its exit code.
std::string serviceLogEntry(const std::string& op, const nlohmann::json& params, const CommandResult& result);

}  // namespace store
