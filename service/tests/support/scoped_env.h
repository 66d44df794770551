#pragma once
// Sets environment variables for one test (a null value unsets one) and
// puts the previous values back when it ends.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace support {

class ScopedEnv {
 public:
  using Value = std::pair<std::string, std::optional<std::string>>;
  ScopedEnv(std::initializer_list<Value> values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace support
