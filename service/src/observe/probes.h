#pragma once
// Probes of the processes that own a GPU lane, so that their files are never
// trusted alone: the owner broker's status socket, the broker's children,
// and the model server's HTTP model list. Every probe has an absolute
// deadline and reports failure as a false or null answer, never as an error.

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace probes {

using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// `{"op": "status", "include_events": false}` and a line feed.
extern const std::string_view BROKER_REQUEST;
inline constexpr std::size_t BROKER_READ_CHUNK = 65536;
inline constexpr std::size_t BROKER_REPLY_LIMIT = 16777216;
inline constexpr std::size_t HTTP_REPLY_LIMIT = 4194304;

// The first broker, in candidate order among those answering in the same
// poll, whose reply names `events_path` (any reply when none is given). With
// `peer_uid` a broker whose peer credentials name another user is dropped
// before anything is sent to it. Returns (socket, reply) or (null, null).
std::pair<ordered_json, ordered_json> probe_owners(const std::vector<std::filesystem::path>& sockets,
                                                   const std::optional<std::filesystem::path>& events_path,
                                                   Deadline deadline,
                                                   std::optional<uid_t> peer_uid = std::nullopt);

// The reply of one known broker socket, or null; waits at most 5 s.
ordered_json owner_status_until(const std::filesystem::path& socket, Deadline deadline);

// True only when the process provably has no child (waits at most 5 s).
bool childless_until(std::int64_t pid, Deadline deadline);

// Whether a vLLM run's exact HTTP instance answers (5 s).
bool vllm_http_ok(const ordered_json& vllm, std::int64_t pid);

// Asks http://ADDRESS[/PATH]/models for its model list and checks that the
// expected instance is served. Only numeric loopback-style addresses are
// used: host names are never resolved and other schemes are refused.
bool http_endpoint_ok(const ordered_json& model, const ordered_json& url, const ordered_json& pid,
                      Deadline deadline, const ordered_json* expectation);

// The request written for a URL path and authority.
std::string http_request(std::string_view path, std::string_view authority);

// The body of a complete "200" reply (content-length, chunked or read to
// the end), or nothing.
std::optional<std::string> http_body(std::string_view bytes);
// The decoded chunked body, or nothing.
std::optional<std::string> dechunk(std::string_view bytes);

bool models_entry_matches(const ordered_json& entry, std::string_view model, const ordered_json* expectation);

}  // namespace probes
