#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pages/image_engine_page.h"
#include "placement/gpu_device.h"

// The detail of one switchable image engine (sd, qwen or torch), decided without a screen: its
// GPU row, its one button and the parts that belong to the engine.
namespace pages {

struct EngineDetail {
  std::string id;
  std::string title;
  std::string kind;
  std::string purpose;
  std::string gpus;  // the "動かす GPU" row's value
  bool running = false;
  std::optional<std::string> loaded;  // "読み込み済み", green, while running
  std::string button;
  bool buttonEnabled = false;
  std::optional<std::string> buttonHelp;
  std::optional<std::string> refusal;  // caption, orange, with the warning symbol
  std::optional<std::string> action;   // the image action under way, caption, secondary
  bool sdSections = false;             // the pickers' section, then the files section
  bool torchSections = false;          // the GPU advice and the verified formats
  std::optional<Link> torchLink;       // the "ComfyUI" section, while torch runs
  friend bool operator==(const EngineDetail&, const EngineDetail&) = default;
};

// The connected GPUs, in the store's order, on which the engine can run.
std::vector<GPUDevice> engineHosts(ImageChoice choice, const ImageStatus& status,
                                   const std::vector<GPUDevice>& gpus);

// The GPU row: the hosts' names joined by the localised "、", the single-host note after one, or that none is
// connected.
std::string engineHostsText(const std::vector<GPUDevice>& hosts);

// None for an id that is not one of the three choices: the detail is empty then. `status` is the
// status the detail is given; `facts` are the store's answers (its image status decides running).
std::optional<EngineDetail> engineDetail(const std::string& id, const ImageStatus& status,
                                         const EngineFacts& facts, const std::vector<GPUDevice>& gpus);

// The fixed texts of the PyTorch engine's two sections.
struct TorchAdvice {
  std::string gpuHeader;
  std::string gpuAdvice;
  std::string measured;
  std::string formatsHeader;
  std::string formats;  // verbatim
  std::string svdquant;
};
TorchAdvice torchAdvice();

}  // namespace pages
