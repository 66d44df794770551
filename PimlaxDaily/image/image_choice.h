#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct ImageStatus;
// The engine of an image configuration (configs/configuration.h).
enum class ComfyEngine;

// The image engines the user can switch between on the external GPU, in the
// order of the engine rows.
class ImageChoice {
 public:
  enum Case { sd, qwen, torch };
  constexpr ImageChoice(Case value) : value_(value) {}

  static constexpr std::array<Case, 3> allCases() { return {sd, qwen, torch}; }
  // Exactly one of the three ids, case-sensitively, or nothing.
  static std::optional<ImageChoice> fromId(std::string_view id);

  std::string_view id() const;
  // "SD1.5" and "Qwen-Image-2.1" in every language; the PyTorch one is looked up.
  std::string title() const;
  // The params of "models.serve" that start this engine.
  nlohmann::json serve() const;
  // The key of this engine in ImageStatus::engines.
  std::string_view engineKey() const;
  // The configuration engine whose raw value is that key.
  ComfyEngine engine() const;
  // Why switching to this engine is refused now, or nothing when it is allowed.
  std::optional<std::string> refusal(const ImageStatus& status) const;

  constexpr Case value() const { return value_; }
  constexpr operator Case() const { return value_; }

 private:
  Case value_;
};

// The switchable engine of a configuration engine, and its title.
ImageChoice choice(ComfyEngine engine);
std::string title(ComfyEngine engine);

// One service request of an engine switch.
struct ImageSwitchStep {
  std::string op;
  nlohmann::json params;  // an object of strings
  friend bool operator==(const ImageSwitchStep&, const ImageSwitchStep&) = default;
};

// The service lane that holds the external GPU now: "sd", "torch", "llm" or none.
std::optional<std::string> imageOwnerLane(const ImageStatus& status);

// The steps that switch to `to`: stop the lane that holds the GPU (even the
// target's own), then serve the target. Refusals are the caller's to check.
std::vector<ImageSwitchStep> imageSwitchSteps(ImageChoice to, const ImageStatus& from);

// A choice is hashed by its raw value, as it is identified by it.
template <>
struct std::hash<ImageChoice> {
  std::size_t operator()(ImageChoice choice) const noexcept {
    return std::hash<std::string_view>()(choice.id());
  }
};
