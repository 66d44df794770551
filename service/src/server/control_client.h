#pragma once
// The command-line control client: one operation sent to a running daemon,
// with the status read first for operations that change state, and the wait
// for the operation's end.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace control_client {

using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// "expected_epoch" and "expected_revision", copied from a status.
using Expectations = std::pair<ordered_json, ordered_json>;

// Operations that change nothing: never waited for, never given expectations.
bool read_operation(std::string_view op);

// The operation wait from `--wait-seconds N` among the arguments, or the
// default for the op.
result::Result<std::chrono::seconds> wait_timeout(const std::vector<std::string>& arguments,
                                                  std::string_view op);

// One exchange ending at the deadline, or 60 seconds from now if sooner; the
// reply's "result", or the error text. `awaiting`: the exchange follows an
// operation already sent, so a missing service is not "nothing sent".
result::Result<ordered_json> ask_until(const std::filesystem::path& socket, std::string_view op,
                                       const ordered_json& params,
                                       const std::optional<Expectations>& expectations,
                                       Clock::time_point deadline, bool awaiting = false);

// Polls "operations.get" until the operation's "op-end" record arrives; its
// log tail goes to `log`.
result::Result<ordered_json> wait_operation(const std::filesystem::path& socket,
                                            std::string_view operation_id, std::chrono::seconds wait,
                                            std::ostream& log);

// The whole `call`: the value to print, or the error text.
result::Result<ordered_json> call(const std::filesystem::path& socket, std::string_view op,
                                  std::string_view params_text, const std::optional<std::string>& by,
                                  std::optional<std::uint64_t> registry_id, std::chrono::seconds wait,
                                  std::ostream& log);

}  // namespace control_client
