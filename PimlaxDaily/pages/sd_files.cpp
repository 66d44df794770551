/*
 * Decides the contents of the SD1.5 files section and pickers from the image status, the listing
 * of unregistered files and the user's unsent choice. The pickers overlay that choice on the saved
 * selection, then compare the result with a reference pair to decide whether there is something to
 * send. The JSON builders use the same overlay, so what is sent matches what is shown. Nothing is
 * kept between calls.
 */
#include "pages/sd_files.h"

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "placement/placement_plan.h"
#include "records/texts.h"

namespace pages {
namespace {

// Returns a reference into `part`, or to one static empty list when there are no files, so callers
// can loop without a check. The reference must not outlive `part`.
const std::vector<ImageStatus::SDFile>& filesOf(const ImageStatus::SDFiles& part) {
  static const std::vector<ImageStatus::SDFile> none;
  return part.files ? *part.files : none;
}

std::string nameAndKind(const ImageStatus::SDFile& file) { return l10n::L("%@（%@）", file.name, file.kind); }

std::string categoryOf(const ImageStatus::SDFile& file) { return file.categoryText.value_or(file.category); }

std::string joinedLines(const std::optional<std::vector<std::string>>& lines) {
  std::string out;
  if (!lines) return out;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) out += '\n';
    out += (*lines)[i];
  }
  return out;
}

bool running(const ImageStatus& status) { return status.phase == "sd"; }

// The pair the current choice is compared with.
ImageStatus::Choice reference(const ImageStatus& status) {
  // Requires the SD1.5 part to be present; sdChoiceChanged checks that before calling.
  const auto& part = *status.sdFiles;
  if (running(status)) {
    // Running with nothing loaded gives an empty pair, which the comparison counts as changed.
    if (!part.loaded) return {};
    return {part.loaded->model, part.loaded->vae};
  }
  return part.selection.value_or(ImageStatus::Choice{});
}

// Returns the first match, or -1. A value of none matches an option whose value is none, which is
// how the built-in VAE is found.
int indexOf(const std::vector<PickerOption>& options, const std::optional<std::string>& value) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].value == value) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool beginsWithWarning(std::string_view text) { return text.starts_with("\u26A0\uFE0E"); }

bool sdFilesIdle(const std::optional<std::string>& imageAction, const std::optional<std::string>& command) {
  return !imageAction && !command;
}

std::optional<SDFilesSectionView> sdFilesSection(const ImageStatus& status,
                                                 const UnregisteredFile::Listing& unregistered,
                                                 const std::optional<std::string>& imageMessage, bool idle) {
  if (!status.sdFiles) return std::nullopt;
  const auto& part = *status.sdFiles;
  SDFilesSectionView view;
  view.header = l10n::L("SD1.5 のファイル");
  view.error = part.error;
  view.registerEnabled = idle;
  for (const auto& file : filesOf(part)) {
    if (file.usable()) {
      view.usable.push_back({file.sha256, nameAndKind(file), categoryOf(file), {}});
    } else {
      view.unusable.push_back({file.sha256, nameAndKind(file), categoryOf(file), joinedLines(file.reasons)});
    }
  }
  // A non-empty listing takes precedence over its message. An empty listing without a message
  // shows neither title nor text.
  if (unregistered.files && !unregistered.files->empty()) {
    const auto& files = *unregistered.files;
    view.unregisteredTitle =
        l10n::L("未登録のファイル（%@）", records::decimal(static_cast<std::int64_t>(files.size())));
    for (const auto& file : files) {
      std::string detail = file.kind;
      // The size is left out when it is not known, so the detail is then the kind alone.
      if (file.bytes) detail += " · " + PlacementPlan::gib(*file.bytes);
      view.unregistered.push_back({file.kind, file.path, file.name, std::move(detail)});
    }
  } else if (unregistered.message) {
    view.unregisteredMessage = l10n::L("未登録ファイル：%@", *unregistered.message);
  }
  // The title carries the number of unusable rows, so it can be set only after the loop above has
  // sorted the files.
  if (!view.unusable.empty()) {
    view.unusableTitle = l10n::L("使えない登録済みファイル（%@）",
                                 records::decimal(static_cast<std::int64_t>(view.unusable.size())));
  }
  if (imageMessage) {
    view.result = *imageMessage;
    view.resultTone = beginsWithWarning(*imageMessage) ? ColourRole::warning : ColourRole::secondary;
  }
  return view;
}

std::optional<std::string> currentCheckpoint(const ImageStatus& status, const SDChoice& choice) {
  // The unsent choice comes first, then the saved selection. The loaded pair is not consulted,
  // even while SD1.5 runs.
  if (choice.checkpoint) return choice.checkpoint;
  if (!status.sdFiles || !status.sdFiles->selection) return std::nullopt;
  return status.sdFiles->selection->model;
}

std::optional<std::string> currentVAE(const ImageStatus& status, const SDChoice& choice) {
  // Only the outer optional is unwrapped. A choice set to none is returned as none, meaning the
  // built-in VAE, and does not fall back to the saved one.
  if (choice.vae) return *choice.vae;
  if (!status.sdFiles || !status.sdFiles->selection) return std::nullopt;
  return status.sdFiles->selection->vae;
}

bool sdChoiceChanged(const ImageStatus& status, const SDChoice& choice) {
  if (!status.sdFiles) return false;
  // With A loaded, B saved and no local choice, the current checkpoint is B and the reference is
  // A, so a running SD1.5 reports a change.
  const ImageStatus::Choice ref = reference(status);
  const auto checkpoint = currentCheckpoint(status, choice);
  // A reference of none always differs.
  if (!ref.model || checkpoint != ref.model) return true;
  return currentVAE(status, choice) != ref.vae;
}

std::optional<SDPickersView> sdPickers(const ImageStatus& status, const SDChoice& choice, bool busy) {
  if (!status.sdFiles) return std::nullopt;
  const auto& part = *status.sdFiles;
  SDPickersView view;
  if (part.loaded) {
    std::string value;
    for (const auto& name : {part.loaded->modelName, part.loaded->vaeName}) {
      if (!name) continue;
      // The separator goes in only after a first name, so a missing model or VAE name leaves no
      // stray dot.
      if (!value.empty()) value += " · ";
      value += *name;
    }
    view.loaded = std::move(value);
  }
  // Added before the files, so the built-in VAE is at index 0 and can be picked even when no VAE
  // file is registered.
  view.vaes.push_back({l10n::L("checkpoint 内蔵"), std::nullopt});
  for (const auto& file : filesOf(part)) {
    // Unusable files are not offered. If the current choice names one, the index lookup below
    // gives -1 and the picker shows nothing.
    if (!file.usable()) continue;
    if (file.kind == "checkpoint") view.checkpoints.push_back({file.name, file.sha256});
    if (file.kind == "vae") view.vaes.push_back({file.name, file.sha256});
  }
  const auto checkpoint = currentCheckpoint(status, choice);
  // No current checkpoint shows nothing: the picker has no option for none.
  view.checkpoint = checkpoint ? indexOf(view.checkpoints, checkpoint) : -1;
  view.vae = indexOf(view.vaes, currentVAE(status, choice));
  // The checkpoint test is needed as well, because a missing reference counts as a change even
  // when there is nothing to send.
  view.send = checkpoint.has_value() && sdChoiceChanged(status, choice);
  if (view.send) {
    view.sendLabel = running(status) ? l10n::L("選んだファイルで SD1.5 を再起動") : l10n::L("保存");
    // A restart also needs the status to be quiet; saving while SD1.5 is not running needs only
    // that nothing is busy.
    view.sendEnabled = !busy && (!running(status) || status.quiet());
  }
  // A single speed leaves no choice to make, so the picker appears from two modes up.
  if (status.speed && status.speed->available.size() > 1) {
    view.speed = true;
    for (const auto& mode : status.speed->available) {
      view.speeds.push_back({mode == "fast" ? l10n::L("高速（実験的）") : l10n::L("品質"), mode});
    }
    // With no mode selected, "quality" is looked up; the index is -1 if that mode is not among the
    // available ones.
    view.speedIndex = indexOf(view.speeds, status.speed->selected.value_or("quality"));
    view.speedEnabled = !busy;
  }
  return view;
}

std::optional<nlohmann::json> sdSendSettings(const ImageStatus& status, const SDChoice& choice) {
  const auto checkpoint = currentCheckpoint(status, choice);
  if (!checkpoint) return std::nullopt;
  const auto vae = currentVAE(status, choice);
  // The "vae" key is written in both cases, with an explicit null for the built-in VAE.
  return nlohmann::json{{"model", *checkpoint},
                        {"vae", vae ? nlohmann::json(*vae) : nlohmann::json(nullptr)}};
}

nlohmann::json sdSpeedSettings(const std::string& speed) { return nlohmann::json{{"speed", speed}}; }

}  // namespace pages
