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

#include "l10n/l10n_table.h"
#include "l10n/language_preferences.h"
#include "l10n/localized.h"
#include "runtime/daily_cli.h"
#include "runtime/run_cli.h"
#include "runtime/zunor_paths.h"

namespace {

using nlohmann::json;

int usage() {
  std::fputs(
      "usage: pimlax-probe [--ui-language V] [--preferred A,B,...] VERB ARGS...\n"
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
      "  init-metal HOME BUNDLE [PYTHON]     initialise a Mac-GPU-only home\n",
      stderr);
  return 2;
}

void print(const json& line) { std::puts(line.dump().c_str()); }

json errorJson(const DailyError& error) {
  static const char* const cases[] = {"invalidStatus", "missingConfig", "conflictingOverride"};
  return {{"error", {{"case", cases[error.kind()]}, {"payload", error.payload()}, {"description", error.description()}}}};
}

json optionalJson(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    const auto comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

int lookup(std::string_view key, std::optional<l10n::UILanguage> language, const std::vector<std::string>& rest) {
  const std::vector<std::string_view> arguments(rest.begin(), rest.end());
  const l10n::UILanguage in = language.value_or(l10n::UILanguage::shown());
  print({{"language", in.rawValue()}, {"key", key}, {"text", l10n::localized(key, in, arguments)}});
  return 0;
}

int run(std::vector<std::string> args) {
  std::optional<double> timeout;
  std::optional<std::string> home;
  while (args.size() >= 2 && (args[0] == "--timeout" || args[0] == "--home")) {
    if (args[0] == "--timeout") timeout = std::strtod(args[1].c_str(), nullptr);
    else home = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) return usage();
  const DailyCLI cli{args[0], args[1], home, false};
  const auto started = std::chrono::steady_clock::now();
  const auto result = runCLI(cli, std::vector<std::string>(args.begin() + 2, args.end()), processEnvironment(), timeout);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  print({{"code", result.code}, {"output", result.output}, {"seconds", took.count()}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<l10n::LanguagePreferences> preferences;
  while (args.size() >= 2 && (args[0] == "--ui-language" || args[0] == "--preferred")) {
    if (!preferences) preferences.emplace();
    if (args[0] == "--ui-language") preferences->uiLanguage = args[1];
    else preferences->preferredLanguages = split(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (preferences) l10n::publishLanguagePreferences(*preferences);
  if (args.empty()) return usage();
  const std::string verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());

  if (verb == "L" && !rest.empty()) return lookup(rest[0], std::nullopt, {rest.begin() + 1, rest.end()});
  if (verb == "localized" && rest.size() >= 2) {
    const auto language = l10n::UILanguage::init(rest[0]);
    if (!language || *language == l10n::UILanguage::system) return usage();
    return lookup(rest[1], language, {rest.begin() + 2, rest.end()});
  }
  if (verb == "shown") {
    print({{"shown", l10n::UILanguage::shown().rawValue()}});
    return 0;
  }
  if (verb == "row") {
    const auto& table = l10n::l10nTable();
    for (const auto& key : rest) {
      const auto it = table.find(key);
      if (it == table.end()) print({{"key", key}, {"row", nullptr}});
      else print({{"key", key}, {"en", it->second.first}, {"zh", it->second.second}});
    }
    return 0;
  }
  if (verb == "override" && rest.size() == 1) {
    const auto result = ZunorPaths::override(rest[0], processEnvironment());
    print(result ? json{{"name", rest[0]}, {"path", optionalJson(result.value())}} : errorJson(result.error()));
    return 0;
  }
  if (verb == "default-root" && rest.size() == 1) {
    print({{"root", ZunorPaths::defaultRoot(rest[0])}});
    return 0;
  }
  if (verb == "locate" && rest.size() <= 1) {
    const auto result = DailyCLI::locate(rest.empty() ? std::nullopt : std::optional(rest[0]), processEnvironment());
    if (!result) {
      print(errorJson(result.error()));
      return 0;
    }
    print({{"python", result->python}, {"script", result->script}, {"home", optionalJson(result->home)},
           {"metalOnly", result->metalOnly}, {"daemonSocket", optionalJson(result->daemonSocket())}});
    return 0;
  }
  if (verb == "bundled-python" && rest.size() == 1) {
    const auto result = DailyCLI::bundledPython(rest[0]);
    print(result ? json{{"python", optionalJson(result.value())}} : errorJson(result.error()));
    return 0;
  }
  if (verb == "run") return run(rest);
  if (verb == "init-metal" && (rest.size() == 2 || rest.size() == 3)) {
    const auto result =
        DailyCLI::initMetal(rest[0], rest[1], rest.size() == 3 ? std::optional(rest[2]) : std::nullopt);
    print({{"code", result.code}, {"output", result.output}});
    return 0;
  }
  return usage();
}
