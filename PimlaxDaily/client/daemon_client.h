#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/command_result.h"
#include "runtime/environment.h"
#include "runtime/expected.h"

// The JSON reader's or writer's own error, passed on unchanged by the client;
// callers show its description.
struct JSONError {
  std::string description;
  friend bool operator==(const JSONError&, const JSONError&) = default;
};

// A client of the service's control socket: one request and one reply per
// connection, under absolute deadlines on the uptime clock. Keeps no state
// between calls, so any number of calls may run at once on different threads.
struct DaemonClient {
  std::string socketPath;
  std::optional<std::string> expectedRegistryID;
  std::string by;

  DaemonClient(std::string path, std::string caller, std::optional<std::string> registryID)
      : socketPath(std::move(path)), expectedRegistryID(std::move(registryID)), by(std::move(caller)) {}

  // The client's error: the service could not be reached or answered in a
  // shape it does not speak (unreachable), or it refused (refused, also the
  // one refusal the client makes up itself: IDENTITY_MISMATCH), or an op of
  // `run` went out and the service stopped answering before its outcome came
  // back (unconfirmed: it may have run, or still run).
  struct Failure {
    enum Case { unreachable, refused, unconfirmed };
    Case kind = unreachable;
    std::string text;     // unreachable, unconfirmed (the whole sentence)
    std::string code;     // refused
    std::string message;  // refused
    // Unreachable only after the whole request was written: the service may
    // have read it.
    bool sent = false;

    static Failure makeUnreachable(std::string text) { return {unreachable, std::move(text), {}, {}, false}; }
    static Failure makeRefused(std::string code, std::string message) {
      return {refused, {}, std::move(code), std::move(message), false};
    }
    static Failure makeUnconfirmed(std::string text) { return {unconfirmed, std::move(text), {}, {}, false}; }
    std::string description() const;
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  // Why a call gave no value: a Failure, or the JSON reader's error.
  class CallError {
   public:
    CallError(Failure failure) : cause_(std::move(failure)) {}
    CallError(JSONError error) : cause_(std::move(error)) {}
    const Failure* failure() const { return std::get_if<Failure>(&cause_); }
    const JSONError* jsonError() const { return std::get_if<JSONError>(&cause_); }
    // The text callers show for the error.
    std::string description() const {
      if (const auto* f = failure()) return f->description();
      return std::get<JSONError>(cause_).description;
    }

   private:
    std::variant<Failure, JSONError> cause_;
  };

  // What a call gives: its value or its CallError, with the error's parts at
  // hand (none of them when there is a value).
  template <class T>
  class [[nodiscard]] Result : public Expected<T, CallError> {
    using Base = Expected<T, CallError>;

   public:
    using Base::Base;
    Result(Failure failure) : Base(CallError(std::move(failure))) {}
    Result(JSONError error) : Base(CallError(std::move(error))) {}

    const Failure* failure() const { return this->ok() ? nullptr : this->error().failure(); }
    const JSONError* jsonError() const { return this->ok() ? nullptr : this->error().jsonError(); }
    std::string description() const { return this->ok() ? std::string() : this->error().description(); }

    // The same error as a result of another type.
    template <class U>
    Result<U> errorAs() const {
      return Result<U>(this->error());
    }
  };

  // A service operation: a dotted op name and its params.
  struct Operation {
    std::string op;
    nlohmann::json params = nlohmann::json::object();
    friend bool operator==(const Operation&, const Operation&) = default;
  };

  // Limits of one exchange.
  static constexpr std::size_t largestRequest = 1'048'576;
  static constexpr std::size_t largestReply = 16'777'216;
  static constexpr std::size_t readBuffer = 65'536;
  static constexpr double longestExchange = 60.0;

  // The uptime clock (monotonic seconds since boot) on which every deadline
  // is an absolute value.
  static double now();

  // The client of the default data root's socket, caller "operator".
  static DaemonClient standard(const Environment& environment);

  // One op: builds the envelope, exchanges it, checks the reply and gives
  // its result object. "expected_epoch" and "expected_revision" go out only
  // when both are given. With `stopped`, the exchange ends (as a failure)
  // once it answers true, however long the deadline still runs.
  Result<nlohmann::json> call(const std::string& op, const nlohmann::json& params,
                              const std::optional<std::string>& epoch = std::nullopt,
                              const std::optional<std::int64_t>& revision = std::nullopt,
                              const std::optional<double>& deadline = std::nullopt,
                              const std::function<bool()>& stopped = {}) const;

  // One mutating op as the service wants it: status first (and the registry
  // id check), then the op stamped with "by", epoch and revision, then
  // "operations.get" every `poll` seconds until its end record arrives.
  // Never resends or cancels the op. With `stopped`, the exchanges and the
  // polling end (as a failure, the op left running) once it answers true.
  // Once the op has gone out, a service that stops answering gives an
  // unconfirmed failure, worded as the service's own `call` words it.
  Result<CommandResult> run(const std::string& op, nlohmann::json params, double poll, double timeout,
                            const std::function<bool()>& stopped = {}) const;
  // Tests only: no poll pause of `run` lasts longer than `seconds` (0: the
  // callers' own pauses), so a test sees an op end without sitting out the
  // product's one-second pauses.
  static void capPollForTests(double seconds);

  // One framed request over one connection, within `timeout` seconds; the
  // reply's bytes, line feed included. `stopped` is looked at every 50 ms
  // of the waits.
  Result<std::string> exchange(const std::string& frame, double timeout,
                               const std::function<bool()>& stopped = {}) const;

  // The mutating command lines of the runtime tool that the service can
  // perform, as an op with params; absent means "run the tool itself".
  static std::optional<Operation> operation(const std::vector<std::string>& arguments);

  // The read-only command lines the service answers ("plan M --json",
  // "calibrate M [--configuration C] --show --json").
  static std::optional<Operation> readOperation(const std::vector<std::string>& arguments);

  // Performs a read-only command line through the service and gives its
  // result as the tool would print it (compact JSON, sorted keys) with code 0;
  // absent, with nothing sent, when the list has no mapping. `stopped` ends
  // the wait as `call` does.
  Result<std::optional<CommandResult>> readCommand(const std::vector<std::string>& arguments,
                                                   const std::optional<double>& deadline = std::nullopt,
                                                   const std::function<bool()>& stopped = {}) const;
};

// The text `run` reports when an op outlives its timeout of `timeout`
// seconds (shown in whole minutes, truncated).
std::string operationTimeoutText(const std::string& op, double timeout);

// A warning for the user when a load's output reports a process that might
// compete for the GPU; absent when it reports none.
std::optional<std::string> competingProcessHint(const std::string& output);
