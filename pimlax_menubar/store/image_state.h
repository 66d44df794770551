#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comfy/comfy_status.h"
#include "image/image_runs.h"
#include "image/image_status.h"
#include "image/image_tool.h"
#include "image/remote_comfy.h"
#include "image/torch_lane.h"
#include "runtime/daily_cli.h"
#include "store/store_types.h"

namespace store {

// Stable Diffusion files not yet registered, or why they could not be listed.
struct UnregisteredFiles {
  std::optional<std::vector<UnregisteredFile>> files;
  std::optional<std::string> message;
  friend bool operator==(const UnregisteredFiles&, const UnregisteredFiles&) = default;
};

// Image generation: the image tool, ComfyUI, Stable Diffusion files and packages: the state of this
// concern (the remote ComfyUI servers are RemoteComfyModel's). Only ImageModel writes it, through its
// actions; screens read it through the image part's getters and include this header for its types.
class ImageState {
 private:
  friend class ImageModel;

  std::optional<ComfyStatus> comfy_{};
  std::optional<std::string> comfyMessage_{};
  std::optional<ImageStatus> image_{};
  std::optional<std::string> imageMessage_{};
  std::optional<std::string> imageAction_{};
  UnregisteredFiles unregistered_{};
  bool installingPackages_ = false;
  std::optional<PipResult> packageResult_{};
  std::optional<std::string> packageError_{};
  UnregisteredReads unregisteredReads_;
  std::optional<DailyCLI> unregisteredCLI_{};
  bool imageLoading_ = false;
  std::optional<ImageStatus> imageReading_{};
};

}  // namespace store
