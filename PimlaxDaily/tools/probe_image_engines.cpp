// pimlax-probe verbs for the image engines on GPUs and the dashboard's image
// problems.
#include <string>
#include <vector>

#include "configs/config_gpu.h"
#include "configs/configuration.h"
#include "image/image_choice.h"
#include "image/image_status.h"
#include "placement/gpu_device.h"
#include "status/daily_status.h"
#include "tools/probe.h"

namespace {

using probe::json;

// Folds an unreadable file and a failed decode into one empty result and drops the decoder's error
// text. The callers then report the path through probe::unreadable. The status is moved out of the
// result rather than copied.
std::optional<ImageStatus> imageStatus(const std::string& path) {
  const auto input = probe::readInput(path);
  if (!input) return std::nullopt;
  auto status = ImageStatus::decode(*input);
  if (!status) return std::nullopt;
  return std::move(status).value();
}

// runs IMAGE_STATUS ENGINE GPU: the engine is a ComfyEngine raw value
// ("sd15", ...) or an ImageChoice one ("sd", ...); the GPU a file with
// {"device_id", "backend", "name"}.
int runsVerb(std::vector<std::string>& args) {
  if (args.size() != 3) return -1;
  const auto status = imageStatus(args[0]);
  if (!status) return probe::unreadable(args[0]);
  const auto gpuInput = probe::readInput(args[2]);
  if (!gpuInput) return probe::unreadable(args[2]);
  // Parsing runs with exceptions turned off, so malformed text yields a discarded value instead of
  // throwing, and that value goes on to the decoder.
  const auto gpu = ConfigGPU::decode(json::parse(*gpuInput, nullptr, false));
  if (!gpu) return probe::unreadable(args[2]);
  // Engine names are tried first, so a word valid in both vocabularies is read as an engine.
  // Otherwise the word is looked up as a choice, and the three GPU fields are copied into a
  // GPUDevice, the type passed on that path.
  if (const auto engine = comfyEngineNamed(args[1])) {
    probe::print({{"runs", status->runs(*engine, *gpu)}});
    return 0;
  }
  GPUDevice device;
  device.device_id = gpu->device_id;
  device.backend = gpu->backend;
  device.name = gpu->name;
  // Any other word is no choice.
  probe::print({{"runs", status->runs(ImageChoice::fromId(args[1]), device)}});
  return 0;
}

// dashboardProblems IMAGE_STATUS [--llm DAILY_STATUS] [--device-selected]
int problemsVerb(std::vector<std::string>& args) {
  // Option and flag are taken out first so that the count below sees only the status path.
  const auto llmPath = probe::takeOption(args, "--llm");
  const bool selected = probe::takeFlag(args, "--device-selected");
  if (args.size() != 1) return -1;
  const auto status = imageStatus(args[0]);
  if (!status) return probe::unreadable(args[0]);
  // Stays empty when --llm is not given. A path that was given but cannot be read or decoded ends
  // the verb instead of being treated as absent.
  std::optional<DailyStatus> llm;
  if (llmPath) {
    const auto input = probe::readInput(*llmPath);
    if (!input) return probe::unreadable(*llmPath);
    auto decoded = DailyStatus::make(*input);
    if (!decoded) return probe::unreadable(*llmPath);
    llm = std::move(decoded).value();
  }
  // An absent daily status is passed as a null pointer; otherwise the pointer refers to the local
  // optional, which outlives the call.
  probe::print({{"problems", status->dashboardProblems(llm ? &*llm : nullptr, selected)}});
  return 0;
}

int imageEngineVerbs(const std::string& verb, std::vector<std::string> args) {
  if (verb == "runs") return runsVerb(args);
  if (verb == "dashboardProblems") return problemsVerb(args);
  return -1;
}

probe::Family imageEnginesFamily{
    "  runs IMAGE_STATUS ENGINE|CHOICE GPU   whether the engine runs on the GPU ({device_id, backend, "
    "name})\n"
    "  dashboardProblems IMAGE_STATUS [--llm DAILY_STATUS] [--device-selected]   the image problems shown\n",
    &imageEngineVerbs};

}  // namespace
