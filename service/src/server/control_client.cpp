/*
 * Talks to the control service over a socket, one JSON line out and one line back per connection.
 * A call that changes something first asks for the status, checks which registry the service
 * targets, and sends the request with the epoch and revision it just read. If the reply names an
 * operation that is not deferred, the client polls its records until an end record or the
 * deadline. Error texts keep apart requests that were never sent and those whose outcome is
 * unknown, and a request that failed is not sent again.
 */
#include "server/control_client.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/device_identity.h"
#include "platform/socket_io.h"
#include "platform/timing.h"
#include "protocol/operations.h"
#include "server/server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

#include <unistd.h>

namespace control_client {
namespace {

using namespace std::chrono_literals;

// Caps each single exchange, however long the overall wait for an operation is.
constexpr auto kExchangeLimit = 60s;
constexpr std::size_t kRequestLimit = 1'048'576;
constexpr std::size_t kReplyLimit = 16'777'216;
constexpr std::size_t kReadChunk = 65536;

// Fixed for the life of the process, so the reply check in ask_until compares with the same text
// that was sent, such as "cli-4242" for process 4242.
const std::string& request_id() {
  static const std::string id = "cli-" + std::to_string(::getpid());
  return id;
}

std::string positive_seconds_error() {
  return "--wait-seconds requires positive integer seconds; no operation sent";
}

// A positive decimal that fits 64 bits, with an optional leading "+".
std::optional<std::uint64_t> positive_seconds(std::string_view text) {
  // A lone "+" leaves an empty text, which the next line refuses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps. With 1844674407370955161 so far, a next
    // digit 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Catches "0" as well as "000".
  if (value == 0) return std::nullopt;
  return value;
}

// The value after the option at `index`, if it is a valid wait.
std::optional<std::uint64_t> wait_value(const std::vector<std::string>& arguments, std::size_t index) {
  if (index + 1 >= arguments.size()) return std::nullopt;
  return positive_seconds(arguments[index + 1]);
}

// Whether `seconds` can be added to the present instant of the clock.
bool representable(std::uint64_t seconds) {
  // Compared in whole seconds, before any conversion to the clock's own unit, where a large count
  // could overflow.
  const auto headroom = Clock::time_point::max() - Clock::now();
  return seconds <= static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(headroom).count());
}

// Null means the key is absent or the value is no object; a key holding JSON null still gives a
// pointer. The pointer refers into `object` and must not outlive it.
const ordered_json* member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

ordered_json member_or_null(const ordered_json& object, const char* key) {
  const ordered_json* value = member(object, key);
  return value ? *value : ordered_json(nullptr);
}

// Accepts only the integer 1: true, "1" and 1.0 all fail.
bool is_integer_one(const ordered_json* value) {
  if (!value) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 1;
  if (value->is_number_integer()) return value->get<std::int64_t>() == 1;
  return false;
}

}  // namespace

// An unknown operation counts as a write, so call() sends it only after the status check.
bool read_operation(std::string_view op) {
  const protocol::Operation* entry = protocol::operation(op);
  return entry && entry->read();
}

// Reads the raw arguments, and its errors come before anything is sent. Without the option the
// wait is 300 seconds for "workers.stop" and 1200 for other operations.
result::Result<std::chrono::seconds> wait_timeout(const std::vector<std::string>& arguments,
                                                  std::string_view op) {
  const auto first = std::find(arguments.begin(), arguments.end(), "--wait-seconds");
  if (first == arguments.end()) return op == "workers.stop" ? 300s : 1200s;
  const auto index = static_cast<std::size_t>(first - arguments.begin());
  const auto wait = wait_value(arguments, index);
  if (!wait) return result::fail(positive_seconds_error());
  // Looks for a second use of the option. "5" followed later by "9" is reported as a duplicate,
  // but "5" followed by "x" as an invalid number.
  const auto again = std::find(arguments.begin() + static_cast<std::ptrdiff_t>(index) + 1, arguments.end(),
                               "--wait-seconds");
  if (again != arguments.end()) {
    if (wait_value(arguments, static_cast<std::size_t>(again - arguments.begin())))
      return result::fail("duplicate --wait-seconds; no operation sent");
    return result::fail(positive_seconds_error());
  }
  // Must precede the cast below, which could otherwise change a value too big for the signed type.
  if (!representable(*wait)) return result::fail("--wait-seconds is too large; no operation sent");
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*wait));
}

// Makes one exchange on a fresh connection. Until the connection stands, a failure can say that
// nothing was sent; from the first write on, it can only say that the outcome is unconfirmed.
// `awaiting` changes only how a failed connection is reported.
result::Result<ordered_json> ask_until(const std::filesystem::path& socket, std::string_view op,
                                       const ordered_json& params,
                                       const std::optional<Expectations>& expectations,
                                       Clock::time_point deadline, bool awaiting) {
  ordered_json request = ordered_json::object();
  request["v"] = 1;
  request["kind"] = "request";
  request["id"] = request_id();
  request["op"] = std::string(op);
  request["params"] = params;
  if (expectations) {
    request["expected_epoch"] = expectations->first;
    request["expected_revision"] = expectations->second;
  }
  deadline = std::min(deadline, Clock::now() + kExchangeLimit);

  // The compact form escapes line breaks inside strings, so the added newline is the only one and
  // ends the frame. Invalid UTF-8 is replaced, where the default handler would throw.
  const std::string frame = request.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  if (frame.size() > kRequestLimit) return result::fail("control request too large; no request sent");

  // For failures after which the service may already have acted on the request.
  auto unconfirmed = [&](std::string_view why) {
    return result::fail(socket.string() + ": " + std::string(why) +
                        "; request outcome unconfirmed; no retry or owner action");
  };

  auto io = socket_io::DeadlineIo::connect(socket.native(), deadline);
  if (!io.ok()) {
    // No socket, or nobody listening on it: nothing left this process. (While an
    // operation is awaited the service went away instead; that is said as before.)
    const auto& failure = io.error();
    if (!awaiting && failure.kind == socket_io::IoError::Kind::os &&
        (failure.code == ENOENT || failure.code == ECONNREFUSED)) {
      // A service may still hold the folder while its socket file is gone.
      if (auto holder = server::lock_holder(socket))
        return result::fail(socket.string() + ": " + failure.text + "; a service " +
                            server::not_answering(socket, holder) + "; no operation sent");
      return result::fail(socket.string() + ": " + failure.text + "; no service is running there; " +
                          "no operation sent (ZUNOR_ROOT names the data root whose socket is used; "
                          "--socket PATH names another)");
    }
    // Whatever else stopped the connection (a path through a file, a name too
    // long, the deadline), not a byte of the request left this process.
    if (!awaiting) return result::fail(socket.string() + ": " + failure.text + "; no operation sent");
    return unconfirmed(failure.text);
  }
  // Even a failed write may have delivered part or all of the frame.
  if (auto sent = io->write_all(frame); !sent.ok()) return unconfirmed(sent.error().text);

  std::string bytes;
  std::vector<char> buffer(kReadChunk);
  std::size_t newline = std::string::npos;
  // Reads at most one byte past the limit, which is enough to tell an oversized reply from one
  // that just fits.
  while (bytes.size() < kReplyLimit + 1) {
    const std::size_t want = std::min(buffer.size(), kReplyLimit + 1 - bytes.size());
    auto got = io->read(buffer.data(), want);
    if (!got.ok()) return unconfirmed(got.error().text);
    // The peer closed the connection; without a newline so far, the reply is incomplete.
    if (*got == 0) break;
    const std::size_t before = bytes.size();
    bytes.append(buffer.data(), *got);
    if (const void* nl = std::memchr(buffer.data(), '\n', *got)) {
      // Only the new chunk is searched, so its offset is added to what came before: 65536 bytes
      // held and a newline at offset 10 give 65546.
      newline = before + static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
      break;
    }
  }
  // The newline counts towards the limit: at index 16777215 it is accepted, one further it is not.
  if (newline == std::string::npos || newline + 1 > kReplyLimit)
    return unconfirmed("incomplete or oversized control reply");

  // Bytes that came after the newline in the same chunk are dropped.
  auto reply = json_forms::read(std::string_view(bytes).substr(0, newline + 1));
  if (!reply.ok()) return unconfirmed(reply.error());
  // A reply that is complete only after the deadline is not accepted, even if it is well formed.
  if (Clock::now() >= deadline) return unconfirmed("control exchange deadline");

  const ordered_json& r = *reply;
  const ordered_json* kind = member(r, "kind");
  const ordered_json* id = member(r, "id");
  const ordered_json* ok = member(r, "ok");
  // A success must carry a result, which the return below dereferences. A refusal may lack its
  // error, which is then reported as null.
  const bool valid = is_integer_one(member(r, "v")) && kind && *kind == "response" && id && id->is_string() &&
                     *id == request_id() && ok && ok->is_boolean() &&
                     (!ok->get<bool>() || member(r, "result"));
  if (!valid) return unconfirmed("invalid or mismatched control reply");
  if (ok->get<bool>()) return *member(r, "result");
  // Here the service did answer, so its own error is passed on instead of the unconfirmed text.
  return result::fail(json_forms::compact(member_or_null(r, "error")));
}

// Succeeds only with an end record whose rc is the integer zero, and returns that record. A failed
// or malformed poll ends the wait at once as unconfirmed, and the operation itself is left alone.
result::Result<ordered_json> wait_operation(const std::filesystem::path& socket,
                                            std::string_view operation_id, std::chrono::seconds wait,
                                            std::ostream& log) {
  const std::string id(operation_id);
  if (wait.count() < 0 || !representable(static_cast<std::uint64_t>(wait.count())))
    return result::fail("operation " + id + ": observation deadline overflow; owner untouched");
  // Set once, so polls and sleeps all draw on the same wait.
  const auto deadline = timing::now() + wait;
  auto unconfirmed = [&](std::string_view why) {
    return result::fail("operation " + id + ": " + std::string(why) +
                        "; completion not confirmed successful; inspect operations.get; no retry "
                        "or owner action");
  };

  while (timing::now() < deadline) {
    auto got =
        ask_until(socket, "operations.get", ordered_json{{"operation_id", id}}, std::nullopt, deadline, true);
    if (!got.ok()) return unconfirmed(got.error());
    const ordered_json* records = member(*got, "records");
    if (!records || !records->is_array()) return unconfirmed("invalid operation records");
    // The reply must hold at least one start record, and each record must carry this id. An empty
    // list therefore fails, as does a single foreign record.
    bool started = false, ours = true;
    for (const auto& record : *records) {
      const ordered_json* op_id = member(record, "op_id");
      if (!op_id || !op_id->is_string() || *op_id != id) ours = false;
      const ordered_json* kind = member(record, "kind");
      if (kind && *kind == "op-start") started = true;
    }
    if (!started || !ours) return unconfirmed("operation records do not identify the requested job");

    for (const auto& record : *records) {
      const ordered_json* kind = member(record, "kind");
      if (!kind || *kind != "op-end") continue;
      const ordered_json* tail = member(*got, "log_tail");
      // Written once, when the end is seen, and for failed operations too.
      if (tail && tail->is_string()) log << tail->get_ref<const std::string&>() << std::flush;
      const ordered_json rc = member_or_null(record, "rc");
      bool zero = false;
      // Unsigned is tested first because the library also reports unsigned values as integers.
      if (rc.is_number_unsigned())
        zero = rc.get<std::uint64_t>() == 0;
      else if (rc.is_number_integer())
        zero = rc.get<std::int64_t>() == 0;
      // Any other number counts as 1, and anything else is no success either.
      if (zero) return record;
      return unconfirmed("ended " + json_forms::compact(rc));
    }
    // The pause is cut to the time left, so that it does not run past the deadline.
    const auto left = deadline - timing::now();
    timing::sleep_for(std::min<Clock::duration>(timing::limit(timing::Limit::poll), left));
  }
  return unconfirmed("completion observation deadline");
}

// Order matters here: params are parsed before any contact, the target is checked before the
// operation is sent, and waiting starts only after the service has accepted it.
result::Result<ordered_json> call(const std::filesystem::path& socket, std::string_view op,
                                  std::string_view params_text, const std::optional<std::string>& by,
                                  std::optional<std::uint64_t> registry_id, std::chrono::seconds wait,
                                  std::ostream& log) {
  auto parsed = json_forms::read(params_text);
  if (!parsed.ok()) return result::fail("params: " + parsed.error());
  ordered_json params = std::move(*parsed);
  // Replaces a "by" already in the params. Params that are not an object are sent unchanged.
  if (params.is_object() && by) params["by"] = *by;

  const bool reading = read_operation(op);
  // A read with no registry named needs no target check, so it costs a single exchange.
  if (reading && !registry_id)
    return ask_until(socket, op, params, std::nullopt, Clock::now() + kExchangeLimit);

  auto status =
      ask_until(socket, "status", ordered_json::object(), std::nullopt, Clock::now() + kExchangeLimit);
  if (!status.ok()) return status;

  const ordered_json targets = member_or_null(*status, "registry_id");
  ordered_json expected = nullptr;
  bool matches;
  if (registry_id) {
    // Compared as JSON text, so the status must give the id in this same "0x" form.
    expected = "0x" + text::hex16(*registry_id);
    matches = targets == expected;
  } else {
    const ordered_json* selection = member(*status, "device_selection");
    // Only writes get here. With no registry named, one goes ahead if the service reports the
    // selection "board" or has no registry id; otherwise the caller must name the registry.
    matches = (selection && *selection == "board") || targets.is_null();
  }
  if (!matches)
    return result::fail("control socket targets registry_id=" + json_forms::compact(targets) + ", expected " +
                        json_forms::compact(expected) + "; no operation sent");

  if (reading) {
    // The status fetched for the check is already the answer, so it is not asked for twice.
    if (op == "status") return status;
    return ask_until(socket, op, params, std::nullopt, Clock::now() + kExchangeLimit);
  }

  // Epoch and revision come from the very status that passed the target check, which ties the
  // request to the state that was checked.
  auto outcome = ask_until(
      socket, op, params, Expectations{member_or_null(*status, "epoch"), member_or_null(*status, "revision")},
      Clock::now() + kExchangeLimit);
  if (!outcome.ok()) return outcome;
  const ordered_json* operation_id = member(*outcome, "operation_id");
  const ordered_json* deferred = member(*outcome, "deferred");
  // A deferred operation is not waited for; its reply goes back to the caller as it came, like one
  // without an operation id.
  if (operation_id && operation_id->is_string() && !(deferred && *deferred == true))
    return wait_operation(socket, operation_id->get<std::string>(), wait, log);
  return outcome;
}

}  // namespace control_client
