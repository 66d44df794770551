/*
 * Reads this process's environment, whole or one variable at a time; a variable set to nothing
 * gives an empty string, not nullopt.
 */
#include "runtime/environment.h"

#include <unistd.h>  // environ, declared with the C linkage it has

#include <cstdlib>
#include <string_view>

Environment processEnvironment() {
  Environment out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so A=b=c gives b=c; emplace keeps the first of duplicate names.
    out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> processEnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
