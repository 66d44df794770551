#include <string_view>

#include "client/daemon_client.h"
#include "l10n/localized.h"

namespace {

struct CompetingProcess {
  std::string_view pid;
  std::string_view name;
};

// One report at `at`: digits, " [", a name up to the first closing bracket
// that never spans a line, then "]". A plain scan: the runtime's output may be
// of any length, and a backtracking matcher recurses per character.
std::optional<CompetingProcess> reportAt(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || text.substr(digits, 2) != " [") return std::nullopt;
  const std::size_t nameStart = digits + 2;
  const std::size_t nameEnd = text.find_first_of("]\n", nameStart);
  if (nameEnd == std::string_view::npos || text[nameEnd] != ']' || nameEnd == nameStart) return std::nullopt;
  return CompetingProcess{text.substr(0, digits), text.substr(nameStart, nameEnd - nameStart)};
}

}  // namespace

std::optional<std::string> competingProcessHint(const std::string& output) {
  static constexpr std::string_view kReport = "potential competing GPU process: ";
  const std::string_view text(output);
  for (std::size_t at = text.find(kReport); at != std::string_view::npos; at = text.find(kReport, at + 1)) {
    const auto found = reportAt(text.substr(at + kReport.size()));
    if (!found) continue;
    const std::string pid(found->pid);
    const std::string name(found->name);
    return l10n::L(
        "\u26A0\uFE0E 競合の可能性：Load 時に %@（PID %@）を検出しました。GPU "
        "を使っているとは限りませんが、安全のため Load "
        "を中止しました。%@ を通常の方法で終了してから、もう一度手動で Load してください。\n",
        name, pid, name);
  }
  return std::nullopt;
}
