/*
 * Reads JSON configuration and model lists from disk and refuses input that does not have the
 * expected form. A given home is first resolved to the home that holds the models, possibly
 * through a runtime descriptor in the bundle; that home's config then names the bundle whose list
 * is merged with the local one. A separate path decides whether the Intel reader script may be
 * used, by following a chain of SHA-256 pins that starts at the bundle's descriptor. Failures
 * travel as Result values carrying a text, and nothing is cached, so each call reads the files
 * again.
 */
#include "catalog.h"

#include "json_forms.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace catalog {
namespace {

using nlohmann::ordered_json;

// A missing key and a non-object both yield the same shared null, so lookups can be chained and
// tested by type without a presence check. Otherwise the reference points into `object` and must
// not outlive it.
const ordered_json& member(const ordered_json& object, std::string_view name) {
  static const ordered_json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(name));
  return it == object.end() ? null_value : *it;
}

// A non-negative integer as stored (1.0 is a float, not an integer).
std::optional<std::uint64_t> natural(const ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser stores non-negative numbers as unsigned, but a value built from a C++ int literal
  // is signed. The default list in models() has such a schema, so without this branch it would
  // fail its own check.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// An empty optional never equals a number, so a missing, negative, floating or textual value is
// simply not a match.
bool is_integer(const ordered_json& value, std::uint64_t n) { return natural(value) == n; }

bool is_text(const ordered_json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The pointer refers to the string inside `value` and is null for every other type, including the
// null that member() gives for a missing key.
const std::string* text_of(const ordered_json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// Components of a path for comparison: "" (trailing separator) and inner
// "." do not count.
std::vector<std::string> components(const fs::path& path) {
  // "/a/./b/" and "/a/b" both give "/", "a", "b". A ".." is kept as a component, so a path written
  // with one differs from its canonical form; pinned_input relies on that.
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : path) {
    const std::string& s = part.native();
    // Only a leading "." survives, so "./a" and "a" remain different.
    if (s.empty() || (s == "." && !first)) {
      first = false;
      continue;
    }
    // "//" at the root is kept as one root component.
    out.push_back(s == "//" ? "/" : s);
    first = false;
  }
  return out;
}

// An empty "models" object passes here; whether that is acceptable is left to the caller.
Result<ordered_json> checked_list(const ordered_json& list, const char* refusal) {
  if (!member(list, "models").is_object() || !is_integer(member(list, "schema"), 1)) return result::fail(refusal);
  return list;
}

// Fields the entry lacks are stored as null, so every record has the same keys in the same order.
ordered_json record_of(const std::string& id, bool from_bundle, const ordered_json& entry) {
  ordered_json record = ordered_json::object();
  record["id"] = id;
  record["source"] = from_bundle ? "bundle" : "local";
  for (const char* name : {"candidate", "record", "pins", "power_w", "backend"}) record[name] = member(entry, name);
  return record;
}

// An entry without a backend does not count as Metal, since the lookup then gives null.
bool metal_backend(const ordered_json& entry) {
  return is_text(member(entry, "backend"), "metal") || is_text(member(entry, "backend"), "deepseek41-pending");
}

}  // namespace

// Resolves links and dots through the file system, so the path must exist; a missing one comes
// back as the system's error text.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return result::fail(json_forms::os_error_text(ec.value()));
  return resolved;
}

// Compares spelling only and does not touch the disk. Callers that care about links pass canonical
// paths.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Compares whole components, so "/a/bc" is not inside "/a/b" as a plain string prefix would
// suggest. A path is inside itself; model_home adds a same_path test where that must be excluded.
bool inside(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

Result<std::string> read_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result::fail(json_forms::os_error_text(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause is saved first.
      const int error = errno;
      ::close(fd);
      return result::fail(json_forms::os_error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Gives 64 lower-case hex digits, two for each of the 32 digest bytes, high half first: the byte
// 0x0A becomes "0a".
std::string pinned_digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

// Upper-case digits are accepted here, whereas pinned_input compares with the lower-case text of
// pinned_digest, so an upper-case pin passes this test but cannot match a file there.
bool hex_identity(const ordered_json& value) {
  const auto* text = text_of(value);
  return text && text->size() == 64 &&
         std::all_of(text->begin(), text->end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// With no separator or dot allowed, the name stays a single directory component when model_home
// builds the descriptor path from it.
bool family_name(const ordered_json& value) {
  const auto* text = text_of(value);
  return text && !text->empty() && std::all_of(text->begin(), text->end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<ordered_json> load(const fs::path& path) {
  // Every failure is prefixed with the path, converted so that a name that is not UTF-8 can still
  // appear in the message.
  const auto fail = [&](const std::string& why) { return result::fail(json_forms::lossy_utf8(path.native()) + ": " + why); };
  auto bytes = read_bytes(path);
  if (!bytes) return fail(bytes.error());
  if (!json_forms::valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  auto value = json_forms::read(*bytes);
  if (!value) return fail(value.error());
  return value;
}

// Success guarantees that "bundle" is a string, which model_home and models rely on when they read
// it without a further check.
Result<ordered_json> config(const fs::path& home) {
  auto value = load(home / "config.json");
  if (!value) return value;
  const auto& cfg = *value;
  const bool metal_only = is_text(member(cfg, "execution_mode"), "metal-only");
  if (!is_integer(member(cfg, "schema"), 1) || !member(cfg, "bundle").is_string() ||
      !(metal_only || member(cfg, "host_profile").is_string()))
    return result::fail("invalid config: schema 1 with bundle and host_profile required");
  // A Metal-only home must leave out the profile, family and device selection or set them to null;
  // one that names a host_profile is refused even when its bundle is valid.
  if (metal_only) {
    const bool absolute = fs::path(member(cfg, "bundle").get<std::string>()).is_absolute();
    if (!absolute || !member(cfg, "host_profile").is_null() || !member(cfg, "family").is_null() ||
        !member(cfg, "device_selection").is_null())
      return result::fail("Metal-only config requires an absolute bundle and no native controller/profile");
  }
  return value;
}

// A home without a family is returned as given. With one, `home` is a controller directory and the
// result is the daily home named by the descriptor. For example, a controller at "/m/ctl" whose
// descriptor names "/m" as daily home and "/m/ctl" as controller home yields "/m".
Result<fs::path> model_home(const fs::path& home) {
  auto cfg = config(home);
  if (!cfg) return result::fail(cfg.error());
  // The presence of the key decides, not its value: a null family goes on to the name check and is
  // refused.
  if (!cfg->contains("family")) return home;
  const auto& family = (*cfg)["family"];
  if (!family_name(family)) return result::fail("invalid configured runtime family");

  const fs::path bundle = (*cfg)["bundle"].get<std::string>();
  auto descriptor = load(bundle / ("native-hip/" + family.get<std::string>() + "/daily-runtime.json"));
  if (!descriptor) return result::fail(descriptor.error());

  const auto* daily_text = text_of(member(*descriptor, "daily_home"));
  if (!daily_text) return result::fail("runtime daily home missing");
  auto daily = canonical_path(*daily_text);
  if (!daily) return daily;
  const auto* controller_text = text_of(member(*descriptor, "controller_home"));
  if (!controller_text) return result::fail("runtime controller home missing");
  auto controller = canonical_path(*controller_text);
  if (!controller) return controller;

  const auto mismatch = result::fail("runtime model root does not match its configured controller");
  if (!is_integer(member(*descriptor, "schema"), 1)) return mismatch;
  auto given = canonical_path(home);
  if (!given) return given;
  // The descriptor must name the very directory that was passed in, and that directory must lie
  // strictly below the daily home. The same_path test against the daily home is needed because
  // inside() accepts equal paths.
  if (!same_path(*controller, *given) || same_path(*controller, *daily) || !inside(*controller, *daily))
    return mismatch;

  // Loaded only to prove that the daily home has a valid config. Its own family, if any, is not
  // followed, so the resolution is one step deep.
  auto daily_config = config(*daily);
  if (!daily_config) return result::fail(daily_config.error());
  return daily;
}

Result<std::vector<ordered_json>> models(const fs::path& home) {
  auto root = model_home(home);
  if (!root) return result::fail(root.error());
  auto cfg = config(*root);
  if (!cfg) return result::fail(cfg.error());
  const bool metal_only = is_text(member(*cfg, "execution_mode"), "metal-only");
  const fs::path bundle = (*cfg)["bundle"].get<std::string>();

  auto bundle_file = load(bundle / "native-hip/pimlax-models.json");
  if (!bundle_file) return result::fail(bundle_file.error());
  auto bundle_list = checked_list(*bundle_file, "invalid model catalog in the bundle");
  if (!bundle_list) return result::fail(bundle_list.error());
  const auto& bundle_models = (*bundle_list)["models"];
  // A Metal-only home may rely on local models alone, so only there may the bundle list be empty.
  if (bundle_models.empty() && !metal_only) return result::fail("invalid model catalog in the bundle");

  ordered_json local_file = {{"schema", 1}, {"models", ordered_json::object()}};
  const fs::path local_path = *root / "models.json";
  struct stat info;
  // Local models are optional: if stat cannot reach the file, the empty list above stays in use.
  // Once the file is found, a load or form error fails the whole call rather than hiding the local
  // models.
  if (::stat(local_path.c_str(), &info) == 0) {
    auto loaded = load(local_path);
    if (!loaded) return result::fail(loaded.error());
    local_file = std::move(*loaded);
  }
  auto local_list = checked_list(local_file, "invalid models.json");
  if (!local_list) return result::fail(local_list.error());
  const auto& local_models = (*local_list)["models"];

  // Checked before the merge, so a local entry that the bundle would replace must still be a Metal
  // one.
  if (metal_only) {
    for (const auto* list : {&local_models, &bundle_models})
      for (const auto& entry : *list)
        if (!metal_backend(entry)) return result::fail("Metal-only catalog contains a non-Metal model");
  }

  // The bundle wins on a shared id and local records come first. With local a, b and bundle b, c
  // the result is a (local), b (bundle), c (bundle).
  std::vector<ordered_json> records;
  for (auto it = local_models.begin(); it != local_models.end(); ++it)
    if (!bundle_models.contains(it.key())) records.push_back(record_of(it.key(), false, it.value()));
  for (auto it = bundle_models.begin(); it != bundle_models.end(); ++it)
    records.push_back(record_of(it.key(), true, it.value()));
  return records;
}

// ---- the Intel development reader ----

namespace {

// A file of the Intel bundle that the descriptor pins: it must be reached
// without links or "..", lie inside the bundle, be a regular file and hash
// to its pin.
Result<std::string> pinned_input(const fs::path& bundle, const fs::path& relative, const ordered_json& pin) {
  const auto escapes = result::fail("Intel input escapes bundle or is not regular");
  // Joining an absolute path to the bundle would discard the bundle part, so this is refused
  // before the join.
  if (relative.is_absolute()) return escapes;
  const fs::path joined = bundle / relative;
  auto resolved = canonical_path(joined);
  if (!resolved) return result::fail(resolved.error());
  std::error_code ec;
  // The canonical path equals the joined one only if no link or ".." was on the way. That holds
  // only when `bundle` is itself canonical, which intel_plan_reader establishes before its first
  // call.
  if (!same_path(*resolved, joined) || !inside(*resolved, bundle) || !fs::is_regular_file(fs::symlink_status(joined, ec)))
    return escapes;
  // The bytes that were hashed are the ones returned, so callers parse exactly what matched the
  // pin instead of opening the file again.
  auto bytes = read_bytes(joined);
  if (!bytes) return bytes;
  if (!pin.is_string() || pin.get_ref<const std::string&>() != pinned_digest(*bytes))
    return result::fail("Intel reader input pin changed");
  return bytes;
}

// The canonical path as text when it is text; compared with a member the
// way an optional text compares with an optional text.
bool path_matches(const fs::path& path, const ordered_json& value) {
  const std::string& raw = path.native();
  const bool path_is_text = json_forms::valid_utf8(raw);
  const auto* text = text_of(value);
  // If either side is not text, they match only when both are not: a path that is not UTF-8
  // matches a missing member, but a readable path does not.
  if (!path_is_text || !text) return !path_is_text && !text;
  return raw == *text;
}

bool is_false(const ordered_json& value) { return value.is_boolean() && !value.get<bool>(); }
bool is_true(const ordered_json& value) { return value.is_boolean() && value.get<bool>(); }

// A missing step turns into null and stays null for the remaining names, so a broken path needs no
// special handling.
const ordered_json& path_member(const ordered_json& value, std::initializer_list<std::string_view> names) {
  const ordered_json* at = &value;
  for (auto name : names) at = &member(*at, name);
  return *at;
}

// Each flag must be present in the manifest and be exactly false; a missing one gives null and
// disqualifies the artifact.
constexpr const char* kDiagnosticFlags[] = {"logits_dump", "dflash2_gate_diagnostic", "dflash2_adapter_diagnostic",
                                            "dflash2_benchmark_diagnostic", "amd_dflash2_draft_diagnostic"};

}  // namespace

// There are three outcomes: an error when something is invalid, an empty optional when the
// descriptor is for a different model, and the reader's path when every check passes.
Result<std::optional<fs::path>> intel_plan_reader(const fs::path& model_home, const fs::path& controller_home,
                                                  const ordered_json& controller_config,
                                                  const ordered_json& model_record) {
  if (!is_integer(member(controller_config, "schema"), 1) || !is_text(member(controller_config, "family"), "intel") ||
      !is_true(member(controller_config, "development_only")))
    return result::fail("Intel daily use requires an explicit development configuration");
  const auto* bundle_text = text_of(member(controller_config, "bundle"));
  if (!bundle_text) return result::fail("Intel bundle missing");
  const fs::path bundle = *bundle_text;
  const auto not_canonical = result::fail("Intel bundle must be canonical and absolute");
  if (!bundle.is_absolute()) return not_canonical;
  auto resolved_bundle = canonical_path(bundle);
  if (!resolved_bundle) return result::fail(resolved_bundle.error());
  // The link test in pinned_input compares against this path, so a bundle reached through a link
  // would make all its files look like escapes.
  if (!same_path(*resolved_bundle, bundle)) return not_canonical;

  auto loaded = load(bundle / "native-hip/intel/daily-runtime.json");
  if (!loaded) return result::fail(loaded.error());
  const ordered_json& d = *loaded;
  // Comes before the qualification checks, so a descriptor for another model is not an error, even
  // if its other fields would fail them.
  if (!json_forms::equal(member(d, "model_sha256"), member(model_record, "sha256"))) return std::optional<fs::path>{};

  // Any value other than null counts as calibrated. It permits a microbatch of 8 beside 1 and
  // raises the required source files from 7 to 13.
  const bool calibrated = !member(d, "calibration").is_null();
  const auto unqualified = result::fail("invalid Intel daily qualification or model identity");
  const auto& microbatch = member(d, "microbatch");
  const auto& context = member(d, "context_tokens");
  // The context test treats zero, negative, fractional and missing values alike, since natural()
  // gives nothing for the last three and value_or turns that into 0.
  if (!is_integer(member(d, "schema"), 1) || !is_text(member(d, "family"), "intel-b60") ||
      !is_true(member(d, "development_only")) || !is_integer(member(d, "common_runtime_schema"), 1) ||
      !is_integer(member(d, "common_api_schema"), 1) || !is_text(member(d, "runtime_root"), ".") ||
      !(is_integer(microbatch, 1) || (is_integer(microbatch, 8) && calibrated)) ||
      natural(context).value_or(0) == 0)
    return unqualified;
  auto model_root = canonical_path(model_home);
  if (!model_root) return result::fail(model_root.error());
  if (!path_matches(*model_root, member(d, "daily_home"))) return unqualified;
  auto controller_root = canonical_path(controller_home);
  if (!controller_root) return result::fail(controller_root.error());
  if (!path_matches(*controller_root, member(d, "controller_home"))) return unqualified;
  // The earlier comparison only showed that both hashes are equal; this also requires them to be
  // 64 hex digits.
  if (!hex_identity(member(model_record, "sha256"))) return unqualified;

  const auto& sources = member(d, "source_files");
  if (!sources.is_object()) return result::fail("Intel reader sources missing");
  static constexpr const char* kSources[] = {
      "native-hip/intel_daily.py",        "native-hip/intel/common_runtime.py",
      "native-hip/pimlax_daily.py",       "native-hip/resident_owner.py",
      "native-hip/device_identity.py",    "native-hip/model_http_profile.py",
      "native-hip/private_evidence.py",   "native-hip/intel/calibration.py",
      "native-hip/intel/prepared_cache.py", "native-hip/pimlax_benchmark.py",
      "native-hip/pimlax_calibration.py", "native-hip/calibration_configuration.py",
      "native-hip/resident_routes.py"};
  // The order of kSources matters: the first seven are always required and the last six only with
  // calibration. The equal count together with the presence of each name means that no additional
  // file can be listed.
  const std::size_t expected = calibrated ? 13 : 7;
  if (sources.size() != expected) return result::fail("Intel reader source set differs");
  for (std::size_t i = 0; i < expected; ++i) {
    if (!sources.contains(kSources[i])) return result::fail("Intel reader source missing");
    // The contents are not used here; the call only proves that each file still matches its pin.
    auto bytes = pinned_input(bundle, kSources[i], sources[kSources[i]]);
    if (!bytes) return result::fail(bytes.error());
  }

  const auto* candidate = text_of(member(d, "candidate_directory"));
  if (!candidate) return result::fail("Intel candidate missing");
  auto manifest_bytes = pinned_input(bundle, *candidate + "/manifest.json", member(d, "manifest_sha256"));
  if (!manifest_bytes) return result::fail(manifest_bytes.error());
  auto manifest = json_forms::read(*manifest_bytes);
  if (!manifest) return result::fail(manifest.error());

  const auto* profile_path = text_of(member(d, "common_profile"));
  if (!profile_path) return result::fail("Intel profile missing");
  auto profile_bytes = pinned_input(bundle, *profile_path, member(d, "common_profile_sha256"));
  if (!profile_bytes) return result::fail(profile_bytes.error());
  auto profile = json_forms::read(*profile_bytes);
  if (!profile) return result::fail(profile.error());

  // The template sits beside the profile, so "x/profile.json" leads to "x/model.template.json".
  // Its pin comes from the profile, which the descriptor pins in turn, so the profile has to be
  // verified and parsed first.
  fs::path template_path = *profile_path;
  template_path.replace_filename("model.template.json");
  if (!json_forms::valid_utf8(template_path.native())) return result::fail("invalid Intel template path");
  auto template_bytes =
      pinned_input(bundle, template_path, path_member(*profile, {"files", "model.template.json", "sha256"}));
  if (!template_bytes) return result::fail(template_bytes.error());
  auto model_template = json_forms::read(*template_bytes);
  if (!model_template) return result::fail(model_template.error());

  const auto& m = *manifest;
  const auto& p = *profile;
  const auto& t = *model_template;
  // From here on, failures collect in one flag and end in a single message, so the error does not
  // tell which condition failed.
  bool ok = is_text(member(m, "state"), "SIGNED_UNRUN") && is_true(member(m, "device_registry_selection")) &&
            is_true(member(m, "prepared_server_http"));
  for (const char* flag : kDiagnosticFlags) ok = ok && is_false(member(m, flag));
  ok = ok && hex_identity(member(m, "client_sha256")) &&
       json_forms::equal(path_member(m, {"files", "bin/pimlax-native-rozorivuva", "sha256"}), member(m, "client_sha256"));
  // Ties the profile to the manifest and client checked above. Indexing the constant `sources` is
  // valid only for a key that exists, which the loop over kSources has ensured for this launcher.
  ok = ok && is_integer(member(p, "schema"), 1) && is_text(member(p, "family"), "intel-b60") &&
       is_true(member(p, "development_only")) &&
       json_forms::equal(path_member(p, {"candidate_pins", "manifest_sha256"}), member(d, "manifest_sha256")) &&
       json_forms::equal(path_member(p, {"candidate_pins", "client_sha256"}), member(m, "client_sha256")) &&
       json_forms::equal(member(p, "launcher_sha256"), sources["native-hip/intel/common_runtime.py"]);
  // A template that does not mention a microbatch means 1, so a descriptor with 8 needs a template
  // that states 8.
  const ordered_json microbatch_tokens = t.is_object() && t.contains("microbatch_tokens") ? t["microbatch_tokens"]
                                                                                          : ordered_json(1);
  ok = ok && json_forms::equal(member(t, "sha256"), member(model_record, "sha256")) &&
       json_forms::equal(member(t, "model"), member(model_record, "path")) &&
       json_forms::equal(microbatch_tokens, microbatch) && json_forms::equal(member(t, "context_tokens"), context) &&
       member(t, "expected_tokens").is_array() && member(t, "expected_tokens").empty();
  // These keys must be absent altogether; even a null value is refused, unlike expected_tokens,
  // which must be there as an empty array.
  for (const char* absent : {"generated_tokens", "same_gpu_expected_tokens", "dflash_draft"})
    ok = ok && !(t.is_object() && t.contains(absent));
  if (!ok) return result::fail("unqualified Intel common reader profile or diagnostic artifact");

  // This script is the third entry of kSources, so its contents were matched against a pin in the
  // loop above.
  return std::optional<fs::path>{bundle / "native-hip/pimlax_daily.py"};
}

}  // namespace catalog
