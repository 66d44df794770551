// pimlax-probe [--ui-language V] [--preferred A,B,...] VERB ARGS...
// Runs one piece of the core library and prints one JSON line per result, so
// that its behaviour can be checked from outside. Test support; not installed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/daemon_client.h"
#include "embedded/embedded_runtime.h"
#include "l10n/l10n_table.h"
#include "l10n/language_preferences.h"
#include "l10n/localized.h"
#include "records/model_http_profile.h"
#include "runtime/daily_cli.h"
#include "runtime/run_cli.h"
#include "runtime/zunor_paths.h"
#include "tools/probe.h"

namespace {

using nlohmann::json;
using probe::errorJson;
using probe::optionalJson;
using probe::print;
using probe::split;
using probe::takeOption;

// Writes to stderr and gives the exit status 2. The verbs in this file return 0 once they have
// run, even when the outcome was a failure, so a caller has to read the JSON to tell.
int usage() {
  std::fputs(
      "usage: pimlax-probe [--ui-language V] [--preferred A,B,...] [--lang ja|en|zh] VERB ARGS...\n"
      "  (without either option the languages come from LANGUAGE, LC_ALL, LC_MESSAGES, LANG)\n"
      "  L KEY [ARG...]                      the text in the language shown now\n"
      "  localized en|ja|zh KEY [ARG...]     the text in that language\n"
      "  shown                               the effective UI language\n"
      "  row KEY...                          the table's English and Chinese of each key\n"
      "  override ROOT|DAILY_HOME            the environment's override\n"
      "  default-root HOME                   the data root under a home folder\n"
      "  locate [PYTHON]                     the daily tool's runner and its socket\n"
      "  bundled-python BUNDLE               the bundle's own interpreter\n"
      "  run [--timeout S] [--home H] PYTHON SCRIPT [ARG...]   one run of a script\n"
      "  init-metal HOME BUNDLE [PYTHON]     initialise a Mac-GPU-only home\n"
      "  daemon-call SOCKET OP [PARAMS_JSON] [--deadline-in S]   one control request\n"
      "  daemon-exchange SOCKET BYTES [--timeout S]   one raw frame of BYTES (a line feed\n"
      "                                      is appended) and the reply's size\n"
      "  daemon-run [--registry-id ID] [--poll S] [--timeout S] SOCKET OP [PARAMS_JSON]\n"
      "                                      one mutating op run to its end\n"
      "  standard-socket                     the default client's socket\n"
      "  timeout-text OP SECONDS             run's time-out text\n"
      "  hint TEXT                           the competing-process warning\n"
      "  operation ARG...                    the op a mutating command line maps to\n"
      "  read-operation ARG...               the op a read-only command line maps to\n"
      "  read-command SOCKET ARG...          a read-only command line through the service\n"
      "  http-profile TEXT                   the per-model HTTP profile check\n"
      "  embedded-locate RESOURCES           the runtime folder inside the resources\n"
      "  embedded-init RUNTIME HOME          prepare a home for that runtime\n"
      "  embedded-launch RUNTIME HOME        start its service unless the socket answers\n"
      "                                      (the started process is left running)\n",
      stderr);
  // Verb families defined elsewhere add their own help text here, and main asks the same list for
  // verbs it does not know.
  for (const auto& family : probe::families()) std::fputs(family.usage, stderr);
  return 2;
}

// Shared by L, which passes no language and gets the one shown now, and localized, which passes a
// fixed one.
int lookup(std::string_view key, std::optional<l10n::UILanguage> language,
           const std::vector<std::string>& rest) {
  // These views point into rest, which therefore has to outlive the localized() call.
  const std::vector<std::string_view> arguments(rest.begin(), rest.end());
  const l10n::UILanguage in = language.value_or(l10n::UILanguage::shown());
  print({{"language", in.id()}, {"key", key}, {"text", l10n::localized(key, in, arguments)}});
  return 0;
}

// Takes its arguments by value because the option loop consumes them from the front.
int run(std::vector<std::string> args) {
  std::optional<double> timeout;
  std::optional<std::string> home;
  // Options count only ahead of PYTHON. In "--timeout 5 py s.py --timeout 9" the run gets 5
  // seconds and the script receives "--timeout 9" as its own arguments.
  while (args.size() >= 2 && (args[0] == "--timeout" || args[0] == "--home")) {
    if (args[0] == "--timeout")
      timeout = std::strtod(args[1].c_str(), nullptr);
    else
      home = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // The interpreter and the script must both be left; whatever follows them is passed on to the
  // script.
  if (args.size() < 2) return usage();
  const DailyCLI cli{args[0], args[1], home, false};
  // A steady clock keeps the measured seconds right when the system time is changed during the
  // run.
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      runCLI(cli, std::vector<std::string>(args.begin() + 2, args.end()), processEnvironment(), timeout);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  print({{"code", result.code}, {"output", result.output}, {"seconds", took.count()}});
  return 0;
}

// Call it only with a result that failed. Client failures are split into unreachable and refused,
// where refused covers each kind other than unreachable; if failure() yields no pointer, the
// description goes out under jsonError.
json failureJson(const DaemonClient::Result<json>& result) {
  if (const auto* f = result.failure()) {
    if (f->kind == DaemonClient::Failure::unreachable) {
      return {{"failure", {{"case", "unreachable"}, {"text", f->text}, {"description", f->description()}}}};
    }
    return {{"failure",
             {{"case", "refused"},
              {"code", f->code},
              {"message", f->message},
              {"description", f->description()}}}};
  }
  return {{"jsonError", result.description()}};
}

// Recasts a failed result of another value type as a json one, so that a single formatter serves
// them all. The same precondition holds: the result must have failed.
template <class T>
json failureOf(const DaemonClient::Result<T>& result) {
  return failureJson(result.template errorAs<json>());
}

// A null mapping says that the command line corresponds to no op, which is an ordinary answer and
// not an error.
json operationJson(const std::optional<DaemonClient::Operation>& operation) {
  if (!operation) return {{"mapping", nullptr}};
  return {{"op", operation->op}, {"params", operation->params}};
}

// Missing parameters become an empty object, while text that is not JSON gives nullopt, which the
// callers turn into the usage text.
std::optional<json> paramsArgument(const std::vector<std::string>& args, std::size_t at) {
  if (args.size() <= at) return json::object();
  // The last argument turns exceptions off, so bad text comes back as a discarded value to test
  // for.
  json params = json::parse(args[at], nullptr, false);
  if (params.is_discarded()) return std::nullopt;
  return params;
}

// Returns -1 when the verb is not handled here, so main can try the next group; 0 and 2 both mean
// it was dealt with. The arguments are a copy because takeOption removes options from them.
int daemonVerb(const std::string& verb, std::vector<std::string> args) {
  if (verb == "daemon-call") {
    // Options must come out before the positions are read: in "SOCKET OP --deadline-in 5" the
    // option would otherwise sit at index 2 and be parsed as the parameters.
    const auto within = takeOption(args, "--deadline-in");
    const auto params = paramsArgument(args, 2);
    // This check also guards the uses of args[0], args[1] and *params below it.
    if (args.size() < 2 || args.size() > 3 || !params) return usage();
    const DaemonClient client(args[0], "operator", std::nullopt);
    std::optional<double> deadline;
    // The option is a span in seconds but call() takes a point on the client's own clock: 5 given
    // when now() is 100 becomes 105.
    if (within) deadline = DaemonClient::now() + std::strtod(within->c_str(), nullptr);
    const auto result = client.call(args[1], *params, std::nullopt, std::nullopt, deadline);
    print(result ? json{{"result", *result}} : failureJson(result));
    return 0;
  }
  if (verb == "daemon-exchange") {
    const auto timeout = takeOption(args, "--timeout");
    if (args.size() != 2) return usage();
    const DaemonClient client(args[0], "operator", std::nullopt);
    const auto bytes = static_cast<std::size_t>(std::strtoull(args[1].c_str(), nullptr, 10));
    // BYTES includes the line feed: 5 gives four spaces and the feed. Zero is caught because bytes
    // - 1 would wrap round to a huge unsigned length; it sends the feed alone, just as 1 does.
    const std::string frame = std::string(bytes > 0 ? bytes - 1 : 0, ' ') + "\n";
    const auto result = client.exchange(frame, timeout ? std::strtod(timeout->c_str(), nullptr) : 60.0);
    print(result ? json{{"replyBytes", result->size()}} : failureOf(result));
    return 0;
  }
  if (verb == "daemon-run") {
    const auto registry = takeOption(args, "--registry-id");
    const auto poll = takeOption(args, "--poll");
    const auto timeout = takeOption(args, "--timeout");
    const auto params = paramsArgument(args, 2);
    if (args.size() < 2 || args.size() > 3 || !params) return usage();
    const DaemonClient client(args[0], "operator", registry);
    // Without the options it polls at 1 second and gives up after 1500.
    const auto result = client.run(args[1], *params, poll ? std::strtod(poll->c_str(), nullptr) : 1.0,
                                   timeout ? std::strtod(timeout->c_str(), nullptr) : 1500.0);
    print(result ? json{{"code", result->code}, {"output", result->output}} : failureOf(result));
    return 0;
  }
  // With extra arguments the condition fails and the verb falls through to the -1 at the end, as
  // it does for the other verbs that check their count in the condition.
  if (verb == "standard-socket" && args.empty()) {
    print({{"socket", DaemonClient::standard(processEnvironment()).socketPath}});
    return 0;
  }
  if (verb == "timeout-text" && args.size() == 2) {
    print({{"text", operationTimeoutText(args[0], std::strtod(args[1].c_str(), nullptr))}});
    return 0;
  }
  if (verb == "hint" && args.size() == 1) {
    print({{"hint", optionalJson(competingProcessHint(args[0]))}});
    return 0;
  }
  if (verb == "operation") {
    print(operationJson(DaemonClient::operation(args)));
    return 0;
  }
  if (verb == "read-operation") {
    print(operationJson(DaemonClient::readOperation(args)));
    return 0;
  }
  // Three outcomes are kept apart: the request failed, the command line has no read-only op (null
  // mapping), or it ran and gave a code and output. The result must be tested before the optional
  // inside it.
  if (verb == "read-command" && !args.empty()) {
    const DaemonClient client(args[0], "operator", std::nullopt);
    const auto result = client.readCommand({args.begin() + 1, args.end()});
    if (!result)
      print(failureOf(result));
    else if (!result->has_value())
      print({{"mapping", nullptr}});
    else
      print({{"code", (*result)->code}, {"output", (*result)->output}});
    return 0;
  }
  if (verb == "http-profile" && args.size() == 1) {
    const auto result = ModelHTTPProfile::object(args[0]);
    // The check returns either an error or the parsed object, so once get_if finds no error,
    // std::get<json> cannot throw.
    if (const auto* error = std::get_if<ModelHTTPProfile::Error>(&result)) {
      print({{"error",
              {{"domain", error->domain}, {"code", error->code}, {"description", error->description}}}});
    } else {
      print({{"object", std::get<json>(result)},
             {"formatted", ModelHTTPProfile::formatted(std::get<json>(result))}});
    }
    return 0;
  }
  return -1;
}

// Follows daemonVerb's convention: -1 passes the verb on, 0 means it was handled.
int embeddedVerb(const std::string& verb, const std::vector<std::string>& args) {
  if (verb == "embedded-locate" && args.size() == 1) {
    print({{"runtime", optionalJson(EmbeddedRuntime::locate(args[0]))}});
    return 0;
  }
  if (verb == "embedded-init" && args.size() == 2) {
    const auto result = EmbeddedRuntime::ensureInitialized(args[0], args[1]);
    // This tests for success, not for a change: a home that needed nothing still takes this branch
    // and prints changed as false. The bound value is asked for after the initialisation, so it
    // describes the resulting home.
    if (result)
      print({{"changed", *result}, {"bound", EmbeddedRuntime::homeUsesEmbeddedRuntime(args[0], args[1])}});
    else
      print({{"error",
              {{"domain", result.error().domain},
               {"code", result.error().code},
               {"description", result.error().description}}}});
    return 0;
  }
  if (verb == "embedded-launch" && args.size() == 2) {
    auto started = EmbeddedRuntime::launchDaemonIfNeeded(args[0], args[1]);
    // Null means that no process was started by this call.
    print({{"started", started ? json(started->pid()) : json(nullptr)}});
    return 0;
  }
  return -1;
}

}  // namespace

// Reads the leading language options, publishes them, then offers the verb to each group in turn
// until one handles it.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Stays empty unless a language option is given. Nothing is then published and the environment
  // decides, which differs from publishing empty preferences.
  std::optional<l10n::LanguagePreferences> preferences;
  // Stops at the first word that is not one of these options, so later options belong to the verb.
  // An option without a value also ends the loop and is then taken as the verb.
  while (args.size() >= 2 &&
         (args[0] == "--ui-language" || args[0] == "--preferred" || args[0] == "--lang")) {
    if (!preferences) preferences.emplace();
    if (args[0] == "--ui-language") {
      // Stored as given, even if it is no known id, whereas --lang refuses such a value. Both
      // write the same field, so the last one on the command line wins.
      preferences->uiLanguage = args[1];
    } else if (args[0] == "--lang") {
      const auto language = l10n::UILanguage::fromId(args[1]);
      // The system choice is refused because it names no particular language; fromId must have
      // succeeded before it is dereferenced.
      if (!language || *language == l10n::UILanguage::system) return usage();
      preferences->uiLanguage = std::string(language->id());
    } else {
      preferences->preferredLanguages = split(args[1]);
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  // Has to come before the verbs, since L and shown, among others, depend on the language in
  // effect.
  if (preferences) l10n::publishLanguagePreferences(*preferences);
  if (args.empty()) return usage();
  const std::string verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());

  if (verb == "L" && !rest.empty()) return lookup(rest[0], std::nullopt, {rest.begin() + 1, rest.end()});
  if (verb == "localized" && rest.size() >= 2) {
    const auto language = l10n::UILanguage::fromId(rest[0]);
    if (!language || *language == l10n::UILanguage::system) return usage();
    return lookup(rest[1], language, {rest.begin() + 2, rest.end()});
  }
  if (verb == "shown") {
    print({{"shown", l10n::UILanguage::shown().id()}});
    return 0;
  }
  if (verb == "row") {
    const auto& table = l10n::l10nTable();
    // One line is printed per key, in the order given; an unknown key gets a null row and does not
    // stop the rest.
    for (const auto& key : rest) {
      const auto it = table.find(key);
      if (it == table.end())
        print({{"key", key}, {"row", nullptr}});
      else
        print({{"key", key}, {"en", it->second.first}, {"zh", it->second.second}});
    }
    return 0;
  }
  if (verb == "override" && rest.size() == 1) {
    const auto result = ZunorPaths::override(rest[0], processEnvironment());
    // A null path means that neither variable gives an override; two variables that disagree take
    // the error branch.
    print(result ? json{{"name", rest[0]}, {"path", optionalJson(result.value())}}
                 : errorJson(result.error()));
    return 0;
  }
  if (verb == "default-root" && rest.size() == 1) {
    print({{"root", ZunorPaths::defaultRoot(rest[0])}});
    return 0;
  }
  if (verb == "locate" && rest.size() <= 1) {
    // Without an argument the interpreter is left for locate() to find from the environment.
    const auto result =
        DailyCLI::locate(rest.empty() ? std::nullopt : std::optional(rest[0]), processEnvironment());
    if (!result) {
      print(errorJson(result.error()));
      return 0;
    }
    print({{"python", result->python},
           {"script", result->script},
           {"home", optionalJson(result->home)},
           {"metalOnly", result->metalOnly},
           {"daemonSocket", optionalJson(result->daemonSocket())}});
    return 0;
  }
  if (verb == "bundled-python" && rest.size() == 1) {
    const auto result = DailyCLI::bundledPython(rest[0]);
    print(result ? json{{"python", optionalJson(result.value())}} : errorJson(result.error()));
    return 0;
  }
  if (verb == "run") return run(rest);
  // A usage error returns 2, which also counts as handled, so the groups after it are not tried.
  if (const int done = daemonVerb(verb, rest); done >= 0) return done;
  if (const int done = embeddedVerb(verb, rest); done >= 0) return done;
  if (verb == "init-metal" && (rest.size() == 2 || rest.size() == 3)) {
    const auto result =
        DailyCLI::initMetal(rest[0], rest[1], rest.size() == 3 ? std::optional(rest[2]) : std::nullopt);
    print({{"code", result.code}, {"output", result.output}});
    return 0;
  }
  // Families are asked last, so a verb handled above takes precedence over a family verb of the
  // same name.
  for (const auto& family : probe::families()) {
    if (const int done = family.verbs(verb, rest); done >= 0) return done;
  }
  return usage();
}
