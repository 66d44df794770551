#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// An external OpenAI-style endpoint registered with the runtime
// (`apis --json`). Its name is its identity.
struct ExternalAPI {
  std::string name;
  std::string address;
  std::vector<std::string> models;

  const std::string& id() const { return name; }

  // The endpoints of the output, in order; empty unless the output is an
  // array of objects only. An entry without a text name and address is
  // skipped; "models" that is not a list of texts counts as none.
  static std::vector<ExternalAPI> parse(std::string_view output);

  // Each model as "<name>/<model>", in the order of `models`.
  std::vector<std::string> modelIDs() const;

  friend bool operator==(const ExternalAPI&, const ExternalAPI&) = default;
};

template <>
struct std::hash<ExternalAPI> {
  std::size_t operator()(const ExternalAPI& api) const noexcept;
};
