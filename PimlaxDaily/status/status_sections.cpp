// The display sections and summary lines of a status object.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "placement/draft_labels.h"
#include "records/texts.h"
#include "status/daily_status.h"
#include "status/digit_grouping.h"
#include "status/status_reading.h"

namespace {

using nlohmann::json;
using namespace status_reading;
using Row = DailyStatus::Row;
using Section = DailyStatus::Section;
using Text = std::optional<std::string>;

// 1024 cubed. As a double it keeps the fraction when byte counts are divided: 1610612736 bytes is
// 1.5 GiB, not 1.
constexpr double bytesPerGiB = 1073741824.0;

// One candidate row. An empty value means there is nothing to show, so the section tables in
// format can name every possible row without testing each one.
struct Line {
  std::string label;
  Text value;
};

// Rows keep the order of the lines, and those without a value are dropped.
void add(std::vector<Section>& sections, std::string title, const std::vector<Line>& lines) {
  Section section{std::move(title), {}};
  for (const auto& line : lines)
    if (line.value) section.rows.push_back({line.label, *line.value});
  // A section left with no rows is not added, so its title never stands above nothing.
  if (!section.rows.empty()) sections.push_back(std::move(section));
}

// Puts a unit behind a figure. An empty value stays empty, so the unit is never shown alone and
// add can still drop the row.
Text followed(const Text& value, std::string_view tail) {
  if (!value) return std::nullopt;
  return *value + std::string(tail);
}

// The counterpart of followed for a leading word, with the same rule: no value, no text at all.
Text preceded(std::string_view head, const Text& value) {
  if (!value) return std::nullopt;
  return std::string(head) + *value;
}

// Fills a table text with one figure when there is one.
Text filled(std::string_view key, const Text& value) {
  if (!value) return std::nullopt;
  return l10n::L(key, *value);
}

// The suffix has three states. An empty optional equals neither true nor false, so when validation
// is unknown the label carries only the layer count.
Text layersLabel(const json* value, std::optional<bool> validated) {
  const Text layers = DailyStatus::count(value);
  if (!layers) return std::nullopt;
  std::string out = l10n::L("%@ 層を eGPU", *layers);
  if (validated == true) out += l10n::L("（検証済み）");
  if (validated == false) out += l10n::L("（未検証）");
  return out;
}

Text speculativeLabel(const json* value) {
  const Text raw = text(value);
  if (!raw) return std::nullopt;
  return speculativeModeLabel(*raw);
}

// True only for the JSON Boolean itself, never for 1 or 0.
bool flag(const json& object, const char* key, bool expected) {
  return records::flagAt(object, key) == expected;
}

// Only the two known words give a row. A missing value, or any other word, yields nothing rather
// than showing a state this code cannot name.
Text nodeRelease(const json* value) {
  const Text word = text(value);
  if (word == "confirmed") return l10n::L("確認済み");
  if (word == "unconfirmed") return l10n::L("未確認（そのノードへの Load は再確認まで止まります）");
  return std::nullopt;
}

// Both a missing name and one that draftDeviceNamed does not recognise drop the row.
Text draftLabel(const json* value) {
  const Text raw = text(value);
  if (!raw) return std::nullopt;
  const auto device = draftDeviceNamed(*raw);
  if (!device) return std::nullopt;
  return label(*device);
}

// Whether the last unload released everything it held. The Intel path
// reports its own completion keys, all of which must be confirmed.
bool unloadChecked(const json& unload) {
  const Text family = text(member(unload, "gpu_family"));
  const Text stage = text(member(unload, "stage"));
  constexpr std::string_view intelFamily = "intel-b60";
  constexpr std::string_view intelReleased = "llama-intel-unload-released";
  // Either marker alone selects the Intel rules. A record with only one of them is then refused by
  // the next check instead of slipping through to the general rule below.
  if (family == intelFamily || stage == intelReleased) {
    const json* generation = member(unload, "owner_generation");
    const auto owner = generation ? records::exactInteger(*generation) : std::nullopt;
    // Both markers must agree and the owner generation must be a whole number of at least 1. With
    // family "intel-b60" and some other stage, the result is false.
    if (stage != intelReleased || family != intelFamily || !owner || *owner < 1) return false;
    // This is the one flag that has to be false, which is also why the all-true rule at the end
    // could not judge an Intel record.
    if (!flag(unload, "gpu_reset", false)) return false;
    for (const char* key : {"model_unloaded", "contexts_stopped", "dma_completed", "transport_finalized",
                            "process_exit_pending"})
      if (!flag(unload, key, true)) return false;
    return true;
  }
  // Each value must be the Boolean true, so a single number or text makes the unload unchecked. An
  // empty object would pass here, which is why unloadResult deals with that case before calling.
  return std::all_of(unload.begin(), unload.end(), [](const json& v) { return boolean(&v) == true; });
}

// "[key: value, …]" in key order, each value as compact JSON.
std::string unloadText(const json& unload) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : unload.items()) {
    if (!first) out += ", ";
    first = false;
    // The replace handler substitutes invalid UTF-8, where the default handler would throw and
    // lose the whole status. An object holding a = true and b = 1 gives "[a: true, b: 1]".
    out += key + ": " + value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out + "]";
}

Text pendingNodes(const json& top) {
  const json* list = member(top, "pending_releases");
  if (!list || !list->is_array()) return std::nullopt;
  // One element that is not an object discards the whole list, whereas an object without a
  // readable node only leaves a gap that joined skips. An empty array passes this test and then
  // yields no text.
  if (!std::all_of(list->begin(), list->end(), [](const json& e) { return e.is_object(); }))
    return std::nullopt;
  std::vector<Text> nodes;
  for (const auto& element : *list) nodes.push_back(text(member(element, "node")));
  return DailyStatus::joined(nodes, l10n::L("、"));
}

// The integers of an array of numbers; empty when any element is another type.
std::vector<std::int64_t> integers(const json* value) {
  // A missing list and a damaged one look the same to the caller. For nextLayers both mean that no
  // layer count is validated.
  if (!value || !value->is_array()) return {};
  std::vector<std::int64_t> out;
  for (const auto& element : *value) {
    const auto n = integer(&element);
    if (!n) return {};
    out.push_back(*n);
  }
  return out;
}

// Unlike the running placement, the validated state is always known here: the count either is in
// the list or is not. For example, amd_layers 30 with validated_amd_layers [20, 30] is marked
// verified, and with [20] or no list it is marked unverified.
Text nextLayers(const json& settings) {
  const json* layers = member(settings, "amd_layers");
  const auto value = integer(layers);
  if (!value) return std::nullopt;
  const auto validated = integers(member(settings, "validated_amd_layers"));
  return layersLabel(layers, std::find(validated.begin(), validated.end(), *value) != validated.end());
}

Text layerRange(const json& settings) {
  // Either bound can stand alone, since joined leaves out the missing one.
  const Text range =
      DailyStatus::joined({filled("下限 %@", DailyStatus::count(member(settings, "amd_layers_min"))),
                           filled("上限 %@", DailyStatus::count(member(settings, "amd_layers_max")))},
                          l10n::L("・"));
  if (range) return range;
  // Settings that are present but name no bound mean there is no limit. Empty settings say nothing
  // about limits, so the row is dropped instead.
  if (!settings.empty()) return l10n::L("制限なし");
  return std::nullopt;
}

Text defaultMaxTokens(const json& settings) {
  const json* value = member(settings, "default_max_tokens");
  const auto tokens = integer(value);
  if (!tokens) return std::nullopt;
  // -1 stands for "as much as the remaining context allows". It has to be caught before count,
  // which would turn it into a negative token figure.
  if (*tokens == -1) return l10n::L("残りコンテキストまで");
  return followed(DailyStatus::count(value), " token");
}

Text nextPower(const json& settings) {
  // A present "effective_power_w" wins whatever it holds.
  const json* effective = member(settings, "effective_power_w");
  // As a result, an effective value that cannot be read as a number drops the row; it does not
  // fall back to "power_w".
  return followed(DailyStatus::fixed(effective ? effective : member(settings, "power_w"), 0), " W");
}

// The token count decides whether there is a row. A missing byte count only shows as "?", so the
// limit is not hidden because half of it is unknown.
Text promptLimit(const json& limits) {
  const Text tokens = DailyStatus::count(member(limits, "prompt_tokens"));
  if (!tokens) return std::nullopt;
  return l10n::L("%@ token（%@ byte）", *tokens,
                 DailyStatus::count(member(limits, "prompt_bytes")).value_or("?"));
}

// Uses records::decimal and not count, because a process id is an identifier and should not go
// through digit grouping.
Text pid(const json& owner) {
  const auto value = integer(member(owner, "pid"));
  if (!value) return std::nullopt;
  return records::decimal(*value);
}

// The Thunderbolt note needs an explicit true. False and missing look the same here: the plain
// link text.
Text link(const json& egpu) {
  const Text value = text(member(egpu, "link"));
  if (!value) return std::nullopt;
  return *value + (boolean(member(egpu, "thunderbolt")) == true ? l10n::L("（Thunderbolt）") : std::string());
}

// Anything but an explicit true in "ok", including a missing key, reads as a mismatch. Without a
// version there is no row, whatever "ok" says.
Text dextText(const json& dext) {
  const Text version = DailyStatus::count(member(dext, "version"));
  if (!version) return std::nullopt;
  return l10n::L("v%@・", *version) +
         (boolean(member(dext, "ok")) == true ? l10n::L("正常") : l10n::L("不一致"));
}

// The trailing underscore keeps the parameter from hiding the member function that the body calls.
Text watts(std::string_view key, const json& power, const char* member_) {
  return filled(key, DailyStatus::fixed(member(power, member_), 0));
}

// Three outcomes: no row when the session does not say, the fixed word all_match, or the localized
// word for a mismatch.
Text getRows(const json& session) {
  const auto match = boolean(member(session, "getrows_all_match"));
  if (!match) return std::nullopt;
  return *match ? std::string("all_match") : l10n::L("不一致");
}

// A missing cache count is shown as 0, in contrast to promptLimit, where a missing figure becomes
// "?".
Text lastPrompt(const json& last) {
  const Text tokens = DailyStatus::count(member(last, "prompt_tokens"));
  if (!tokens) return std::nullopt;
  return l10n::L("%@ token（cache %@）", *tokens,
                 DailyStatus::count(member(last, "cached_tokens")).value_or("0"));
}

// The finish reason is optional and only adds a bracketed note; the token count is what the row
// depends on.
Text lastGenerated(const json& last) {
  const Text tokens = DailyStatus::count(member(last, "generated_tokens"));
  if (!tokens) return std::nullopt;
  const Text finish = text(member(last, "finish"));
  return *tokens + " token" + (finish ? l10n::L("（%@）", *finish) : std::string());
}

Text unloadResult(const json& unload) {
  // Must come first, because unloadChecked accepts an empty object and the page would then report
  // a successful unload that was never recorded.
  if (unload.empty()) return std::nullopt;
  if (unloadChecked(unload)) return l10n::L("checked unload 成功");
  // The record is printed whole so that the reader can see which entry kept it from counting as
  // complete.
  return l10n::L("未完了 %@", unloadText(unload));
}

// "limits" decides the Context whenever it has the key, even with a value
// that is no number.
const json* contextValue(const json& top) {
  // Shared by the summary line and the model section, so both show the same Context.
  const json* limited = member(dict(top, "limits"), "context_tokens");
  return limited ? limited : member(top, "context_tokens");
}

// Up to three lines in a fixed order: context, memory, speed. Each one depends on its own figures,
// so a missing one leaves the others in place.
std::vector<std::string> summaryLines(const json& top) {
  std::vector<std::string> lines;
  if (const Text context = DailyStatus::count(contextValue(top)))
    lines.push_back("context " + *context + " token");

  const json& vram = dict(top, "amd_vram");
  const auto modelBytes = DailyStatus::number(member(vram, "model_bytes"));
  const auto kvBytes = DailyStatus::number(member(vram, "kv_bytes"));
  const auto totalBytes = DailyStatus::number(member(vram, "total_bytes"));
  // Used and total VRAM only make sense together, so one unreadable figure drops the whole memory
  // line, the Mac parts included.
  if (modelBytes && kvBytes && totalBytes) {
    const json& mac = dict(top, "mac_memory");
    const Text footprint = text(member(mac, "owner_footprint"));
    // Model and KV bytes are added before scaling and rounding. 6442450944 plus 1610612736 bytes
    // out of 17179869184 gives "VRAM 7.5 / 16.0 GiB".
    const std::string usage = "VRAM " + records::fixed((*modelBytes + *kvBytes) / bytesPerGiB, 1) + " / " +
                              records::fixed(*totalBytes / bytesPerGiB, 1) + " GiB";
    if (auto line =
            DailyStatus::joined({usage, preceded("Mac ", footprint),
                                 filled("空き %@%%", DailyStatus::count(member(mac, "system_free_percent")))},
                                l10n::L("・")))
      lines.push_back(std::move(*line));
  }

  const json& session = dict(top, "session");
  const json& last = dict(session, "last");
  // The decode speed carries this line: without it, neither the TTFT nor the request count is
  // shown here. The section for the last request still lists them separately.
  if (const Text speed = DailyStatus::fixed(member(last, "decode_tps"), 1)) {
    if (auto line = DailyStatus::joined(
            {l10n::L("直近 %@ tok/s", *speed),
             preceded("TTFT ", followed(DailyStatus::fixed(member(last, "ttft_s"), 2), " s")),
             filled("%@ 件", DailyStatus::count(member(session, "requests")))},
            l10n::L("・")))
      lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace

// Grouped whole number for display. A value that integer cannot read as whole gives no text, so it
// is never rounded to look like a count.
std::optional<std::string> DailyStatus::count(const json* value) {
  const auto n = integer(value);
  if (!n) return std::nullopt;
  return digit_grouping::grouped(*n);
}

std::optional<std::string> DailyStatus::fixed(const json* value, int decimals) {
  const auto n = number(value);
  if (!n) return std::nullopt;
  return records::fixed(*n, decimals);
}

// Two decimals for the memory section, where the summary line uses one.
std::optional<std::string> DailyStatus::gib(const json* value) {
  const auto n = number(value);
  if (!n) return std::nullopt;
  return records::fixed(*n / bytesPerGiB, 2) + " GiB";
}

// Missing texts leave no doubled or dangling separator: "A", nothing and "B" become "A・B" with the
// separator "・". When no text is present the result is empty too, which lets add drop the row.
std::optional<std::string> DailyStatus::joined(const std::vector<std::optional<std::string>>& texts,
                                               std::string_view separator) {
  std::optional<std::string> out;
  for (const auto& t : texts) {
    if (!t) continue;
    out = out ? *out + std::string(separator) + *t : *t;
  }
  return out;
}

// Each section is described as a full table, and add then removes what has no value. The order of
// the add calls is the order on screen. Sections and summary lines are both read from the same top
// object, so they describe one moment.
std::pair<std::vector<Section>, std::vector<std::string>> DailyStatus::format(const json& top) {
  const json& owner = dict(top, "owner");
  const json& egpu = dict(top, "egpu");
  const json& dext = dict(top, "dext");
  const json& limits = dict(top, "limits");
  const json& vram = dict(top, "amd_vram");
  const json& mac = dict(top, "mac_memory");
  const json& power = dict(top, "power");
  const json& session = dict(top, "session");
  const json& last = dict(session, "last");
  const json& lastUnload = dict(top, "last_unload");
  const json& placement = dict(top, "placement");
  const json& settings = dict(top, "settings");
  const json& unload = dict(lastUnload, "unload");
  const json& retired = dict(top, "retired");
  const std::string dot = l10n::L("・");

  std::vector<Section> sections;
  add(sections, l10n::L("モデル"),
      {{l10n::L("モデル"), text(member(top, "model"))},
       {"API", text(member(top, "api"))},
       {l10n::L("コンテキスト"), followed(count(contextValue(top)), " token")},
       {l10n::L("入力上限"), promptLimit(limits)},
       {l10n::L("生成上限"), followed(count(member(limits, "max_tokens")), " token")},
       {"candidate", text(member(top, "candidate_client"))}});

  // Running values come from owner and placement, the next ones from settings. The two can differ
  // until another load, so each pair must keep its own source.
  add(sections, l10n::L("割当と設定"),
      {{l10n::L("実行中の候補生成"), speculativeLabel(member(owner, "speculative_mode"))},
       {l10n::L("次回の候補生成"), speculativeLabel(member(settings, "speculative_mode"))},
       {l10n::L("次回の draft 配置"), draftLabel(member(settings, "draft_device"))},
       {l10n::L("実行中の割当"),
        layersLabel(member(placement, "amd_layers"), boolean(member(placement, "validated")))},
       {l10n::L("次回の割当"), nextLayers(settings)},
       {l10n::L("割当の範囲"), layerRange(settings)},
       {l10n::L("既定の生成上限"), defaultMaxTokens(settings)},
       {l10n::L("GPU電力（次回）"), nextPower(settings)}});

  add(sections, "owner",
      {{l10n::L("状態"), text(member(owner, "state"))},
       {l10n::L("処理中"), text(member(owner, "pending"))},
       {l10n::L("操作"), text(member(top, "operation"))},
       {"pid", pid(owner)}});

  // Device name and gfx are joined, so either one alone still gives a row. The power row works the
  // same way with its three wattages.
  add(sections, "GPU",
      {{"GPU", joined({text(member(egpu, "name")), text(member(egpu, "gfx"))}, " / ")},
       {l10n::L("接続"), link(egpu)},
       {"DEXT", dextText(dext)},
       {l10n::L("電力上限"),
        joined({watts("要求 %@ W", power, "launch_w"), watts("適用 %@ W", power, "applied_w"),
                watts("定格 %@ W", power, "rated_w")},
               dot)}});

  add(sections, l10n::L("メモリ"),
      {{"AMD VRAM", joined({filled("全体 %@", gib(member(vram, "total_bytes"))),
                            filled("モデル %@", gib(member(vram, "model_bytes"))),
                            preceded("KV ", gib(member(vram, "kv_bytes")))},
                           dot)},
       {l10n::L("Mac（owner）"), text(member(mac, "owner_footprint"))},
       {l10n::L("Mac 空き"), followed(count(member(mac, "system_free_percent")), "%")}});

  add(sections, l10n::L("セッション"),
      {{l10n::L("開始"), text(member(session, "started_at"))},
       {l10n::L("ロード時間"), followed(fixed(member(session, "load_seconds"), 1), " s")},
       {l10n::L("リクエスト"), filled("%@ 件", count(member(session, "requests")))},
       {l10n::L("トークン"), joined({filled("入力 %@", count(member(session, "prompt_tokens"))),
                                     filled("生成 %@", count(member(session, "generated_tokens")))},
                                    dot)},
       {"GET_ROWS", getRows(session)}});

  // The decode speed has two decimals here and one in the summary line, so the two may look
  // slightly different for the same request.
  add(sections, l10n::L("直近のリクエスト"),
      {{l10n::L("入力"), lastPrompt(last)},
       {l10n::L("生成"), lastGenerated(last)},
       {"TTFT", followed(fixed(member(last, "ttft_s"), 2), " s")},
       {"prefill", followed(fixed(member(last, "prefill_tps"), 1), " tok/s")},
       {"decode", followed(fixed(member(last, "decode_tps"), 2), " tok/s")}});

  // "rpc_release" is read twice, from last_unload and from retired. They are separate facts with
  // separate labels and must not be merged.
  add(sections, l10n::L("前回のunload"),
      {{l10n::L("時刻"), text(member(lastUnload, "unloaded_at"))},
       {l10n::L("結果"), unloadResult(unload)},
       {l10n::L("ノードへの返却"), nodeRelease(member(lastUnload, "rpc_release"))},
       {l10n::L("復旧時のノード返却"), nodeRelease(member(retired, "rpc_release"))},
       {l10n::L("返却待ちのノード"), pendingNodes(top)},
       {"tag", text(member(lastUnload, "tag"))}});

  add(sections, l10n::L("記録"),
      {{"last_error", text(member(top, "last_error"))}, {l10n::L("ホスト"), text(member(top, "host"))}});

  return {std::move(sections), summaryLines(top)};
}
