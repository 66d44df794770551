#include <regex>

#include "client/daemon_client.h"
#include "l10n/localized.h"

std::optional<std::string> competingProcessHint(const std::string& output) {
  // The name ends at the first closing bracket and never spans a line.
  static const std::regex report(R"(potential competing GPU process: (\d+) \[([^\]\n]+)\])");
  std::smatch match;
  if (!std::regex_search(output, match, report)) return std::nullopt;
  const std::string pid = match[1].str();
  const std::string name = match[2].str();
  return l10n::L(
      "\u26A0\uFE0E 競合の可能性：Load 時に %@（PID %@）を検出しました。GPU "
      "を使っているとは限りませんが、安全のため Load "
      "を中止しました。%@ を通常の方法で終了してから、もう一度手動で Load してください。\n",
      name, pid, name);
}
