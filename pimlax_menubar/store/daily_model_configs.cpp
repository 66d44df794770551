// The read side of named configurations: how a name resolves to its model,
// plan, settings and GPUs, the order the screens list them in, the recent
// list, the refusal before a Load, and the read of the configuration store.
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "client/daemon_client.h"
#include "configs/settings_objects.h"
#include "image/image_runs.h"
#include "l10n/localized.h"
#include "runtime/run_cli.h"
#include "store/daily_model.h"
#include "store/daily_model_background.h"
#include "unicode/normalization.h"

namespace store {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// As people read numbers: a run of digits is compared by its value ("c 3" before "c 19"), the rest
// by scalar value; names equal so ("c 7", "c 07") fall back to scalar order.
bool numberAwareLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      std::string_view x = a.substr(i, endA - i);
      std::string_view y = b.substr(j, endB - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  return a < b;
}

// Ascending by the composed form, numbers by value: no locale.
void sortByScalars(std::vector<std::pair<std::string, std::string>>& keyed) {
  for (auto& [key, name] : keyed) key = unicode::nfc(key);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return numberAwareLess(a.first, b.first); });
}

}  // namespace

std::optional<std::string> DailyModel::configModel(const std::string& name) const {
  if (auto saved = configs_.configurations.find(name); saved != configs_.configurations.end())
    return saved->second.model;
  if (auto unsaved = newConfigs_.find(name); unsaved != newConfigs_.end()) return unsaved->second;
  return std::nullopt;
}

bool DailyModel::configOnline(const std::string& name) const {
  auto saved = configs_.configurations.find(name);
  return saved != configs_.configurations.end() && saved->second.missing(gpus_).empty();
}

bool DailyModel::configRunning(const std::string& name) const {
  if (statusError_ || !status_) return false;
  const auto& loaded = status_->loadedConfiguration;
  if (!loaded) return false;
  auto model = configModel(name);
  if (!model || *model != loaded->model) return false;
  if (!isRunning(*model)) return false;
  if (!loaded->id) return name == loaded->name;
  auto saved = configs_.configurations.find(name);
  return saved != configs_.configurations.end() && saved->second.id && *saved->second.id == *loaded->id;
}

std::optional<std::string> DailyModel::loadedConfigName() const {
  if (!status_ || !status_->loadedConfiguration) return std::nullopt;
  const auto& loaded = *status_->loadedConfiguration;
  if (loaded.id)
    for (const auto& [name, config] : configs_.configurations)
      if (config.id == loaded.id) return name;
  return loaded.name;
}

std::optional<PlacementPlan> DailyModel::plan(const std::string& config) const {
  auto model = configModel(config);
  if (!model) return std::nullopt;
  auto held = plans_.find(*model);
  if (held == plans_.end()) return std::nullopt;
  PlacementPlan adapted = held->second;
  adapted.known.clear();
  if (auto saved = configs_.configurations.find(config); saved != configs_.configurations.end()) {
    const std::vector<GPUDevice> devices =
        adapted.gpuInventory ? adapted.gpuInventory->devices : std::vector<GPUDevice>{};
    const auto matched = saved->second.matching(devices);
    for (const auto& gpu : saved->second.gpus)
      if (!matched.contains(gpu.device_id)) adapted.known.push_back(gpu.detached());
  }
  return adapted;
}

std::optional<ModelSettings> DailyModel::configDraft(const std::string& name) const {
  auto model = configModel(name);
  if (!model) return std::nullopt;
  auto held = plans_.find(*model);
  if (held == plans_.end()) return std::nullopt;
  const PlacementPlan& plan = held->second;
  if (auto draft = drafts_.find(configKey(name)); draft != drafts_.end())
    return plan.reconnected(draft->second);
  ModelSettings base = ModelSettings::initial(plan);
  // A saved form that cannot be used shows the model's own settings: its figures would not fit
  // the fields.
  if (auto saved = configs_.configurations.find(name);
      saved != configs_.configurations.end() && !saved->second.fault)
    base = applying(base, saved->second.settings);
  return plan.reconnected(base);
}

bool DailyModel::configChanged(const std::string& name) const {
  auto saved = configs_.configurations.find(name);
  if (saved == configs_.configurations.end()) return true;
  auto draft = configDraft(name);
  if (!draft) return false;
  auto held = plans_.find(saved->second.model);
  if (held == plans_.end()) return false;
  return !(*draft == applying(ModelSettings::initial(held->second), saved->second.settings));
}

std::vector<std::string> DailyModel::configOrder() const {
  std::vector<std::string> candidates = recentOrDefault();
  std::vector<std::pair<std::string, std::string>> defaults;
  for (const auto& [model, name] : configs_.defaults) defaults.emplace_back(model, name);
  sortByScalars(defaults);
  for (const auto& [model, name] : defaults) candidates.push_back(name);
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& [name, config] : configs_.configurations) all.emplace_back(name, name);
  for (const auto& [name, model] : newConfigs_) all.emplace_back(name, name);
  sortByScalars(all);
  for (const auto& [key, name] : all) candidates.push_back(name);

  std::vector<std::string> order;
  // A name's first place decides; later ones are passed over (the checks below give each name one
  // answer, so a name once turned away is turned away again).
  std::unordered_set<std::string_view> seen;
  seen.reserve(candidates.size());
  for (const auto& name : candidates) {
    if (!seen.insert(name).second) continue;
    if (!configModel(name) || isComfy(name)) continue;
    const bool unsaved = !configs_.configurations.contains(name);
    if (unsaved || configOnline(name)) order.push_back(name);
  }
  return order;
}

std::vector<std::string> DailyModel::recentOrDefault() const {
  if (!recentConfigs_.empty()) return recentConfigs_;
  if (status_ && status_->lastUnloadModel) {
    if (auto found = configs_.defaults.find(*status_->lastUnloadModel); found != configs_.defaults.end())
      return {found->second};
  }
  return {};
}

void DailyModel::noteUsed(const std::string& name) {
  if (recorded("noteUsed", nlohmann::json::array({name}))) return;
  assertMainThread();
  std::vector<std::string> recent{name};
  for (const auto& previous : recentConfigs_)
    if (previous != name) recent.push_back(previous);
  if (recent.size() > 3) recent.resize(3);
  keepRecents(std::move(recent));
}

void DailyModel::keepRecents(std::vector<std::string> recent) {
  QStringList list;
  for (const auto& entry : recent) list << QString::fromStdString(entry);
  setRecentConfigs(std::move(recent));
  settings().setValue(QStringLiteral("recentConfigurations"), list);
}

std::optional<std::string> DailyModel::configLoadRefusal(const std::string& name) const {
  auto model = configModel(name);
  if (!model) return std::nullopt;
  // Its own reason comes first; edited on its page, the draft is saved over it instead.
  if (auto saved = configs_.configurations.find(name);
      saved != configs_.configurations.end() && saved->second.fault && !drafts_.contains(configKey(name)))
    return l10n::L("この構成は使えません：%@", configFaultText(*saved->second.fault));
  // Every Load is sent through the service: one that does not answer refuses it, in its own words.
  if (serviceSilent()) return serviceError_;
  if (isLoading(*model)) return l10n::L("このモデルは読み込み中です。Load は送信していません。");
  // A configuration renamed or deleted outside while it runs leaves the status naming none of the
  // saved ones: any of this model's could be the one that runs.
  const auto loadedSaved = [this] {
    const auto& loaded = status_->loadedConfiguration;
    for (const auto& [saved, config] : configs_.configurations)
      if (loaded->id ? config.id == loaded->id : saved == loaded->name) return true;
    return false;
  };
  if (isRunning(*model) && (statusError_ || !status_ || !status_->loadedConfiguration || !loadedSaved())) {
    return l10n::L(
        "稼働中の構成を確認できないため、Load は送信していません。更新して状態を確認してください。");
  }
  if (configRunning(name) && !newConfigs_.contains(name) && !configChanged(name))
    return l10n::L("この構成は稼働中です。Load は送信していません。");
  auto adapted = plan(name);
  auto draft = configDraft(name);
  if (adapted && draft) return calibrationRefusal(*adapted, *draft);
  return std::nullopt;
}

void DailyModel::loadConfigs(double timeout) {
  if (recorded("loadConfigs", nlohmann::json::array({seconds(timeout)}))) return;
  assertMainThread();
  if (!cli_) return;
  setConfigReadGeneration(configReadGeneration_ + 1);
  const std::int64_t generation = configReadGeneration_;
  const DailyCLI cli = *cli_;
  const double deadline = DaemonClient::now() + timeout;
  // A store, or why the runtime could not read its configurations file; neither for a read that
  // did not run to its end.
  struct Reading {
    std::optional<ConfigStore> store;
    std::optional<std::string> error;
  };
  background(
      [cli, deadline, environment = environment_, reads = overrunReads_](std::stop_token stop) -> Reading {
        double remaining = deadline - DaemonClient::now();
        if (remaining <= 0) return {};
        CommandResult result = reads->run(cli, {"configs", "--json"}, environment, remaining, stop);
        // Decoded here, off the interface thread: the decoder touches no store state.
        if (result.code < 0) return {};
        const std::string line = lastNonEmptyLine(result.output);
        if (result.code != 0) return {std::nullopt, line.empty() ? result.output : line};
        if (auto decoded = ConfigStore::make(line)) return {std::move(decoded), std::nullopt};
        return {std::nullopt, l10n::L("構成の一覧を解釈できません")};
      },
      [this, cli, generation, deadline](Reading reading) {
        if (cli_ != cli || configReadGeneration_ != generation || deadline <= DaemonClient::now()) return;
        // The list and the Load menu say why, rather than that nothing can run; the configurations
        // last read stay, since the file was not changed by this read.
        if (reading.error) setConfigsError(l10n::L("構成ファイルを読めません：%@", *reading.error));
        if (!reading.store) return;
        setConfigsError(std::nullopt);
        std::optional<ConfigStore> decoded = std::move(reading.store);
        setConfigs(std::move(*decoded));
        // A name the service saved is no longer unsaved (a Load whose save
        // passed and whose serve failed leaves one); its draft stays, so its
        // edits still show as changes.
        auto unsaved = newConfigs_;
        std::erase_if(unsaved, [&](const auto& entry) {
          auto saved = configs_.configurations.find(entry.first);
          return saved != configs_.configurations.end() && saved->second.model == entry.second;
        });
        setNewConfigs(std::move(unsaved));
        loadSelectedNativePlans();
      });
}

}  // namespace store
