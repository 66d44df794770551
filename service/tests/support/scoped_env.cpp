/*
 * Records each variable's earlier value in a map before changing it; the destructor writes that
 * map back through the same helper.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace support {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<Value> values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // A name listed twice keeps its first value; the later entry is skipped.
    if (saved_.count(name)) continue;
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    put(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) put(name, value);
}

}  // namespace support
