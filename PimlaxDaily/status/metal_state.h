#pragma once

#include <string_view>

// The Mac GPU's (Metal) server state as the runtime's status names it. The store keeps the
// runtime's word to show it as it came; what it decides by the state, it decides by this.
enum class MetalState { unknown, stopped, loading, ready, other };

// "unknown", "stopped", "loading" and "ready" exactly; any other word is `other`.
inline MetalState metalStateOf(std::string_view word) {
  if (word == "stopped") return MetalState::stopped;
  if (word == "loading") return MetalState::loading;
  if (word == "ready") return MetalState::ready;
  if (word == "unknown") return MetalState::unknown;
  return MetalState::other;
}
