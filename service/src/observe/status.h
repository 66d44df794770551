#pragma once
// The verdict on one lane: a state word and the problems an operator must act
// on, computed from the machine observation, the lane session and the
// operation lock, and its projection into the status record's lane object.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace status {

using ordered_json = nlohmann::ordered_json;

// What an operator does when the GPU has to be power-cycled by hand.
extern const std::string_view RECOVERY_PROCEDURE;

// (problem, action).
using Problem = std::pair<std::string, std::string>;

struct Classification {
  std::string state;
  std::vector<Problem> problems;
};

// The eight inputs; a value the caller does not have is JSON null.
struct Input {
  const ordered_json& dext;
  const ordered_json& gpu;
  const ordered_json& markers;
  const ordered_json& active;
  const ordered_json& owner;
  const ordered_json& last_error;
  const ordered_json& operation;
  bool api_up;
};

Classification classify(const Input& input);

// An array maps element by element (nested arrays nest); anything else is
// read as the eight inputs and gives [state, [[problem, action], ...]].
ordered_json classify_json(const ordered_json& value);

// The lane object of the status record.
ordered_json project(std::string_view epoch, std::uint64_t revision, const Classification& verdict,
                     const Input& input, std::string_view boot, const ordered_json& last_unloaded);

// The owner broker's "state" when it is a string.
std::optional<std::string> owner_state(const ordered_json& owner);

}  // namespace status
