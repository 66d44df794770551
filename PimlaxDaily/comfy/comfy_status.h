#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The ComfyUI server this system runs and the ComfyUI installations found on
// the machine, as the tool's "comfyui --json" reports them.
struct ComfyStatus {
  struct Install {
    std::string name;
    std::string customNodes;
    // The tool's word for this system's custom node there.
    std::string node;
    std::optional<std::string> version;
    std::optional<std::string> target;
    bool dedicated = false;

    // Whether `version` is at least `min`. Runs of ASCII digits compare by
    // value (0.4.1 is below 0.35.0, 0.100.0 above) without being converted,
    // so no run can overflow; other characters by Unicode scalar value; a
    // text that ends first orders first. No version is not supported.
    bool supported(std::string_view min) const;

    friend bool operator==(const Install&, const Install&) = default;
  };

  std::vector<Install> installs;
  std::string minVersion = "0.35.0";
  bool takeoverEverywhere = true;
  std::string serverURL;
  bool serverRunning = false;
  std::int64_t port = 0;
  std::optional<std::string> launcher;
  std::optional<std::string> sdBundle;

  // None unless the text is a JSON object with a "server" object holding a
  // string "url" and a port from 1 to 65535, and an "installs" array of
  // objects. An install without its name, folder or node word is skipped.
  static std::optional<ComfyStatus> decode(std::string_view json);

  friend bool operator==(const ComfyStatus&, const ComfyStatus&) = default;
};

template <>
struct std::hash<ComfyStatus::Install> {
  std::size_t operator()(const ComfyStatus::Install& install) const noexcept;
};
