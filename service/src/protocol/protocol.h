#pragma once
// The control protocol: one request frame and one reply frame per
// connection. Request and reply envelopes, the op table, the fourteen
// error codes, and the functions that read requests and build replies.

#include "protocol/operations.h"

// A request carries its params by value, so the full JSON type is needed here.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace protocol {

using ordered_json = nlohmann::ordered_json;

// Written out by name; the index is the order below.
enum class ErrorCode : std::uint8_t {
  INVALID_REQUEST = 0,
  API_VERSION_MISMATCH = 1,
  OPERATION_IN_PROGRESS = 2,
  STALE_STATE = 3,
  MODEL_NOT_FOUND = 4,
  IDENTITY_MISMATCH = 5,
  PREFLIGHT_REFUSED = 6,
  NOT_READY = 7,
  REQUEST_ID_MISMATCH = 8,
  UNLOAD_UNVERIFIED = 9,
  WORKER_UNREACHABLE = 10,
  WORKER_CRASH = 11,
  RECOVERY_REQUIRED = 12,
  SETTING_UNSUPPORTED = 13,
};

std::string_view code_name(ErrorCode code);

// A refusal handed by any module to the request handler, which turns it into
// a failure reply.
struct ControlError {
  ErrorCode code;
  std::string message;
};

// The seven keys of a request, in the order the reader names them.
inline constexpr std::array<std::string_view, 7> kRequestKeys = {
    "v", "kind", "id", "op", "params", "expected_epoch", "expected_revision"};

struct Request {
  std::uint64_t v = 1;
  std::string kind;
  std::string id;
  std::string op;
  ordered_json params = ordered_json::object();
  std::optional<std::string> expected_epoch;
  std::optional<std::uint64_t> expected_revision;
};

// A decoded request, or the complete failure reply to send instead.
using Parsed = std::variant<Request, ordered_json>;

// Reads one frame (its newline included, or not).
Parsed parse(std::string_view frame);

// 1 to 128 bytes, each A-Z, a-z, 0-9, "_" or "-".
bool valid_id(std::string_view id);

ordered_json success(std::string_view id, ordered_json result);
// The id falls back to "invalid" when it breaks the id rule; the message is
// cut to 4,096 bytes on a character boundary.
ordered_json failure(std::string_view id, ErrorCode code, std::string_view message);
ordered_json failure(std::string_view id, const ControlError& error);

// A reply as it goes on the wire: compact JSON and a newline. Bytes that are
// not UTF-8 are replaced rather than failing the reply.
std::string frame(const ordered_json& reply);

}  // namespace protocol

using ControlError = protocol::ControlError;
