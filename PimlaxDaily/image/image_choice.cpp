/*
 * Maps each of three image engines to its id, title, service params and configuration engine, and
 * plans a switch between them. A caller asks refusal() first, because imageSwitchSteps() checks
 * nothing itself; the steps then combine the lane read from the status phase with the target's
 * serve() params.
 */
#include "image/image_choice.h"

#include "configs/configuration.h"
#include "image/image_status.h"
#include "l10n/localized.h"

std::optional<ImageChoice> ImageChoice::fromId(std::string_view id) {
  // Compares against id() itself, so a new case needs its string only there and its entry in
  // allCases().
  for (const Case choice : allCases())
    if (ImageChoice(choice).id() == id) return ImageChoice(choice);
  return std::nullopt;
}

std::string_view ImageChoice::id() const {
  switch (value_) {
    case sd:
      return "sd";
    case qwen:
      return "qwen";
    case torch:
      return "torch";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // about an unhandled case.
  return "sd";
}

std::string ImageChoice::title() const {
  switch (value_) {
    case sd:
      return "SD1.5";
    case qwen:
      return "Qwen-Image-2.1";
    case torch:
      return l10n::L("標準ノード（PyTorch）");
  }
  return {};
}

nlohmann::json ImageChoice::serve() const {
  switch (value_) {
    case sd:
      return {{"lane", "sd"}};
    case qwen:
      // Shares lane "sd" with SD1.5; only the added model tells the two requests apart.
      return {{"lane", "sd"}, {"model", "qwen-image"}};
    case torch:
      return {{"lane", "torch"}, {"model", "comfyui"}};
  }
  return nlohmann::json::object();
}

std::string_view ImageChoice::engineKey() const {
  switch (value_) {
    case sd:
      return "sd15";
    case qwen:
      return "qwen-image";
    case torch:
      return "torch-comfyui";
  }
  return "sd15";
}

ComfyEngine ImageChoice::engine() const {
  switch (value_) {
    case sd:
      return ComfyEngine::sd15;
    case qwen:
      return ComfyEngine::qwenImage;
    case torch:
      return ComfyEngine::torch;
  }
  return ComfyEngine::sd15;
}

ImageChoice choice(ComfyEngine engine) {
  switch (engine) {
    case ComfyEngine::sd15:
      return ImageChoice::sd;
    case ComfyEngine::qwenImage:
      return ImageChoice::qwen;
    case ComfyEngine::torch:
      return ImageChoice::torch;
  }
  return ImageChoice::sd;
}

std::string title(ComfyEngine engine) { return choice(engine).title(); }

std::optional<std::string> ImageChoice::refusal(const ImageStatus& status) const {
  // An engine's own unavailability outranks the phase checks below; an absent torch or qwen entry
  // refuses nothing here.
  if (value_ == torch && status.torch && !status.torch->available)
    return status.torch->reason ? *status.torch->reason : l10n::L("PyTorch は使えません");
  if (value_ == qwen && status.qwen && !status.qwen->available)
    return status.qwen->reason ? *status.qwen->reason : l10n::L("Qwen-Image は使えません");
  if (status.phase == "error") return l10n::L("Radeon が異常のため起動できません");
  if (status.quiet()) return std::nullopt;
  return l10n::L("切替中・処理中は切り替えられません");
}

std::optional<std::string> imageOwnerLane(const ImageStatus& status) {
  if (status.phase == "sd" || status.phase == "qwen") return "sd";
  if (status.phase == "torch") return "torch";
  if (status.phase == "llm") return "llm";
  return std::nullopt;
}

std::vector<ImageSwitchStep> imageSwitchSteps(ImageChoice to, const ImageStatus& from) {
  std::vector<ImageSwitchStep> steps;
  // Stopping comes first: from phase "qwen" to torch gives workers.stop with lane "sd", then
  // models.serve with lane "torch". A phase without a lane yields the serve step alone.
  if (const auto lane = imageOwnerLane(from)) steps.push_back({"workers.stop", {{"lane", *lane}}});
  steps.push_back({"models.serve", to.serve()});
  return steps;
}
