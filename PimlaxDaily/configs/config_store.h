#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "configs/configuration.h"

// Every named configuration of the daily home and each model's default, as
// the runtime tool lists them (`configs --json`).
struct ConfigStore {
  std::map<std::string, Configuration> configurations;  // by name
  std::map<std::string, std::string> defaults;          // model id to configuration name

  ConfigStore() = default;

  // None when the document is rejected (not JSON, schema other than 1, a
  // configuration that is not an object); entries it cannot read are left
  // out silently.
  static std::optional<ConfigStore> make(std::string_view json);

  // The model's configurations, ascending by the scalar values of their
  // names' composed forms.
  std::vector<Configuration> of(std::string_view model) const;

  // `base`, or "base 2", "base 3"… : the first name neither the store nor
  // `taken` holds.
  std::string freeName(const std::string& base, const std::set<std::string>& taken = {}) const;

  friend bool operator==(const ConfigStore&, const ConfigStore&) = default;
};

// A configuration's fault as the user reads it: what is wrong first (the value and its range), then
// the member of the file it is in, in the user's language. A fault of another shape is shown as
// it is.
std::string configFaultText(const std::string& fault);
