// The agent screens' decisions: template and Apply rule, confirmation words,
// lane rows, activity outcomes, pairing runs, the calibration prompt and the
// placement text.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "agents/calibration_prompt.h"
#include "language_scope.h"
#include "pages/agent_pages.h"
#include "plan_fixtures.h"
#include "probe_runner.h"

namespace {

using nlohmann::json;
using pages::AgentChoice;

// Names the two parts of a registration at the call site: the command, then its arguments with the
// script first.
MCPRegistration launchLine(std::string command, std::vector<std::string> args) {
  return {std::move(command), std::move(args)};
}

// The line without any permission flags. In the tests below it supplies command and script, and
// the flags come from a registered agent.
const MCPRegistration shippedLine = launchLine("/n", {"/r/mcp-server/dist/index.js"});

// With no shipped line, the registered agent's line is used whole; with no registered agent, the
// shipped line is used as it is. With both, command and script come from the shipped line and the
// rest from the agent. With neither there is no template.
TEST(AgentTemplate, FirstRegisteredAgentsFlagsOnTheShippedLine) {
  const std::vector<AgentClient> clients{AgentClient::codex("/h"), AgentClient::claude("/h")};
  const auto old = launchLine("/old/node", {"/old/mcp-server/dist/index.js", "--allow-load", "--by", "x"});
  const auto claudeLine = launchLine("/n", {"/r/mcp-server/dist/index.js", "--allow-settings", "--by", "y"});
  EXPECT_EQ(pages::agentTemplate(std::nullopt, {}, clients), std::nullopt);
  EXPECT_EQ(pages::agentTemplate(std::nullopt, {{"codex", old}}, clients), old);
  EXPECT_EQ(pages::agentTemplate(shippedLine, {}, clients), shippedLine);
  // Codex comes first whatever the map's order.
  const auto both = pages::agentTemplate(shippedLine, {{"claude", claudeLine}, {"codex", old}}, clients);
  EXPECT_EQ(both, launchLine("/n", {"/r/mcp-server/dist/index.js", "--allow-load", "--by", "x"}));

  // Codex still has the old command and script, so it counts as outdated. An agent that differs
  // from the template only in its flags does not, and with no agents nothing can be outdated.
  EXPECT_TRUE(pages::agentsOutdated(both, {{"codex", old}}));
  EXPECT_FALSE(pages::agentsOutdated(both, {{"claude", claudeLine}}));  // flags are not compared
  EXPECT_FALSE(pages::agentsOutdated(both, {}));
  EXPECT_TRUE(pages::agentsOutdated(both, {{"claude", launchLine("/n", {"--by", "y"})}}));  // no script
}

// The journal is in the same daemon folder as the control socket. Without a home in the CLI
// settings the folder comes from ZUNOR_ROOT, which wins over HOME here; once the CLI names a home,
// that one is used for both.
TEST(AgentPaths, TheJournalSitsBesideTheSocketThePaneUses) {
  const Environment env{{"HOME", "/home/u"}, {"ZUNOR_ROOT", "/z"}};
  EXPECT_EQ(pages::agentJournalPath(std::nullopt, env), "/z/daemon/journal.jsonl");
  DailyCLI cli;
  cli.python = "/p";
  cli.script = "/s";
  EXPECT_EQ(pages::agentJournalPath(cli, env), "/z/daemon/journal.jsonl");  // no home: no socket
  cli.home = "/h";
  EXPECT_EQ(pages::agentJournalPath(cli, env), "/h/daemon/journal.jsonl");
  EXPECT_EQ(pages::agentSocket(cli, env), "/h/daemon/control.sock");
}

// The pane's mark asks only whether the tool is installed and registered. The calibration entry
// asks further whether the registration allows measuring, so one agent can look ready in the pane
// and carry a warning there.
TEST(AgentMarks, PaneAndCalibrationEntry) {
  LanguageScope ja("ja");
  struct Case {
    bool installed;
    std::optional<MCPRegistration> registration;
    std::string pane, paneSymbol, entry, entrySymbol;
    // Only the entry's colour is compared, because that is where the missing permission shows as a
    // warning.
    pages::ColourRole entryColour;
  };
  // Holds two other permissions, which shows that only --allow-calibration counts for measuring.
  const auto readOnly = launchLine("/n", {"/i/index.js", "--allow-registration", "--allow-settings"});
  const auto measuring = launchLine("/n", {"/i/index.js", "--allow-calibration"});
  // The first case has a complete registration but no installed tool. Not installed takes
  // precedence, so the registration is not mentioned.
  const std::vector<Case> cases{
      {false, measuring, "未インストール", "", "未インストール", "", pages::ColourRole::secondary},
      {true, readOnly, "登録済み", "checkmark.circle", "登録済み（計測は未許可）", "eye",
       pages::ColourRole::warning},
      {true, measuring, "登録済み", "checkmark.circle", "登録済み", "checkmark.circle",
       pages::ColourRole::ready},
      {true, std::nullopt, "未登録", "", "未登録", "", pages::ColourRole::secondary},
  };
  for (const auto& c : cases) {
    const auto pane = pages::markText(pages::paneMark(c.installed, c.registration.has_value()));
    const auto entry = pages::markText(pages::calibrationMark(c.installed, c.registration));
    EXPECT_EQ(pane.text, c.pane);
    EXPECT_EQ(pane.symbol, c.paneSymbol);
    EXPECT_EQ(entry.text, c.entry);
    EXPECT_EQ(entry.symbol, c.entrySymbol);
    EXPECT_EQ(entry.colour, c.entryColour);
  }
}

// Apply needs a template and no work in progress; after that, either outdated agents or a changed
// choice is enough.
TEST(ApplyRule, EnabledByOutdatedOrAnyDifference) {
  const auto templ = launchLine("/n", {"/r/index.js", "--allow-load", "--by", "x"});
  // Reads the flags and the name back out of the template, so an untouched choice equals it. The
  // last two checks of the test confirm what was read.
  const auto same = AgentChoice::of(templ);
  auto calibration = same;
  calibration.allowCalibration = true;
  auto spaced = same;
  // The added space must count as a change: the name is compared as typed, not trimmed.
  spaced.by = "x ";
  struct Case {
    std::optional<MCPRegistration> templ;
    bool busy, outdated;
    AgentChoice choice;
    bool enabled;
  };
  // The first two cases are outdated and changed as well, yet stay disabled, because a missing
  // template or a busy state overrides both reasons. The next four take the two reasons one at a
  // time.
  const std::vector<Case> cases{
      {std::nullopt, false, true, calibration, false},
      {templ, true, true, calibration, false},
      {templ, false, true, same, true},
      {templ, false, false, same, false},
      {templ, false, false, calibration, true},
      {templ, false, false, spaced, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(pages::applyEnabled(cases[i].templ, cases[i].busy, cases[i].outdated, cases[i].choice),
              cases[i].enabled)
        << i;
  EXPECT_EQ(same.by, "x");
  EXPECT_TRUE(same.allowLoad);
}

// The message's sentences never contradict each other (reading only, yet
// loading) and follow one another as each language writes them.
TEST(ApplyConfirmation, MessagePieces) {
  // The domain is set at build time, so the expected sentences are put together with it and not
  // written out.
  const std::string domain = PIMLAX_COMMUNITY_DOMAIN;
  const std::string load =
      "エージェントがモデルを GPU に Load "
      "したり、取り出したりできるようになります。取り出すと、そのモデルを使っているすべての接続が切れます。";
  const std::string loadEn =
      "Agents will be able to load a model onto the GPU and eject it. Ejecting ends every connection that "
      "uses "
      "that model.";
  const std::string loadZh =
      "智能体将能够把模型 Load 到 GPU 或将其取出。取出后，使用该模型的所有连接都会断开。";
  struct Case {
    const char* language;
    AgentChoice choice;
    std::string message;
  };
  // The permissions and the name are given by position. Reordering them in AgentChoice could still
  // compile and silently test other permissions. The cases cover load alone, search alone and
  // combinations, since the sentence about reading only must disappear as soon as something can be
  // changed.
  const std::vector<Case> cases{
      {"ja", {false, false, false, false, true, "x"}, load},
      {"en", {false, false, false, false, true, "x"}, loadEn},
      {"zh", {false, false, false, false, true, "x"}, loadZh},
      {"ja",
       {false, false, false, true, false, ""},
       "エージェントは読み取りだけできます。" + domain +
           "の公開記録を検索できるようになります（ネットワークを使います）。"},
      {"en",
       {false, false, false, true, false, ""},
       "Agents can only read. Agents can also search public records on " + domain + " (uses the network)."},
      {"ja",
       {false, true, true, false, false, "x"},
       "エージェントが GPU にモデルを載せて計測したり、計測したプロファイルを次回の Load "
       "に採用したりできるようになります。"},
      {"en",
       {false, false, true, true, true, "x"},
       "Agents will be able to add models to the list (no Load). " + loadEn +
           " Agents can also search public records on " + domain + " (uses the network)."},
      {"zh",
       {false, false, true, false, true, "x"},
       "智能体将能够把模型注册到列表中（不会 Load）。" + loadZh},
  };
  for (const auto& c : cases) {
    // One scope per case, so each message is built in its own language and nothing carries over to
    // the next.
    LanguageScope language(c.language);
    EXPECT_EQ(pages::confirmation("apply", c.choice).message, c.message) << c.language;
  }
  LanguageScope ja("ja");
  // The first argument picks the wording: "apply" asks about changing permissions, while an
  // agent's id asks about registering that agent.
  const auto apply = pages::confirmation("apply", {});
  EXPECT_EQ(apply.title, "エージェントの許可を変更しますか？");
  EXPECT_EQ(apply.button, "変更");
  const auto reg = pages::confirmation("claude", {});
  EXPECT_EQ(reg.title, "このエージェントに MCP を登録しますか？");
  EXPECT_EQ(reg.button, "登録");
}

TEST(LaneOwnerRows, MenusNameFieldAndDialogs) {
  LanguageScope ja("ja");
  // The menu offers a fixed list in a fixed order, less the names that are already writers. A
  // writer outside the list, such as "x", removes nothing. When all are taken the menu is empty.
  EXPECT_EQ(pages::addableWriters({}),
            (std::vector<std::string>{"operator", "claude", "sd-agent", "pytorch-agent", "codex"}));
  EXPECT_EQ(pages::addableWriters({"codex", "x", "operator"}),
            (std::vector<std::string>{"claude", "sd-agent", "pytorch-agent"}));
  EXPECT_TRUE(pages::addableWriters({"operator", "claude", "sd-agent", "pytorch-agent", "codex"}).empty());

  const std::vector<std::string> writers{"claude"};
  struct Name {
    std::string typed;
    std::optional<std::string> accepted;
  };
  // The name is trimmed first and judged afterwards. Tabs and the ideographic space U+3000 at the
  // ends are removed, but a space inside refuses the name. 64 characters are accepted and 65 are
  // not, and an existing writer cannot be added twice.
  const std::vector<Name> names{{"", std::nullopt},
                                {"a b", std::nullopt},
                                {std::string(65, 'a'), std::nullopt},
                                {std::string(64, 'a'), std::string(64, 'a')},
                                {"claude", std::nullopt},
                                {" alice\t", "alice"},
                                {"\u3000bob\u3000", "bob"}};
  for (const auto& n : names) EXPECT_EQ(pages::acceptedCustomName(n.typed, writers), n.accepted) << n.typed;

  // Allowing and removing differ in more than their words: only the removal is marked destructive,
  // which the dialog can use to present it differently.
  const auto add = pages::ownerEditText("sd", "alice", true);
  EXPECT_EQ(add.title, "alice に sd の変更を許しますか？");
  EXPECT_EQ(add.button, "許可");
  EXPECT_FALSE(add.destructive);
  const auto remove = pages::ownerEditText("sd", "codex", false);
  EXPECT_EQ(remove.title, "sd の書き込み権限から codex を外しますか？");
  EXPECT_EQ(remove.button, "外す");
  EXPECT_TRUE(remove.destructive);
  EXPECT_EQ(remove.message, "daemon は次の依頼から新しい一覧で判定します。");

  // The typed name may have blanks around it but must otherwise match exactly, including case. An
  // empty field never confirms.
  EXPECT_TRUE(pages::lockoutConfirmed(" sd ", "sd"));
  EXPECT_TRUE(pages::lockoutConfirmed("\tsd", "sd"));
  EXPECT_FALSE(pages::lockoutConfirmed("SD", "sd"));
  EXPECT_FALSE(pages::lockoutConfirmed("", "sd"));
}

TEST(ActivityRows, OutcomeKindAndRequester) {
  LanguageScope ja("ja");
  struct Case {
    std::optional<std::int64_t> rc;
    bool cancelled;
    std::string text;
    pages::ColourRole colour;
  };
  using C = pages::ColourRole;
  // The code decides before the cancel mark does. A run marked as cancelled that still ended with
  // 0 is shown as completed, and only code 4 together with the mark reads as stopped.
  const std::vector<Case> cases{{std::nullopt, false, "実行中", C::busy},
                                {4, true, "中止", C::secondary},
                                {0, true, "完了", C::ready},
                                {1, false, "失敗", C::error}};
  for (const auto& c : cases) {
    AgentActivity a;
    a.rc = c.rc;
    a.cancelled = c.cancelled;
    const auto outcome = pages::activityOutcome(a);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.colour, c.colour);
  }
  AgentActivity calibration;
  calibration.kind = "calibration";
  calibration.model = "m";
  calibration.by = "codex";
  AgentActivity adoption;
  adoption.kind = "adoption";
  EXPECT_EQ(pages::activityKind(calibration), "計測 · m");
  EXPECT_EQ(pages::activityKind(adoption), "プロファイル採用 · —");
  EXPECT_EQ(pages::activityRequester(calibration), "codex");
  EXPECT_EQ(pages::activityRequester(adoption), "—");
}

// A service that answers each op from a table; it records the ops sent.
struct ScriptedPairing {
  // An op without an entry here is refused, so a case lists only the replies it needs.
  std::map<std::string, DaemonClient::Result<json>> replies;
  std::vector<std::string> sent;
  // The returned function keeps a pointer to this object, so the object must outlive it and must
  // not be moved while the function is in use.
  pages::PairingCall call() {
    return [this](const std::string& op, const json&) -> DaemonClient::Result<json> {
      // Recorded before the lookup, so refused ops appear in the list too.
      sent.push_back(op);
      const auto found = replies.find(op);
      // The refusal has the same code and words an unknown op gets, which is what the
      // "unsupported" case below depends on.
      if (found == replies.end())
        return DaemonClient::Failure::makeRefused("INVALID_REQUEST", "unknown kind, id or op");
      return found->second;
    };
  }
};

// The run asks for the code first and for the list of paired agents only if pairing is enabled.
// Each case therefore checks the ops sent as well as the contents, because a needless request
// would not show in the contents.
TEST(PairingRun, ContentsForEachReply) {
  LanguageScope ja("ja");
  const std::string code(64, 'a');
  const json enabled{{"code", code},
                     {"enabled", true},
                     {"pair_url", "http://127.0.0.1:9/pair"},
                     {"mcp_url", "http://127.0.0.1:9/mcp"}};
  const json listed{{"pairings", json::array({{{"agent_id", "t1"}, {"label", "x"}, {"paired_at", 5}}})}};
  using R = DaemonClient::Result<json>;
  struct Case {
    std::string name;
    std::map<std::string, R> replies;
    // Whether the code's reply could be used at all. A disabled service still counts, as its reply
    // is complete.
    bool pairing;
    std::size_t agents;
    std::optional<std::string> problem;
    std::vector<std::string> sent;
  };
  // Two cases share the code INVALID_REQUEST. Only the words for an unknown op lead to the hint
  // about a newer daemon; any other refusal is shown as it came. A failing list keeps the pairing
  // already read and adds the problem beside it, while a reply without "enabled" is treated as
  // unreadable.
  const std::vector<Case> cases{
      {"unreachable",
       {{"mcp.pairing.code", R(DaemonClient::Failure::makeUnreachable("connect: No such file"))}},
       false,
       0,
       "zuNOR daemon unreachable: connect: No such file",
       {"mcp.pairing.code"}},
      {"disabled",
       {{"mcp.pairing.code", R(json{{"code", code}, {"enabled", false}})}},
       true,
       0,
       std::nullopt,
       {"mcp.pairing.code"}},
      {"no enabled",
       {{"mcp.pairing.code", R(json{{"code", code}})}},
       false,
       0,
       "daemon の応答を読めません",
       {"mcp.pairing.code"}},
      {"unsupported",
       {},
       false,
       0,
       "この daemon は MCP（HTTP）ペアリングに未対応です。新しい daemon の install 後に使えます。",
       {"mcp.pairing.code"}},
      {"other refusal",
       {{"mcp.pairing.code",
         R(DaemonClient::Failure::makeRefused("INVALID_REQUEST", "no parameters accepted"))}},
       false,
       0,
       "INVALID_REQUEST: no parameters accepted",
       {"mcp.pairing.code"}},
      {"list fails",
       {{"mcp.pairing.code", R(enabled)},
        {"mcp.pairings.list", R(DaemonClient::Failure::makeRefused("INTERNAL", "boom"))}},
       true,
       0,
       "INTERNAL: boom",
       {"mcp.pairing.code", "mcp.pairings.list"}},
      {"good",
       {{"mcp.pairing.code", R(enabled)}, {"mcp.pairings.list", R(listed)}},
       true,
       1,
       std::nullopt,
       {"mcp.pairing.code", "mcp.pairings.list"}},
  };
  for (const auto& c : cases) {
    // A new service for each case, so the list of sent ops starts empty.
    ScriptedPairing service{c.replies, {}};
    const auto contents = pages::runPairing(service.call(), std::nullopt, json::object());
    EXPECT_EQ(contents.pairing.has_value(), c.pairing) << c.name;
    EXPECT_EQ(contents.agents.size(), c.agents) << c.name;
    EXPECT_EQ(contents.problem, c.problem) << c.name;
    EXPECT_EQ(service.sent, c.sent) << c.name;
  }
  // A refused revoke stops the run with its own words; the code is not read.
  ScriptedPairing revoked{
      {{"mcp.pairings.revoke", R(DaemonClient::Failure::makeRefused("INVALID_REQUEST", "unknown agent_id"))},
       {"mcp.pairing.code", R(enabled)}},
      {}};
  // The change is sent before anything is read. The code's reply is on offer here, so its absence
  // from the sent list shows that the run stopped by itself.
  const auto contents = pages::runPairing(revoked.call(), "mcp.pairings.revoke", json{{"agent_id", "t1"}});
  EXPECT_EQ(contents.problem, "INVALID_REQUEST: unknown agent_id");
  EXPECT_EQ(revoked.sent, std::vector<std::string>{"mcp.pairings.revoke"});
}

TEST(PairingRows, MaskTitleAndDetail) {
  const std::string sixteen = "••••••••••••••••";
  // The mask is sixteen dots for a code of 64 characters and for one of two, so it does not follow
  // the code's length.
  EXPECT_EQ(pages::pairingCodeText(std::string(64, 'f'), false), sixteen);
  EXPECT_EQ(pages::pairingCodeText("ab", false), sixteen);
  EXPECT_EQ(pages::pairingCodeText("ab", true), "ab");
  EXPECT_EQ(pages::pairedAgentTitle({"t1", "x", 1}), "x");
  // The title shows an empty label as it is, while the name used in questions falls back to the
  // id, since a question must say which agent it means. A missing label falls back to the id in
  // both.
  EXPECT_EQ(pages::pairedAgentTitle({"t1", "", 1}), "");
  EXPECT_EQ(pages::pairedAgentTitle({"t1", std::nullopt, 1}), "t1");
  EXPECT_EQ(pages::pairedAgentName({"t1", "x", 1}), "x");
  EXPECT_EQ(pages::pairedAgentName({"t1", "", 1}), "t1");
  EXPECT_EQ(pages::pairedAgentName({"t1", std::nullopt, 1}), "t1");
  EXPECT_EQ(pages::pairedAgentDetail({"t1", "x", 1}, "2026/12/13 9:00"), "t1 · 2026/12/13 9:00");
  // Without a date the separator goes as well, leaving just the id.
  EXPECT_EQ(pages::pairedAgentDetail({"t1", "x", std::nullopt}, std::nullopt), "t1");
  // A label or id that would reorder or hide the row shows what it holds, in the row and the question.
  const MCPPairedAgent evil{"t\u202e2", "<b>x</b> \u202eevil", 1};
  EXPECT_EQ(pages::pairedAgentTitle(evil), "<b>x</b> \\u{202e}evil");
  EXPECT_EQ(pages::pairedAgentName(evil), "<b>x</b> \\u{202e}evil");
  EXPECT_EQ(pages::pairedAgentDetail(evil, std::nullopt), "t\\u{202e}2");
  // U+2800 is a blank Braille pattern. It counts as a character but draws nothing, so a label made
  // of it would look empty without the rewriting.
  EXPECT_EQ(pages::pairedAgentName({"t1", "\u2800", 1}), "\\u{2800}");
  AgentActivity asked;
  asked.by = "a\u202eb";
  EXPECT_EQ(pages::activityRequester(asked), "a\\u{202e}b");
}

TEST(CalibrationSection, StartLanguageAndCopyLabel) {
  EXPECT_TRUE(pages::promptStartsJapanese({"ja-JP", "en"}));
  // Only the first preferred language decides. Japanese in second place does not start the prompt
  // in Japanese, and neither does an empty list.
  EXPECT_FALSE(pages::promptStartsJapanese({"en-US", "ja"}));
  EXPECT_FALSE(pages::promptStartsJapanese({}));
  // One label serves both copy buttons and remembers the last one clicked. A timer clears it only
  // if it belongs to that button.
  pages::CopyLabel label;
  label.clicked("prompt");
  label.clicked("command");
  label.expired("prompt");  // the first button's timer leaves the second alone
  EXPECT_EQ(label.copied, "command");
  label.expired("command");
  EXPECT_EQ(label.copied, std::nullopt);
}

// Joins with line breaks between the entries and none at the end. An empty entry makes a blank
// line. In the lists below, neighbouring literals without a comma form one entry, so a lost comma
// would merge two lines of the prompt.
std::string promptLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// Compares the full text, so a change to any sentence has to be made here too. These sentences
// carry the limits the agent is asked to respect, and a partial check could miss the loss of one.
TEST(CalibrationPrompt, WholeTextInBothLanguages) {
  const std::string english = promptLines({
      "Calibrate the zuNOR model \"abc\" on this Mac through the MCP server \"zunor\".",
      "",
      "The configuration I am looking at: Context 32768 tokens; placement R9700 30 layers; speculative_mode "
      "glm_mtp. The model's saved settings may differ, so pass these explicitly when you ask about them.",
      "",
      "1. Start with pimlax_get_status and pimlax_list_models, then read pimlax_get_calibration and "
      "pimlax_get_settings for this model.",
      "2. Ask me which Context and which priority (speed, Mac memory or VRAM) I want.",
      "3. Ask zunor_plan about each condition you want to try. It saves nothing and uses no GPU. A condition "
      "it "
      "reports as unqualified_explorable, locally_failed, unsupported or excluded cannot be loaded: say so "
      "and "
      "do not try to load it. unvalidated_loadable can be loaded, but this exact Context and placement has "
      "not "
      "been verified: tell me so.",
      "4. Measure only with pimlax_run_calibration, and only within what I authorised. A job ID is a "
      "submission, not a result: poll pimlax_get_operation, then read pimlax_get_calibration again.",
      "5. Never retry a failed or uncertain mutation, and never recover, reset or power-cycle a GPU. Stop "
      "and "
      "report to me instead.",
      "6. Community records (zunor_search_community) are hints only, never proof for this Mac.",
      "7. Adopt a setting (pimlax_adopt_profile) only after I confirm it.",
      "",
      "If a tool you need is missing, tell me which permission to turn on in zuNOR Settings > Agents; do not "
      "work around it. Answer in my language.",
  });
  // Context is printed as plain digits, 32768, without grouping, and the placement text is
  // inserted as given. The last argument chooses Japanese.
  EXPECT_EQ(calibrationAgentPrompt("abc", 32768, "R9700 30 layers", SpeculativeMode::glmMtp, false), english);

  // Uses a different model, Context, placement and mode than the English text, so a value fixed
  // inside either version would be noticed.
  const std::string japanese = promptLines({
      "この Mac の zuNOR モデル「m」を、MCP サーバー「zunor」を使ってキャリブレーションしてください。",
      "",
      "今見ている構成：Context 131072 tokens、配置 amd_layers=0、speculative_mode "
      "off。モデルに保存済みの設定とは違うことがあるので、条件を問い合わせるときはこの値を明示してください。",
      "",
      "1. まず pimlax_get_status と pimlax_list_models を呼び、次にこのモデルの pimlax_get_calibration と "
      "pimlax_get_settings を読んでください。",
      "2. どの Context で、何を優先するか（速さ、Mac のメモリ、VRAM）を私に聞いてください。",
      "3. 試したい条件は zunor_plan で問い合わせてください。何も保存されず、GPU "
      "も使いません。unqualified_explorable、locally_failed、unsupported、excluded と返る条件は Load "
      "できません。そう伝えて、Load は試さないでください。unvalidated_loadable は Load できますが、この "
      "Context・配置そのものは未検証です。そのことを私に伝えてください。",
      "4. 計測は pimlax_run_calibration だけを使い、私が許可した範囲でだけ行ってください。ジョブ ID "
      "は受付であって結果ではありません。pimlax_get_operation で完了を確かめてから、pimlax_get_calibration "
      "を読み直してください。",
      "5. 失敗した操作や結果が不明な操作をやり直さないでください。GPU "
      "の回復、リセット、電源の入れ直しもしないでください。止まって私に報告してください。",
      "6. コミュニティの記録（zunor_search_community）は参考にとどめ、この Mac "
      "での証明として扱わないでください。",
      "7. 設定の採用（pimlax_adopt_profile）は、私が確認してから行ってください。",
      "",
      "必要なツールが無い場合は、zuNOR の「設定 › "
      "エージェント」でどの許可を入れればよいかを教えてください。別の方法で回避しないでください。",
  });
  EXPECT_EQ(calibrationAgentPrompt("m", 131072, "amd_layers=0", SpeculativeMode::off, true), japanese);
}

// The summary names each device with its layers. An explicit split is shown by itself; a split
// worked out from amd_layers also shows the setting it came from.
TEST(PlacementSummary, ExplicitDerivedUnknownAndNone) {
  const auto plan = plan_fixtures::load("split.json");
  using plan_fixtures::M;
  using plan_fixtures::R;
  const auto explicitSplit = plan_fixtures::explicitSettings(plan_fixtures::split({{R, 30}, {M, 19}}, plan));
  EXPECT_EQ(plan.placementSummary(explicitSplit), "R9700 30 layers + Apple M3 19 layers");
  // From amd_layers=30 alone the plan derives the remaining 19 layers for the second device,
  // giving the same split as above plus the note in brackets.
  EXPECT_EQ(plan.placementSummary(plan_fixtures::settings(30)),
            "R9700 30 layers + Apple M3 19 layers (amd_layers=30)");
  auto unknown = explicitSplit;
  // A device the plan does not know is shown by its raw id, so its 19 layers stay visible.
  unknown.gpuPlacement->devices[1].device_id = "pci:dead:beef:01";
  EXPECT_EQ(plan.placementSummary(unknown), "R9700 30 layers + pci:dead:beef:01 19 layers");
  // An empty plan has no devices to name, so only the setting itself is left to show.
  EXPECT_EQ(PlacementPlan{}.placementSummary(plan_fixtures::settings(0)), "amd_layers=0");
}

}  // namespace

namespace {

// Runs the same prompt and summary through the probe's commands. Only the beginning and end of the
// prompt are compared, since the whole text is checked above.
TEST(ProbeAgentVerbs, PromptAndPlacementSummaryLines) {
  const auto english = probe_runner::line({"calibration-prompt", "abc", "32768", "P", "off", "en"});
  // The empty default turns a missing "prompt" into a failed comparison that prints what came
  // back, not an exception.
  const std::string prompt = english.value("prompt", "");
  EXPECT_TRUE(
      prompt.starts_with("Calibrate the zuNOR model \"abc\" on this Mac through the MCP server \"zunor\".\n\n"
                         "The configuration I am looking at: Context 32768 tokens; placement P; "
                         "speculative_mode off. The model's saved settings"))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("Answer in my language.")) << prompt;
  const auto japanese = probe_runner::line({"calibration-prompt", "abc", "131072", "P", "off", "ja"});
  // Looks in the middle of the text, where Context, placement and mode are filled in; finding them
  // also shows that "ja" selected the Japanese version.
  EXPECT_NE(japanese.value("prompt", "")
                .find("Context 131072 tokens、配置 P、speculative_mode off。モデルに保存済みの設定とは"),
            std::string::npos);

  // The probe gets the plan as a file path and the settings as JSON text. The extra
  // default_max_tokens has no effect on the summary, which equals the one derived from
  // amd_layers=30 above.
  const std::string plan = std::string(PIMLAX_DAILY_FIXTURES) + "/plan/split.json";
  EXPECT_EQ(
      probe_runner::line({"placement-summary", plan, "{\"amd_layers\": 30, \"default_max_tokens\": 4096}"}),
      (nlohmann::json{{"summary", "R9700 30 layers + Apple M3 19 layers (amd_layers=30)"}}));
}

}  // namespace
