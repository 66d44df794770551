/*
 * Works out what the shell shows (a symbol, a title line and the entries that eject models) from
 * the getters in wiring_, read afresh on each call. It also runs menu actions so that a refusal
 * gets told: fromMenu marks an action as running, noteRefusal stores a refusal's text meanwhile,
 * and fromMenu passes it to tellFailure once the action has returned. initMetalHome does its work
 * in a background job and answers through a callback.
 */
#include "store/shell_model.h"

#include <QPointer>

#include <utility>

#include "catalog/model_row.h"
#include "image/image_runs.h"
#include "image/image_status.h"
#include "l10n/localized.h"
#include "loading/load_request.h"
#include "status/daily_status.h"
#include "status/metal_state.h"

namespace store {

ShellModel::ShellModel(Wiring wiring) : wiring_(std::move(wiring)) {}

QMetaObject::Connection ShellModel::onChanged(QObject* context, std::function<void()> react) {
  // The set of changes is dropped for callers that only want to know that something changed.
  return wiring_.onChanged(context, [react = std::move(react)](Changes) { react(); });
}

QMetaObject::Connection ShellModel::onChanged(QObject* context, std::function<void(Changes)> react) {
  return wiring_.onChanged(context, std::move(react));
}

void ShellModel::setLoadRequest(std::optional<LoadRequest> value) {
  wiring_.setLoadRequest(std::move(value));
}

bool ShellModel::recorded(const char* name, nlohmann::json arguments) const {
  if (!wiring_.actionHook) return false;
  wiring_.actionHook(name, arguments);
  return true;
}

std::string ShellModel::symbol() const {
  const std::optional<std::string>& command = wiring_.command();
  // A running command hides the status behind the hourglass, except "doctor", which leaves the
  // symbol to the phase.
  if (command && *command != "doctor") return "hourglass";
  const std::optional<DailyStatus>& status = wiring_.status();
  if (!status) return "questionmark.circle";
  switch (status->phase()) {
    case DailyPhase::healthy:
      return "cpu.fill";
    case DailyPhase::loading:
    case DailyPhase::stopping:
      return "hourglass";
    case DailyPhase::stopped:
      return "cpu";
    case DailyPhase::degraded:
    case DailyPhase::busy:
      return "exclamationmark.circle";
    case DailyPhase::recovery:
      return "exclamationmark.triangle.fill";
    case DailyPhase::unknown:
      break;
  }
  return "questionmark.circle";
}

std::string ShellModel::title() const {
  const std::optional<DailyCLI>& runner = wiring_.runner();
  const std::string& metalState = wiring_.metalState();
  if (runner && runner->metalOnly) return "Metal: " + metalState;
  const std::optional<std::string>& command = wiring_.command();
  const std::optional<std::string>& statusError = wiring_.statusError();
  // The first case that applies wins, so an error hides the status title even when a status is
  // there. With neither error nor status, a command "stop" gives "Radeon: zuNOR stop …" ahead of
  // the Metal part.
  std::string part;
  if (wiring_.radeonOwnedByImage()) {
    part = wiring_.image()->title();
  } else if (statusError) {
    part = *statusError;
  } else if (!wiring_.status()) {
    part = command ? "zuNOR " + *command + " …" : "…";
  } else {
    part = wiring_.radeonStatusTitle();
  }
  return "Radeon: " + part + " · Metal: " + metalState;
}

std::vector<Ejectable> ShellModel::ejectables() {
  std::vector<Ejectable> entries;
  // An entry's closure may be called after the owner is gone. The QPointer is null by then, and
  // the closures hold copies of the callbacks instead of capturing `this`.
  QPointer<QObject> owner(&wiring_.owner);
  auto radeon = [owner, ejectRadeon = wiring_.ejectRadeon] {
    if (owner) ejectRadeon();
  };
  const std::optional<ImageStatus>& image = wiring_.image();
  const std::optional<DailyStatus>& status = wiring_.status();
  // At most one Radeon entry is made, by the first branch that applies. The image branch is
  // enabled by canEjectRadeon() alone; the other two also accept canDeferEject().
  if (wiring_.radeonOwnedByImage() && image) {
    entries.push_back({wiring_.engineTitle(image->phase), wiring_.canEjectRadeon(), radeon});
  } else if (const auto engine = wiring_.radeonEngineLoad()) {
    entries.push_back(
        {wiring_.engineTitle(*engine), wiring_.canEjectRadeon() || wiring_.canDeferEject(), radeon});
  } else if (status) {
    std::optional<std::string> name = status->model;
    if (!name && status->load) name = status->load->model;
    if (name) {
      // The bare model name is the last resort: a loaded configuration's name comes first, then
      // the title of the model's row.
      std::string title = *name;
      if (status->loadedConfiguration) {
        title = *wiring_.loadedConfigName();
      } else if (auto r = wiring_.row(name)) {
        title = r->title;
      }
      entries.push_back({title, wiring_.canEjectRadeon() || wiring_.canDeferEject(), radeon});
    }
  }
  const std::optional<std::string>& metalModel = wiring_.metalModel();
  if (metalModel && metalStateOf(wiring_.metalState()) == MetalState::ready) {
    // Copied for the closure, since metalModel refers to a value that may have changed by the time
    // the entry is used.
    const std::string model = *metalModel;
    auto r = wiring_.row(model);
    // Any running command disables this entry, "doctor" included, unlike in symbol().
    entries.push_back({r ? r->title : model, !wiring_.command(), [owner, eject = wiring_.eject, model] {
                         if (owner) eject(model);
                       }});
  }
  return entries;
}

void ShellModel::fromMenu(const std::string& title, const std::function<void()>& action) {
  thread_.check("ShellModel");
  // The outer title and refusal are set aside and put back afterwards, so when one menu action
  // runs another, each refusal is told under its own title.
  const auto outer = std::exchange(state_.menuAction_, title);
  const auto outerRefusal = std::exchange(state_.menuRefusal_, std::nullopt);
  action();
  const auto refusal = std::exchange(state_.menuRefusal_, outerRefusal);
  state_.menuAction_ = outer;
  // Told last, with the state already restored, so that nothing noted during the telling is taken
  // for this action's refusal.
  if (refusal) tellFailure(title, lastNonEmptyLine(*refusal));
}

void ShellModel::noteRefusal(Property where, const std::string& text) {
  // Outside fromMenu nothing is noted, so a refusal that arrives after the action has returned is
  // not picked up here.
  if (!state_.menuAction_) return;
  // Empty output is passed over, so that clearing the output does not wipe a refusal already
  // noted; otherwise the last text noted wins.
  if (where == Property::output) {
    // A menu action's direct part writes the output only to refuse.
    if (!text.empty()) state_.menuRefusal_ = text;
    return;
  }
  // The alert has a look of its own: without the message's warning sign.
  static const std::string warningSign = "\u26A0\uFE0E ";
  // Only a leading sign is cut; a text without one is kept whole.
  state_.menuRefusal_ = text.starts_with(warningSign) ? text.substr(warningSign.size()) : text;
}

void ShellModel::tellFailure(const std::string& title, const std::string& text) const {
  if (text.empty() || !wiring_.tell) return;
  wiring_.tell(title, text);
}

// done gets std::nullopt for success and the reason otherwise. When another operation is running
// it is called before this method returns.
void ShellModel::initMetalHome(const std::string& homeFolder, const std::string& bundle,
                               std::function<void(std::optional<std::string>)> done) {
  if (recorded("initMetalHome", nlohmann::json::array({homeFolder, bundle}))) return;
  thread_.check("ShellModel");
  if (wiring_.command() || wiring_.imageAction()) {
    done(l10n::L("実行中の操作が終わってから切り替えてください"));
    return;
  }
  // python and initMetal are copied before the job starts, so its body reads nothing through
  // `this`; only the function it returns goes back to wiring_.
  wiring_.background([this, homeFolder, bundle, python = wiring_.python(), initMetal = wiring_.initMetal,
                      done = std::move(done)](std::stop_token stop) {
    CommandResult result = initMetal(homeFolder, bundle, python, stop);
    return std::function<void()>([this, homeFolder, done, result = std::move(result)] {
      if (result.code != 0) {
        done(result.output.empty() ? l10n::L("初期化できませんでした") : result.output);
        return;
      }
      // Success is reported from the callback given to switchHome, not as soon as the
      // initialisation has passed.
      wiring_.switchHome(homeFolder, [done] { done(std::nullopt); });
    });
  });
}

}  // namespace store
