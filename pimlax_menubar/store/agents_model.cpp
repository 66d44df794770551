/*
 * Reads the runner's client settings, changes the port they are served on and publishes both to
 * the screens. A port change runs as a background job that writes, reads back and returns a
 * closure, which applies the outcome on the store's thread. Reads begun elsewhere carry a token;
 * publishClients does not check it, so such a result has to pass acceptsClientObservation first.
 * With an action hook set, setPort and publishClients only report their call.
 */
#include "store/agents_model.h"

#include <filesystem>
#include <utility>

#include "agents/agent_settings_recommendation.h"
#include "l10n/localized.h"
#include "placement/native_runtime_target.h"
#include "records/shown_text.h"
#include "records/texts.h"
#include "status/daily_status.h"
#include "store/action_values.h"
#include "store/message_bound.h"
#include "store/overrun_reads.h"
#include "store/store_env.h"

namespace store {

namespace {

// Carried from the background job to the closure that applies it. The deadline is a point on
// env.now()'s clock, so the closure can still tell that a result came too late.
struct PortChange {
  CommandResult write;
  CommandResult readBack;
  double deadline = 0;
};

}  // namespace

AgentsModel::AgentsModel(Wiring wiring)
    : wiring_(std::move(wiring)), plumbing_("AgentsModel", wiring_.changed, wiring_.onChanged) {}

void AgentsModel::setClients(std::optional<ClientSettings> value) {
  plumbing_.publish(Property::clients, state_.clients_, std::move(value));
}

void AgentsModel::setPortError(std::optional<std::string> value) {
  // The runner's words reach the clients pane only bounded.
  if (value) value = records::shownText(*value, "portError", messageBound);
  plumbing_.publish(Property::portError, state_.portError_, std::move(value));
}

void AgentsModel::setSavingPort(bool value) {
  plumbing_.publish(Property::savingPort, state_.savingPort_, value);
}

void AgentsModel::setPortReadbackFailed(bool value) { state_.portReadbackFailed_ = value; }

bool AgentsModel::recorded(const char* name, nlohmann::json arguments) const {
  // True means the hook took the action, and the caller must return without carrying it out.
  if (!wiring_.actionHook) return false;
  wiring_.actionHook(name, arguments);
  return true;
}

std::optional<AgentSettingsRecommendation> AgentsModel::agentSettings() const {
  // A failed status read hides the recommendation even when a status is held.
  if (wiring_.statusError() || !wiring_.status()) return std::nullopt;
  return wiring_.status()->agentSettings;
}

void AgentsModel::forgetClients(bool port) {
  setClients(std::nullopt);
  if (port) {
    setPortError(std::nullopt);
    setPortReadbackFailed(false);
  }
  // Otherwise a read begun against the old runner could still be accepted and bring its settings
  // back.
  state_.clientReads_.outdate();
}

CommandResult AgentsModel::readClients(const StoreEnv& env, const DailyCLI& cli,
                                       const std::optional<NativeRuntimeTarget>& target, double deadline,
                                       const Environment& environment, const std::stop_token& stop,
                                       OverrunReads* reads) {
  // Time already spent shortens the run: with a deadline of 105 and a clock at 103 the tool gets 2
  // seconds, and at 105 it is not started.
  double remaining = deadline - env.now();
  if (remaining <= 0) return {-1, "client observation timed out"};
  const auto run = [&](const DailyCLI& tool, const Environment& given) {
    return reads ? reads->run(tool, {"clients", "--json"}, given, remaining, stop)
                 : env.runTool(tool, {"clients", "--json"}, given, remaining,
                               [stop] { return stop.stop_requested(); });
  };
  if (!target) return run(cli, environment);
  Environment targetEnvironment = environment;
  targetEnvironment["PIMLAX_DAILY_HOME"] = target->controller_home;
  // The caller's Python runs the script from the target's own bundle, and the changed home applies
  // to this run's copy of the environment only.
  DailyCLI bundled{cli.python,
                   (std::filesystem::path(target->bundle) / "native-hip/pimlax_daily.py").string(),
                   std::nullopt, false};
  return run(bundled, targetEnvironment);
}

bool AgentsModel::acceptsClientObservation(const std::optional<NativeRuntimeTarget>& target,
                                           ClientReads::Token generation) const {
  return wiring_.nativeRuntime() == target && state_.clientReads_.applies(generation) && !state_.savingPort_;
}

void AgentsModel::publishClients(const CommandResult& result, bool preserveOnFailure) {
  if (recorded("publishClients",
               nlohmann::json::array(
                   {nlohmann::json{{"code", result.code}, {"output", result.output}}, preserveOnFailure})))
    return;
  std::optional<ClientSettings> decoded;
  // Output that does not decode counts as a failed read, even with code 0.
  if (result.code == 0) decoded = ClientSettings::decode(result.output);
  if (decoded) {
    setClients(std::move(decoded));
    // A good read clears only the read-back notice. The refusal of a write leaves this flag false,
    // so that notice stays.
    if (state_.portReadbackFailed_) {
      setPortError(std::nullopt);
      setPortReadbackFailed(false);
    }
  } else if (!preserveOnFailure) {
    setClients(std::nullopt);
  }
}

void AgentsModel::setPort(std::int64_t port, double timeout) {
  if (recorded("setPort", nlohmann::json::array({port, seconds(timeout)}))) return;
  const std::optional<DailyCLI>& runner = wiring_.runner();
  if (!runner) return;
  if (wiring_.nativeRuntime()) {
    setPortError(l10n::L("選択中の実行環境はポートの変更に対応していません。"));
    return;
  }
  if (state_.savingPort_) return;
  setSavingPort(true);
  state_.clientReads_.outdate();
  wiring_.background([this, cli = *runner, port, timeout, environment = wiring_.environment(),
                      &env = wiring_.env, perform = wiring_.perform](std::stop_token stop) {
    auto change = std::make_shared<PortChange>();
    change->write = perform(env, cli, {"clients", "--port", records::decimal(port)}, environment, stop);
    // The time-out starts once the write has ended, so a slow write takes nothing from the
    // read-back.
    change->deadline = env.now() + timeout;
    change->readBack = readClients(env, cli, std::nullopt, change->deadline, environment, stop);
    return std::function<void()>([this, used = cli, change] {
      // Comes before the runner check below: left set, it would block later port changes and
      // client reads.
      setSavingPort(false);
      // Outdated a second time, because a read begun during the save may hold the old port.
      state_.clientReads_.outdate();
      if (wiring_.runner() != used || wiring_.nativeRuntime()) return;
      // Checked again here because the closure may have waited: with a deadline of 105, a good
      // read-back applied at 106 is still replaced by the time-out.
      bool timedOut = change->deadline <= wiring_.env.now();
      if (timedOut) change->readBack = {-1, "client observation timed out"};
      publishClients(change->readBack, false);
      if (change->write.code != 0) {
        setPortReadbackFailed(false);
        setPortError(refusalText(change->write));
      } else if (state_.clients_) {
        setPortReadbackFailed(false);
        setPortError(std::nullopt);
      } else {
        setPortReadbackFailed(true);
        setPortError(
            timedOut
                ? l10n::L("ポートは保存しましたが、接続情報の確認がタイムアウトしました。「更新」で再取得し"
                          "てください。")
                : l10n::L(
                      "ポートは保存しましたが、接続情報を読み取れません。「更新」で再取得してください。"));
      }
    });
  });
}

}  // namespace store
