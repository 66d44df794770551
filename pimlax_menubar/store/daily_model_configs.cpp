// The read side of named configurations: how a name resolves to its model,
// plan, settings and GPUs, the order the screens list them in, the recent
// list, the refusal before a Load, and the read of the configuration store.
#include <QScopeGuard>
#include <QSettings>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "client/daemon_client.h"
#include "configs/config_store.h"
#include "configs/settings_objects.h"
#include "image/image_runs.h"
#include "l10n/localized.h"
#include "store/daily_model.h"
#include "store/daily_model_background.h"
#include "store/settings_model.h"
#include "store/store_state.h"
#include "unicode/name_order.h"
#include "unicode/normalization.h"

namespace store {

namespace {

// Ascending by the composed form, numbers by value: no locale.
void sortByScalars(std::vector<std::pair<std::string, std::string>>& keyed) {
  for (auto& [key, name] : keyed) key = unicode::nfc(key);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return unicode::numberAwareLess(a.first, b.first); });
}

// The saved and unsaved names in the order `sortByScalars` gives them, kept in the store's own `kept` for
// the next call: an edit of one configuration leaves the names as they were, and composing and
// sorting thousands of them again at each change cost the pages most of what the edit did.
const std::vector<std::string>& sortedNames(const ConfigStore& configs,
                                            const std::map<std::string, std::string>& unsaved,
                                            SortedConfigNames& kept) {
  const auto same = [&] {
    if (kept.names.size() != configs.configurations.size() + unsaved.size()) return false;
    auto at = kept.names.begin();
    for (const auto& entry : configs.configurations)
      if (*at++ != entry.first) return false;
    for (const auto& entry : unsaved)
      if (*at++ != entry.first) return false;
    return true;
  };
  if (same()) return kept.sorted;
  kept.names.clear();
  std::vector<std::pair<std::string, std::string>> all;
  all.reserve(configs.configurations.size() + unsaved.size());
  for (const auto& entry : configs.configurations) all.emplace_back(entry.first, entry.first);
  for (const auto& entry : unsaved) all.emplace_back(entry.first, entry.first);
  for (const auto& [key, name] : all) kept.names.push_back(name);
  sortByScalars(all);
  kept.sorted.clear();
  kept.sorted.reserve(all.size());
  for (auto& [key, name] : all) kept.sorted.push_back(std::move(name));
  return kept.sorted;
}

// The daily home's files whose lists the application shows: the configurations, then the model
// folders and the external APIs under their names and their old ones.
constexpr std::array<const char*, 5> watchedFiles{"configurations.json", "model-folders.json", "folders.json",
                                                  "external-apis.json", "apis.json"};

// What tells a rewrite of a file without reading it: its inode (a rename over it), size and
// change times; a file that cannot be looked at, its error.
std::string stamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "-" + std::to_string(errno);
  return std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
         std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec) + ":" +
         std::to_string(info.st_mode);
}

// The folder whose refusal of a write a change's refusal tells in the system's words ("<path>:
// Read-only file system", or denied permission, with or without the service's "(os error N)"),
// else nothing: such a refusal stands only while the folder still refuses. A line that names no
// path is left to the next change, as its cause may be anywhere.
std::optional<std::string> refusingFolder(std::string said) {
  if (said.ends_with(")")) {
    const auto open = said.rfind(" (os error ");
    if (open != std::string::npos) said.erase(open);
  }
  static const std::array<int, 3> writeRefusals{EROFS, EACCES, EPERM};
  const auto told = std::find_if(writeRefusals.begin(), writeRefusals.end(), [&](int error) {
    return said.ends_with(std::string(": ") + std::strerror(error));
  });
  if (told == writeRefusals.end()) return std::nullopt;
  said.erase(said.size() - std::strlen(std::strerror(*told)) - 2);
  // The path runs from the last slash that starts a word to the system's words.
  std::size_t start = said.rfind(" /");
  if (start != std::string::npos)
    ++start;
  else if (said.starts_with('/'))
    start = 0;
  else
    return std::nullopt;
  const std::string path = said.substr(start);
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// True when this user may make files in `folder` now (the system's own check, so a read-only file
// system refuses even the superuser; a file where the folder should be refuses too).
bool acceptsWrites(const std::string& folder) {
  return ::faccessat(AT_FDCWD, (folder + "/.").c_str(), W_OK, AT_EACCESS) == 0;
}

// A value as the changed-values lines show it: compact JSON.
std::string shownValue(const nlohmann::json* value) {
  return value ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "—";
}

// "key: then → now" for each member of the two objects that differs, the "settings" object's one
// level down.
void changedValues(const nlohmann::json& then, const nlohmann::json& now, const std::string& prefix,
                   std::vector<std::string>& lines) {
  std::set<std::string> keys;
  for (const auto* object : {&then, &now})
    if (object->is_object())
      for (const auto& [key, value] : object->items()) keys.insert(key);
  for (const auto& key : keys) {
    if (key == "id" || key == "name") continue;
    const nlohmann::json* a = then.is_object() && then.contains(key) ? &then.at(key) : nullptr;
    const nlohmann::json* b = now.is_object() && now.contains(key) ? &now.at(key) : nullptr;
    if (a && b && *a == *b) continue;
    if (prefix.empty() && key == "settings" && a && b && a->is_object() && b->is_object()) {
      changedValues(*a, *b, key + ".", lines);
      continue;
    }
    lines.push_back(prefix + key + ": " + shownValue(a) + " \u2192 " + shownValue(b));
  }
}

// The first name a JSON text holds twice in one object: a reader keeps one of the two silently, and
// a write of what it read drops the other.
class TwiceNamed final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> found;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    names_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!names_.back().insert(name).second) {
      found = name;
      return false;
    }
    return true;
  }
  bool end_object() override {
    names_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> names_;
};

// "PATH: holds the name "NAME" twice" when the regular file at `path` does; a file that is not there,
// not a regular file, larger than the runtime reads or not JSON is left to the runtime's own read.
std::optional<std::string> nameTwice(const std::string& path) {
  constexpr off_t largest = 64 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= largest) {
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  TwiceNamed twice;
  nlohmann::json::sax_parse(text, &twice);
  if (!twice.found) return std::nullopt;
  return path + ": holds the name \"" + *twice.found + "\" twice";
}

}  // namespace

std::optional<std::string> DailyModel::configModel(const std::string& name) const {
  if (auto saved = configsState_->configs_.configurations.find(name);
      saved != configsState_->configs_.configurations.end())
    return saved->second->model;
  if (auto unsaved = configsState_->newConfigs_.find(name); unsaved != configsState_->newConfigs_.end())
    return unsaved->second;
  return std::nullopt;
}

bool DailyModel::configOnline(const std::string& name) const {
  auto saved = configsState_->configs_.configurations.find(name);
  return saved != configsState_->configs_.configurations.end() &&
         saved->second->missing(statusState_->gpus_).empty();
}

bool DailyModel::configRunning(const std::string& name) const {
  if (statusState_->statusError_ || !statusState_->status_) return false;
  const auto& loaded = statusState_->status_->loadedConfiguration;
  if (!loaded) return false;
  auto model = configModel(name);
  if (!model || *model != loaded->model) return false;
  if (!isRunning(*model)) return false;
  if (!loaded->id) return name == loaded->name;
  auto saved = configsState_->configs_.configurations.find(name);
  return saved != configsState_->configs_.configurations.end() && saved->second->id &&
         *saved->second->id == *loaded->id;
}

std::optional<std::string> DailyModel::loadedConfigName() const {
  if (!statusState_->status_ || !statusState_->status_->loadedConfiguration) return std::nullopt;
  const auto& loaded = *statusState_->status_->loadedConfiguration;
  if (loaded.id)
    for (const auto& [name, config] : configsState_->configs_.configurations)
      if (config->id == loaded.id) return name;
  return loaded.name;
}

std::optional<PlacementPlan> DailyModel::plan(const std::string& config) const {
  auto model = configModel(config);
  if (!model) return std::nullopt;
  auto held = plans().find(*model);
  if (held == plans().end()) return std::nullopt;
  PlacementPlan adapted = held->second;
  adapted.known.clear();
  if (auto saved = configsState_->configs_.configurations.find(config);
      saved != configsState_->configs_.configurations.end()) {
    const std::vector<GPUDevice> devices =
        adapted.gpuInventory ? adapted.gpuInventory->devices : std::vector<GPUDevice>{};
    const auto matched = saved->second->matching(devices);
    for (const auto& gpu : saved->second->gpus)
      if (!matched.contains(gpu.device_id)) adapted.known.push_back(gpu.detached());
  }
  return adapted;
}

std::optional<ModelSettings> DailyModel::configDraft(const std::string& name) const {
  auto model = configModel(name);
  if (!model) return std::nullopt;
  auto held = plans().find(*model);
  if (held == plans().end()) return std::nullopt;
  const PlacementPlan& plan = held->second;
  if (auto draft = configsState_->drafts_.find(configKey(name)); draft != configsState_->drafts_.end())
    return plan.reconnected(draft->second);
  ModelSettings base = ModelSettings::initial(plan);
  // A saved form that cannot be used shows the model's own settings: its figures would not fit
  // the fields.
  if (auto saved = configsState_->configs_.configurations.find(name);
      saved != configsState_->configs_.configurations.end() && !saved->second->fault)
    base = applying(base, saved->second->settings);
  return plan.reconnected(base);
}

bool DailyModel::configChanged(const std::string& name) const {
  auto saved = configsState_->configs_.configurations.find(name);
  if (saved == configsState_->configs_.configurations.end()) return true;
  auto draft = configDraft(name);
  if (!draft) return false;
  auto held = plans().find(saved->second->model);
  if (held == plans().end()) return false;
  return !(*draft == applying(ModelSettings::initial(held->second), saved->second->settings));
}

std::vector<std::string> DailyModel::configOrder() const {
  std::vector<std::pair<std::string, std::string>> defaults;
  for (const auto& [model, name] : configsState_->configs_.defaults) defaults.emplace_back(model, name);
  sortByScalars(defaults);
  const std::vector<std::string>& all =
      sortedNames(configsState_->configs_, configsState_->newConfigs_, configsState_->sortedNames_);

  std::vector<std::string> order;
  // A name's first place decides; later ones are passed over (the checks below give each name one
  // answer, so a name once turned away is turned away again). The candidates are taken where they
  // are kept rather than copied into one list first: thousands of names, each copied once more.
  std::unordered_set<std::string_view> seen;
  seen.reserve(all.size() + defaults.size() + 3);
  // One look-up a name: thousands of long names, each looked up again for every question, were most
  // of what the order cost.
  const auto consider = [&](const std::string& name) {
    if (seen.insert(name).second && configListed(name)) order.push_back(name);
  };
  const std::vector<std::string> recent = recentOrDefault();
  for (const auto& name : recent) consider(name);
  for (const auto& [model, name] : defaults) consider(name);
  for (const auto& name : all) consider(name);
  return order;
}

bool DailyModel::configListed(const std::string& name) const {
  const auto& saved = configsState_->configs_.configurations;
  const auto found = saved.find(name);
  if (found == saved.end()) return configsState_->newConfigs_.contains(name);
  return found->second->kind != Configuration::Kind::comfyui &&
         found->second->missing(statusState_->gpus_).empty();
}

bool DailyModel::loadedConfigSaved() const {
  if (!statusState_->status_ || !statusState_->status_->loadedConfiguration) return false;
  const auto& loaded = *statusState_->status_->loadedConfiguration;
  if (!loaded.id) return configsState_->configs_.configurations.contains(loaded.name);
  for (const auto& [saved, config] : configsState_->configs_.configurations)
    if (config->id == loaded.id) return true;
  return false;
}

std::vector<std::string> DailyModel::recentOrDefault() const {
  if (!configsState_->recentConfigs_.empty()) return configsState_->recentConfigs_;
  if (statusState_->status_ && statusState_->status_->lastUnloadModel) {
    if (auto found = configsState_->configs_.defaults.find(*statusState_->status_->lastUnloadModel);
        found != configsState_->configs_.defaults.end())
      return {found->second};
  }
  return {};
}

void DailyModel::noteUsed(const std::string& name) {
  if (recorded("noteUsed", nlohmann::json::array({name}))) return;
  assertMainThread();
  std::vector<std::string> recent{name};
  for (const auto& previous : configsState_->recentConfigs_)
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
  if (auto saved = configsState_->configs_.configurations.find(name);
      saved != configsState_->configs_.configurations.end() && saved->second->fault &&
      !configsState_->drafts_.contains(configKey(name)))
    return l10n::L("この構成は使えません：%@", configFaultText(*saved->second->fault));
  // Every Load is sent through the service: one that does not answer refuses it, in its own words.
  if (serviceSilent()) return statusState_->serviceError_;
  if (isLoading(*model)) return l10n::L("このモデルは読み込み中です。Load は送信していません。");
  // A configuration renamed or deleted outside while it runs leaves the status naming none of the
  // saved ones: any of this model's could be the one that runs.
  if (isRunning(*model) && (statusState_->statusError_ || !statusState_->status_ ||
                            !statusState_->status_->loadedConfiguration || !loadedConfigSaved())) {
    return l10n::L(
        "稼働中の構成を確認できないため、Load は送信していません。更新して状態を確認してください。");
  }
  // Its edits would be saved over what another writer saved since they were started: said with the
  // values now saved, wherever its Load is offered.
  if (auto conflict = configConflict(name); conflict && !conflict->deleted) return conflict->message();
  if (configRunning(name) && !configsState_->newConfigs_.contains(name) && !configChanged(name))
    return l10n::L("この構成は稼働中です。Load は送信していません。");
  auto adapted = plan(name);
  auto draft = configDraft(name);
  if (adapted && draft) return calibrationRefusal(*adapted, *draft);
  return std::nullopt;
}

void DailyModel::observeDrafts() {
  const std::string prefix = configKey("");
  BaseMap bases = configsState_->draftBases_;
  std::erase_if(bases,
                [&](const auto& entry) { return !configsState_->drafts_.contains(configKey(entry.first)); });
  for (const auto& [key, draft] : configsState_->drafts_) {
    if (!key.starts_with(prefix)) continue;
    const std::string name = key.substr(prefix.size());
    if (bases.contains(name)) continue;
    const auto saved = configsState_->configs_.configurations.find(name);
    bases.emplace(name, saved == configsState_->configs_.configurations.end()
                            ? std::nullopt
                            : std::optional<Configuration>(saved->second));
  }
  setDraftBases(std::move(bases));
}

std::optional<DailyModel::ConfigConflict> DailyModel::configConflict(const std::string& name) const {
  const auto base = configsState_->draftBases_.find(name);
  if (base == configsState_->draftBases_.end()) return std::nullopt;
  const auto saved = configsState_->configs_.configurations.find(name);
  const std::optional<Configuration> now = saved == configsState_->configs_.configurations.end()
                                               ? std::nullopt
                                               : std::optional<Configuration>(saved->second);
  if (now == base->second) return std::nullopt;
  // A save whose end is not known may be what moved the file: the read after the service answers
  // tells, and says so.
  if (configsState_->unknownSaves_.contains(name)) return std::nullopt;
  ConfigConflict conflict;
  if (!now) {
    conflict.deleted = true;
    conflict.text = l10n::L(
        "この構成は編集中にほかの場所で削除されました。編集内容は残してあります。保存すると、この名前（"
        "または付け直した名前）で新しく保存されます。");
    return conflict;
  }
  changedValues(base->second ? base->second->object() : nlohmann::json::object(), now->object(), "",
                conflict.lines);
  // Deleted and saved again under its name with the same values: a new configuration, no value to list.
  conflict.text =
      conflict.lines.empty()
          ? l10n::L(
                "この構成は編集中にほかの場所で削除され、同じ名前で保存し直されました。上書きしないよう、"
                "編集内容は保存していません。")
          : l10n::L(
                "この構成は編集中にほかの場所で保存されました。上書きしないよう、編集内容は保存していませ"
                "ん。現在の値：");
  return conflict;
}

bool DailyModel::configsAsRead() const {
  return statusState_->cli_ && statusState_->cli_->home && !configsState_->configsStamp_.empty() &&
         stamp(*statusState_->cli_->home + "/configurations.json") == configsState_->configsStamp_;
}

void DailyModel::takeCurrentConfig(const std::string& name) {
  if (recorded("takeCurrentConfig", nlohmann::json::array({name}))) return;
  assertMainThread();
  auto conflict = configConflict(name);
  if (!conflict) return;
  auto refusals = configsState_->configRefusals_;
  if (refusals.erase(name)) setConfigRefusals(std::move(refusals));
  // Deleted elsewhere: nothing is left to show, not even the edits kept for a save.
  if (conflict->deleted) {
    forgetConfig(name);
    return;
  }
  auto drafts = configsState_->drafts_;
  drafts.erase(configKey(name));
  setDrafts(std::move(drafts));
}

void DailyModel::dropRefusalsOfWrites(const std::set<std::string>& gone) {
  if (gone.empty()) return;
  auto refusals = configsState_->configRefusals_;
  if (std::erase_if(refusals, [&](const auto& entry) { return gone.contains(entry.second); }))
    setConfigRefusals(std::move(refusals));
  settings_->dropRefusals(gone);
}

void DailyModel::watchHomeFiles() {
  assertMainThread();
  // Not while an action of this application runs: its own write is read after it anyway.
  if (!dependencies_.watchHome || !statusState_->cli_ || !statusState_->cli_->home || watchingHome_ ||
      statusState_->command_)
    return;
  watchingHome_ = true;
  // The refused changes told in the system's words of a folder that would not take a write, each
  // looked at again with the files: its notice goes once the folder takes writes.
  const std::string& home = *statusState_->cli_->home;
  std::vector<std::string> refusals;
  for (const auto& [name, text] : configsState_->configRefusals_) refusals.push_back(text);
  for (auto& text : settings_->refusals()) refusals.push_back(std::move(text));
  std::map<std::string, std::string> folders;
  for (const auto& text : refusals)
    if (auto folder = refusingFolder(text)) folders.emplace(text, std::move(*folder));
  background(
      [home, folders = std::move(folders)](std::stop_token) {
        std::vector<std::string> stamps{home};
        for (const char* name : watchedFiles) stamps.push_back(stamp(home + "/" + name));
        std::set<std::string> gone;
        for (const auto& [text, folder] : folders)
          if (acceptsWrites(folder)) gone.insert(text);
        return std::pair{std::move(stamps), std::move(gone)};
      },
      [this](std::pair<std::vector<std::string>, std::set<std::string>> looked) {
        watchingHome_ = false;
        auto& [stamps, gone] = looked;
        dropRefusalsOfWrites(gone);
        const std::vector<std::string> before = std::exchange(statusState_->homeStamps_, stamps);
        // The first look at a home only learns its files: the start-up reads them.
        if (before.empty() || before.front() != stamps.front() || !statusState_->cli_ ||
            statusState_->cli_->home != stamps.front())
          return;
        if (before[1] != stamps[1]) loadConfigs(30);
        if (!std::equal(before.begin() + 2, before.end(), stamps.begin() + 2)) loadLists(30);
      });
}

void DailyModel::loadLists(double timeout) {
  if (recorded("loadLists", nlohmann::json::array({seconds(timeout)}))) return;
  assertMainThread();
  if (!statusState_->cli_) return;
  const DailyCLI cli = *statusState_->cli_;
  const double deadline = env_.now() + timeout;
  background(
      [cli, deadline, environment = environment_, reads = overrunReads_, &env = env_](std::stop_token stop) {
        const auto read = [&](const char* word) {
          const double remaining = deadline - env.now();
          return remaining > 0 ? reads->run(cli, {word, "--json"}, environment, remaining, stop)
                               : CommandResult{-1, {}};
        };
        CommandResult folders = read("folders");
        return SettingsModel::decodeLists(folders, read("apis"));
      },
      [this, cli](ListsReading reading) {
        if (statusState_->cli_ == cli) settings_->publishLists(std::move(reading));
      });
}

void DailyModel::loadConfigs(double timeout, std::function<void()> then) {
  if (recorded("loadConfigs", nlohmann::json::array({seconds(timeout)}), then)) return;
  assertMainThread();
  if (!statusState_->cli_) {
    if (then) then();
    return;
  }
  const ConfigReads::Token generation = configsState_->configReads_.begin();
  const std::int64_t answers = serviceAnswers_;
  const DailyCLI cli = *statusState_->cli_;
  const double deadline = env_.now() + timeout;
  // A store, or why the runtime could not read its configurations file (or both: a store whose file
  // holds a name twice); neither for a read that did not run to its end.
  struct Reading {
    std::optional<ConfigStore> store;
    std::optional<std::string> error;
    std::string stamp;  // the file's before the read
  };
  background(
      [cli, deadline, environment = environment_, reads = overrunReads_, memo = configMemo_,
       &env = env_](std::stop_token stop) -> Reading {
        double remaining = deadline - env.now();
        if (remaining <= 0) return {};
        // Taken first: a change during the read moves it, so that the next look reads again.
        const std::string before = cli.home ? stamp(*cli.home + "/configurations.json") : std::string();
        CommandResult result = reads->run(cli, {"configs", "--json"}, environment, remaining, stop);
        // Decoded here, off the interface thread: the decoder touches no store state.
        if (result.code < 0) return {};
        const std::string line = lastNonEmptyLine(result.output);
        if (result.code != 0) return {std::nullopt, line.empty() ? result.output : line, before};
        if (auto decoded = ConfigStore::make(line, *memo)) {
          // The runtime's read keeps one of two entries of a name: which name is said, beside them.
          std::optional<std::string> twice =
              cli.home ? nameTwice(*cli.home + "/configurations.json") : std::nullopt;
          return {std::move(decoded), std::move(twice), before};
        }
        return {std::nullopt, l10n::L("構成の一覧を解釈できません"), before};
      },
      [this, cli, generation, answers, deadline, then = std::move(then)](Reading reading) {
        const auto done = qScopeGuard([&then] {
          if (then) then();
        });
        if (statusState_->cli_ != cli || !configsState_->configReads_.applies(generation) ||
            deadline <= env_.now())
          return;
        // The list and the Load menu say why, rather than that nothing can run; the configurations
        // last read stay, since the file was not changed by this read.
        if (reading.error) setConfigsError(l10n::L("構成ファイルを読めません：%@", *reading.error));
        if (!reading.store) return;
        // The file reads again: a change refused while it could not be read no longer stands.
        if (configsState_->configsError_ && !reading.error) setConfigRefusals({});
        if (!reading.error) setConfigsError(std::nullopt);
        setConfigsStamp(std::move(reading.stamp));
        std::optional<ConfigStore> decoded = std::move(reading.store);
        setConfigs(std::move(*decoded));
        // A name the service saved is no longer unsaved (a Load whose save
        // passed and whose serve failed leaves one); its draft stays, so its
        // edits still show as changes.
        auto unsaved = configsState_->newConfigs_;
        std::erase_if(unsaved, [&](const auto& entry) {
          auto saved = configsState_->configs_.configurations.find(entry.first);
          return saved != configsState_->configs_.configurations.end() &&
                 saved->second->model == entry.second;
        });
        // Deleted elsewhere while its page holds edits: they stay, as an unsaved configuration of the
        // same model, for a save under a name.
        for (const auto& [name, base] : configsState_->draftBases_)
          if (base && !configsState_->configs_.configurations.contains(name) &&
              configsState_->drafts_.contains(configKey(name)))
            unsaved.emplace(name, base->model);
        setNewConfigs(std::move(unsaved));
        settleUnknownSaves(answers);
        loadSelectedNativePlans();
      });
}

void DailyModel::noteUnknownSave(const std::string& name, const nlohmann::json& sent) {
  auto unknown = configsState_->unknownSaves_;
  unknown.insert_or_assign(name, UnknownSave{sent, serviceAnswers_});
  configsState_->unknownSaves_ = std::move(unknown);
  auto refusals = configsState_->configRefusals_;
  if (refusals.erase(name)) setConfigRefusals(std::move(refusals));
  auto outcomes = configsState_->configOutcomes_;
  outcomes.insert_or_assign(
      name, l10n::L("保存の結果は未確認です：送信後にサービスが応答しなくなりました。サービスが再び応答したら"
                    "構成ファイルを読み、何が保存されているかをここに示します。"));
  setConfigOutcomes(std::move(outcomes));
}

void DailyModel::settleUnknownSaves(std::int64_t answers) {
  auto unknown = configsState_->unknownSaves_;
  auto outcomes = configsState_->configOutcomes_;
  std::vector<std::string> kept;
  bool settled = false;
  for (auto it = unknown.begin(); it != unknown.end();) {
    // Only a read started after the service answered again: before, the save may still have been
    // on its way to the file.
    if (answers <= it->second.answersBefore) {
      ++it;
      continue;
    }
    const auto saved = configsState_->configs_.configurations.find(it->first);
    nlohmann::json held;
    if (saved != configsState_->configs_.configurations.end()) {
      held = saved->second->object();
      held.erase("id");
    }
    nlohmann::json sent = it->second.sent;
    sent.erase("id");
    const bool holds = saved != configsState_->configs_.configurations.end() && held == sent;
    if (holds) {
      outcomes.insert_or_assign(it->first, l10n::L("保存されました：構成ファイルには保存した値があります。"));
    } else {
      outcomes.insert_or_assign(
          it->first,
          l10n::L("保存されていません：構成ファイルには送信した値がありません。編集内容は残っています。"));
    }
    if (holds) kept.push_back(it->first);
    it = unknown.erase(it);
    settled = true;
  }
  if (!settled) return;
  configsState_->unknownSaves_ = std::move(unknown);
  setConfigOutcomes(std::move(outcomes));
  // Saved: the edits are in the file, as after a save the service confirmed.
  for (const auto& name : kept) dropUnsaved(name);
}

}  // namespace store
