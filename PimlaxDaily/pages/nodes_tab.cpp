/*
 * Builds the custom node and recommended package sections of a tab, and holds the daily-home
 * values behind them. NodesTabFiles::refresh loads the torch lane and the verdicts, comparing file
 * stamps with those of the previous call to skip needless reads. packsSection and packagesSection
 * are stateless and turn values handed to them into texts. The accessors give nothing useful until
 * refresh has run with a home.
 */
#include "pages/nodes_tab.h"

#include <sys/stat.h>

#include <cmath>
#include <tuple>

#include "image/image_tool.h"
#include "l10n/localized.h"
#include "records/texts.h"

namespace pages {
namespace {

// Each entry: its label, then "（detail）" when it has a detail.
void addLines(std::vector<std::string>& lines,
              const std::optional<std::vector<CustomNodesStatus::Reason>>& list) {
  if (!list) return;
  for (const auto& reason : *list) {
    std::string line = CustomNodesStatus::reasonText(reason.code);
    if (reason.detail) line += "（" + *reason.detail + "）";
    lines.push_back(std::move(line));
  }
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

PacksSection packsSection(const CustomNodesStatus& status, const std::optional<std::string>& date) {
  PacksSection out;
  out.header = l10n::L("zuNOR の ComfyUI のカスタムノード");
  for (const auto& pack : status.packs) {
    PackBlock block;
    block.name = pack.name;
    // The load flag decides first: a loaded pack gets the ready mark whatever its verdict says.
    // The "check" verdict only separates the packs that are not loaded.
    if (pack.load) {
      block.icon = "checkmark.circle";
      block.iconTone = ColourRole::ready;
    } else if (pack.verdict == "check") {
      block.icon = "questionmark.circle";
      block.iconTone = ColourRole::warning;
    } else {
      block.icon = "xmark.circle";
      block.iconTone = ColourRole::secondary;
    }
    block.verdict = CustomNodesStatus::verdictText(pack.verdict);
    addLines(block.lines, pack.reasons);
    addLines(block.lines, pack.notes);
    out.packs.push_back(std::move(block));
  }
  if (status.packs.empty()) out.empty = l10n::L("まだありません");
  out.footer =
      l10n::L("起動したときに判定します。Python だけのパックは読み込み、CUDA 拡張のパックは読み込みません。");
  if (date) {
    // Japanese and Chinese run on after "。"; English puts a space after its full stop.
    if (!out.footer.ends_with("。")) out.footer += ' ';
    out.footer += l10n::L("判定 %@", *date);
  }
  return out;
}

std::optional<std::int64_t> verdictSeconds(double time) {
  // About 300 000 years either side of 1970: far inside what a date type holds.
  constexpr double limit = 1e13;
  // This must come before the cast, because converting a double that does not fit the integer type
  // is undefined. The isfinite test is needed as well, since NaN compares false with the limit and
  // would slip through.
  if (!std::isfinite(time) || std::fabs(time) > limit) return std::nullopt;
  // Rounding down also holds before 1970: -0.5 becomes -1, where a plain cast would give 0.
  return static_cast<std::int64_t>(std::floor(time));
}

PackagesSection packagesSection(bool pipScript, bool installing, const std::optional<PipResult>& result,
                                const std::optional<std::string>& error) {
  PackagesSection out;
  out.header = l10n::L("推奨パッケージ");
  out.explanation = l10n::L(
      "カスタムノードがよく使う Python パッケージ（版を固定した推奨リスト）を、uv で zuNOR の ComfyUI "
      "に入れます。バンドルには手を加えず、CUDA 専用のものは入れません。");
  if (!pipScript)
    out.missing = l10n::L("今の torch バンドルには未収録です（次の torch バンドルから使えます）。");
  if (installing) out.installing = l10n::L("入れています…");
  out.button = l10n::L("推奨パッケージを入れる");
  out.buttonEnabled = pipScript && !installing;

  if (result) {
    PackagesSection::Result shown;
    shown.status = result->statusText();
    shown.ok = result->status == "ok";
    if (!result->installed.empty())
      shown.rows.emplace_back(l10n::L("入れたもの"), joinedNames(result->installed));
    if (!result->present.empty()) {
      shown.rows.emplace_back(
          l10n::L("すでにあるもの"),
          l10n::L("%@ 個", records::decimal(static_cast<std::int64_t>(result->present.size()))));
    }
    if (!result->substituted.empty()) {
      std::vector<std::string> entries;
      for (const auto& entry : result->substituted) entries.push_back(entry.name + " → " + entry.by);
      shown.rows.emplace_back(l10n::L("置き換え"), joinedNames(entries));
    }
    if (!result->refused.empty()) {
      std::vector<std::string> entries;
      for (const auto& entry : result->refused) {
        std::string text = entry.name;
        // The reason is optional, and an empty optional compares unequal to the text, so an entry
        // without a reason passes both branches and shows its name alone.
        if (entry.reason == "cuda-only") {
          text += l10n::L("（CUDA 専用）");
        } else if (entry.reason) {
          text += "（" + *entry.reason + "）";
        }
        entries.push_back(std::move(text));
      }
      shown.rows.emplace_back(l10n::L("入れなかったもの"), joinedNames(entries));
    }
    if (result->restartRequired) shown.restart = l10n::L("ComfyUI を次に起動したときから使えます。");
    // A message that comes with an "ok" result is dropped; only other statuses show it, and only
    // when it is not empty.
    if (result->message && !result->message->empty() && !shown.ok) shown.message = *result->message;
    out.result = std::move(shown);
  }
  out.error = error;
  return out;
}

FileStamp FileStamp::of(const std::string& path) {
  struct stat info {};
  // Every stat failure gives the default stamp, not just a missing file, so a path that cannot be
  // reached compares equal to an absent one.
  if (::stat(path.c_str(), &info) != 0) return {};
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::int64_t>(info.st_size);
  stamp.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  stamp.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return stamp;
}

bool NodesTabFiles::refresh(const std::optional<std::string>& home) {
  // The old values are kept to compare at the end, so the result tells whether the values differ,
  // not whether a file was read. A file rewritten with equal contents is read again but reports no
  // change.
  const auto before = std::make_tuple(lane_, packs_, pipScript_);
  if (!home) {
    home_.reset();
    read_ = false;
    lane_.reset();
    packs_.reset();
    pipScript_ = false;
    return before != std::make_tuple(lane_, packs_, pipScript_);
  }
  // The stamp is taken before the load. If the file is replaced between the two, the older stamp
  // is stored, and the next call sees a difference and reads again.
  const FileStamp config = FileStamp::of(image_tool::joined(*home, "torch-config.json"));
  bool changed = !read_ || home_ != home || config != config_;
  if (changed) {
    lane_ = TorchLane::load(*home);
    ++reads_;
  }
  // The verdict file's place comes from the lane, so this has to follow the lane's load. Without a
  // data folder the default stamp stands in, the same as for an absent file.
  const FileStamp verdicts =
      lane_ && lane_->comfyData
          ? FileStamp::of(image_tool::joined(*lane_->comfyData, "custom_nodes_status.json"))
          : FileStamp{};
  // A new home or configuration forces this load even when the stamps match, as two absent files
  // do; otherwise the verdicts of the earlier home would remain.
  if (changed || verdicts != verdicts_) {
    packs_ = CustomNodesStatus::load(*home);
    ++reads_;
  }
  home_ = home;
  read_ = true;
  config_ = config;
  verdicts_ = verdicts;
  pipScript_ = lane_ && lane_->pipScript().has_value();
  return before != std::make_tuple(lane_, packs_, pipScript_);
}

}  // namespace pages
