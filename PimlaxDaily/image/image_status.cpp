#include "image/image_status.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "records/json_numbers.h"
#include "records/texts.h"

namespace {

// Ordered, so that of two keys that name one field the first written counts.
using Json = nlohmann::ordered_json;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The members of one record object under their field names, null counted as
// missing. Every accessor reports a value of the wrong type by returning
// false; the caller then drops the whole report.
class Fields {
 public:
  static std::optional<Fields> of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Fields fields;
    for (auto it = value.begin(); it != value.end(); ++it)
      fields.members_.emplace(imageStatusFieldName(it.key()), &it.value());
    return fields;
  }

  const Json* operator[](const std::string& name) const {
    const auto found = members_.find(name);
    if (found == members_.end() || found->second->is_null()) return nullptr;
    return found->second;
  }

 private:
  std::map<std::string, const Json*> members_;
};

bool read(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool read(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool read(const Json& value, std::int64_t& out) {
  if (!value.is_number()) return false;
  // The shared reader takes the unordered kind of JSON value.
  const nlohmann::json number = value.is_number_unsigned()  ? nlohmann::json(value.get<std::uint64_t>())
                                : value.is_number_integer() ? nlohmann::json(value.get<std::int64_t>())
                                                            : nlohmann::json(value.get<double>());
  const auto integer = records::exactInteger(number);
  if (!integer) return false;
  out = *integer;
  return true;
}

template <class T>
bool read(const Json& value, std::vector<T>& out);
bool read(const Json& value, ImageStatus::Job& out);
bool read(const Json& value, ImageStatus::Availability& out);
bool read(const Json& value, ImageStatus::Speed& out);
bool read(const Json& value, ImageStatus::SDFile& out);
bool read(const Json& value, ImageStatus::Choice& out);
bool read(const Json& value, ImageStatus::Loaded& out);
bool read(const Json& value, ImageStatus::SDFiles& out);
bool read(const Json& value, ImageStatus::MetalLLM& out);
bool read(const Json& value, ImageStatus::ProblemCode& out);
bool read(const Json& value, ImageStatus::EngineGPUs& out);
bool read(const Json& value, std::map<std::string, ImageStatus::EngineGPUs>& out);

template <class T>
bool read(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return false;
  out.clear();
  for (const auto& element : value) {
    T item{};
    if (!read(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// An optional field: missing and null leave it absent.
template <class T>
bool optional(const Fields& fields, const std::string& name, std::optional<T>& out) {
  const Json* value = fields[name];
  if (value == nullptr) return true;
  T item{};
  if (!read(*value, item)) return false;
  out = std::move(item);
  return true;
}

// A required field: missing and null reject like a wrong type.
template <class T>
bool required(const Fields& fields, const std::string& name, T& out) {
  const Json* value = fields[name];
  return value != nullptr && read(*value, out);
}

bool read(const Json& value, ImageStatus::Job& out) {
  const auto f = Fields::of(value);
  return f && optional(*f, "target", out.target) && optional(*f, "step", out.step) &&
         optional(*f, "done", out.done) && optional(*f, "ok", out.ok) && optional(*f, "message", out.message);
}

bool read(const Json& value, ImageStatus::Availability& out) {
  const auto f = Fields::of(value);
  return f && required(*f, "available", out.available) && optional(*f, "reason", out.reason) &&
         optional(*f, "url", out.url);
}

bool read(const Json& value, ImageStatus::Speed& out) {
  const auto f = Fields::of(value);
  return f && required(*f, "available", out.available) && optional(*f, "selected", out.selected) &&
         optional(*f, "running", out.running);
}

bool read(const Json& value, ImageStatus::SDFile& out) {
  const auto f = Fields::of(value);
  return f && required(*f, "sha256", out.sha256) && required(*f, "name", out.name) &&
         required(*f, "kind", out.kind) && required(*f, "category", out.category) &&
         optional(*f, "categoryText", out.categoryText) && optional(*f, "reasons", out.reasons);
}

bool read(const Json& value, ImageStatus::Choice& out) {
  const auto f = Fields::of(value);
  return f && optional(*f, "model", out.model) && optional(*f, "vae", out.vae);
}

bool read(const Json& value, ImageStatus::Loaded& out) {
  const auto f = Fields::of(value);
  return f && optional(*f, "model", out.model) && optional(*f, "vae", out.vae) &&
         optional(*f, "modelName", out.modelName) && optional(*f, "vaeName", out.vaeName);
}

bool read(const Json& value, ImageStatus::SDFiles& out) {
  const auto f = Fields::of(value);
  return f && optional(*f, "files", out.files) && optional(*f, "selection", out.selection) &&
         optional(*f, "loaded", out.loaded) && optional(*f, "error", out.error);
}

bool read(const Json& value, ImageStatus::MetalLLM& out) {
  const auto f = Fields::of(value);
  return f && required(*f, "up", out.up) && optional(*f, "loading", out.loading) &&
         optional(*f, "autostart", out.autostart) && optional(*f, "model", out.model) &&
         optional(*f, "modelFile", out.modelFile) && optional(*f, "error", out.error);
}

bool read(const Json& value, ImageStatus::ProblemCode& out) {
  const auto f = Fields::of(value);
  return f && required(*f, "code", out.code);
}

bool read(const Json& value, ImageStatus::EngineGPUs& out) {
  const auto f = Fields::of(value);
  return f && optional(*f, "devices", out.devices) && optional(*f, "pciIds", out.pciIds);
}

// The engine keys are names, not fields: kept exactly as written. Should one
// key appear twice the first counts, as for fields.
bool read(const Json& value, std::map<std::string, ImageStatus::EngineGPUs>& out) {
  if (!value.is_object()) return false;
  out.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    ImageStatus::EngineGPUs gpus;
    if (!read(it.value(), gpus)) return false;
    out.emplace(it.key(), std::move(gpus));
  }
  return true;
}

bool read(const Json& value, ImageStatus& out) {
  const auto f = Fields::of(value);
  return f && required(*f, "phase", out.phase) && optional(*f, "busy", out.busy) &&
         optional(*f, "busyLabel", out.busyLabel) && optional(*f, "owner", out.owner) &&
         optional(*f, "model", out.model) && optional(*f, "problems", out.problems) &&
         optional(*f, "problemCodes", out.problemCodes) &&
         optional(*f, "blockedOwnerPid", out.blockedOwnerPid) &&
         optional(*f, "blockedByDeviceGuard", out.blockedByDeviceGuard) && optional(*f, "job", out.job) &&
         optional(*f, "qwen", out.qwen) && optional(*f, "torch", out.torch) &&
         optional(*f, "comfyUrl", out.comfyUrl) && optional(*f, "speed", out.speed) &&
         optional(*f, "sdFiles", out.sdFiles) && optional(*f, "metalLlm", out.metalLlm) &&
         optional(*f, "engines", out.engines);
}

}  // namespace

std::string imageStatusFieldName(std::string_view key) {
  const auto first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  const auto last = key.find_last_not_of('_');
  const std::string_view inner = key.substr(first, last - first + 1);

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= inner.size()) {
    const auto end = std::min(inner.find('_', start), inner.size());
    if (end > start) pieces.push_back(inner.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() <= 1) return std::string(key);

  std::string name(key.substr(0, first));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (std::size_t j = 0; j < pieces[i].size(); ++j)
      name += (i > 0 && j == 0) ? upper(pieces[i][j]) : lower(pieces[i][j]);
  }
  name += key.substr(last + 1);
  return name;
}

DailyResult<ImageStatus> ImageStatus::decode(std::string_view json) {
  // A key written twice in one object keeps its first value, as two spellings
  // of one field do; the parser alone would keep the last.
  // The keys met so far in the open object at each depth. Each object's start
  // clears its level; end events are not relied on, since the parser does not
  // report them for a value it was told to skip.
  std::vector<std::set<std::string>> keysSeen;
  const Json::parser_callback_t firstKeyCounts = [&](int depth, Json::parse_event_t event, Json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    if (event == Json::parse_event_t::object_start) {
      if (keysSeen.size() < level + 2) keysSeen.resize(level + 2);
      keysSeen[level + 1].clear();
    } else if (event == Json::parse_event_t::key) {
      if (keysSeen.size() < level + 1) keysSeen.resize(level + 1);
      return keysSeen[level].insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  const Json parsed = Json::parse(json.begin(), json.end(), firstKeyCounts, false);
  ImageStatus status;
  if (parsed.is_discarded() || !read(parsed, status)) return records::invalidStatus(json);
  return status;
}

std::string ImageStatus::title() const {
  if (phase == "idle") return l10n::L("未使用");
  if (phase == "sd") return l10n::L("SD1.5 使用中");
  if (phase == "qwen") return l10n::L("Qwen-Image 使用中");
  if (phase == "torch") return l10n::L("PyTorch 使用中");
  if (phase == "llm") return l10n::L("LLM 使用中") + (model ? l10n::L("（%@）", *model) : std::string());
  if (phase == "switching") return l10n::L("切替中");
  if (phase == "setup") return l10n::L("未設定");
  return l10n::L("異常");
}

std::optional<std::string> ImageStatus::detail() const {
  if (job && job->done != true) return job->step;
  if (busyLabel) return busyLabel;
  if (job && job->ok == false) return job->message;
  if (problems && !problems->empty()) return problems->front();
  return std::nullopt;
}

bool ImageStatus::quiet() const {
  if (phase != "idle" && phase != "sd" && phase != "qwen" && phase != "torch" && phase != "llm") return false;
  if (busy == true) return false;
  return !job || job->done != false;
}
