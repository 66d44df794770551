/*
 * Talks to the daemon over its control socket, one JSON line per request, and turns replies into
 * results or typed failures. A single exchange builds an envelope, sends it and checks that the
 * reply belongs to it. Running an operation is layered on that: read the status, start the
 * operation with the epoch and revision found there, then poll until its end record appears. One
 * deadline spans all these steps. Nothing is resent, and an unclear outcome after sending is
 * reported as unconfirmed.
 */
#include "client/daemon_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "client/request_id.h"
#include "records/outside_json.h"
#include "records/texts.h"
#include "runtime/zunor_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Failure = DaemonClient::Failure;

std::string decimal(long long value) {
  // The longest 64-bit value takes 20 characters with its sign. to_chars writes no terminator, so
  // the returned end sets the length.
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

// A JSON number as a whole number; absent for other values and for numbers
// that do not fit the range.
template <class Int>
std::optional<Int> integerOf(const json& value) {
  if (value.is_number_integer()) {
    // Unsigned values are compared before any signed read, because one above the signed 64-bit
    // maximum would turn negative there.
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
      return static_cast<Int>(u);
    }
    const auto i = value.get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return std::nullopt;
    return static_cast<Int>(i);
  }
  if (value.is_number_float()) {
    // The fraction is dropped towards zero: 3.9 gives 3 and -3.9 gives -3. NaN fails the negated
    // range test below and so reads as absent.
    const double d = std::trunc(value.get<double>());
    // Bounds are exclusive at the top: 2^63 itself does not fit an int64.
    if (!(d >= static_cast<double>(std::numeric_limits<Int>::min()) &&
          d < -static_cast<double>(std::numeric_limits<Int>::min()))) {
      return std::nullopt;
    }
    return static_cast<Int>(d);
  }
  return std::nullopt;
}

// What went wrong in an exchange, without the words that would call the service unreachable.
template <class T>
std::string lossText(const DaemonClient::Result<T>& result) {
  const auto* failure = result.failure();
  return failure && failure->kind == DaemonClient::Failure::unreachable ? failure->text
                                                                        : result.description();
}

// A missing key or a value that is not text counts as unequal and never throws.
bool isTextEqual(const json& object, const char* key, const std::string& text) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

}  // namespace

std::string DaemonClient::Failure::description() const {
  if (kind == unreachable) return "zuNOR daemon unreachable: " + text;
  if (kind == unconfirmed) return text;
  return code + ": " + message;
}

std::string operationTimeoutText(const std::string& op, double timeout) {
  // Whole minutes, rounded down: 150 seconds reads as "2 min" and 45 as "0 min".
  const double minutes = std::trunc(timeout / 60.0);
  // An infinite or NaN time reads as 0. The clamp keeps the cast within range, as converting a
  // double that does not fit is undefined.
  const long long whole =
      std::isfinite(minutes) ? static_cast<long long>(std::clamp(minutes, -1e15, 1e15)) : 0;
  return "operation " + op + " did not end within " + decimal(whole) + " min; it was not resent or cancelled";
}

DaemonClient DaemonClient::standard(const Environment& environment) {
  const auto home = environment.find("HOME");
  // The account's home is looked up only when HOME is absent; a HOME that is set but empty is used
  // as it is.
  const std::string homeFolder = home != environment.end() ? home->second : ZunorPaths::accountHome();
  const auto overridden = ZunorPaths::override("ROOT", environment);
  // Conflicting overrides are not this client's to report: the default root.
  const std::string root =
      overridden && overridden.value() ? *overridden.value() : ZunorPaths::defaultRoot(homeFolder);
  return DaemonClient((fs::path(root) / "daemon" / "control.sock").string(), "operator", std::nullopt);
}

// One request and one reply. Success yields the "result" object; an error reply becomes a refusal
// with the service's own code and message.
DaemonClient::Result<json> DaemonClient::call(const std::string& op, const json& params,
                                              const std::optional<std::string>& epoch,
                                              const std::optional<std::int64_t>& revision,
                                              const std::optional<double>& deadline,
                                              const std::function<bool()>& stopped) const {
  // A fresh id for each call lets the reply be matched to this request further down.
  const std::string id = "app-" + newRequestUUID();
  json envelope = {{"v", 1}, {"kind", "request"}, {"id", id}, {"op", op}, {"params", params}};
  // The two travel together or not at all; one without the other is left out.
  if (epoch && revision) {
    envelope["expected_epoch"] = *epoch;
    envelope["expected_revision"] = *revision;
  }
  std::string frame;
  try {
    // dump throws when a text is not valid UTF-8, so such params fail here, before anything is
    // sent.
    frame = envelope.dump();
  } catch (const json::exception& e) {
    return JSONError{e.what()};
  }
  // The newline ends the frame. Compact output escapes line breaks inside texts, so there is no
  // other one in it.
  frame.push_back('\n');

  double timeout = longestExchange;
  if (deadline) {
    const double remaining = *deadline - now();
    // Written as a negation so that a NaN deadline is refused too. With 5 seconds left the
    // exchange gets 5 seconds, or longestExchange if that is shorter.
    if (!(remaining > 0)) return Failure::makeUnreachable("deadline passed before " + op + " was sent");
    timeout = std::min(remaining, longestExchange);
  }

  auto bytes = exchange(frame, timeout, stopped);
  if (!bytes) return bytes.errorAs<json>();

  // The reply's size is bounded by the exchange; its depth here.
  if (!records::withinJSONBounds(bytes.value(), bytes.value().size()))
    return JSONError{"reply nested deeper than " +
                     records::decimal(static_cast<std::int64_t>(records::outsideJSONDepth)) + " levels"};
  json reply;
  try {
    // Must come after the depth check above, which keeps deeply nested input away from the parser.
    reply = json::parse(bytes.value());
  } catch (const json::exception& e) {
    return JSONError{e.what()};
  }

  // A reply came, so the request was read; what it says is not known.
  const auto mismatched = [] {
    auto failure = Failure::makeUnreachable("invalid or mismatched reply");
    failure.sent = true;
    return failure;
  };
  if (!reply.is_object()) return mismatched();
  const auto v = reply.find("v");
  // Compared as a double, so 1 and 1.0 both pass; "1" as text does not.
  if (v == reply.end() || !v->is_number() || v->get<double>() != 1.0) return mismatched();
  if (!isTextEqual(reply, "kind", "response")) return mismatched();
  if (!isTextEqual(reply, "id", id)) return mismatched();
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) return mismatched();

  if (ok->get<bool>()) {
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return Failure::makeUnreachable("invalid result");
    return std::move(*result);
  }
  const auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return Failure::makeUnreachable("invalid error reply");
  const auto code = error->find("code");
  const auto message = error->find("message");
  if (code == error->end() || !code->is_string() || message == error->end() || !message->is_string()) {
    return Failure::makeUnreachable("invalid error reply");
  }
  return Failure::makeRefused(code->get<std::string>(), message->get<std::string>());
}

namespace {
// Zero or less means no cap, and the poll time given to run applies unchanged.
std::atomic<double> pollCap{0};
}  // namespace

void DaemonClient::capPollForTests(double seconds) { pollCap.store(seconds); }

// Blocks until the operation ends, the time runs out, a call fails or the caller stops it. Giving
// up ends only the wait: no cancel request is sent.
DaemonClient::Result<CommandResult> DaemonClient::run(const std::string& op, json params, double poll,
                                                      double timeout,
                                                      const std::function<bool()>& stopped) const {
  // Fixed once and passed to each call, so a slow status leaves less time for the operation
  // itself.
  const double deadline = now() + timeout;
  const auto timedOut = [&] { return Failure::makeUnreachable(operationTimeoutText(op, timeout)); };

  auto status = call("status", json::object(), std::nullopt, std::nullopt, deadline, stopped);
  if (!status) return status.errorAs<CommandResult>();
  if (now() >= deadline) return timedOut();
  // Checked before the operation goes out, so a controller with another registry id, or none,
  // receives nothing but the status query.
  if (expectedRegistryID && !isTextEqual(*status, "registry_id", *expectedRegistryID)) {
    return Failure::makeRefused("IDENTITY_MISMATCH", "controller belongs to another GPU; no operation sent");
  }

  if (!params.is_object()) params = json::object();
  // Replaces a "by" that the caller put into the params.
  params["by"] = by;
  std::optional<std::string> epoch;
  if (const auto it = status->find("epoch"); it != status->end() && it->is_string())
    epoch = it->get<std::string>();
  std::optional<std::int64_t> revision;
  // A revision that is no number or does not fit stays absent, and the call then sends no epoch
  // either.
  if (const auto it = status->find("revision"); it != status->end()) revision = integerOf<std::int64_t>(*it);

  auto started = call(op, params, epoch, revision, deadline, stopped);
  if (!started) {
    // Gone after the request went out (or a reply that cannot be read): it may have started.
    const Failure* failure = started.failure();
    // A caller that stopped the wait gets the plain error, not the unconfirmed one.
    const bool byCaller = stopped && stopped();
    // A refusal is a definite answer and is passed on as it is; so is a failure before sending.
    if (!byCaller &&
        ((failure && failure->kind == Failure::unreachable && failure->sent) || started.jsonError()))
      return Failure::makeUnconfirmed(socketPath + ": " + lossText(started) +
                                      "; request outcome unconfirmed; no retry or owner action");
    return started.errorAs<CommandResult>();
  }
  if (now() >= deadline) return timedOut();

  const json& answer = *started;
  // This answer and the "written" one below finish at once with code 0; there is no operation id
  // to poll.
  if (const auto it = answer.find("deferred"); it != answer.end() && it->is_boolean() && it->get<bool>()) {
    return CommandResult{0, "stop deferred until the load is ready (checked unload then)"};
  }
  if (const auto it = answer.find("written");
      it != answer.end() && it->is_array() &&
      std::all_of(it->begin(), it->end(), [](const json& w) { return w.is_string(); })) {
    std::string joined;
    // ["a", "b"] gives "written: a, b".
    for (const auto& w : *it) joined += (joined.empty() ? "" : ", ") + w.get<std::string>();
    return CommandResult{0, "written: " + joined};
  }
  const auto operationId = answer.find("operation_id");
  if (operationId == answer.end() || !operationId->is_string())
    return Failure::makeUnreachable("no operation_id");

  const json query = {{"operation_id", *operationId}};
  for (;;) {
    // The time-out, not the transport, is what ran out when the last pause
    // reached the deadline.
    if (now() >= deadline) return timedOut();
    // Asks without epoch or revision, since this only reads the state.
    auto got = call("operations.get", query, std::nullopt, std::nullopt, deadline, stopped);
    // The op was started; only its end is not known. A caller that stopped the wait knows that.
    if (!got && stopped && stopped()) return got.errorAs<CommandResult>();
    if (!got)
      return Failure::makeUnconfirmed(
          "operation " + operationId->get<std::string>() + ": " + lossText(got) +
          "; completion not confirmed successful; inspect operations.get; no retry or "
          "owner action");
    // Also applies to a good reply: an end record that arrives at or past the deadline is reported
    // as a time-out.
    if (now() >= deadline) return timedOut();
    const auto records = got->find("records");
    // A single entry that is not an object sets the whole list aside for this round, and polling
    // goes on.
    const bool listOfObjects =
        records != got->end() && records->is_array() &&
        std::all_of(records->begin(), records->end(), [](const json& r) { return r.is_object(); });
    if (listOfObjects) {
      for (const auto& record : *records) {
        if (!isTextEqual(record, "kind", "op-end")) continue;
        const auto rc = record.find("rc");
        // An rc the platform's exit codes cannot hold reads as unknown.
        const std::int32_t code = rc != record.end() ? integerOf<std::int32_t>(*rc).value_or(-1) : -1;
        const auto tail = got->find("log_tail");
        return CommandResult{code, tail != got->end() && tail->is_string() ? tail->get<std::string>() : ""};
      }
    }
    const double cap = pollCap.load();
    // With a poll of 2 seconds, no cap and 0.5 seconds left, the pause is 0.5. The outer max turns
    // a deadline already passed into no pause.
    const double pause = std::max(0.0, std::min(cap > 0 ? std::min(poll, cap) : poll, deadline - now()));
    if (!stopped) {
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
      continue;
    }
    // A caller that can be stopped is looked at every 50 ms of the pause.
    for (const double until = now() + pause; now() < until;) {
      if (stopped()) return Failure::makeUnreachable("stopped");
      std::this_thread::sleep_for(
          std::chrono::duration<double>(std::min(0.05, std::max(0.0, until - now()))));
    }
    // Catches a stop that came during the last slice, or when the pause was zero and the loop
    // never ran.
    if (stopped()) return Failure::makeUnreachable("stopped");
  }
}
