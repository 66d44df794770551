/*
 * Builds display text from plain values: a placement plan becomes labelled rows, an unreadable
 * folder becomes the texts of a notice, and a process hint is trimmed. Each function works from
 * its arguments alone and takes its wording from the localized table at call time. The trimming
 * rests on two helpers that measure one space character at either end of a UTF-8 text.
 */
#include "pages/plan_facts.h"

#include "l10n/localized.h"
#include "records/texts.h"

namespace pages {

std::vector<PlanFactRow> planFactRows(const PlacementPlan& plan) {
  using l10n::L;
  std::vector<PlanFactRow> rows;
  if (plan.hostBytes) {
    const auto& bytes = *plan.hostBytes;
    rows.push_back({L("Load に必要な Mac メモリの予約"),
                    L("%@（モデル %@ + OS の余裕 %@）", PlacementPlan::gib(bytes.total),
                      PlacementPlan::gib(bytes.model), PlacementPlan::gib(bytes.os)),
                    false});
  }
  // Valid limits win: the invalid flag is read only when the plan has no limits, so at most one of
  // the two rows appears.
  if (plan.limits) {
    rows.push_back({L("上限"),
                    L("入力 %@ token", records::decimal(plan.limits->promptTokens)) + L("・") +
                        L("生成 %@ token", records::decimal(plan.limits->maxTokens)),
                    false});
  } else if (plan.limitsInvalid) {
    rows.push_back({"", L("プランの上限（入力・生成 token）が不正なため、保存も Load もできません"), true});
  }
  if (plan.expected) {
    rows.push_back({L("速度の目安"),
                    L("decode 約 %@ tok/s・最初の応答まで約 %@ 秒（実測 %@）",
                      records::fixed(plan.expected->decodeTps, 2), records::fixed(plan.expected->ttftS, 0),
                      plan.expected->source),
                    false});
  } else if (!rows.empty()) {
    // The placeholder needs an earlier row, and the warning row counts as one. A plan that yields
    // nothing so far therefore still returns an empty list.
    rows.push_back({L("速度の目安"), L("受け入れで実測するまで未確定"), false});
  }
  return rows;
}

DiskAccessTexts diskAccessTexts(const ModelFolder& folder) {
  using l10n::L;
  return {
      L("zuNOR のサービス（pimlax-service）が「%@」を読めません", folder.name),
      // Here no system pane grants it: the folder's permissions do.
      L("pimlax-service を動かしているユーザーに、このフォルダの読み取り権限（中のフォルダには実行権限も）"
        "が必要です。権限を直しても同じエラーになるときは、サービスを再起動してください。"),
      folder.path, L("システム設定を開く")};
}

namespace {

// Length in bytes of the white space or line break that starts `text`, 0 when none does.
std::size_t planFactsSpaceAt(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return 1;
  static constexpr std::string_view wide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  // The entries take two or three bytes in UTF-8, so the caller must remove the returned length,
  // not one byte.
  for (std::string_view space : wide)
    if (text.starts_with(space)) return space.size();
  return 0;
}

std::size_t planFactsSpaceBefore(std::string_view text) {
  if (text.empty()) return 0;
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return planFactsSpaceAt(text.substr(text.size() - 1));
  // Back to the lead byte of the last character.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const std::string_view tail = text.substr(start);
  // The space must fill the whole tail. A text ending in U+3000 (E3 80 80) steps back over two
  // continuation bytes to E3 and yields 3.
  return planFactsSpaceAt(tail) == tail.size() ? tail.size() : 0;
}

}  // namespace

// Both helpers return 0 for an empty view, so a hint made only of spaces ends the loops as an
// empty string.
std::string competingProcessText(std::string_view hint) {
  while (std::size_t n = planFactsSpaceAt(hint)) hint.remove_prefix(n);
  while (std::size_t n = planFactsSpaceBefore(hint)) hint.remove_suffix(n);
  return std::string(hint);
}

}  // namespace pages
