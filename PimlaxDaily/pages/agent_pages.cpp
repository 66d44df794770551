/*
 * Turns registrations, permissions, lane writers, activities and pairing answers into the marks,
 * texts and yes-or-no rules the agent screens use. The template from `agentTemplate` feeds both
 * `agentsOutdated` and `applyEnabled`, and `AgentChoice::of` reads its flags so that they can be
 * compared with the user's pending choice. Pairing is the one part that talks to the service,
 * through a call function handed in by the caller. No function here keeps state between calls, so
 * a screen has to ask again when its inputs change.
 */
#include "pages/agent_pages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/lane_owners.h"
#include "l10n/localized.h"
#include "l10n/text_keys.h"
#include "unicode/blanks.h"
#include "unicode/shown_names.h"

namespace pages {

std::optional<MCPRegistration> agentTemplate(const std::optional<MCPRegistration>& bundled,
                                             const Registrations& registrations,
                                             const std::vector<AgentClient>& clients) {
  std::optional<MCPRegistration> existing;
  // The order of `clients` decides which registration counts as the first, not the map's
  // alphabetical order. A registration whose id is not in `clients` is never used as the template.
  for (const auto& client : clients) {
    if (const auto found = registrations.find(client.id); found != registrations.end()) {
      existing = found->second;
      break;
    }
  }
  if (!bundled) return existing;
  if (!existing) return bundled;
  return existing->launched(*bundled);
}

bool agentsOutdated(const std::optional<MCPRegistration>& templateLine, const Registrations& registrations) {
  return std::any_of(registrations.begin(), registrations.end(), [&](const auto& entry) {
    // Without a template every registration counts as outdated; with no registrations the answer
    // is false either way.
    if (!templateLine) return true;
    return entry.second.command != templateLine->command || entry.second.entry() != templateLine->entry();
  });
}

std::string agentSocket(const std::optional<DailyCLI>& cli, const Environment& environment) {
  if (cli) {
    // An empty socket path is treated like a missing one and falls through to the standard path.
    if (auto socket = cli->daemonSocket(); socket && !socket->empty()) return *socket;
  }
  return DaemonClient::standard(environment).socketPath;
}

std::string agentJournalPath(const std::optional<DailyCLI>& cli, const Environment& environment) {
  const std::string socket = agentSocket(cli, environment);
  // For "/a/b.sock" the folder is "/a" and the result "/a/journal.jsonl". A bare "b.sock" gives
  // "./journal.jsonl", and "/b.sock" gives an empty folder and so "/journal.jsonl".
  const auto slash = socket.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : socket.substr(0, slash);
  return folder + "/journal.jsonl";
}

AgentMark paneMark(bool installed, bool registered) {
  if (!installed) return AgentMark::notInstalled;
  return registered ? AgentMark::registered : AgentMark::unregistered;
}

AgentMark calibrationMark(bool installed, const std::optional<MCPRegistration>& registration) {
  if (!installed) return AgentMark::notInstalled;
  if (!registration) return AgentMark::unregistered;
  // A registration that may not measure gets its own mark, which `markText` draws in the warning
  // colour instead of the ready one.
  return registration->allowCalibration() ? AgentMark::registered : AgentMark::registeredReadOnly;
}

MarkText markText(AgentMark mark) {
  switch (mark) {
    case AgentMark::notInstalled:
      return {l10n::L("未インストール"), "", ColourRole::secondary};
    case AgentMark::registered:
      return {l10n::L("登録済み"), "checkmark.circle", ColourRole::ready};
    case AgentMark::registeredReadOnly:
      return {l10n::L("登録済み（計測は未許可）"), "eye", ColourRole::warning};
    case AgentMark::unregistered:
      // Leaves the switch for the return below, which also serves a value outside the enumerators.
      break;
  }
  return {l10n::L("未登録"), "", ColourRole::secondary};
}

AgentChoice AgentChoice::of(const MCPRegistration& line) {
  // The values are matched to the members of `AgentChoice` by position. Five of them are bools, so
  // a changed order there would still compile and silently swap permissions. A line without an
  // operator name gives an empty `by`, equal to an untouched name field.
  return {line.allowCalibration(), line.allowSettings(), line.allowRegistration(),
          line.allowCommunity(),   line.allowLoad(),     line.by().value_or("")};
}

bool applyEnabled(const std::optional<MCPRegistration>& templateLine, bool busy, bool outdated,
                  const AgentChoice& choice) {
  if (!templateLine || busy) return false;
  return outdated || choice != AgentChoice::of(*templateLine);
}

ConfirmationText confirmation(std::string_view confirming, const AgentChoice& choice) {
  const bool apply = confirming == "apply";
  std::vector<std::string> pieces;
  // The first matching branch wins, so the narrower registration sentence is left out when
  // measuring or settings are allowed. The load and community sentences below are added
  // independently.
  if (choice.allowCalibration || choice.allowSettings)
    pieces.push_back(
        l10n::L("エージェントが GPU にモデルを載せて計測したり、計測したプロファイルを次回の Load "
                "に採用したりできるようになります。"));
  else if (choice.allowRegistration)
    pieces.push_back(l10n::L("エージェントはモデルを一覧に登録できるようになります（Load はしません）。"));
  else if (!choice.allowLoad)
    // Not beside the Load sentence, which says what more than reading agents may do.
    pieces.push_back(l10n::L("エージェントは読み取りだけできます。"));
  if (choice.allowLoad)
    pieces.push_back(l10n::L(
        "エージェントがモデルを GPU に Load "
        "したり、取り出したりできるようになります。取り出すと、そのモデルを使っているすべての接続が切れます"
        "。"));
  if (choice.allowCommunity) pieces.push_back(l10n::L(l10n::communityKeys().notice));
  // Sentences follow each other as the language writes them: English with a space between.
  std::string message = pieces.front();
  // `front()` needs at least one piece, and there always is one: if none of the three branches
  // above adds a sentence, `allowLoad` is true and adds its own. A new branch must keep this so.
  for (std::size_t i = 1; i < pieces.size(); ++i) message = l10n::L("%@%@", message, pieces[i]);
  return {apply ? l10n::L("エージェントの許可を変更しますか？")
                : l10n::L("このエージェントに MCP を登録しますか？"),
          apply ? l10n::L("変更") : l10n::L("登録"), message};
}

std::vector<std::string> addableWriters(const std::vector<std::string>& writers) {
  std::vector<std::string> known;
  // Walking the known writers, not the lane's, keeps their fixed order and leaves custom names out
  // of the menu.
  for (const auto& writer : LaneOwners::knownWriters())
    if (std::find(writers.begin(), writers.end(), writer) == writers.end()) known.push_back(writer);
  return known;
}

std::optional<std::string> acceptedCustomName(std::string_view typed,
                                              const std::vector<std::string>& writers) {
  const std::string name(unicode::trimBlanks(typed));
  // Validity and duplicates are checked on the trimmed name, the same text that is returned, so a
  // listed name typed with blanks around it is still refused.
  if (!LaneOwners::isValidName(name)) return std::nullopt;
  if (std::find(writers.begin(), writers.end(), name) != writers.end()) return std::nullopt;
  return name;
}

OwnerEditText ownerEditText(const std::string& lane, const std::string& writer, bool add) {
  const std::string message = l10n::L("daemon は次の依頼から新しい一覧で判定します。");
  // Writer and lane swap places between the two questions, so the arguments are passed in a
  // different order in each.
  if (add) return {l10n::L("%@ に %@ の変更を許しますか？", writer, lane), l10n::L("許可"), false, message};
  return {l10n::L("%@ の書き込み権限から %@ を外しますか？", lane, writer), l10n::L("外す"), true, message};
}

LockoutText lockoutText(const std::string& lane, const std::string& writer) {
  return {l10n::L("%@ の書き込み権限から %@ を外しますか？", lane, writer),
          l10n::L("外すと、このレーンの変更はこのアプリ（operator）からも受け付けられなくなり、戻すには "
                  "owners.json を手で直す必要があります。続けるにはレーン名を入力してください。")};
}

bool lockoutConfirmed(std::string_view typed, const std::string& lane) {
  // Only the typed text is trimmed; the comparison is case-sensitive and an empty entry cannot
  // confirm a named lane.
  return unicode::trimBlanks(typed) == lane;
}

Outcome activityOutcome(const AgentActivity& activity) {
  // A missing result code means the activity still runs. Cancellation counts only beside a
  // non-zero code, so one that was cancelled but ended with 0 is shown as done.
  if (!activity.rc) return {l10n::L("実行中"), ColourRole::busy};
  if (*activity.rc != 0 && activity.cancelled) return {l10n::L("中止"), ColourRole::secondary};
  if (*activity.rc != 0) return {l10n::L("失敗"), ColourRole::error};
  return {l10n::L("完了"), ColourRole::ready};
}

std::string activityKind(const AgentActivity& activity) {
  // Any kind other than "calibration" is worded as adopting a profile.
  const std::string kind = activity.kind == "calibration" ? l10n::L("計測") : l10n::L("プロファイル採用");
  return kind + " · " + activity.model.value_or("—");
}

std::string activityRequester(const AgentActivity& activity) {
  return activity.by ? unicode::shownAsHeld(*activity.by) : "—";
}

std::string pairingCodeText(const std::string& code, bool shown) {
  if (shown) return code;
  std::string mask;
  // The mask has a fixed length, so it does not tell how long the code is.
  for (int i = 0; i < 16; ++i) mask += "\u2022";
  return mask;
}

// The label and the id are the pairing agent's own choice: each is shown as it holds, so an
// override in one cannot reorder the row or the question that names it.
std::string pairedAgentTitle(const MCPPairedAgent& agent) {
  return unicode::shownAsHeld(agent.label.value_or(agent.agentID));
}

std::string pairedAgentName(const MCPPairedAgent& agent) {
  // An empty label falls back to the id here, whereas the title above falls back only when the
  // label is absent. A question built from this name therefore has something to name as long as
  // the id is not empty.
  return unicode::shownAsHeld(agent.label && !agent.label->empty() ? *agent.label : agent.agentID);
}

std::string pairedAgentDetail(const MCPPairedAgent& agent, const std::optional<std::string>& date) {
  const std::string id = unicode::shownAsHeld(agent.agentID);
  if (!date) return id;
  return id + " · " + *date;
}

namespace {

std::string pairingProblem(const DaemonClient::Result<nlohmann::json>& failed) {
  // Only a refusal by the service is tested for missing pairing support; other failures keep their
  // own description.
  if (const auto* failure = failed.failure(); failure && failure->kind == DaemonClient::Failure::refused &&
                                              MCPPairing::unsupported(failure->code, failure->message))
    return l10n::L(
        "この daemon は MCP（HTTP）ペアリングに未対応です。新しい daemon の install 後に使えます。");
  return failed.description();
}

}  // namespace

// The steps run one after another, and each return hands back what was gathered so far. If the
// list call fails, for example, `pairing` is set, `agents` is empty and `problem` holds the text.
PairingContents runPairing(const PairingCall& call, const std::optional<std::string>& op,
                           const nlohmann::json& params) {
  PairingContents contents;
  if (op) {
    const auto done = call(*op, params);
    if (!done) {
      contents.problem = pairingProblem(done);
      return contents;
    }
  }
  // Asked after the optional op, so that the code and the on/off state reflect what the op
  // changed.
  const auto code = call("mcp.pairing.code", nlohmann::json::object());
  if (!code) {
    contents.problem = pairingProblem(code);
    return contents;
  }
  contents.pairing = MCPPairing::make(*code);
  if (!contents.pairing) {
    contents.problem = l10n::L("daemon の応答を読めません");
    return contents;
  }
  // Pairing that is switched off is a normal end: no list is requested and no problem is set.
  if (!contents.pairing->enabled) return contents;
  const auto list = call("mcp.pairings.list", nlohmann::json::object());
  if (!list) {
    contents.problem = pairingProblem(list);
    return contents;
  }
  contents.agents = MCPPairedAgent::list(*list);
  return contents;
}

bool promptStartsJapanese(const std::vector<std::string>& preferredLanguages) {
  // Only the first language counts: "ja-JP" before "en" gives true, "en" before "ja" gives false,
  // and an empty list gives false.
  return !preferredLanguages.empty() && preferredLanguages.front().starts_with("ja");
}

}  // namespace pages
