/*
 * Decides from plain values what the page of one model shows and which store call each of its
 * buttons makes. modelActionFlags first reduces the plan, the draft and the store's answers to a
 * few flags; modelActions then picks one of three button sets from the row and the running state,
 * and enables each button by those flags. The remaining public functions stand apart from that
 * path and turn optional inputs into a line, a section or a settings value. Nothing is kept
 * between calls, so a caller asks again whenever an input changes.
 */
#include "pages/model_detail.h"

#include <algorithm>

#include "l10n/localized.h"
#include "records/model_http_profile.h"
#include "records/shown_text.h"

namespace pages {

using l10n::L;

ModelActionFlags modelActionFlags(const ModelActionInputs& in) {
  ModelActionFlags flags;
  flags.busy = in.busy;
  // Without both a plan and a draft, accepted, loadable and ownerReady stay false, which disables
  // every button that saves or loads.
  const bool both = in.plan && in.draft;
  if (both) {
    // A configuration-only plan skips the check of the profile JSON, so a profile error cannot
    // block saving it.
    const bool profileValid =
        in.plan->configurationOnly || !ModelHTTPProfile::error(in.draft->httpProfileJSON).has_value();
    flags.accepted = in.plan->accepts(*in.draft) && profileValid;
    flags.loadable = in.plan->canLoad(*in.draft);
  }
  if (in.plan) {
    const ModelSettings initial = ModelSettings::initial(*in.plan);
    // A missing draft counts as changed. The binding counts only when it is explicitly false: an
    // absent value is not a mismatch.
    flags.changed = !in.draft || *in.draft != initial || in.plan->settings != initial ||
                    in.plan->settings.httpProfileBindingMatches == std::optional<bool>(false);
  }
  // Calling an empty std::function throws, so both are tested before use. A refusal text from
  // calibrationRefusal ends the matter, and canLoadOwner is then not asked.
  if (both && in.calibrationRefusal && in.canLoadOwner && !in.calibrationRefusal(*in.plan, *in.draft)) {
    std::optional<NativeRuntimeTarget> target;
    // A target is worked out only for a draft that places GPUs itself; otherwise canLoadOwner gets
    // none.
    if (in.draft->gpuPlacement) target = in.plan->nativeRuntime(*in.draft);
    // The model's name is passed only when settings changed, so canLoadOwner can tell a reload
    // with new settings from a plain load.
    const std::optional<std::string> reloading =
        flags.changed ? std::optional<std::string>(in.plan->model) : std::nullopt;
    flags.ownerReady = in.canLoadOwner(in.plan->metal, target, reloading);
  }
  return flags;
}

namespace {

// The status arrives as a pointer to an optional, so both the pointer and the value behind it are
// tested before the model is read.
std::optional<std::string> modelDetailStatusModel(const ModelActionInputs& in) {
  if (!in.status || !*in.status) return std::nullopt;
  return (*in.status)->model;
}

// A Metal row goes by the busy flag alone. For other rows canStop is enough; failing that, a
// deferred eject needs a status that names this very model, so a status for model "b" leaves the
// button on the page of "a" disabled.
bool modelDetailEjectEnabled(const ModelActionInputs& in) {
  if (in.row.metal) return !in.busy;
  if (in.canStop) return true;
  return in.canDeferEject && modelDetailStatusModel(in) == std::optional<std::string>(in.id);
}

}  // namespace

ModelActions modelActions(const ModelActionInputs& in) {
  ModelActions out;
  out.flags = modelActionFlags(in);
  const ModelActionFlags& f = out.flags;
  // An unregistered row returns before the running flag is looked at, so it gets the registering
  // buttons whatever that flag says.
  if (!in.row.registered) {
    out.set = ModelActionSet::unregistered;
    out.buttons.push_back({in.row.configurationOnly ? L("登録して構成を作る") : L("登録のみ"), false,
                           !f.busy && f.accepted && in.row.supported, ModelActionCall::save});
    // The loading buttons do not test busy themselves: they rest on ownerReady, and so on what
    // canLoadOwner answers.
    out.buttons.push_back({L("登録して Load"), true,
                           f.ownerReady && f.accepted && f.loadable && in.row.supported,
                           ModelActionCall::saveAndLoad});
    return out;
  }
  const ModelActionButton save{L("保存"), false, !f.busy && f.accepted && f.changed, ModelActionCall::save};
  if (in.running) {
    out.set = ModelActionSet::running;
    out.buttons.push_back(save);
    out.buttons.push_back({"Eject", false, modelDetailEjectEnabled(in), ModelActionCall::eject});
    // Reloading requires a change, so a running model with untouched settings offers only Eject.
    out.buttons.push_back({L("保存して再読み込み"), false,
                           f.ownerReady && f.accepted && f.loadable && f.changed,
                           ModelActionCall::saveAndLoad});
    return out;
  }
  out.set = ModelActionSet::stopped;
  out.buttons.push_back(save);
  std::string label = "Load";
  // The label speaks of switching when the status yields a model, but a Metal plan keeps the plain
  // "Load".
  if (!(in.plan && in.plan->metal) && modelDetailStatusModel(in)) label = L("切替えて Load");
  // Changed settings are saved on the way to loading; unchanged ones need only the load call.
  out.buttons.push_back({label, true, f.accepted && f.ownerReady && f.loadable,
                         f.changed ? ModelActionCall::saveAndLoad : ModelActionCall::load});
  return out;
}

// The first state that fits wins, so the order matters: running hides loading, and loading hides
// the registration state. Only running is drawn green.
StateLine modelStateLine(const std::optional<ModelRow>& row, bool running, bool loading) {
  if (!row) return {};
  if (running) return {L("稼働中"), true};
  if (loading) return {L("読み込み中"), false};
  if (row->registered) return {row->added ? L("登録済み・未検証") : L("登録済み"), false};
  if (row->supported) {
    // Without a source the brackets would stand empty: say what registering gives instead.
    if (!row->source || row->source->empty()) return {L("未登録（登録すると Load できます）"), false};
    return {L("未登録（%@）", *row->source), false};
  }
  return {L("このアーキテクチャは非対応です"), false};
}

std::string progressCaption(bool running, const std::optional<std::string>& command) {
  if (running) return L("ロード済み");
  if (command) return *command;
  return L("未ロード");
}

bool showsLoadProgress(const std::optional<DailyStatus>& status, bool loading) {
  return status && status->load && loading;
}

CalibrationRule calibrationRule(const std::optional<ModelRow>& row, const std::optional<PlacementPlan>& plan,
                                const std::optional<ModelSettings>& draft, bool busy, bool canStart,
                                const std::optional<std::string>& calibrationStartRefusal) {
  CalibrationRule rule;
  if (!row || !row->registered || !plan) return rule;
  // A draft with its own GPU placement hides the section of a plan that can split, but never that
  // of a configuration-only plan. The latter is shown yet cannot be measured.
  rule.shown = plan->configurationOnly || (plan->canSplit() && (!draft || !draft->gpuPlacement));
  rule.canAdopt = !busy;
  rule.canMeasure = canStart && !plan->configurationOnly && !calibrationStartRefusal;
  return rule;
}

std::optional<EngineSection> engineSection(const std::optional<ModelEngines>& engines) {
  // A choice needs two engines: {"llama"} gives no section, while {"vllm", "llama"} gives auto,
  // llama.cpp and vLLM, in that fixed order whatever the order of the available list.
  if (!engines || engines->available.size() < 2) return std::nullopt;
  EngineSection section;
  section.options.push_back({"auto", "auto"});
  const auto offers = [&](const char* value) {
    return std::find(engines->available.begin(), engines->available.end(), value) != engines->available.end();
  };
  if (offers("llama")) section.options.push_back({"llama.cpp", "llama"});
  if (offers("vllm")) section.options.push_back({"vLLM", "vllm"});
  section.saved = engines->saved;
  section.vllmNote = engines->saved == "vllm";
  return section;
}

std::optional<MetalAgentLines> metalAgentLines(const std::optional<PlacementPlan>& plan) {
  if (!plan || !plan->metal) return std::nullopt;
  if (plan->mmproj)
    return MetalAgentLines{
        L("Context 8192 / Max output 1024 推奨。画像・履歴も含むため余裕を残してください。"),
        "Harness: input: [text, image] · OpenAI Chat Completions"};
  return MetalAgentLines{L("Context 8192 / Max output 1024 推奨。会話履歴も含むため余裕を残してください。"),
                         "Harness: input: [text] · OpenAI Chat Completions"};
}

std::optional<AgentSettingsRecommendation> agentRecommendationFor(
    const std::string& id, const std::optional<AgentSettingsRecommendation>& recommendation) {
  if (recommendation && recommendation->model == id) return recommendation;
  return std::nullopt;
}

std::vector<DailyStatus::Section> runningSections(const std::optional<DailyStatus>& status, bool running,
                                                  const std::optional<PlacementPlan>& plan) {
  std::vector<DailyStatus::Section> kept;
  if (!running || (plan && plan->metal) || !status) return kept;
  // Titles are compared as looked-up text, so a section is kept only if its title was made in the
  // language these lookups use now.
  const std::string titles[] = {L("モデル"), L("セッション"), L("直近のリクエスト")};
  for (const auto& section : status->sections)
    if (std::find(std::begin(titles), std::end(titles), section.title) != std::end(titles))
      kept.push_back(section);
  return kept;
}

// The plan's address counts only for a Metal plan, and comes before the status's and then the
// client's. When only the client address is known, it is shown but the copied text is empty.
APIRow apiRow(const std::optional<PlacementPlan>& plan, const std::optional<DailyStatus>& status,
              const std::optional<std::string>& clientBaseURL, bool running) {
  const bool metal = plan && plan->metal;
  const std::optional<std::string> planAPI = metal ? plan->api : std::nullopt;
  const std::optional<std::string> statusAPI = status ? status->api : std::nullopt;
  APIRow row;
  if (planAPI)
    row.shown = *planAPI;
  else if (statusAPI)
    row.shown = *statusAPI;
  else if (clientBaseURL)
    row.shown = *clientBaseURL;
  else
    row.shown = "API —";
  // The copy takes the address of what runs, never the client settings.
  row.copied = (metal ? planAPI : statusAPI).value_or("");
  row.canCopy = running;
  return row;
}

std::string outputPaneText(const std::string& output) {
  // The log of the last action, tools' output included: its latest lines, as a terminal left them.
  std::string shown = records::boundedText(output, {20000, 400, records::TextBound::Keep::end}).text;
  return shown.empty() ? "—" : shown;
}

ModelSettings fallbackSettings() { return ModelSettings(0, std::nullopt, std::nullopt, -1, 300); }

ModelSettings formSettings(const std::optional<ModelSettings>& draft,
                           const std::optional<PlacementPlan>& plan) {
  if (draft) return *draft;
  if (plan) return ModelSettings::initial(*plan);
  return fallbackSettings();
}

// The plan is read only for a supported row and the engines only for a registered one; the
// initialiser follows the field order of ShownReads.
ShownReads shownReads(const std::optional<ModelRow>& row) {
  if (!row) return {};
  return {row->supported, row->registered};
}

}  // namespace pages
