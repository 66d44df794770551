/*
 * Turns a JSON status report into an ImageStatus and answers simple questions about it. decode()
 * checks the text's bounds, lets a SAX builder make an ordered document in which the first of two
 * equal keys wins, then hands the root to a family of read() overloads that descend through the
 * nested objects. Field keys pass through imageStatusFieldName(), so snake case and camel case
 * reach the same field. A false from a nested read() travels up to decode(), which reports the
 * whole text as invalid. title(), detail() and quiet() work on the decoded fields and parse
 * nothing.
 */
#include "image/image_status.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "records/texts.h"

namespace {

// Ordered, so that of two keys that name one field the first written counts.
using Json = nlohmann::ordered_json;

// The cast to unsigned char is needed because tolower and toupper are undefined for negative
// values, which a plain char holds for non-ASCII bytes where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The members of one record object under their field names, null counted as
// missing. Every accessor reports a value of the wrong type by returning
// false; the caller then drops the whole report.
class Fields {
 public:
  // Stores pointers into value, so the result must not outlive it. emplace keeps an existing
  // entry: with "busy_label" written before "busyLabel", the first one counts even if it is null,
  // and the field is then missing despite the later value.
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

// Unsigned must be tested first, since is_number_integer() is also true for unsigned values; the
// other order would push a number above the signed 64-bit maximum through a signed conversion.
// Floating-point numbers are passed on too, and exactInteger decides whether they count as
// integers.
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

// These overloads must be declared before the templates that call read(). Argument-dependent
// lookup at instantiation does not search the unnamed namespace, so an overload declared only
// further down would not be found for a vector element or an optional field.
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
    // One bad element rejects the whole array. The elements read so far stay in out, which is
    // harmless because decode() discards the status on failure.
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
  // Read into a separate item, so out is assigned after a full success and an absent field stays
  // distinct from a present, empty one.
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

// In these object readers the && chain stops at the first field that fails. Members that no reader
// asks for are ignored, so a report with additional keys still decodes.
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

// Each part may be missing, but a present part must be whole: a single file without "sha256" makes
// this return false and so rejects the entire report, not just that file.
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
  // Plain iteration instead of Fields, because Fields would rename the keys: "torch_comfyui" would
  // become "torchComfyui".
  for (auto it = value.begin(); it != value.end(); ++it) {
    ImageStatus::EngineGPUs gpus;
    if (!read(it.value(), gpus)) return false;
    out.emplace(it.key(), std::move(gpus));
  }
  return true;
}

// Builds the document in the order written, keeping the first value of a key
// written twice in one object, as two spellings of one field do (the parser
// alone would keep the last). Members are appended, each key checked against
// a hashed set of its object's keys, so a wide object costs linear time; the
// ordered object's own insert searches its keys one by one.
class FirstKeyBuilder : public nlohmann::json_sax<Json> {
 public:
  const Json& root() const { return root_; }

  bool null() override { return scalar(Json()); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
  bool string(string_t& value) override { return scalar(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }  // no JSON text holds one
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& value) override {
    // Keys inside a skipped container are ignored, since no key set was pushed for it;
    // keys_.back() still belongs to the enclosing object.
    if (skipped_ > 0) return true;
    // insert must come before the move below, as it copies the text. A failed insert means the key
    // was seen already, and its coming value is to be skipped.
    skipNext_ = !keys_.back().insert(value).second;
    key_ = std::move(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(Json value) {
    if (skipped_ == 0 && !skipNext_) place(std::move(value));
    // The mark covers one value, so it is cleared here whether or not this value was placed.
    skipNext_ = false;
    return true;
  }

  bool open(Json container) {
    // In {"a":1,"a":{"b":[2]},"c":3} the second "a" sets the mark, its object raises skipped_ to 1
    // and the array to 2. The 2 is dropped, the two closings bring the count back to 0, and "c" is
    // placed normally.
    if (skipped_ > 0 || skipNext_) {
      ++skipped_;
      skipNext_ = false;
      return true;
    }
    // The pointers stay valid while their containers are open: a value is added to the innermost
    // open container, so a reallocation there can move closed siblings but not an open ancestor.
    open_.push_back(place(std::move(container)));
    // Arrays get a set as well, though it stays empty, so that open_ and keys_ have equal depth
    // and close() can pop both without asking for the kind.
    keys_.emplace_back();
    return true;
  }

  bool close() {
    // A closing inside a skipped value must lower the count and leave the stacks alone, because
    // open() pushed nothing for that container.
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.pop_back();
      keys_.pop_back();
    }
    return true;
  }

  // Puts a value where the document stands and returns it.
  Json* place(Json value) {
    // With no open container the value is the document itself. open() then keeps the address of
    // root_, so the builder must not be copied or moved during a parse.
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Json::array_t&>().back();
    }
    // The ordered object is a vector of members underneath: appended
    // directly, the key being known to be new.
    auto& members = parent.get_ref<Json::object_t&>();
    members.Container::emplace_back(std::move(key_), std::move(value));
    return &members.Container::back().second;
  }

  Json root_;
  std::vector<Json*> open_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string key_;
  bool skipNext_ = false;
  std::size_t skipped_ = 0;  // containers open inside a skipped value
};

// "phase" is the one member required at this level. Its text is not checked here, so an unknown
// phase decodes and is dealt with by title() and quiet().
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

// For "__busy_label_" first is 2 and last is 11, the inner part "busy_label" splits into "busy"
// and "label", and the outer underscores are put back: "__busyLabel_". A key of underscores alone
// has no inner part and is returned as it is.
std::string imageStatusFieldName(std::string_view key) {
  const auto first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  const auto last = key.find_last_not_of('_');
  const std::string_view inner = key.substr(first, last - first + 1);

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // When no underscore is left, end becomes the inner size and start passes it, which ends the
  // loop. Doubled underscores give an empty piece that is dropped, so "a__b" becomes "aB".
  while (start <= inner.size()) {
    const auto end = std::min(inner.find('_', start), inner.size());
    if (end > start) pieces.push_back(inner.substr(start, end - start));
    start = end + 1;
  }
  // Without this early return a key already in camel case would be lowered: "comfyUrl" is a single
  // piece and would turn into "comfyurl", which matches no field.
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
  ImageStatus status;
  // The bounds are checked before the parser runs, so text outside them never reaches the builder.
  if (!records::withinJSONBounds(json)) return records::invalidStatus(json);
  FirstKeyBuilder builder;
  // The root is read after a complete parse; sax_parse also fails on text left over after the JSON
  // value, so a cut-off or overlong report yields no partial status.
  if (!Json::sax_parse(json.begin(), json.end(), &builder) || !read(builder.root(), status))
    return records::invalidStatus(json);
  return status;
}

// Phases are compared exactly, and an unknown one falls through to the last text. The model name
// is added for "llm" alone.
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
  // An unfinished job comes first and ends the search: if it has no step the answer is none, even
  // when busyLabel is set. A missing "done" counts as unfinished here, because an empty optional
  // is unequal to true.
  if (job && job->done != true) return job->step;
  if (busyLabel) return busyLabel;
  if (job && job->ok == false) return job->message;
  if (problems && !problems->empty()) return problems->front();
  return std::nullopt;
}

bool ImageStatus::quiet() const {
  // "switching", "setup" and unknown phases are not at rest. Keep this list in step with title()
  // when a phase is added.
  if (phase != "idle" && phase != "sd" && phase != "qwen" && phase != "torch" && phase != "llm") return false;
  if (busy == true) return false;
  // Unlike in detail(), a missing "done" does not count as unfinished here; an explicit false is
  // needed to block. A missing "busy" likewise counts as not busy.
  return !job || job->done != false;
}
