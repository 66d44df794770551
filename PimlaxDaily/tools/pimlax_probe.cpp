// pimlax-probe VERB ARGS...: runs one piece of the core library and prints
// one JSON line per result, so that its behaviour can be checked from outside.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "l10n/l10n_table.h"

namespace {

int usage() {
  std::fputs("usage: pimlax-probe VERB ARGS...\n"
             "  row KEY...                     the table's English and Chinese for each key\n",
             stderr);
  return 2;
}

void print(const nlohmann::json& line) { std::puts(line.dump().c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "row") {
    const auto& table = l10n::l10nTable();
    for (const auto& key : args) {
      const auto it = table.find(key);
      if (it == table.end()) {
        print({{"key", key}, {"row", nullptr}});
      } else {
        print({{"key", key}, {"en", it->second.first}, {"zh", it->second.second}});
      }
    }
    return 0;
  }
  return usage();
}
