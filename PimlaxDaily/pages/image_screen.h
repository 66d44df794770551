#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/comfy_status.h"
#include "image/image_status.h"
#include "pages/image_engine_page.h"
#include "placement/gpu_device.h"

// What the image screen shows, decided without a screen: the engine and the GPU it resolves from
// the user's picks and the store, the tab, the left column's waiting texts and state section, and
// the use guide.
namespace pages {

// ---- The engine and the GPU.

struct ImageScreenResolution {
  std::string shown;                // the engine the engine tab shows and the list marks
  std::vector<GPUDevice> hosts;     // the GPUs on which some engine runs, in the store's order
  std::optional<GPUDevice> active;  // the first host that runs the engine of the phase
  std::optional<GPUDevice> device;  // the GPU whose engines the list shows
  friend bool operator==(const ImageScreenResolution&, const ImageScreenResolution&) = default;
};

// `status` none: no image status yet (nothing runs anywhere then).
ImageScreenResolution resolveImageScreen(const std::optional<std::string>& picked,
                                         const std::optional<std::string>& gpuID, const ImageStatus* status,
                                         const std::vector<GPUDevice>& gpus);

// ---- The tabs and the guide's modes: a stored value that names no option checks no segment and
// shows the first option.

enum class ImageTab { engine, use, nodes };
ImageTab imageTab(std::string_view stored);
enum class UseMode { browser, remote, nodes };
UseMode useMode(std::string_view stored);

// The option values in the pickers' order, and the segment a stored value checks (-1: none).
const std::vector<std::string>& imageTabValues();
const std::vector<std::string>& useModeValues();
int segmentOf(const std::vector<std::string>& values, std::string_view stored);
// The pickers' labels in the language shown now.
std::vector<std::string> imageTabLabels();
std::vector<std::string> useModeLabels();

// ---- The left column.

// The "ComfyUI" section's one line while there is no ComfyUI status; none with a status (the
// server section shows then).
std::optional<std::string> comfyWaiting(const std::optional<ComfyStatus>& comfy,
                                        const std::optional<std::string>& comfyMessage);

// "いまの状態": the waiting line without an image status; with one, the title, the caption under
// it and the store's last image message when the caption does not already say it.
struct NowSection {
  std::optional<std::string> waiting;
  std::string title;
  std::optional<TextLine> caption;
  std::optional<TextLine> message;
  friend bool operator==(const NowSection&, const NowSection&) = default;
};
NowSection nowSection(const ImageStatus* status, const std::optional<std::string>& imageAction,
                      const std::optional<std::string>& imageMessage);

// ---- The use guide.

inline constexpr std::string_view defaultComfyAddress = "http://127.0.0.1:8188";

struct UseGuide {
  std::string header;  // "どこから使いますか"
  UseMode mode = UseMode::browser;
  std::string title;
  std::string introduction;
  std::vector<std::string> steps;  // numbered from 1 by their place
  std::optional<std::string> note;
  friend bool operator==(const UseGuide&, const UseGuide&) = default;
};
// `comfy` gives the server's address for the remote mode; the loopback default without it.
UseGuide useGuide(std::string_view stored, const std::optional<ComfyStatus>& comfy);

}  // namespace pages
