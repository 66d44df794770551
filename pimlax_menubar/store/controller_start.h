#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "client/daemon_client.h"
#include "placement/native_runtime_target.h"
#include "runtime/command_result.h"
#include "runtime/environment.h"
#include "store/store_env.h"

namespace store {

namespace controller {

inline constexpr const char* notReady = "Blackmagic controller did not become ready; no operation sent";
inline constexpr const char* identityChanged = "Blackmagic controller identity changed";

// Makes the target's controller answer: probes it, and when it is silent
// checks the binary's digest and starts that same file (opened once, hashed
// from the open descriptor and executed from it). Absent when the controller
// answers before the deadline; otherwise the result that ends the step. Probes, waits and starts
// through `env`.
std::optional<CommandResult> makeReady(const StoreEnv& env, const NativeRuntimeTarget& target,
                                       const DaemonClient& client, double deadline,
                                       const Environment& environment, const std::stop_token& stop);

// Lower-case hexadecimal SHA-256 of everything readable from the descriptor.
std::optional<std::string> sha256Hex(int fd);

}  // namespace controller

}  // namespace store
