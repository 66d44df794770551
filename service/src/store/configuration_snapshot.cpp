/*
 * Builds the JSON snapshot of model settings and GPUs that goes with a load, and refuses stored
 * records that do not fit the requested model. The Metal paths first resolve the model home, then
 * read a JSON file there: a named configuration, the model's plain settings or a time-limited
 * diagnostic entry. Named loads pass through the same store check that callers can use directly
 * with a store they already hold. Nothing is kept between calls and no file is written; a refusal
 * comes back as one line of text.
 */
#include "store/configuration_snapshot.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "store/catalog.h"
#include "store/daily_context.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <chrono>

namespace configuration_snapshot {
namespace {

using nlohmann::ordered_json;
using result::Result;
namespace fs = std::filesystem;

using json_forms::member;

// The integer test keeps out 1.0, true and "1", so a schema marker has to be written as a plain 1.
bool is_one(const ordered_json& value) {
  return value.is_number_integer() && !value.is_number_float() && value.get<std::int64_t>() == 1;
}

using json_forms::is_text;

// Decodes UTF-8 into code points, so limits built on it count characters, not bytes. U8_NEXT
// advances the index itself and yields a negative value for an ill-formed sequence; that becomes
// one U+FFFD, so bad input still counts towards a length.
std::vector<UChar32> scalars(const std::string& text) {
  std::vector<UChar32> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// The limit is 1 to 256 code points: 256 two-byte letters pass although they take 512 bytes.
bool gpu_text(const ordered_json& value) {
  if (!value.is_string()) return false;
  const auto count = character_count(value.get_ref<const std::string&>());
  return count >= 1 && count <= 256;
}

// Size 3 together with the three required texts rules out any extra member.
bool gpu_record(const ordered_json& value) {
  return value.is_object() && value.size() == 3 && gpu_text(member(value, "device_id")) &&
         gpu_text(member(value, "backend")) && gpu_text(member(value, "name"));
}

// Accepts only the lower-case 8-4-4-4-12 form, so one id has one spelling and comparing text is
// enough to find duplicates. The version and variant digits are not checked.
bool canonical_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::size_t character_count(const std::string& text) { return scalars(text).size(); }

// Uses Unicode's White_Space property, so a no-break space at either end counts as well as an
// ASCII blank. Empty text is not padded.
bool padded_with_white_space(const std::string& text) {
  const auto chars = scalars(text);
  return !chars.empty() && (u_isUWhiteSpace(chars.front()) || u_isUWhiteSpace(chars.back()));
}

// A name has 1 to 64 code points, no white space at either end, no leading "-" and nothing below
// U+0020. Inner spaces are allowed: "my setup" passes, "-setup" and "setup " fail.
result::Status check_configuration_name(const std::string& name) {
  const auto chars = scalars(name);
  bool valid = !chars.empty() && chars.size() <= 64 && !padded_with_white_space(name) && chars.front() != '-';
  for (UChar32 c : chars) valid = valid && c >= 0x20;
  if (!valid) return result::fail("invalid configuration name");
  return {};
}

// Without a name the result is a successful JSON null, not an error. The snapshot carries the
// caller's `settings`; the record's own settings are only checked, so a caller wanting the saved
// ones must pass them in, as metal_load_snapshot does.
Result<ordered_json> configuration_snapshot_from_store(const ordered_json& store,
                                                       const std::optional<std::string>& name,
                                                       const std::string& model,
                                                       const ordered_json& settings) {
  if (!name) return ordered_json();
  if (auto checked = check_configuration_name(*name); !checked) return result::fail(checked.error());

  const auto& configurations = member(store, "configurations");
  const auto& record = member(configurations, *name);
  const auto& kind = member(record, "kind");
  // A record without "kind" counts as an LLM configuration; one that has the member must say
  // "llm".
  if (!is_one(member(store, "schema")) || !record.is_object() || !is_text(member(record, "model"), model) ||
      !(!record.contains("kind") || is_text(kind, "llm")))
    return result::fail("configuration is not an LLM configuration of this model");

  const auto& saved = member(record, "settings");
  if (!saved.is_object()) return result::fail("configuration settings missing");
  if (saved.contains("context_placement")) {
    auto key = daily_context::key(saved["context_placement"]);
    if (!key) return result::fail(key.error());
  }

  const auto& gpus = member(record, "gpus");
  if (!gpus.is_array()) return result::fail("configuration GPUs missing");
  // An empty list passes, and so do 16 records; the 17th fails with the same text as a malformed
  // record.
  if (gpus.size() > 16) return result::fail("configuration GPUs must be device_id/backend/name records");
  for (const auto& gpu : gpus)
    if (!gpu_record(gpu)) return result::fail("configuration GPUs must be device_id/backend/name records");

  ordered_json snapshot = ordered_json::object();
  snapshot["name"] = *name;
  snapshot["model"] = model;
  snapshot["settings"] = settings;
  snapshot["gpus"] = gpus;

  // The id is optional, and a snapshot of a record without one has no "id" member either.
  if (!record.contains("id")) return snapshot;
  const auto& id = record["id"];
  if (!id.is_string()) return result::fail("configuration id must be a UUID");
  if (!canonical_uuid(id.get_ref<const std::string&>()))
    return result::fail("configuration id must be a canonical UUID");
  // The count includes the record itself, so 1 means unique and 2 means another configuration
  // shares the id.
  std::size_t carriers = 0;
  for (const auto& other : configurations)
    if (other.is_object() && other.contains("id") && json_forms::equal(other["id"], id)) ++carriers;
  if (carriers != 1) return result::fail("configuration ids must be unique");
  snapshot["id"] = id;
  return snapshot;
}

// An empty optional means that no oMLX settings apply, which differs from a failure. A named
// configuration never gives that result: it yields a snapshot or an error.
Result<std::optional<ordered_json>> metal_load_snapshot(const fs::path& home,
                                                        const std::optional<std::string>& name,
                                                        const std::string& model) {
  auto root = catalog::model_home(home);
  if (!root) return result::fail(root.error());

  if (name) {
    if (auto checked = check_configuration_name(*name); !checked) return result::fail(checked.error());
    auto store = catalog::read_json(*root / "configurations.json");
    if (!store) return result::fail(store.error());
    // This refers into `store`, which therefore has to stay alive until the engine check below.
    const auto& settings = member(member(member(*store, "configurations"), *name), "settings");
    auto snapshot = configuration_snapshot_from_store(*store, name, model, settings);
    if (!snapshot) return result::fail(snapshot.error());
    // Asking for a configuration by name makes another engine an error, whereas the unnamed path
    // below treats it as nothing to load.
    if (!is_text(member(settings, "engine"), "omlx"))
      return result::fail("Metal configuration Load requires explicit omlx engine");
    return std::optional<ordered_json>(std::move(*snapshot));
  }

  const fs::path settings_path = *root / "settings.json";
  struct stat info;
  // A missing settings file is normal and gives the empty result; once the path can be examined, a
  // failure to read or parse it is reported.
  if (::stat(settings_path.c_str(), &info) != 0) return std::optional<ordered_json>{};
  auto all = catalog::read_json(settings_path);
  if (!all) return result::fail(all.error());
  if (!all->is_object()) return result::fail("model settings must be an object");
  if (!all->contains(model)) return std::optional<ordered_json>{};
  auto& settings = json_forms::slot(*all, model);
  if (!settings.is_object()) return result::fail("model settings must be an object");
  if (!is_text(member(settings, "engine"), "omlx")) return std::optional<ordered_json>{};
  // The file's document is not used again: the model's settings move over
  // whole, and the snapshot grows without copying them.
  ordered_json snapshot = ordered_json::object();
  json_forms::slot(snapshot, "model") = model;
  json_forms::slot(snapshot, "settings") = std::move(settings);
  // No GPUs are recorded with plain settings, so the list is empty, and the snapshot has neither
  // "name" nor "id".
  json_forms::slot(snapshot, "gpus") = ordered_json::array();
  return std::optional<ordered_json>(std::move(snapshot));
}

// Returns the stored entry whole, "diagnostic" member included, once its id, model, engine, expiry
// and route all hold.
Result<ordered_json> metal_diagnostic_snapshot(const fs::path& home, const std::string& diagnostic,
                                               const std::string& model) {
  bool valid_id = !diagnostic.empty() && diagnostic.size() <= 80;
  for (char c : diagnostic)
    valid_id = valid_id && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '.' || c == '_' || c == '-');
  if (!valid_id) return result::fail("invalid oMLX diagnostic id");

  auto root = catalog::model_home(home);
  if (!root) return result::fail(root.error());
  auto engines = catalog::read_json(*root / "engines.json");
  if (!engines) return result::fail(engines.error());

  const auto& entry = member(member(*engines, "omlx_diagnostics"), diagnostic);
  if (!entry.is_object()) return result::fail("unknown oMLX diagnostic id");

  const auto& about = member(entry, "diagnostic");
  // Four members in total and these four present means there can be no others.
  const bool shape = entry.size() == 4 && entry.contains("model") && entry.contains("settings") &&
                     entry.contains("gpus") && entry.contains("diagnostic");
  if (!is_one(member(*engines, "schema")) || !shape || !is_text(member(entry, "model"), model) ||
      !is_text(member(member(entry, "settings"), "engine"), "omlx") || !is_one(member(about, "schema")) ||
      !is_text(member(about, "id"), diagnostic) || !is_text(member(about, "purpose"), "candidate"))
    return result::fail("invalid candidate-only oMLX diagnostic snapshot");

  // A clock before 1970 is refused because its negative count would turn into a huge unsigned
  // time.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return result::fail("system time before the Unix epoch");
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  const auto& expires = member(about, "expires_unix");
  // The sign is tested before the unsigned conversion, since -1 would become 18446744073709551615
  // and never expire. The comparison is strict: with `now` at 1000, an expiry of 1000 is already
  // over and 1001 is live.
  const bool live = expires.is_number_integer() &&
                    (expires.is_number_unsigned() || expires.get<std::int64_t>() >= 0) &&
                    expires.get<std::uint64_t>() > now;
  // The route stored with the diagnostic must still equal the model's current entry under "omlx",
  // so changing that entry ends the diagnostic before its time runs out.
  if (!live || !json_forms::equal(member(about, "route"), member(member(*engines, "omlx"), model)))
    return result::fail("expired or changed oMLX diagnostic route");
  return entry;
}

}  // namespace configuration_snapshot
