/*
 * Decides what the configuration editor shows and allows. `configDetailValues` first derives from
 * the plan, the draft and the connected GPUs what can be saved or loaded; `configDetailView` then
 * combines those values with the same facts into the status, buttons, tooltip and notices. Both
 * calls should get the same facts, because the view relies on the values agreeing with them. The
 * name functions apply to the typed name: trim it, see whether it differs, then look for a clash
 * or a broken rule. Nothing here keeps state.
 */
#include "pages/config_detail.h"

#include <algorithm>

#include "configs/plan_config_gpus.h"
#include "l10n/localized.h"
#include "records/texts.h"
#include "status/draft_unavailable_reason.h"
#include "unicode/blanks.h"
#include "unicode/normalization.h"
#include "unicode/shown_names.h"

namespace pages {

ConfigDetailValues configDetailValues(const ConfigDetailFacts& facts) {
  ConfigDetailValues v;
  // Plan and draft are needed together. With only one of them, the stored configuration can still
  // tell which GPUs are missing, but `saveable` and `loadable` stay false.
  if (facts.plan && facts.settings) {
    const auto& plan = *facts.plan;
    const auto& settings = *facts.settings;
    const auto chosen = configGPUs(plan, settings);
    // An empty `known` list skips the comparison, so no chosen GPU is then reported as missing.
    if (!plan.known.empty()) {
      for (const auto& gpu : chosen) {
        const bool present = std::any_of(facts.gpus.begin(), facts.gpus.end(),
                                         [&](const GPUDevice& d) { return d.device_id == gpu.device_id; });
        if (!present) v.missingGPUs.push_back(gpu.name);
      }
    }
    // A Metal plan needs no chosen GPU, neither here nor for saving.
    v.gpuChoiceNeeded = !plan.metal && chosen.empty();
    v.saveable = (plan.metal || !chosen.empty()) && plan.acceptsSaving(settings);
    // A block is looked for only when speculation is on. It does not touch `saveable` here, which
    // matches the notice that offers saving only.
    if (settings.speculativeMode != SpeculativeMode::off && !plan.speculative.supports(settings))
      v.speculativeBlock = unavailableReason(plan.speculative, settings);
    // An unset owner check counts as consent. A set one is asked only after the plan itself allows
    // the load.
    v.loadable = plan.canLoad(settings) &&
                 (!facts.canLoadOwner || facts.canLoadOwner(plan.metal, plan.nativeRuntime(settings)));
    v.reviewNeeded = plan.profileReviewNeeded(settings);
    v.versionUnchecked = plan.profileVersionUnchecked(settings);
  } else if (facts.stored) {
    v.missingGPUs = facts.stored->missing(facts.gpus);
  }
  return v;
}

ConfigDetailView configDetailView(const ConfigDetailFacts& facts, const ConfigDetailValues& values) {
  ConfigDetailView view;
  const bool saved = facts.stored.has_value();
  // The first match wins: an unsaved draft is called unsaved even while its model runs, and
  // running comes before loading.
  if (!saved)
    view.status = l10n::L("未保存：名前を付けて保存すると残ります");
  else if (facts.running)
    view.status = l10n::L("稼働中");
  else if (facts.loading)
    view.status = l10n::L("読み込み中");
  else if (facts.isDefault)
    view.status = l10n::L("保存済み・このモデルの既定");
  else
    view.status = l10n::L("保存済み");
  view.statusTone = facts.running ? ColourRole::ready : ColourRole::secondary;

  const bool renamed = configRenamed(facts.name, facts.nameText);
  // Edits started from an older state than the file's would be saved over another writer's.
  const bool overwrites = facts.conflict && !facts.conflictDeleted;
  // A stored configuration needs an edit or a new name to be saved, an unsaved one does not. A
  // conflict blocks saving unless it is a delete.
  view.saveEnabled = !facts.busy && values.saveable && !facts.nameText.empty() &&
                     (!saved || facts.changed || renamed) && !overwrites;

  // A refusal gives the running label only when this very configuration runs; with another cause
  // the label goes on to say what Load would do.
  if (facts.loading)
    view.loadLabel = l10n::L("読み込み中");
  else if (facts.refusal && facts.configRunning)
    view.loadLabel = l10n::L("稼働中");
  else if (values.reviewNeeded)
    view.loadLabel = l10n::L("現在の版で保存して Load");
  else if (!saved || facts.changed)
    view.loadLabel = l10n::L("保存して Load");
  else
    view.loadLabel = "Load";
  view.rebind = values.reviewNeeded;
  // Stricter than saving in that it also needs a loadable plan, no missing GPU and no refusal, but
  // it does not ask for a change: an unedited stored configuration can be loaded.
  view.loadEnabled = !facts.busy && values.saveable && values.loadable && values.missingGPUs.empty() &&
                     !facts.nameText.empty() && !facts.refusal && !overwrites;
  // A Load turned off for the plan's or the owner's sake says so, as the list's and the menu's do;
  // the other causes have notices of their own.
  std::optional<std::string> planWhy;
  if (!view.loadEnabled && !facts.busy && !facts.refusal && !overwrites && !values.speculativeBlock &&
      values.missingGPUs.empty() && !values.gpuChoiceNeeded && facts.plan && facts.settings) {
    // The plan's own reason comes first, then the owner's state, then the settings that cannot be
    // saved, so just one is given.
    planWhy = planLoadRefusal(*facts.plan, *facts.settings);
    if (!planWhy && !values.loadable)
      planWhy = l10n::L("現在の所有者の状態では Load できません。設定変更・停止・Loadは送信していません。");
    if (!planWhy && !values.saveable) planWhy = l10n::L("この設定は保存できないため Load できません");
  }
  if (facts.refusal)
    view.loadTooltip = *facts.refusal;
  else if (values.speculativeBlock)
    view.loadTooltip = *values.speculativeBlock;
  else if (planWhy)
    view.loadTooltip = *planWhy;

  view.makeDefaultEnabled = saved && !facts.isDefault;
  view.menuEnabled = !facts.busy;
  // A plan that is not there yet counts as not Metal, so the entry shows as soon as a draft
  // exists.
  view.agentEntry = facts.settings && (!facts.plan || !facts.plan->metal);

  using Kind = ConfigNotice::Kind;
  // The order of the pushes below is the order of the notices; moving a block moves its notice.
  auto& notices = view.notices;
  // First, beside the buttons the change was made with.
  if (facts.conflict) notices.push_back({Kind::conflict, *facts.conflict, facts.conflictLines});
  if (facts.changeRefusal)
    notices.push_back(
        {Kind::changeRefused, l10n::L("構成の変更は実行されていません：%@", *facts.changeRefusal), {}});
  if (facts.saveOutcome) notices.push_back({Kind::saveOutcome, *facts.saveOutcome, {}});
  if (facts.loadFailure)
    notices.push_back(
        {Kind::changeRefused,
         l10n::L("構成「%@」を Load できません：%@", unicode::shownAsHeld(facts.name), *facts.loadFailure),
         {}});
  if (values.speculativeBlock)
    notices.push_back(
        {Kind::speculative,
         l10n::L("保存のみ：%@。Load するには候補生成を「なし」にするか、検証済みの条件に戻してください。",
                 *values.speculativeBlock),
         {}});
  if (values.reviewNeeded)
    notices.push_back({Kind::review, l10n::L("前回保存した会話・API設定から版が変わっています"),
                       facts.plan ? facts.plan->settings.httpProfileChanges : std::vector<std::string>{}});
  if (facts.plan && facts.settings && values.versionUnchecked)
    notices.push_back({Kind::versionUnchecked,
                       l10n::L("この構成の実行先での会話・API設定の版は未確認です。Load "
                               "時に確認し、変わっていればここで保存し直せます。"),
                       {}});
  // While loading, or when this configuration already runs, the label on the Load button tells it
  // already.
  if (facts.refusal && !facts.loading && !facts.configRunning)
    notices.push_back({Kind::refusal, *facts.refusal, {}});
  // `planWhy` is set only where `facts.plan` is, so the plan is dereferenced without a test. The
  // comparison keeps a blocker's text from appearing twice, since the next notice shows it.
  if (planWhy && !(facts.plan->loadBlocker && *planWhy == *facts.plan->loadBlocker))
    notices.push_back({Kind::refusal, *planWhy, {}});
  if (facts.plan && facts.plan->loadBlocker) notices.push_back({Kind::blocker, *facts.plan->loadBlocker, {}});
  if (facts.plan) notices.push_back({Kind::planFacts, {}, {}});
  if (values.gpuChoiceNeeded)
    notices.push_back({Kind::gpuChoice,
                       l10n::L("使う GPU を選んでください（層を割り当てた GPU が構成に記録されます）"),
                       {}});
  if (!values.missingGPUs.empty())
    notices.push_back({Kind::missing,
                       l10n::L("%@ が接続されていないため Load できません。配置の「付け替え先」で接続中の "
                               "GPU に替えて保存できます。",
                               records::joined(values.missingGPUs, l10n::L("・"))),
                       {}});
  if (facts.progress && facts.loading) notices.push_back({Kind::progress, {}, {}});
  return view;
}

// Tested from the widest down: 1350 gives 3, 1349 gives 2 and 1049 gives 1.
int configDetailColumns(int width) { return width >= 1350 ? 3 : width >= 1050 ? 2 : 1; }

std::string trimmedConfigName(std::string_view text) { return std::string(unicode::trimBlanks(text)); }

// The name "a" typed as " a " is no rename, nor is a field of blanks only.
bool configRenamed(const std::string& name, const std::string& nameText) {
  const auto trimmed = trimmedConfigName(nameText);
  return !trimmed.empty() && trimmed != name;
}

std::optional<std::string> configNameRefusal(const std::string& name, const std::string& nameText,
                                             const std::vector<std::string>& taken) {
  // An unchanged name leaves before the lookup, so finding it in `taken` does no harm.
  if (!configRenamed(name, nameText)) return std::nullopt;
  const auto trimmed = trimmedConfigName(nameText);
  if (std::find(taken.begin(), taken.end(), trimmed) != taken.end())
    return l10n::L("構成「%@」はすでにあります。別の名前を選んでください。", trimmed);
  // Catches names that differ in bytes but look alike, such as "é" as U+00E9 against "e" with
  // U+0301. The exact match is tested before, so each case keeps its own message.
  const auto composed = unicode::nfc(trimmed);
  for (const auto& other : taken)
    if (unicode::nfc(other) == composed)
      return l10n::L("構成「%@」は別の Unicode 表記ですでにあります。別の名前を選んでください。",
                     unicode::shownAsHeld(other));
  // `empty` cannot come up here, since a blank name has returned above; it is listed to keep the
  // switch complete.
  switch (configNameFault(trimmed)) {
    case ConfigNameFault::none:
    case ConfigNameFault::empty:
      return std::nullopt;
    case ConfigNameFault::length:
      return l10n::L("構成の名前は 64 文字以内にしてください。");
    case ConfigNameFault::dash:
      return l10n::L("構成の名前は「-」で始められません。");
    case ConfigNameFault::control:
      return l10n::L("構成の名前に制御文字は使えません。");
    case ConfigNameFault::whiteSpace:
      return l10n::L("構成の名前の最初と最後に空白は使えません。");
    case ConfigNameFault::bidi:
      return l10n::L("構成の名前に、表示の向きを変える制御文字（U+202E など）は使えません。");
    case ConfigNameFault::lineBreak:
      return l10n::L("構成の名前に改行や段落区切りは使えません。");
    case ConfigNameFault::invisible:
      return l10n::L("構成の名前には見える文字が必要です。");
  }
  return std::nullopt;
}

ConfigNameFault configNameFault(std::string_view name) {
  if (name.empty()) return ConfigNameFault::empty;
  std::size_t characters = 0;
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). "あ" has three bytes and
  // counts once, so 64 of them pass with 192 bytes; "e" with a combining accent counts twice.
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++characters;
  if (characters > 64) return ConfigNameFault::length;
  if (name.front() == '-') return ConfigNameFault::dash;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Without the cast, a signed `char` would make bytes from 0x80 negative, and the test below
    // 0x20 would call all non-ASCII text a control character.
    const auto c = static_cast<unsigned char>(name[i]);
    // C1 controls are U+0080..U+009F: 0xC2 then 0x80..0x9F.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return ConfigNameFault::control;
  }
  // A shorter result means there was white space at an end. This runs before the line break test,
  // so a trailing U+2028 is reported as white space and one in the middle as a line break.
  if (unicode::trimWhiteSpace(name).size() != name.size()) return ConfigNameFault::whiteSpace;
  switch (unicode::shownNameFault(name)) {
    case unicode::ShownNameFault::none:
      return ConfigNameFault::none;
    case unicode::ShownNameFault::bidiControl:
      return ConfigNameFault::bidi;
    case unicode::ShownNameFault::lineBreak:
      return ConfigNameFault::lineBreak;
    case unicode::ShownNameFault::invisible:
      return ConfigNameFault::invisible;
  }
  return ConfigNameFault::none;
}

}  // namespace pages
