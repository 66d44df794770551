#pragma once

// What the verb families of pimlax-probe share. Each family lives in its own
// tools/probe_*.cpp and registers itself with a static `probe::Family`.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/daily_error.h"

namespace probe {

using nlohmann::json;

// One JSON line on standard output: keys sorted (nlohmann's objects are),
// UTF-8 kept, broken UTF-8 replaced rather than thrown on.
void print(const json& line);
// {"error": {"case", "payload", "description"}} of a record's error.
json errorJson(const DailyError& error);
json optionalJson(const std::optional<std::string>& value);
std::vector<std::string> split(const std::string& list, char separator = ',');

// Takes "NAME VALUE" from anywhere in the arguments.
std::optional<std::string> takeOption(std::vector<std::string>& args, const std::string& name);
// Takes a bare "NAME" switch from anywhere in the arguments.
bool takeFlag(std::vector<std::string>& args, const std::string& name);
// The bytes of a file, or of standard input for "-"; absent when unreadable.
std::optional<std::string> readInput(const std::string& path);
// A JSON argument: inline text when it begins with "{" or "[", otherwise
// the bytes of the file it names (readInput).
std::optional<std::string> textOf(const std::string& argument);
// The argument's JSON; absent, with an error line printed, when it cannot be
// read or is not JSON.
std::optional<json> jsonOf(const std::string& argument);
// Prints {"unreadable": path} and returns the exit code 1.
int unreadable(const std::string& path);

// Runs the family's verb and returns the exit code, or -1 when the verb (or
// its arguments) is not the family's.
using Verbs = int (*)(const std::string& verb, std::vector<std::string> args);

struct Family {
  // `usage` is lines of "  VERB ARGS   what it prints\n".
  Family(const char* usage, Verbs verbs);
};

struct Registered {
  const char* usage;
  Verbs verbs;
};
const std::vector<Registered>& families();

}  // namespace probe
