#include "configs/config_store.h"

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "configs/settings_objects.h"
#include "l10n/localized.h"
#include "placement/gpu_placement_request.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "records/texts.h"
#include "unicode/normalization.h"

namespace {

using nlohmann::json;
using records::member;
using records::textAt;

// Elements lacking a text are dropped; a list that is not all objects is
// no list at all.
std::vector<ConfigGPU> gpusOf(const json& entry) {
  const json* list = member(entry, "gpus");
  if (!list || !list->is_array()) return {};
  if (!std::all_of(list->begin(), list->end(), [](const json& e) { return e.is_object(); })) return {};
  std::vector<ConfigGPU> gpus;
  for (const auto& element : *list) {
    auto id = textAt(element, "device_id");
    auto backend = textAt(element, "backend");
    auto name = textAt(element, "name");
    if (id && backend && name) gpus.push_back({std::move(*id), std::move(*backend), std::move(*name)});
  }
  return gpus;
}

// The ranges the service itself holds these settings to; a figure outside them is no setting.
constexpr std::int64_t fewestContextTokens = 512;
constexpr std::int64_t mostContextTokens = 262144;

std::string outside(const std::string& path, std::int64_t value, std::int64_t low, std::int64_t high) {
  return path + ": " + records::decimal(value) + " is outside " + records::decimal(low) + "-" +
         records::decimal(high);
}

// The first integer setting outside its range, in the file's member names.
std::optional<std::string> rangeFault(const json& settings) {
  const auto integer = [&](const json& object, const char* key) -> std::optional<std::int64_t> {
    const json* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return records::saturatedInteger(*value);
  };
  const std::int64_t mostLayers = GPUPlacementRequest::mostLayers;
  for (const char* key : {"amd_layers", "amd_layers_min", "amd_layers_max"})
    if (auto layers = integer(settings, key); layers && (*layers < 0 || *layers > mostLayers))
      return outside(key, *layers, 0, mostLayers);
  if (auto tokens = integer(settings, "context_tokens");
      tokens && (*tokens < fewestContextTokens || *tokens > mostContextTokens))
    return outside("context_tokens", *tokens, fewestContextTokens, mostContextTokens);
  // -1 stands for the rest of the Context.
  if (auto tokens = integer(settings, "default_max_tokens");
      tokens && *tokens != -1 && (*tokens < 1 || *tokens > mostContextTokens))
    return outside("default_max_tokens", *tokens, 1, mostContextTokens);
  if (auto watts = integer(settings, "power_w"); watts && *watts < 0)
    return "power_w: " + records::decimal(*watts) + " is below 0";
  for (const char* key : {"gpu_placement", "context_placement"}) {
    const json* placement = member(settings, key);
    if (!placement || !placement->is_object()) continue;
    auto decoded = GPUPlacementRequest::decode(*placement, key);
    if (!decoded) continue;
    const std::int64_t total = decoded->total_layers;
    if (total < 1 || total > mostLayers)
      return outside(std::string(key) + ".total_layers", total, 1, mostLayers);
    for (std::size_t i = 0; i < decoded->devices.size(); ++i)
      if (const std::int64_t layers = decoded->devices[i].layers; layers < 0 || layers > total)
        return outside(std::string(key) + ".devices[" + records::decimal(std::int64_t(i)) + "].layers",
                       layers, 0, total);
  }
  return std::nullopt;
}

std::optional<Configuration> entryOf(const std::string& name, const json& entry) {
  auto model = textAt(entry, "model");
  if (!model) return std::nullopt;
  std::vector<ConfigGPU> gpus = gpusOf(entry);
  const json* settingsValue = member(entry, "settings");
  const json settings = settingsValue && settingsValue->is_object() ? *settingsValue : json::object();

  if (textAt(entry, "kind") == "comfyui") {
    const auto engine = comfyEngineNamed(*model);
    if (!engine) return std::nullopt;
    const json* autostart = member(entry, "i2p_autostart");
    ComfySettings comfy(*engine, textAt(settings, "checkpoint"), textAt(settings, "vae"),
                        textAt(settings, "speed").value_or("quality"),
                        autostart && autostart->is_boolean() && autostart->get<bool>());
    return Configuration(name, std::move(*model), Configuration::Kind::comfyui, placeholder(),
                         std::move(gpus), std::move(comfy), textAt(entry, "id"));
  }

  auto read = ModelSettings::make(settings);
  // Listed all the same, marked with its reason: left out, it would vanish without a word.
  std::optional<std::string> fault = read ? rangeFault(settings) : ModelSettings::fault(settings);
  ModelSettings kept = fault ? placeholder() : *read;
  // A saved configuration always sends its GPU placement, even an empty one.
  kept.gpuPlacementEdited = true;
  Configuration configuration(name, std::move(*model), Configuration::Kind::llm, std::move(kept),
                              std::move(gpus), std::nullopt, textAt(entry, "id"));
  if (fault) configuration.fault = "settings." + *fault;
  return configuration;
}

}  // namespace

std::string configFaultText(const std::string& fault) {
  // The faults read above, in the file's member names ("settings.amd_layers: -5 is outside 0-4096").
  static const std::regex outsideRange(R"(^(.+): (-?[0-9]+) is outside (-?[0-9]+)-(-?[0-9]+)$)");
  static const std::regex belowZero(R"(^(.+): (-?[0-9]+) is below 0$)");
  static const std::regex missing(R"(^(.+): missing$)");
  static const std::regex notInteger(R"(^(.+): not an integer \((.*)\)$)");
  static const std::regex notIntegerBare(R"(^(.+): not an integer$)");
  static const std::regex unknown(R"(^(.+): unknown \((.*)\)$)");
  static const std::regex notObject(R"(^(.+): not an object$)");
  constexpr std::string_view prefix = "settings.";
  const auto member = [&prefix](std::string path) {
    return path.size() > prefix.size() && path.starts_with(prefix) ? path.substr(prefix.size()) : path;
  };
  std::smatch m;
  if (std::regex_match(fault, m, outsideRange))
    return l10n::L("%@ は %@〜%@ の範囲外です（%@）", m[2].str(), m[3].str(), m[4].str(), member(m[1]));
  if (std::regex_match(fault, m, belowZero))
    return l10n::L("%@ は 0 未満です（%@）", m[2].str(), member(m[1]));
  if (std::regex_match(fault, m, missing)) return l10n::L("%@ がありません", member(m[1]));
  if (std::regex_match(fault, m, notInteger))
    return l10n::L("%@ は整数ではありません（%@）", m[2].str(), member(m[1]));
  if (std::regex_match(fault, m, notIntegerBare)) return l10n::L("%@ が整数ではありません", member(m[1]));
  if (std::regex_match(fault, m, unknown))
    return l10n::L("%@ は不明な値です（%@）", m[2].str(), member(m[1]));
  if (std::regex_match(fault, m, notObject)) return l10n::L("%@ がオブジェクトではありません", member(m[1]));
  // A placement's own refusal, already in the user's words.
  return member(fault);
}

namespace {

std::map<std::string, std::string> defaultsOf(const json& document) {
  const json* value = member(document, "defaults");
  if (!value || !value->is_object()) return {};
  std::map<std::string, std::string> defaults;
  for (const auto& [model, name] : value->items()) {
    if (!name.is_string()) return {};
    defaults.emplace(model, name.get<std::string>());
  }
  return defaults;
}

}  // namespace

std::optional<ConfigStore> ConfigStore::make(std::string_view text) {
  const json document = records::parseOutsideJSON(text);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const json* schema = member(document, "schema");
  if (!schema || records::number(*schema) != 1.0) return std::nullopt;
  const json* entries = member(document, "configurations");
  if (!entries || !entries->is_object()) return std::nullopt;
  for (const auto& entry : *entries)
    if (!entry.is_object()) return std::nullopt;

  ConfigStore store;
  // The members come in the order of their names, as the map keeps them.
  std::vector<Source::Digest> digests;
  std::vector<std::string> names;
  digests.reserve(entries->size());
  names.reserve(entries->size());
  for (const auto& [name, entry] : entries->items())
    if (auto configuration = entryOf(name, entry)) {
      store.configurations.emplace_hint(store.configurations.end(), name, std::move(*configuration));
      digests.push_back({std::hash<std::string>()(name), std::hash<json>()(entry)});
      names.push_back(name);
    }
  if (digests.size() != store.configurations.size()) digests.clear(), names.clear();
  store.source = Source(std::string(text), std::move(digests), std::move(names));
  store.defaults = defaultsOf(document);
  return store;
}

namespace {

// Where the parts of a configurations document lie in its text, found without reading their
// values: the members of its last "configurations" object (the one a parse keeps), with the names
// as written, and the spans of every such object's values. Any text it does not follow is left to
// the whole parse, which judges it.
struct DocumentLayout {
  struct Entry {
    std::string_view name;  // as written, between its quotes
    std::string_view value;
  };
  std::vector<Entry> entries;
  std::vector<std::string_view> values;  // of every "configurations" object, in text order
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class LayoutScan {
 public:
  explicit LayoutScan(std::string_view text) : text_(text) {}

  std::optional<DocumentLayout> run() {
    DocumentLayout layout;
    skipSpace();
    const bool whole = members([&](std::string_view name) {
      if (name != "configurations" || at_ >= text_.size() || text_[at_] != '{') return value();
      std::vector<DocumentLayout::Entry> entries;
      const bool read = members([&](std::string_view entry) {
        const std::size_t from = at_;
        if (!value()) return false;
        entries.push_back({entry, text_.substr(from, at_ - from)});
        layout.values.push_back(entries.back().value);
        return true;
      });
      layout.entries = std::move(entries);
      return read;
    });
    skipSpace();
    if (!whole || at_ != text_.size()) return std::nullopt;
    return layout;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }

  // A string at the place, its text between the quotes.
  std::optional<std::string_view> string() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t start = ++at_;
    for (; at_ < text_.size(); ++at_) {
      if (text_[at_] == '\\')
        ++at_;
      else if (text_[at_] == '"')
        return text_.substr(start, at_++ - start);
    }
    return std::nullopt;
  }

  // Passes over one value, its brackets matched outside strings.
  bool value() {
    if (at_ >= text_.size()) return false;
    const char first = text_[at_];
    if (first == '"') return string().has_value();
    if (first != '{' && first != '[') {
      const std::size_t start = at_;
      while (at_ < text_.size() && !isSpace(text_[at_]) && text_[at_] != ',' && text_[at_] != '}' &&
             text_[at_] != ']')
        ++at_;
      return at_ > start;
    }
    std::size_t depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        if (!string()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

  // The members of the object at the place; `member` passes over each value, from its first
  // character, given the member's name as written.
  template <typename Member>
  bool members(Member&& member) {
    if (at_ >= text_.size() || text_[at_] != '{') return false;
    ++at_;
    skipSpace();
    if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
    while (true) {
      skipSpace();
      const auto name = string();
      if (!name) return false;
      skipSpace();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      skipSpace();
      if (!member(*name)) return false;
      skipSpace();
      if (at_ >= text_.size()) return false;
      if (text_[at_++] == '}') return true;
      if (text_[at_ - 1] != ',') return false;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// A name as written, read: most have no escapes and are their own text.
std::optional<std::string> nameRead(std::string_view written) {
  if (written.find('\\') == std::string_view::npos) return std::string(written);
  const json read = json::parse("\"" + std::string(written) + "\"", nullptr, false);
  if (!read.is_string()) return std::nullopt;
  return read.get<std::string>();
}

}  // namespace

std::size_t ConfigReadMemo::lastParsed() const {
  std::lock_guard lock(mutex_);
  return lastParsed_;
}

std::optional<ConfigStore> ConfigStore::make(std::string_view text, ConfigReadMemo& memo) {
  if (!records::withinJSONBounds(text)) return std::nullopt;
  const std::optional<DocumentLayout> layout = LayoutScan(text).run();
  // A text the scan does not follow, or whose parts it placed otherwise than the parse (a
  // "configurations" written with escapes): read whole, which also judges it.
  const auto whole = [&] {
    std::lock_guard lock(memo.mutex_);
    memo.kept_.clear();
    std::optional<ConfigStore> store = make(text);
    memo.lastParsed_ = store ? store->configurations.size() : 0;
    return store;
  };
  if (!layout) return whole();

  // The document with every configuration's value an empty object: what holds the configurations
  // is read and judged as a whole parse would, the entries themselves one by one below.
  std::string skeleton;
  skeleton.reserve(text.size() / 8);
  std::size_t from = 0;
  for (std::string_view value : layout->values) {
    const auto start = std::size_t(value.data() - text.data());
    skeleton.append(text.substr(from, start - from)).append("{}");
    from = start + value.size();
  }
  skeleton.append(text.substr(from));
  const json document = json::parse(skeleton, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return whole();
  const json* schema = member(document, "schema");
  if (!schema || records::number(*schema) != 1.0) return std::nullopt;
  const json* entries = member(document, "configurations");
  if (!entries || !entries->is_object()) return std::nullopt;

  // A later entry of a name stands, as in a whole parse.
  std::map<std::string, std::string_view> written;
  for (const DocumentLayout::Entry& entry : layout->entries) {
    auto name = nameRead(entry.name);
    if (!name) return whole();
    written.insert_or_assign(std::move(*name), entry.value);
  }
  if (written.size() != entries->size() ||
      !std::equal(written.begin(), written.end(), entries->items().begin(),
                  [](const auto& mine, const auto& parsed) { return mine.first == parsed.key(); }))
    return whole();

  ConfigStore store;
  std::vector<Source::Digest> digests;
  std::vector<std::string> names;
  digests.reserve(written.size());
  names.reserve(written.size());
  std::unique_lock lock(memo.mutex_);
  // A read that fails keeps nothing: the memo was changed in place.
  const auto forget = [&memo] {
    memo.kept_.clear();
    memo.lastParsed_ = 0;
  };
  // Kept in place: each read changes few entries, and a map made anew would copy every name.
  const std::uint64_t read = ++memo.reads_;
  std::size_t parsed = 0;
  for (auto& [name, value] : written) {
    auto [at, added] = memo.kept_.try_emplace(name);
    ConfigReadMemo::Kept& entry = at->second;
    entry.read = read;
    if (added || entry.text != value) {
      const json object = records::parseOutsideJSON(value);
      if (object.is_discarded() || !object.is_object()) {
        forget();
        lock.unlock();
        return make(text);
      }
      ++parsed;
      entry.text = std::string(value);
      entry.configuration = entryOf(name, object);
      entry.digest = std::hash<json>()(object);
    }
    if (entry.configuration) {
      store.configurations.emplace_hint(store.configurations.end(), name, *entry.configuration);
      digests.push_back({std::hash<std::string>()(name), entry.digest});
      names.push_back(name);
    }
  }
  if (memo.kept_.size() != written.size())
    std::erase_if(memo.kept_, [read](const auto& entry) { return entry.second.read != read; });
  memo.lastParsed_ = parsed;
  store.source = Source(std::string(text), std::move(digests), std::move(names));
  store.defaults = defaultsOf(document);
  return store;
}

ConfigStore::Source::Source(std::string text, std::vector<Digest> entries, std::vector<std::string> names)
    : text_(std::make_shared<const std::string>(std::move(text))),
      entries_(std::make_shared<const std::vector<Digest>>(std::move(entries))),
      names_(std::make_shared<const std::vector<std::string>>(std::move(names))),
      digest_(std::hash<std::string>()(*text_)) {}

bool ConfigStore::Source::differs(const Source& other) const {
  if (text_ == other.text_) return false;
  return digest_ != other.digest_ || *text_ != *other.text_;
}

bool ConfigStore::differs(const ConfigStore& other) const {
  if (source.known() && other.source.known()) return source.differs(other.source);
  return !(*this == other);
}

std::vector<std::string> ConfigStore::changedNames(const ConfigStore& other) const {
  std::set<std::string> changed;
  // A model's default moved: both names read differently.
  for (const auto& [model, name] : defaults)
    if (auto found = other.defaults.find(model); found == other.defaults.end() || found->second != name) {
      changed.insert(name);
      if (found != other.defaults.end()) changed.insert(found->second);
    }
  for (const auto& [model, name] : other.defaults)
    if (!defaults.contains(model)) changed.insert(name);
  // Digests stand for their configurations only while the store holds what was read.
  const auto digests = [](const ConfigStore& store) -> const std::vector<Source::Digest>* {
    const auto* entries = store.source.entries();
    return entries && entries->size() == store.configurations.size() ? entries : nullptr;
  };
  const auto* mine = digests(*this);
  const auto* theirs = digests(other);
  // Two reads of the same names, as most are: their digests side by side, without a walk through
  // the two maps (thousands of nodes, most of them long out of the cache).
  if (mine && theirs && mine->size() == theirs->size()) {
    bool sameNames = true;
    std::vector<std::size_t> edited;
    for (std::size_t at = 0; at < mine->size() && sameNames; ++at) {
      sameNames = (*mine)[at].name == (*theirs)[at].name;
      if ((*mine)[at].entry != (*theirs)[at].entry) edited.push_back(at);
    }
    // Equal digests of the names stand for equal names (a wrong answer needs two names of one
    // place whose 64-bit digests meet).
    if (sameNames) {
      for (const std::size_t at : edited) changed.insert(source.names()[at]);
      return {changed.begin(), changed.end()};
    }
  }
  auto a = configurations.begin();
  auto b = other.configurations.begin();
  std::size_t i = 0, j = 0;
  while (a != configurations.end() || b != other.configurations.end()) {
    // One comparison of the names a step: thousands of long names, most of them equal.
    const int order = a == configurations.end()         ? 1
                      : b == other.configurations.end() ? -1
                                                        : a->first.compare(b->first);
    if (order < 0) {
      changed.insert(a->first);
      ++a, ++i;
    } else if (order > 0) {
      changed.insert(b->first);
      ++b, ++j;
    } else {
      const bool same = mine && theirs ? (*mine)[i] == (*theirs)[j] : a->second == b->second;
      if (!same) changed.insert(a->first);
      ++a, ++i, ++b, ++j;
    }
  }
  return {changed.begin(), changed.end()};
}

std::vector<Configuration> ConfigStore::of(std::string_view model) const {
  std::vector<std::pair<std::string, const Configuration*>> keyed;
  for (const auto& [name, configuration] : configurations)
    if (configuration.model == model) keyed.emplace_back(unicode::nfc(name), &configuration);
  // Byte order of UTF-8 is scalar-value order, a prefix first.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Configuration> out;
  out.reserve(keyed.size());
  for (const auto& [key, configuration] : keyed) out.push_back(*configuration);
  return out;
}

std::string ConfigStore::freeName(const std::string& base, const std::set<std::string>& taken) const {
  const auto inUse = [&](const std::string& name) { return configurations.count(name) || taken.count(name); };
  if (!inUse(base)) return base;
  for (std::int64_t n = 2;; ++n) {
    std::string candidate = base + " " + records::decimal(n);
    if (!inUse(candidate)) return candidate;
  }
}
