#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_choice.h"
#include "runtime/daily_error.h"

struct ConfigGPU;
struct DailyStatus;
struct GPUDevice;

// What the image tool's "status --json" says about the image side of the
// external GPU. The application only reads this report; it never writes it.
struct ImageStatus {
  struct Job {
    std::optional<std::string> target;
    std::optional<std::string> step;
    std::optional<bool> done;
    std::optional<bool> ok;
    std::optional<std::string> message;
    friend bool operator==(const Job&, const Job&) = default;
  };

  struct Availability {
    bool available = false;
    std::optional<std::string> reason;
    std::optional<std::string> url;
    friend bool operator==(const Availability&, const Availability&) = default;
  };

  struct Speed {
    std::vector<std::string> available;
    std::optional<std::string> selected;
    std::optional<std::string> running;
    friend bool operator==(const Speed&, const Speed&) = default;
  };

  struct SDFile {
    std::string sha256;
    std::string name;
    std::string kind;
    std::string category;
    std::optional<std::string> categoryText;
    std::optional<std::vector<std::string>> reasons;

    const std::string& id() const { return sha256; }
    // Only the tool's two verdicts that mean usable, compared exactly.
    bool usable() const { return category == "supported" || category == "verified"; }
    friend bool operator==(const SDFile&, const SDFile&) = default;
  };

  struct Choice {
    std::optional<std::string> model;
    std::optional<std::string> vae;
    friend bool operator==(const Choice&, const Choice&) = default;
  };

  struct Loaded {
    std::optional<std::string> model;
    std::optional<std::string> vae;
    std::optional<std::string> modelName;
    std::optional<std::string> vaeName;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };

  struct SDFiles {
    std::optional<std::vector<SDFile>> files;
    std::optional<Choice> selection;
    std::optional<Loaded> loaded;
    std::optional<std::string> error;
    friend bool operator==(const SDFiles&, const SDFiles&) = default;
  };

  struct MetalLLM {
    bool up = false;
    std::optional<bool> loading;
    std::optional<bool> autostart;
    std::optional<std::string> model;
    std::optional<std::string> modelFile;
    std::optional<std::string> error;
    friend bool operator==(const MetalLLM&, const MetalLLM&) = default;
  };

  struct ProblemCode {
    std::string code;
    friend bool operator==(const ProblemCode&, const ProblemCode&) = default;
  };

  struct EngineGPUs {
    std::optional<std::vector<std::string>> devices;
    std::optional<std::vector<std::string>> pciIds;
    friend bool operator==(const EngineGPUs&, const EngineGPUs&) = default;
  };

  std::string phase;
  std::optional<bool> busy;
  std::optional<std::string> busyLabel;
  std::optional<std::string> owner;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> problems;
  std::optional<std::vector<ProblemCode>> problemCodes;
  std::optional<std::int64_t> blockedOwnerPid;
  std::optional<bool> blockedByDeviceGuard;
  std::optional<Job> job;
  std::optional<Availability> qwen;
  std::optional<Availability> torch;
  std::optional<std::string> comfyUrl;
  std::optional<Speed> speed;
  std::optional<SDFiles> sdFiles;
  std::optional<MetalLLM> metalLlm;
  // Keyed by engine ("sd15", "qwen-image", "torch-comfyui"); a map, so that
  // two reports that list the engines in another order are still equal.
  std::optional<std::map<std::string, EngineGPUs>> engines;

  // The report from the bytes of one JSON object. Keys are matched after
  // their snake case is turned into the fields' camel case; a missing
  // required value or any value of the wrong type rejects the whole report.
  static DailyResult<ImageStatus> decode(std::string_view json);

  // The localised name of the state, in the language shown now.
  std::string title() const;
  // One line from the tool about what is going on, or none.
  std::optional<std::string> detail() const;
  // At rest in a known phase, not busy and no unfinished job: may be changed.
  bool quiet() const;

  // Whether the engine may run on the GPU: the GPUs the tool lists for the
  // engine (device ids and their prefixes, else PCI vendor:device pairs),
  // or, when it lists none, only an R9700 on HIP. Ids are compared in ASCII
  // lower case; the backend and name exactly.
  bool runs(ComfyEngine engine, const ConfigGPU& gpu) const;
  // The same for the choice's engine and the device's id, backend and name.
  bool runs(ImageChoice choice, const GPUDevice& device) const;
  bool runs(ImageChoice::Case choice, const GPUDevice& device) const {
    return runs(ImageChoice(choice), device);
  }
  // No choice runs nowhere.
  bool runs(const std::optional<ImageChoice>& choice, const GPUDevice& device) const;

  // The problems the dashboard shows: all of them, except none when the only
  // one says that the GPU is held by this system's own healthy language
  // model (`knownLLM`, null when no status is known) or by the device guard
  // while a device is selected.
  std::vector<std::string> dashboardProblems(const DailyStatus* knownLLM, bool deviceSelected) const;

  friend bool operator==(const ImageStatus&, const ImageStatus&) = default;
};

// "busy_label" as "busyLabel", "metal_LLM" as "metalLlm"; a key of one word
// (after dropping empty pieces) is kept as written. Leading and trailing
// underscores stay in place.
std::string imageStatusFieldName(std::string_view key);
