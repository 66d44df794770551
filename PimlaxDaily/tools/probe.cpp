/*
 * Helpers shared by the verb families: a registry that Family constructors fill during static
 * initialisation, takers that erase what they match from the arguments, and readers that turn a
 * path or inline text into bytes or JSON. Options and flags must be taken before positional
 * arguments are counted, because taking them shortens the vector. jsonOf reports its failures as
 * JSON lines on standard output, where results go too, while readInput just returns nothing and
 * leaves the report to its caller.
 */
#include "tools/probe.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace probe {

namespace {

// The local static is built on first use, so a Family constructed in another source file finds a
// live list whatever the order of static initialisation.
std::vector<Registered>& registry() {
  static std::vector<Registered> list;
  return list;
}

}  // namespace

void print(const json& line) { std::puts(line.dump(-1, ' ', false, json::error_handler_t::replace).c_str()); }

int unreadable(const std::string& path) {
  print({{"unreadable", path}});
  return 1;
}

json errorJson(const DailyError& error) {
  // Indexed by error.kind(), so the order must follow that enumeration's values and a new kind
  // needs an entry here.
  static const char* const cases[] = {"invalidStatus", "missingConfig", "conflictingOverride",
                                      "unreadableConfig"};
  return {
      {"error",
       {{"case", cases[error.kind()]}, {"payload", error.payload()}, {"description", error.description()}}}};
}

json optionalJson(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

std::vector<std::string> split(const std::string& list, char separator) {
  std::vector<std::string> out;
  // An empty list gives no elements, but empty fields elsewhere are kept: "a,,b" gives three
  // elements and "a," gives two.
  if (list.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto at = list.find(separator, start);
    out.push_back(list.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

std::optional<std::string> takeOption(std::vector<std::string>& args, const std::string& name) {
  // The bound i + 1 leaves a NAME in last place unmatched, since no value follows it; it stays in
  // args and fails the caller's count.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != name) continue;
    std::string value = args[i + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
               args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    return value;
  }
  return std::nullopt;
}

bool takeFlag(std::vector<std::string>& args, const std::string& name) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it != name) continue;
    args.erase(it);
    return true;
  }
  return false;
}

std::optional<std::string> readInput(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::optional<std::string> textOf(const std::string& argument) {
  if (!argument.empty() && (argument[0] == '{' || argument[0] == '[')) return argument;
  return readInput(argument);
}

std::optional<json> jsonOf(const std::string& argument) {
  const auto text = textOf(argument);
  if (!text) {
    print({{"error", "cannot read " + argument}});
    return std::nullopt;
  }
  auto value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) {
    print({{"error", "not JSON: " + argument}});
    return std::nullopt;
  }
  return value;
}

// Keeps just the pointer, so the usage text must live as long as the registry, as a string literal
// does.
Family::Family(const char* usage, Verbs verbs) { registry().push_back({usage, verbs}); }

const std::vector<Registered>& families() { return registry(); }

}  // namespace probe
