#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/torch_lane.h"
#include "pages/sd_files.h"

// The image screen's nodes tab decided without a screen: the custom node packs' blocks, the
// recommended packages' rows, and the daily-home files both are read from.
namespace pages {

// ---- The custom node packs.

struct PackBlock {
  std::string name;
  std::string icon;  // "checkmark.circle", "questionmark.circle" or "xmark.circle"
  ColourRole iconTone = ColourRole::secondary;
  std::string verdict;
  std::vector<std::string> lines;  // the reasons, then the notes
  friend bool operator==(const PackBlock&, const PackBlock&) = default;
};

struct PacksSection {
  std::string header;
  std::vector<PackBlock> packs;
  std::optional<std::string> empty;  // "まだありません" instead of the blocks
  std::string footer;
  friend bool operator==(const PacksSection&, const PacksSection&) = default;
};

// `date` is the verdicts' time as the desktop formats it; none leaves it out of the footer.
PacksSection packsSection(const CustomNodesStatus& status, const std::optional<std::string>& date);

// The whole seconds since 1970 of a verdict time that a date can be made of; none for a time that
// is not a finite number within some hundred thousand years.
std::optional<std::int64_t> verdictSeconds(double time);

// ---- The recommended packages.

struct PackagesSection {
  struct Result {
    std::string status;  // PipResult::statusText
    bool ok = false;     // green with "checkmark.circle", else orange with "exclamationmark.triangle"
    std::vector<std::pair<std::string, std::string>> rows;  // label, value
    std::optional<std::string> restart;
    std::optional<std::string> message;
    friend bool operator==(const Result&, const Result&) = default;
  };

  std::string header;
  std::string explanation;
  std::optional<std::string> missing;     // the bundle has no package tool
  std::optional<std::string> installing;  // with the progress indicator
  std::string button;
  bool buttonEnabled = false;
  std::optional<Result> result;
  std::optional<std::string> error;  // monospaced, red
  friend bool operator==(const PackagesSection&, const PackagesSection&) = default;
};

// The button acts exactly when the store would run the package tool: a pip script and no run.
PackagesSection packagesSection(bool pipScript, bool installing, const std::optional<PipResult>& result,
                                const std::optional<std::string>& error);

// ---- The files.

// A file's identity and version as `stat` gives them; absent files are all equal.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  static FileStamp of(const std::string& path);
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The torch lane and the custom-node verdicts of a daily home, read again only when the home or
// one of the two files changed, so a quiet screen does not read files at every store change. The
// package tool's existence is asked each time (a single `stat`).
class NodesTabFiles {
 public:
  // Brings the values up to date for `home` (none: no runner or no home); true when they changed.
  bool refresh(const std::optional<std::string>& home);

  const std::optional<TorchLane>& lane() const { return lane_; }
  const std::optional<CustomNodesStatus>& packs() const { return packs_; }
  bool pipScript() const { return pipScript_; }
  // How many times the files were read, for tests of the quiet path.
  int reads() const { return reads_; }

 private:
  std::optional<std::string> home_;
  bool read_ = false;
  FileStamp config_;
  FileStamp verdicts_;
  std::optional<TorchLane> lane_;
  std::optional<CustomNodesStatus> packs_;
  bool pipScript_ = false;
  int reads_ = 0;
};

}  // namespace pages
