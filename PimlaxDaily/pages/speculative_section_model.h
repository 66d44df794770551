#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pages/memory_bar_model.h"
#include "placement/draft_words.h"

class ModelSettings;
struct SpeculativeCapability;

namespace pages {

// One option of a pop-up picker; a disabled one that is current still shows.
struct SpeculativeOption {
  std::string text;
  bool enabled = true;
  friend bool operator==(const SpeculativeOption&, const SpeculativeOption&) = default;
};

// The section that edits the speculative mode and the draft device. The
// options follow the order of SpeculativeMode and DraftDevice.
struct SpeculativeSectionModel {
  std::string header;
  std::string modeLabel;
  std::vector<SpeculativeOption> modes;
  int mode = 0;
  bool modeEnabled = false;
  std::string deviceLabel;
  std::vector<SpeculativeOption> devices;
  int device = 0;
  bool deviceEnabled = true;
  std::optional<std::string> automaticCaption;
  std::optional<std::string> reasonCaption;
  std::optional<MemoryBarModel> extraBar;
  std::vector<std::string> notes;  // the MTP note or the two DFlash2 notes
  friend bool operator==(const SpeculativeSectionModel&, const SpeculativeSectionModel&) = default;
};

// `capability` is absent while no plan has been read.
SpeculativeSectionModel speculativeSection(const SpeculativeCapability* capability,
                                           const ModelSettings& settings);

ModelSettings choosingMode(const ModelSettings& settings, SpeculativeMode mode);
ModelSettings choosingDraftDevice(const ModelSettings& settings, DraftDevice device);

}  // namespace pages
