#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/comfy_status.h"
#include "image/image_status.h"
#include "pages/sd_files.h"

// What the page of one image engine shows and which of its buttons act, decided without a screen.
// The store's answers come in as values and functions, so the rules are tested on their own.
namespace pages {

// The descriptive texts of an engine id, in the language shown now.
std::string enginePurpose(std::string_view id);
std::string engineKind(std::string_view id);

// An address that may become a link: an http or https URL with a host, nothing else (a file: or
// a custom scheme from tool output never reaches the desktop). `port` when the URL names one.
struct WebAddress {
  std::string url;
  std::optional<int> port;
  friend bool operator==(const WebAddress&, const WebAddress&) = default;
};
std::optional<WebAddress> webAddress(std::string_view text);

struct Link {
  std::string label;
  std::string url;
  bool enabled = true;
  friend bool operator==(const Link&, const Link&) = default;
};

// "ComfyUI を開く（…）" with ":" and the port when the address names one, else the whole address.
std::optional<Link> comfyAddressLink(const std::optional<std::string>& address);
// The running PyTorch engine's ComfyUI: the status's address, else the torch record's.
std::optional<Link> torchComfyLink(const ImageStatus& status);

struct TextLine {
  std::string text;
  ColourRole tone = ColourRole::secondary;
  friend bool operator==(const TextLine&, const TextLine&) = default;
};

// What the page reads of the store.
struct EngineFacts {
  const std::optional<ImageStatus>* image = nullptr;
  const std::optional<std::string>* imageAction = nullptr;
  const std::optional<std::string>* imageMessage = nullptr;
  const std::optional<std::string>* command = nullptr;
  const std::optional<ComfyStatus>* comfy = nullptr;
  std::function<bool(const std::string&)> engineRunning;
  std::function<std::optional<std::string>(const std::string&)> engineRefusal;
  std::function<bool(const std::string&)> canLoadEngine;
  std::function<std::string(const std::string&)> engineTitle;
  // Whether a launcher path may be started directly (the desktop's answer).
  std::function<bool(const std::string&)> canStart;
};

struct ImageEnginePage {
  struct Launcher {
    std::string label;
    std::string path;
    bool enabled = false;
    friend bool operator==(const Launcher&, const Launcher&) = default;
  };
  struct MacModel {
    std::string file;
    std::string autostart;
    std::string note;
    friend bool operator==(const MacModel&, const MacModel&) = default;
  };
  struct OtherEngine {
    std::string id;
    std::string title;
    bool running = false;
    friend bool operator==(const OtherEngine&, const OtherEngine&) = default;
  };

  std::string id;
  std::string title;
  std::string purpose;
  std::string stateText;  // state(id, status, running)
  bool running = false;
  std::string ejectLabel;
  bool ejectEnabled = false;
  std::string loadLabel;
  bool loadEnabled = false;
  std::optional<TextLine> detail;
  std::optional<std::string> refusal;  // orange, with the warning symbol
  std::optional<std::string> waiting;  // while the store has no image status

  bool comfySection = false;  // never for "i2p"
  std::optional<Launcher> launcher;
  std::optional<Link> comfyLink;
  std::optional<Link> torchLink;
  std::string comfyNote;

  bool sdFiles = false;  // the SD1.5 pickers' section on the right
  std::optional<MacModel> macModel;
  std::vector<OtherEngine> others;  // shown when there is no Mac model section

  friend bool operator==(const ImageEnginePage&, const ImageEnginePage&) = default;

  // The state line for the id, from the image status (none while not read) and the running flag.
  static std::string state(std::string_view id, const std::optional<ImageStatus>& status, bool running);
};

ImageEnginePage imageEnginePage(const std::string& id, const EngineFacts& facts);

}  // namespace pages
