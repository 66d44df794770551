/*
 * Reduces a status to the few short texts a menu can hold. A missing status still fills each slot,
 * so the menu keeps its shape.
 */
#include "status/menu_lines.h"

#include "l10n/localized.h"
#include "records/shown_text.h"
#include "records/texts.h"

namespace {

// A menu item is one line: the service's text without controls or line breaks.
std::string menuLine(const std::string& text) { return records::boundedText(text, {160, 1}).text; }

}  // namespace

MenuLines::MenuLines(const std::optional<DailyStatus>& status) {
  if (status && !status->problems.empty()) {
    problem = "\u2022 " + menuLine(status->problems.front());
    // Cannot wrap below zero, as the list is not empty here; three problems show the first and
    // count two others.
    const std::size_t others = status->problems.size() - 1;
    if (others > 0) problem += l10n::L("（他 %@ 件）", records::decimal(static_cast<std::int64_t>(others)));
  } else {
    problem = l10n::L("問題なし");
  }
  for (std::size_t i = 0; i < summarySlots; ++i)
    summary.push_back(status && i < status->summary.size() ? menuLine(status->summary[i]) : "\u2014");
  // Outside the healthy phase the API stays absent even when the status names one.
  if (status && status->phase() == DailyPhase::healthy) api = status->api;
}
