/*
 * Builds the message a user hands to a coding agent to start a calibration. The function writes an
 * opening that names the model, the server and the configuration on screen, then attaches the
 * fixed closing of the same language, which holds the numbered working rules. Nothing is looked up
 * or stored, so equal arguments give equal text.
 */
#include "agents/calibration_prompt.h"

#include "agents/mcp_registration.h"

namespace {

// Starts with the full stop of the sentence that the opening leaves unfinished after the mode. The
// tool names and the condition words are plain text that the compiler cannot check against the
// server, so a renamed tool has to be changed here and in the English closing.
constexpr std::string_view japaneseClosing =
    "。モデルに保存済みの設定とは違うことがあるので、条件を問い合わせるときはこの値を明示してください。\n"
    "\n"
    "1. まず pimlax_get_status と pimlax_list_models を呼び、次にこのモデルの pimlax_get_calibration と "
    "pimlax_get_settings を読んでください。\n"
    "2. どの Context で、何を優先するか（速さ、Mac のメモリ、VRAM）を私に聞いてください。\n"
    "3. 試したい条件は zunor_plan で問い合わせてください。何も保存されず、GPU "
    "も使いません。unqualified_explorable、locally_failed、unsupported、excluded と返る条件は Load "
    "できません。そう伝えて、Load は試さないでください。unvalidated_loadable は Load できますが、この "
    "Context・配置そのものは未検証です。そのことを私に伝えてください。\n"
    "4. 計測は pimlax_run_calibration だけを使い、私が許可した範囲でだけ行ってください。ジョブ ID "
    "は受付であって結果ではありません。pimlax_get_operation で完了を確かめてから、pimlax_get_calibration "
    "を読み直してください。\n"
    "5. 失敗した操作や結果が不明な操作をやり直さないでください。GPU "
    "の回復、リセット、電源の入れ直しもしないでください。止まって私に報告してください。\n"
    "6. コミュニティの記録（zunor_search_community）は参考にとどめ、この Mac "
    "での証明として扱わないでください。\n"
    "7. 設定の採用（pimlax_adopt_profile）は、私が確認してから行ってください。\n"
    "\n"
    "必要なツールが無い場合は、zuNOR の「設定 › "
    "エージェント」でどの許可を入れればよいかを教えてください。別の方法で回避しないでください。";

// Carries the same seven steps in the same order as the Japanese closing, so a rule changed in one
// belongs in the other too. The request to answer in the user's language stands only here, because
// this text serves each user for whom japanese is false, whatever they read.
constexpr std::string_view englishClosing =
    ". The model's saved settings may differ, so pass these explicitly when you ask about them.\n"
    "\n"
    "1. Start with pimlax_get_status and pimlax_list_models, then read pimlax_get_calibration and "
    "pimlax_get_settings for this model.\n"
    "2. Ask me which Context and which priority (speed, Mac memory or VRAM) I want.\n"
    "3. Ask zunor_plan about each condition you want to try. It saves nothing and uses no GPU. A condition "
    "it "
    "reports as unqualified_explorable, locally_failed, unsupported or excluded cannot be loaded: say so and "
    "do "
    "not try to load it. unvalidated_loadable can be loaded, but this exact Context and placement has not "
    "been "
    "verified: tell me so.\n"
    "4. Measure only with pimlax_run_calibration, and only within what I authorised. A job ID is a "
    "submission, "
    "not a result: poll pimlax_get_operation, then read pimlax_get_calibration again.\n"
    "5. Never retry a failed or uncertain mutation, and never recover, reset or power-cycle a GPU. Stop and "
    "report to me instead.\n"
    "6. Community records (zunor_search_community) are hints only, never proof for this Mac.\n"
    "7. Adopt a setting (pimlax_adopt_profile) only after I confirm it.\n"
    "\n"
    "If a tool you need is missing, tell me which permission to turn on in zuNOR Settings > Agents; do not "
    "work "
    "around it. Answer in my language.";

}  // namespace

std::string calibrationAgentPrompt(std::string_view model, std::int64_t contextTokens,
                                   std::string_view placement, SpeculativeMode speculativeMode,
                                   bool japanese) {
  // std::to_string of an integer is locale-free: no grouping, ever.
  const std::string context = std::to_string(contextTokens);
  // The model and placement go in exactly as given. A Context of 8192 appears as "Context 8192
  // tokens" in both languages, without a thousands separator that an agent might copy into a tool
  // argument.
  std::string text;
  if (japanese) {
    text.append("この Mac の zuNOR モデル「")
        .append(model)
        .append("」を、MCP サーバー「")
        .append(mcpServerName);
    text.append("」を使ってキャリブレーションしてください。\n\n今見ている構成：Context ").append(context);
    text.append(" tokens、配置 ")
        .append(placement)
        .append("、speculative_mode ")
        .append(wireName(speculativeMode));
    text.append(japaneseClosing);
  } else {
    text.append("Calibrate the zuNOR model \"")
        .append(model)
        .append("\" on this Mac through the MCP server \"");
    text.append(mcpServerName).append("\".\n\nThe configuration I am looking at: Context ").append(context);
    text.append(" tokens; placement ")
        .append(placement)
        .append("; speculative_mode ")
        .append(wireName(speculativeMode));
    // The opening must end directly after the mode's name, since the closing supplies the full
    // stop.
    text.append(englishClosing);
  }
  return text;
}
