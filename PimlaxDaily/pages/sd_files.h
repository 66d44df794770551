#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "image/image_runs.h"
#include "image/image_status.h"
#include "look/colour_role.h"

// What the SD1.5 files section and the SD1.5 file pickers show, decided without a screen: which
// rows and groups, their texts in the language shown now, and what the send row and the speed
// picker send.
namespace pages {

// True when the text starts with the warning sign and its text-presentation selector (U+26A0
// U+FE0E), byte for byte; a lone U+26A0 is not the store's warning.
bool beginsWithWarning(std::string_view text);

// ---- The files section.

// A registered file: "name（kind）", its category text, and its reasons as help (unusable ones).
struct SDFileRow {
  std::string id;  // the SHA-256
  std::string label;
  std::string value;
  std::string help;
  friend bool operator==(const SDFileRow&, const SDFileRow&) = default;
};

// A file on disk not registered yet: its name over "kind · size", help is the path.
struct UnregisteredRow {
  std::string kind;
  std::string path;
  std::string name;
  std::string detail;
  friend bool operator==(const UnregisteredRow&, const UnregisteredRow&) = default;
};

struct SDFilesSectionView {
  std::string header;
  std::optional<std::string> error;  // red, as the tool wrote it
  std::vector<SDFileRow> usable;
  // The unregistered group's label when there are files to list, else none.
  std::optional<std::string> unregisteredTitle;
  std::vector<UnregisteredRow> unregistered;
  std::optional<std::string> unregisteredMessage;  // caption, secondary
  bool registerEnabled = false;
  std::optional<std::string> unusableTitle;
  std::vector<SDFileRow> unusable;
  std::optional<std::string> result;  // caption
  ColourRole resultTone = ColourRole::secondary;
  friend bool operator==(const SDFilesSectionView&, const SDFilesSectionView&) = default;
};

// Idle is neither an image action nor any other store action under way.
bool sdFilesIdle(const std::optional<std::string>& imageAction, const std::optional<std::string>& command);

// None when the status has no SD1.5 part: then not even the header shows.
std::optional<SDFilesSectionView> sdFilesSection(const ImageStatus& status,
                                                 const UnregisteredFile::Listing& unregistered,
                                                 const std::optional<std::string>& imageMessage, bool idle);

// ---- The pickers.

// The user's choice not sent yet. `vae` has three states: unset (no local choice), set to none
// (the VAE built into the checkpoint) and set to a VAE's SHA-256.
struct SDChoice {
  std::optional<std::string> checkpoint;
  std::optional<std::optional<std::string>> vae;
  friend bool operator==(const SDChoice&, const SDChoice&) = default;
};

struct PickerOption {
  std::string label;
  std::optional<std::string> value;  // none only for the built-in VAE
  friend bool operator==(const PickerOption&, const PickerOption&) = default;
};

struct SDPickersView {
  std::optional<std::string> loaded;  // the "読み込み中" row's value, when something is loaded
  std::vector<PickerOption> checkpoints;
  int checkpoint = -1;  // the option shown; -1 shows nothing
  std::vector<PickerOption> vaes;
  int vae = -1;
  bool send = false;  // the send row shows
  std::string sendLabel;
  bool sendEnabled = false;
  bool speed = false;  // the speed picker shows
  std::vector<PickerOption> speeds;
  int speedIndex = -1;
  bool speedEnabled = false;
  friend bool operator==(const SDPickersView&, const SDPickersView&) = default;
};

// The pickers' derived values.
std::optional<std::string> currentCheckpoint(const ImageStatus& status, const SDChoice& choice);
std::optional<std::string> currentVAE(const ImageStatus& status, const SDChoice& choice);
// The current choice differs from the loaded pair while SD1.5 runs, else from the saved selection.
bool sdChoiceChanged(const ImageStatus& status, const SDChoice& choice);

// None when the status has no SD1.5 part: the pickers show nothing.
std::optional<SDPickersView> sdPickers(const ImageStatus& status, const SDChoice& choice, bool busy);

// The settings the send button saves: "model" and "vae" (null for the built-in VAE); none while
// there is no checkpoint to send. The restart flag is the running state.
std::optional<nlohmann::json> sdSendSettings(const ImageStatus& status, const SDChoice& choice);
// The settings a pick of the speed picker saves.
nlohmann::json sdSpeedSettings(const std::string& speed);

}  // namespace pages
