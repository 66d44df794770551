#pragma once

// Record printers that more than one verb family prints the same way.
#include "placement/model_settings.h"
#include "tools/probe.h"

namespace probe {

// An optional value as JSON: null when absent, a record as it encodes itself.
template <class T>
json optionalOf(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (requires { value->encoded(); }) {
    return value->encoded();
  } else {
    return *value;
  }
}

// Every field of per-model settings, under the field's own name.
json settingsJson(const ModelSettings& settings);

}  // namespace probe
