/*
 * Decodes a calibration result and turns it into the picks, settings and texts to show. Output of
 * a tool run enters through read, which decodes it on code 0 and otherwise builds an "unavailable"
 * result, so callers of read get a Calibration in either case. Decoding needs only a string
 * "status"; other fields fall back to a default or are dropped. The status word then steers
 * message and canAdopt, while picksFor chooses between the curve and the top-level picks.
 */
#include "calibration/calibration_result.h"

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "records/texts.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

using nlohmann::json;
using records::flagAt;
using records::member;
using records::textAt;

// Decoding does not check metric keys against this table: a row keeps the picks of a metric not
// listed here.
const std::array<Calibration::Label, 3> Calibration::curveMetrics{{
    {"decode", "Decode"},
    {"prefill", "Prefill"},
    {"ttft", "TTFT"},
}};

// Profile keys are not checked either; pickMap keeps each key whose value reads as a pick.
const std::array<Calibration::Label, 4> Calibration::profiles{{
    {"fastest", "Fastest"},
    {"balanced", "Balanced"},
    {"mac-saver", "Mac memory saver"},
    {"vram-saver", "eGPU VRAM saver"},
}};

namespace {

// Every value of an object that reads as a pick, by key.
Calibration::Picks pickMap(const json& object) {
  Calibration::Picks out;
  for (const auto& [key, value] : object.items()) {
    // An unreadable value loses only its own key, unlike the lists below, where one bad element
    // empties the result.
    if (auto pick = Calibration::Pick::decode(value)) out.emplace(key, std::move(*pick));
  }
  return out;
}

std::vector<std::string> stringList(const json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value) {
    // Returning nothing rather than the strings read so far keeps a partial list from passing for
    // the full one.
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

// A list of numbers read as integers; any other element empties the list.
std::vector<std::int64_t> integerList(const json* value) {
  std::vector<std::int64_t> out;
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value) {
    const auto integer = records::truncatedInteger(element);
    if (!integer) return {};
    out.push_back(*integer);
  }
  return out;
}

std::optional<Calibration::CurveRow> curveRow(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* context = member(value, "context");
  const json* recommendations = member(value, "recommendations");
  // A row needs both its input length and its recommendations object; without either the row is
  // dropped by the caller.
  if (!context || !recommendations || !recommendations->is_object()) return std::nullopt;
  const auto tokens = records::truncatedInteger(*context);
  if (!tokens) return std::nullopt;
  Calibration::CurveRow row{*tokens, {}};
  for (const auto& [metric, picks] : recommendations->items()) {
    // A metric whose value is no object is skipped. One whose picks are all unreadable stays, with
    // an empty map.
    if (picks.is_object()) row.picks.emplace(metric, pickMap(picks));
  }
  return row;
}

}  // namespace

std::optional<Calibration::Pick> Calibration::Pick::decode(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* layers = member(value, "amd_layers");
  const auto amdLayers = layers ? records::truncatedInteger(*layers) : std::nullopt;
  if (!amdLayers) return std::nullopt;
  auto figure = [&](const char* key) {
    const json* v = member(value, key);
    return v ? records::number(*v) : std::nullopt;
  };
  // Only the layer count is required. The three plain figures become 0 when missing, while the
  // objective value stays none so that line can leave its prefix out.
  return Pick{*amdLayers,
              figure("decode_tps").value_or(0),
              figure("mac_bytes").value_or(0),
              figure("amd_bytes").value_or(0),
              textAt(value, "objective"),
              figure("objective_value")};
}

DailyResult<Calibration> Calibration::decode(std::string_view input) {
  const json root = records::parseOutsideJSON(input);
  if (root.is_discarded() || !root.is_object()) return records::invalidStatus(input);
  auto status = textAt(root, "status");
  if (!status) return records::invalidStatus(input);

  Calibration out;
  out.status = std::move(*status);
  out.changed = stringList(member(root, "changed"));
  if (const json* recommendations = member(root, "recommendations");
      recommendations && recommendations->is_object())
    out.picks = pickMap(*recommendations);
  if (const json* measured = member(root, "measured"); measured && measured->is_array()) {
    for (const auto& element : *measured) {
      if (auto pick = Pick::decode(element)) out.measured.push_back(std::move(*pick));
    }
  }
  out.next = integerList(member(root, "next"));
  if (const json* selected = member(root, "selected")) out.selected = records::truncatedInteger(*selected);
  if (const json* curve = member(root, "context_curve"); curve && curve->is_array()) {
    // One element that is no object drops the whole curve, whereas an object that curveRow cannot
    // read loses only its row. When no row is left, picksFor falls back to the top-level picks.
    bool allObjects = true;
    for (const auto& element : *curve) allObjects = allObjects && element.is_object();
    if (allObjects) {
      for (const auto& element : *curve) {
        if (auto row = curveRow(element)) out.curve.push_back(std::move(*row));
      }
    }
  }
  out.configuration = textAt(root, "configuration");
  // Flags that are not found count as true, so a result that leaves them out blocks nothing by
  // itself; canAdopt still asks for the status "calibrated".
  out.supported = flagAt(root, "supported").value_or(true);
  out.canMeasureNow = flagAt(root, "can_measure").value_or(true);
  out.adoptable = flagAt(root, "can_adopt").value_or(true);
  out.reason = textAt(root, "reason");
  return out;
}

DailyResult<Calibration> Calibration::decode(std::string_view input, std::string_view configuration) {
  auto decoded = decode(input);
  if (!decoded) return decoded;
  if (decoded->configuration && *decoded->configuration == configuration) return decoded;
  // A mismatch comes back as a value with the status "unavailable", not as an error, so read
  // passes it on unchanged. It carries no reason, so message puts this text into its hint about
  // the bundle.
  return unavailable(l10n::L("このdaemonは構成ごとのキャリブレーションに未対応です（更新が必要です）"));
}

Calibration Calibration::unavailable(std::string_view input) {
  // Made valid UTF-8 first, since the cut below counts characters rather than bytes.
  const std::string text = unicode::decodeUtf8Lossy(input);
  std::string last;
  std::size_t start = 0;
  // The bound includes the size so that the tail after the last newline is looked at too. For
  // "a\nb\n" the pieces are "a", "b" and an empty one, which is skipped, leaving "b".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) last = text.substr(start, end - start);
    start = end + 1;
  }
  Calibration out;
  out.status = "unavailable";
  // This list has exactly one element, which is empty when the text had no non-empty line.
  out.changed = {unicode::firstCharacters(last, 160)};
  return out;
}

namespace {

Calibration failedRead(std::int32_t code, std::string_view output) {
  Calibration out = Calibration::unavailable(output);
  constexpr std::int32_t usage = 2;
  // The reason decides which text message shows. Code 1 with a last line "x" gives the reason "x";
  // code 2, or no output, leaves it unset and leads to the hint about the bundle.
  if (code != usage && !out.changed.empty() && !out.changed.front().empty()) out.reason = out.changed.front();
  return out;
}

}  // namespace

Calibration Calibration::read(std::int32_t code, std::string_view output) {
  // With a nonzero code the output is taken as failure text and never decoded, even if it holds
  // valid JSON.
  if (code != 0) return failedRead(code, output);
  auto decoded = decode(output);
  // Output that cannot be decoded despite code 0 goes to unavailable directly, so no reason is
  // set.
  return decoded.ok() ? decoded.value() : unavailable(output);
}

Calibration Calibration::read(std::int32_t code, std::string_view output, std::string_view configuration) {
  if (code != 0) return failedRead(code, output);
  auto decoded = decode(output, configuration);
  return decoded.ok() ? decoded.value() : unavailable(output);
}

std::optional<std::string> Calibration::message() const {
  if (status == "calibrated") return std::nullopt;
  // A failure whose cause is known says it, rather than suspecting the bundle.
  if (status == "unavailable" && reason) return l10n::L("推奨を読み込めません：%@", *reason);
  if (status == "unavailable")
    return l10n::L("推奨を読み込めません（%@）。bundleのpimlaxが測定に未対応の可能性があります。",
                   records::joined(changed, ""));
  if (status == "qualification-required")
    return l10n::L("登録済みです。数値比較と通常起動経路の検証が完了すると、キャリブレーションへ進めます。");
  if (status == "unsupported") {
    // Shown as received, without a lookup for translation.
    if (reason) return *reason;
    return l10n::L("この構成はキャリブレーションの対象ではありません。");
  }
  if (status == "no-egpu")
    return l10n::L("eGPUが接続されていません。表示は以前の測定で、採用には接続が必要です。");
  if (status == "changed")
    return l10n::L("Mac・GPU・接続・モデル・runtimeのいずれかが測定時と違います（%@）。再測定してください。",
                   records::joined(changed, ", "));
  // Any status not named above ends here, including words unknown to this code.
  return l10n::L("このMacとGPUではまだ測定していません。");
}

std::optional<ModelSettings> Calibration::adopting(const Pick& pick,
                                                   const std::optional<ModelSettings>& settings) {
  if (!settings) return std::nullopt;
  // Works on a copy, so the caller's settings stay as they were.
  ModelSettings adopted = *settings;
  adopted.amdLayers = pick.amdLayers;
  return adopted;
}

std::string Calibration::line(const Pick& pick) {
  // The lookup turns "%%" into "%", which leaves the figures' markers.
  const std::string templ = l10n::L("Decode %%.1f tok/s・Mac memory %%@・Radeon VRAM %%@");
  const records::FormatArgument figures[] = {pick.decodeTps, records::gib(pick.macBytes),
                                             records::gib(pick.amdBytes)};
  std::string out = records::format(templ, figures);
  // The prefix needs both the objective's name and its value; a name other than the two below adds
  // nothing.
  if (!pick.objective || !pick.objectiveValue) return out;
  if (*pick.objective == "prefill") {
    const records::FormatArgument value[] = {*pick.objectiveValue};
    return records::format("Prefill %.0f tok/s・", value) + out;
  }
  if (*pick.objective == "ttft") {
    // The value is in milliseconds and shown in seconds: 1250 becomes 1.25.
    const records::FormatArgument seconds[] = {*pick.objectiveValue / 1000};
    return records::format("TTFT %.2f s・", seconds) + out;
  }
  return out;
}

Calibration::Picks Calibration::picksFor(std::optional<std::int64_t> context, std::string_view metric) const {
  // Without a curve the context and metric are ignored.
  if (curve.empty()) return picks;
  if (!context) return {};
  for (const auto& row : curve) {
    // The first row with this length decides: if it lacks the metric the result is empty, and a
    // later row of the same length is not tried.
    if (row.context != *context) continue;
    const auto found = row.picks.find(std::string(metric));
    return found == row.picks.end() ? Picks{} : found->second;
  }
  return {};
}
