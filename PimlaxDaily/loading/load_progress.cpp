#include "loading/load_progress.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/texts.h"

using nlohmann::json;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> stageTexts{{
    {"checks", "起動前チェック"},
    {"owner", "owner起動"},
    {"admission", "GPU準備"},
    {"upload", "Radeonへ転送"},
    {"llama", "モデル読み込み"},
    {"getrows", "GET_ROWS検査"},
}};

std::string stageText(const std::string& stage) {
  for (const auto& [word, text] : stageTexts)
    if (word == stage) return l10n::L(text);
  return stage;
}

// "2.0/8.0 GiB": the done amount without its unit.
std::string amounts(double done, double total) {
  return records::fixed(done / 1073741824.0, 1) + "/" + records::gib(total);
}

}  // namespace

std::optional<LoadProgress> LoadProgress::make(const json& value) {
  auto stage = records::textAt(value, "stage");
  if (!stage) return std::nullopt;
  LoadProgress p;
  p.model = records::textAt(value, "model");
  p.stage = std::move(*stage);
  p.upload = records::numberAt(value, "upload");
  p.elapsed = records::numberAt(value, "elapsed_s").value_or(0);
  p.expected = records::numberAt(value, "expected_s");
  p.amdDone = records::numberAt(value, "amd_done");
  p.amdTotal = records::numberAt(value, "amd_total");
  p.macDone = records::numberAt(value, "mac_done").value_or(0);
  p.macTotal = records::numberAt(value, "mac_total").value_or(0);
  return p;
}

std::string LoadProgress::label() const {
  std::vector<std::string> parts;
  // A load the service started before its run told a stage has none.
  if (!stage.empty()) parts.push_back(stageText(stage));
  if (amdTotal) parts.push_back("Radeon " + amounts(amdDone.value_or(0), *amdTotal));
  if (macTotal > 0) parts.push_back("Mac " + amounts(macDone, macTotal));
  // The table's texts carry "%%.0f"; the lookup leaves "%.0f", which our own
  // formatter fills: table text never reaches printf.
  if (expected) {
    const records::FormatArgument times[] = {elapsed, *expected};
    parts.push_back(records::format(l10n::L("%%.0f秒（前回 %%.0f秒）"), times));
  } else {
    const records::FormatArgument times[] = {elapsed};
    parts.push_back(records::format(l10n::L("%%.0f秒"), times));
  }
  const std::string separator = l10n::L("・");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : std::string()) + parts[i];
  return out;
}

std::optional<double> LoadProgress::fraction() const {
  if (!amdTotal) return std::nullopt;
  const double total = *amdTotal + macTotal;
  if (total <= 0) return std::nullopt;
  // A report of negative bytes shows no progress rather than a negative one.
  return std::clamp((macDone + amdDone.value_or(0)) / total, 0.0, 0.99);
}
