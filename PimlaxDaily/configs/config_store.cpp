#include "configs/config_store.h"

#include <algorithm>
#include <cstring>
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
  std::size_t open = 0, close = 0;       // the last such object's braces
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class LayoutScan {
 public:
  explicit LayoutScan(std::string_view text, std::size_t at = 0) : text_(text), at_(at) {}

  enum class Stop { failed, resumed, closed };
  // The rest of a list's members from the place, just after its '{' or after a member's value:
  // `entry` is given each member's name as written and where its value lies; before each name,
  // `resume` says whether the rest is known. The position reached is `at()`.
  template <typename Resume, typename Entry>
  Stop listFrom(bool afterValue, Resume&& resume, Entry&& entry) {
    skipSpace();
    if (at_ >= text_.size()) return Stop::failed;
    if (text_[at_] == '}' || afterValue) {
      const char c = text_[at_++];
      if (c == '}') return Stop::closed;
      if (c != ',') return Stop::failed;
    }
    while (true) {
      skipSpace();
      if (resume(at_)) return Stop::resumed;
      const std::size_t quote = at_;
      const auto name = string();
      if (!name) return Stop::failed;
      skipSpace();
      if (at_ >= text_.size() || text_[at_] != ':') return Stop::failed;
      ++at_;
      skipSpace();
      const std::size_t from = at_;
      if (!value()) return Stop::failed;
      entry(quote, *name, from, at_ - from);
      skipSpace();
      if (at_ >= text_.size()) return Stop::failed;
      const char c = text_[at_++];
      if (c == '}') return Stop::closed;
      if (c != ',') return Stop::failed;
    }
  }
  std::size_t at() const { return at_; }

  std::optional<DocumentLayout> run() {
    DocumentLayout layout;
    skipSpace();
    const bool whole = members([&](std::string_view name) {
      if (name != "configurations" || at_ >= text_.size() || text_[at_] != '{') return value();
      std::vector<DocumentLayout::Entry> entries;
      layout.open = at_;
      const bool read = members([&](std::string_view entry) {
        const std::size_t from = at_;
        if (!value()) return false;
        entries.push_back({entry, text_.substr(from, at_ - from)});
        layout.values.push_back(entries.back().value);
        return true;
      });
      layout.entries = std::move(entries);
      layout.close = at_ - 1;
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

// How far two texts agree from their starts, and then from their ends within `most`: compared a
// block at a time, as most of a list stays as it was.
constexpr std::size_t compared = 256;

std::size_t commonPrefix(std::string_view a, std::string_view b) {
  const std::size_t most = std::min(a.size(), b.size());
  std::size_t at = 0;
  while (at + compared <= most && std::memcmp(a.data() + at, b.data() + at, compared) == 0) at += compared;
  while (at < most && a[at] == b[at]) ++at;
  return at;
}

std::size_t commonSuffix(std::string_view a, std::string_view b, std::size_t most) {
  std::size_t length = 0;
  while (length + compared <= most && std::memcmp(a.data() + a.size() - length - compared,
                                                  b.data() + b.size() - length - compared, compared) == 0)
    length += compared;
  while (length < most && a[a.size() - 1 - length] == b[b.size() - 1 - length]) ++length;
  return length;
}

}  // namespace

std::size_t ConfigReadMemo::lastParsed() const {
  std::lock_guard lock(mutex_);
  return lastParsed_;
}

std::optional<ConfigStore> ConfigStore::make(std::string_view text, ConfigReadMemo& memo) {
  if (text.size() > records::outsideJSONBytes) return std::nullopt;
  using KeptEntry = ConfigReadMemo::KeptEntry;
  std::unique_lock lock(memo.mutex_);
  // The entries' places point into the memo: whatever empties it forgets them too.
  const auto unfollow = [&memo] {
    memo.text_.reset();
    memo.placed_.clear();
    memo.order_.clear();
    memo.names_.reset();
  };
  const auto forget = [&] {
    unfollow();
    memo.kept_.clear();
    memo.lastParsed_ = 0;
  };
  // The store of what the memo lists, over the text read; `namesMoved`: another set of names than
  // the last store's.
  const auto listed = [&](std::shared_ptr<const std::string> read, bool namesMoved) {
    ConfigStore store;
    std::vector<Source::Digest> digests;
    std::vector<std::string> names;
    digests.reserve(memo.order_.size());
    if (namesMoved) names.reserve(memo.order_.size());
    for (const KeptEntry* entry : memo.order_) {
      if (!entry->second.configuration) continue;
      store.configurations.emplace_hint(store.configurations.end(), entry->first,
                                        *entry->second.configuration);
      digests.push_back({entry->second.nameDigest, entry->second.digest});
      if (namesMoved) names.push_back(entry->first);
    }
    if (namesMoved) memo.names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
    store.source = Source(std::move(read), std::move(digests), memo.names_);
    store.defaults = memo.defaults_;
    return store;
  };

  // The last read's text followed, and this one differs from it only among the list's members (one
  // edited, added or removed, as most reads): only the part that differs is scanned and parsed, and
  // the rest of the document, read as before, is not read again. Anything else takes the long way
  // below, which judges it.
  const auto edited = [&]() -> std::optional<ConfigStore> {
    if (!memo.text_) return std::nullopt;
    const std::string_view last = *memo.text_;
    const std::size_t prefix = commonPrefix(last, text);
    if (prefix == last.size() && prefix == text.size()) {
      memo.lastParsed_ = 0;
      return listed(memo.text_, false);
    }
    const std::size_t suffix = commonSuffix(last, text, std::min(last.size(), text.size()) - prefix);
    const std::size_t lastEnd = last.size() - suffix, end = text.size() - suffix;
    if (prefix <= memo.listOpen_ || lastEnd > memo.listClose_) return std::nullopt;
    const std::ptrdiff_t moved = std::ptrdiff_t(text.size()) - std::ptrdiff_t(last.size());
    std::vector<ConfigReadMemo::Placed>& placed = memo.placed_;
    // The entries wholly before the first difference stand; from the first entry whose name begins
    // where the texts agree to their ends, the rest stands too, moved.
    const std::size_t first = std::size_t(
        std::partition_point(placed.begin(), placed.end(),
                             [&](const auto& entry) { return entry.value + entry.valueSize <= prefix; }) -
        placed.begin());
    std::size_t rest = placed.size();
    struct Found {
      std::size_t quote, value, valueSize;
      std::string_view name;
    };
    std::vector<Found> found;
    LayoutScan scan(text, first ? placed[first - 1].value + placed[first - 1].valueSize : memo.listOpen_ + 1);
    const LayoutScan::Stop stop = scan.listFrom(
        first > 0,
        [&](std::size_t at) {
          if (at < end) return false;
          const std::size_t was = std::size_t(std::ptrdiff_t(at) - moved);
          const auto same = std::partition_point(placed.begin() + std::ptrdiff_t(first), placed.end(),
                                                 [was](const auto& entry) { return entry.quote < was; });
          if (same == placed.end() || same->quote != was) return false;
          rest = std::size_t(same - placed.begin());
          return true;
        },
        [&](std::size_t quote, std::string_view name, std::size_t value, std::size_t size) {
          found.push_back({quote, value, size, name});
        });
    if (stop == LayoutScan::Stop::failed) return std::nullopt;
    if (stop == LayoutScan::Stop::closed &&
        scan.at() - 1 != std::size_t(std::ptrdiff_t(memo.listClose_) + moved))
      return std::nullopt;

    // Judged as the whole parse judges them: each name a string, none twice, each entry an object.
    std::vector<std::string> names;
    std::set<std::string_view> gone, seen;
    for (std::size_t at = first; at < rest; ++at) gone.insert(placed[at].kept->first);
    for (const Found& entry : found) {
      const char* quote = text.data() + entry.quote;
      const json name = json::parse(quote, quote + entry.name.size() + 2, nullptr, false);
      if (!name.is_string()) return std::nullopt;
      names.push_back(name.get<std::string>());
    }
    for (const std::string& name : names)
      if (!seen.insert(name).second || (memo.kept_.contains(name) && !gone.contains(name)))
        return std::nullopt;
    std::vector<std::optional<json>> objects(found.size());
    for (std::size_t at = 0; at < found.size(); ++at) {
      const std::string_view value = text.substr(found[at].value, found[at].valueSize);
      // Within the document and its list: the rest lies as deep as it did.
      if (!records::withinJSONBounds(value, records::outsideJSONBytes, 2)) return std::nullopt;
      const auto kept = memo.kept_.find(names[at]);
      if (kept != memo.kept_.end() && kept->second.text == value) continue;
      json object = records::parseOutsideJSON(value);
      if (object.is_discarded() || !object.is_object()) return std::nullopt;
      objects[at] = std::move(object);
    }

    // Taken in: the memo changes only where the text did.
    bool namesMoved = false;
    std::size_t parsed = 0;
    std::vector<KeptEntry*> added;
    std::vector<ConfigReadMemo::Placed> now;
    for (std::size_t at = 0; at < found.size(); ++at) {
      auto [entry, isNew] = memo.kept_.try_emplace(names[at]);
      ConfigReadMemo::Kept& kept = entry->second;
      if (isNew) {
        added.push_back(&*entry);
        kept.nameDigest = std::hash<std::string>()(names[at]);
        kept.read = memo.reads_;
      }
      if (objects[at]) {
        ++parsed;
        const bool had = kept.configuration.has_value();
        kept.text = std::string(text.substr(found[at].value, found[at].valueSize));
        kept.configuration = entryOf(names[at], *objects[at]);
        kept.digest = std::hash<json>()(*objects[at]);
        namesMoved = namesMoved || (!isNew && had != kept.configuration.has_value());
      }
      now.push_back({found[at].quote, found[at].value, found[at].valueSize, &*entry});
    }
    std::vector<const KeptEntry*> removed;
    for (std::size_t at = first; at < rest; ++at)
      if (!seen.contains(placed[at].kept->first)) removed.push_back(placed[at].kept);
    if (!added.empty() || !removed.empty()) {
      namesMoved = true;
      std::erase_if(memo.order_, [&](const KeptEntry* entry) {
        return std::find(removed.begin(), removed.end(), entry) != removed.end();
      });
      for (KeptEntry* entry : added)
        memo.order_.insert(
            std::lower_bound(memo.order_.begin(), memo.order_.end(), entry,
                             [](const KeptEntry* a, const KeptEntry* b) { return a->first < b->first; }),
            entry);
    }
    placed.erase(placed.begin() + std::ptrdiff_t(first), placed.begin() + std::ptrdiff_t(rest));
    placed.insert(placed.begin() + std::ptrdiff_t(first), now.begin(), now.end());
    for (std::size_t at = first + now.size(); at < placed.size(); ++at) {
      placed[at].quote = std::size_t(std::ptrdiff_t(placed[at].quote) + moved);
      placed[at].value = std::size_t(std::ptrdiff_t(placed[at].value) + moved);
    }
    memo.listClose_ = std::size_t(std::ptrdiff_t(memo.listClose_) + moved);
    for (const KeptEntry* entry : removed) memo.kept_.erase(entry->first);
    memo.lastParsed_ = parsed;
    memo.text_ = std::make_shared<const std::string>(text);
    return listed(memo.text_, namesMoved);
  };
  if (auto store = edited()) return store;

  if (!records::withinJSONBounds(text)) return std::nullopt;
  const std::optional<DocumentLayout> layout = LayoutScan(text).run();
  // A text the scan does not follow, or whose parts it placed otherwise than the parse (a
  // "configurations" written with escapes): read whole, which also judges it.
  const auto whole = [&] {
    forget();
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
  std::vector<const std::string*> inTextOrder;
  for (const DocumentLayout::Entry& entry : layout->entries) {
    auto name = nameRead(entry.name);
    if (!name) return whole();
    inTextOrder.push_back(&written.insert_or_assign(std::move(*name), entry.value).first->first);
  }
  if (written.size() != entries->size() ||
      !std::equal(written.begin(), written.end(), entries->items().begin(),
                  [](const auto& mine, const auto& parsed) { return mine.first == parsed.key(); }))
    return whole();

  // Kept in place: each read changes few entries, and a map made anew would copy every name.
  unfollow();
  const std::uint64_t read = ++memo.reads_;
  std::size_t parsed = 0;
  for (auto& [name, value] : written) {
    auto [at, added] = memo.kept_.try_emplace(name);
    ConfigReadMemo::Kept& entry = at->second;
    entry.read = read;
    if (added) entry.nameDigest = std::hash<std::string>()(name);
    if (added || entry.text != value) {
      const json object = records::parseOutsideJSON(value);
      if (object.is_discarded() || !object.is_object()) {
        // A read that fails keeps nothing: the memo was changed in place.
        forget();
        lock.unlock();
        return make(text);
      }
      ++parsed;
      entry.text = std::string(value);
      entry.configuration = entryOf(name, object);
      entry.digest = std::hash<json>()(object);
    }
    memo.order_.push_back(&*at);
  }
  if (memo.kept_.size() != written.size())
    std::erase_if(memo.kept_, [read](const auto& entry) { return entry.second.read != read; });
  memo.lastParsed_ = parsed;
  memo.defaults_ = defaultsOf(document);
  auto shared = std::make_shared<const std::string>(text);
  // Followed from here on when it holds one list and each name once.
  if (layout->values.size() == layout->entries.size() && written.size() == layout->entries.size()) {
    memo.text_ = shared;
    memo.listOpen_ = layout->open;
    memo.listClose_ = layout->close;
    memo.placed_.reserve(layout->entries.size());
    for (std::size_t at = 0; at < layout->entries.size(); ++at) {
      const DocumentLayout::Entry& entry = layout->entries[at];
      memo.placed_.push_back({std::size_t(entry.name.data() - text.data()) - 1,
                              std::size_t(entry.value.data() - text.data()), entry.value.size(),
                              &*memo.kept_.find(*inTextOrder[at])});
    }
  }
  return listed(std::move(shared), true);
}

ConfigStore::Source::Source(std::shared_ptr<const std::string> text, std::vector<Digest> entries,
                            std::shared_ptr<const std::vector<std::string>> names)
    : text_(std::move(text)),
      entries_(std::make_shared<const std::vector<Digest>>(std::move(entries))),
      names_(std::move(names)),
      digest_(std::hash<std::string>()(*text_)) {}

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
    if (configuration->model == model) keyed.emplace_back(unicode::nfc(name), &*configuration);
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
