/*
 * Turns a home directory into its validated configuration, its merged model catalogue and the
 * Python reader script that may handle a given model. config() and model_home() come first, and a
 * family controller's home leads to the daily home above it; models() and the reader functions
 * build on that result. A non-default reader is chosen by following SHA-256 pins from a runtime
 * descriptor to its manifest, profile and model. A model hash that does not match yields an empty
 * optional, meaning "not this model", while a broken link in the chain is a failure.
 */
#include "store/catalog.h"

#include "base/json_forms.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/durable.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

namespace catalog {
namespace {

using nlohmann::ordered_json;

using json_forms::member;
using json_forms::natural;

// natural() gives an optional, and an empty one equals no number, so a missing or unsuitable
// member fails the test without a check of its own.
bool is_integer(const ordered_json& value, std::uint64_t n) { return natural(value) == n; }

using json_forms::is_text;
using json_forms::text_of;

// Components of a path for comparison: "" (trailing separator) and inner
// "." do not count.
std::vector<std::string> components(const fs::path& path) {
  // "/a/./b/" gives "/", "a", "b", the same as "/a/b". A ".." is kept, and so is a leading ".", so
  // "./a" and "a" stay different. The file system is not consulted.
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : path) {
    const std::string& s = part.native();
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

// Applies to the bundle's catalogue and the local one alike; the caller supplies the refusal so
// that the message tells them apart.
Result<ordered_json> checked_list(const ordered_json& list, const char* refusal) {
  if (!member(list, "models").is_object() || !is_integer(member(list, "schema"), 1))
    return result::fail(refusal);
  return list;
}

// The five names are always written, with null for one the entry lacks, so users of a record need
// not ask whether the key exists.
ordered_json record_of(const std::string& id, bool from_bundle, const ordered_json& entry) {
  ordered_json record = ordered_json::object();
  record["id"] = id;
  record["source"] = from_bundle ? "bundle" : "local";
  for (const char* name : {"candidate", "record", "pins", "power_w", "backend"})
    record[name] = member(entry, name);
  return record;
}

// Two backend names count as Metal. The answer matters twice: a Metal-only catalogue refuses other
// models, and a Metal model gets the default reader without looking for a qualification.
bool metal_backend(const ordered_json& entry) {
  return is_text(member(entry, "backend"), "metal") ||
         is_text(member(entry, "backend"), "deepseek41-pending");
}

}  // namespace

// A file-system error names the path it concerns, so that one bad entry
// among many can be found.
Result<fs::path> canonical_path(const fs::path& path) {
  // Resolves links and "..", and requires the path to exist, so a missing file is already an error
  // here. The error_code form reports file-system failures as a value instead of throwing.
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return result::fail(text::lossy_utf8(path.native()) + ": " + text::os_error_text(ec.value()));
  return resolved;
}

// Compares text components and does not resolve links. Callers use that: a path that differs from
// its own canonical form was reached through a link or "..".
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Works by component, so "/a/bc" is not inside "/a/b", as a plain text prefix would claim. A path
// counts as inside itself. Both arguments should be canonical, since a ".." is compared like a
// name.
bool inside(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

Result<std::string> read_bytes(const fs::path& path) {
  auto bytes = durable::read_file(path);
  if (!bytes) return result::fail(text::lossy_utf8(path.native()) + ": " + bytes.error().text());
  return std::move(bytes).value();
}

// A parse error carries no path here; load() adds the path and also checks the encoding.
Result<ordered_json> read_json(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return result::fail(bytes.error());
  return json_forms::read(*bytes);
}

// Accepts both letter cases, but only checks the form. The equality tests elsewhere compare the
// text itself, so an upper-case hash does not match the same hash in lower case.
bool hex_identity(const ordered_json& value) {
  const auto* text = text_of(value);
  return text && text->size() == 64 && std::all_of(text->begin(), text->end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The name becomes a directory in "native-hip/<family>/daily-runtime.json". Allowing neither "/"
// nor "." keeps it a single component that cannot lead out of that folder.
bool family_name(const ordered_json& value) {
  const auto* text = text_of(value);
  return text && !text->empty() && std::all_of(text->begin(), text->end(), [](unsigned char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
         });
}

Result<ordered_json> load(const fs::path& path) {
  const auto fail = [&](const std::string& why) {
    return result::fail(text::lossy_utf8(path.native()) + ": " + why);
  };
  auto bytes = durable::read_file(path);
  if (!bytes) return fail(bytes.error().text());
  // Checked before parsing, so that a wrongly encoded file gets this message and not a parser
  // error at some offset.
  if (!text::valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  auto value = json_forms::read(*bytes);
  if (!value) return fail(value.error());
  return value;
}

// Other functions take the bundle with get<std::string>() and no check of their own, relying on
// this one having refused a config whose "bundle" is not a string. Loosening the check here would
// make those calls throw.
Result<ordered_json> config(const fs::path& home) {
  const fs::path path = home / "config.json";
  auto value = load(path);
  if (!value) return value;
  const auto& cfg = *value;
  // Named: a model home has controller homes below it, each with its own.
  const auto invalid = [&](const char* why) {
    return result::fail(text::lossy_utf8(path.native()) + ": " + why);
  };
  // The mode decides which members are required: normally a host profile, in Metal-only mode an
  // absolute bundle and none of the members that describe a native device.
  const bool metal_only = is_text(member(cfg, "execution_mode"), "metal-only");
  if (!is_integer(member(cfg, "schema"), 1) || !member(cfg, "bundle").is_string() ||
      !(metal_only || member(cfg, "host_profile").is_string()))
    return invalid("invalid config: schema 1 with bundle and host_profile required");
  if (metal_only) {
    const bool absolute = fs::path(member(cfg, "bundle").get<std::string>()).is_absolute();
    if (!absolute || !member(cfg, "host_profile").is_null() || !member(cfg, "family").is_null() ||
        !member(cfg, "device_selection").is_null())
      return invalid("Metal-only config requires an absolute bundle and no native controller/profile");
  }
  return value;
}

// Without a "family" the home is its own model home. With one, the home is a controller and the
// descriptor in its bundle names the daily home: given "/d/intel", with controller_home "/d/intel"
// and daily_home "/d", the result is "/d".
Result<fs::path> model_home(const fs::path& home) {
  auto cfg = config(home);
  if (!cfg) return result::fail(cfg.error());
  // Tests for the key, not for a value: a "family" that is present but null is refused as an
  // invalid name and does not count as absent.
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

  // Prepared once for two checks. The descriptor's paths are resolved before its schema is tested,
  // so a path that does not exist is reported as such first.
  const auto mismatch = result::fail("runtime model root does not match its configured controller");
  if (!is_integer(member(*descriptor, "schema"), 1)) return mismatch;
  auto given = canonical_path(home);
  if (!given) return given;
  // The descriptor must describe this very controller, and the controller must lie strictly below
  // the daily home. inside() alone would let the two be the same directory, hence the separate
  // test.
  if (!same_path(*controller, *given) || same_path(*controller, *daily) || !inside(*controller, *daily))
    return mismatch;

  // Read only to prove that the daily home has a valid configuration; the value is dropped, and
  // callers load it again when they need it.
  auto daily_config = config(*daily);
  if (!daily_config) return result::fail(daily_config.error());
  return daily;
}

// Starts from the model home, so a controller home and its daily home give the same catalogue.
// Local records come first and then the bundle's, each marked with its source.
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
  // A Metal-only home may have an empty bundle catalogue, as its models can come from the local
  // list. Elsewhere an empty one is treated as a broken bundle.
  if (bundle_models.empty() && !metal_only) return result::fail("invalid model catalog in the bundle");

  // Stands for the missing file, and has the shape that checked_list() accepts, so the code below
  // needs no case for "no local list".
  ordered_json local_file = {{"schema", 1}, {"models", ordered_json::object()}};
  const fs::path local_path = *root / "models.json";
  // Only a missing file (or a link to one) is no local list; a link loop
  // or any other failure to reach it is reported as for every other file.
  struct stat info;
  if (::stat(local_path.c_str(), &info) == 0 || errno != ENOENT) {
    auto loaded = load(local_path);
    if (!loaded) return result::fail(loaded.error());
    local_file = std::move(*loaded);
  }
  auto local_list = checked_list(local_file, "invalid models.json");
  if (!local_list) return result::fail(local_list.error());
  const auto& local_models = (*local_list)["models"];

  // Runs on the full lists, before shadowed entries are dropped: a non-Metal local model is
  // refused even where the bundle has a Metal model of the same id.
  if (metal_only) {
    for (const auto* list : {&local_models, &bundle_models})
      for (const auto& entry : *list)
        if (!metal_backend(entry)) return result::fail("Metal-only catalog contains a non-Metal model");
  }

  // The bundle wins over a local model with the same id. Local "a" and "b" with bundle "b" and "c"
  // give "a" from local, then "b" and "c" from the bundle.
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
  // `bundle` must already be canonical, because the joined path is compared with its resolved
  // form; intel_plan_reader() makes sure of that before the first call.
  const auto escapes = result::fail("Intel input escapes bundle or is not regular");
  if (relative.is_absolute()) return escapes;
  const fs::path joined = bundle / relative;
  auto resolved = canonical_path(joined);
  if (!resolved) return result::fail(resolved.error());
  std::error_code ec;
  // The comparison catches a link or ".." at any depth of the path. symlink_status() looks at the
  // last component itself, so directories and other special files are refused.
  if (!same_path(*resolved, joined) || !inside(*resolved, bundle) ||
      !fs::is_regular_file(fs::symlink_status(joined, ec)))
    return escapes;
  auto bytes = read_bytes(joined);
  if (!bytes) return bytes;
  // The returned bytes are the ones that were hashed. Callers parse them and do not read the file
  // again, so what they use is what the pin covers.
  if (!pin.is_string() || pin.get_ref<const std::string&>() != sha256::hex(*bytes))
    return result::fail("Intel reader input pin changed");
  return bytes;
}

// The canonical path as text when it is text; compared with a member the
// way an optional text compares with an optional text.
bool path_matches(const fs::path& path, const ordered_json& value) {
  const std::string& raw = path.native();
  // A path that is not valid UTF-8 has no text form, and matches a value that is not text either;
  // a text on just one side does not match.
  const bool path_is_text = text::valid_utf8(raw);
  const auto* text = text_of(value);
  if (!path_is_text || !text) return !path_is_text && !text;
  return raw == *text;
}

// Needs an explicit false. A flag that is missing from a manifest is not taken as off, and so
// disqualifies it.
bool is_false(const ordered_json& value) { return value.is_boolean() && !value.get<bool>(); }
using json_forms::is_true;

// Follows the names one level at a time. A name missing on the way needs no check here, as the
// callers' comparisons then fail on the value that comes back.
const ordered_json& path_member(const ordered_json& value, std::initializer_list<std::string_view> names) {
  const ordered_json* at = &value;
  for (auto name : names) at = &member(*at, name);
  return *at;
}

// Each of these must be present and false in a manifest, for the Intel reader and for the common
// profile alike.
constexpr const char* kDiagnosticFlags[] = {"logits_dump", "dflash2_gate_diagnostic",
                                            "dflash2_adapter_diagnostic", "dflash2_benchmark_diagnostic",
                                            "amd_dflash2_draft_diagnostic"};

}  // namespace

// Has three outcomes: a reader path when the checks pass, an empty optional when the descriptor is
// for another model, and a failure when the model matches but something about the runtime does
// not. plan_reader() skips the home on the last two, while settings_reader() turns both into
// errors.
Result<std::optional<fs::path>> intel_plan_reader(const fs::path& model_home, const fs::path& controller_home,
                                                  const ordered_json& controller_config,
                                                  const ordered_json& model_record) {
  if (!is_integer(member(controller_config, "schema"), 1) ||
      !is_text(member(controller_config, "family"), "intel") ||
      !is_true(member(controller_config, "development_only")))
    return result::fail("Intel daily use requires an explicit development configuration");
  const auto* bundle_text = text_of(member(controller_config, "bundle"));
  if (!bundle_text) return result::fail("Intel bundle missing");
  const fs::path bundle = *bundle_text;
  const auto not_canonical = result::fail("Intel bundle must be canonical and absolute");
  if (!bundle.is_absolute()) return not_canonical;
  auto resolved_bundle = canonical_path(bundle);
  if (!resolved_bundle) return result::fail(resolved_bundle.error());
  // A bundle given through a link is refused, not resolved: pinned_input() compares against this
  // spelling of the path, and the reader path returned at the end is built from it.
  if (!same_path(*resolved_bundle, bundle)) return not_canonical;

  auto loaded = load(bundle / "native-hip/intel/daily-runtime.json");
  if (!loaded) return result::fail(loaded.error());
  const ordered_json& d = *loaded;
  // Comes before the qualification checks, so that a descriptor for another model is passed over
  // quietly even when the rest of it would be refused.
  if (!json_forms::equal(member(d, "model_sha256"), member(model_record, "sha256")))
    return std::optional<fs::path>{};

  // A calibration entry changes two rules below: a microbatch of 8 becomes allowed beside 1, and
  // thirteen source files are required instead of seven.
  const bool calibrated = !member(d, "calibration").is_null();
  const auto unqualified = result::fail("invalid Intel daily qualification or model identity");
  const auto& microbatch = member(d, "microbatch");
  const auto& context = member(d, "context_tokens");
  // value_or(0) folds a missing context size into zero, so one test refuses both.
  if (!is_integer(member(d, "schema"), 1) || !is_text(member(d, "family"), "intel-b60") ||
      !is_true(member(d, "development_only")) || !is_integer(member(d, "common_runtime_schema"), 1) ||
      !is_integer(member(d, "common_api_schema"), 1) || !is_text(member(d, "runtime_root"), ".") ||
      !(is_integer(microbatch, 1) || (is_integer(microbatch, 8) && calibrated)) ||
      natural(context).value_or(0) == 0)
    return unqualified;
  auto model_root = canonical_path(model_home);
  if (!model_root) return result::fail(model_root.error());
  // The descriptor has to name these homes by their canonical paths; another spelling of the same
  // directory does not match.
  if (!path_matches(*model_root, member(d, "daily_home"))) return unqualified;
  auto controller_root = canonical_path(controller_home);
  if (!controller_root) return result::fail(controller_root.error());
  if (!path_matches(*controller_root, member(d, "controller_home"))) return unqualified;
  if (!hex_identity(member(model_record, "sha256"))) return unqualified;

  const auto& sources = member(d, "source_files");
  if (!sources.is_object()) return result::fail("Intel reader sources missing");
  // The order matters. The first seven files are required in both cases and the remaining six only
  // with a calibration, because the loop below takes a prefix of this list.
  static constexpr const char* kSources[] = {
      "native-hip/intel_daily.py",          "native-hip/intel/common_runtime.py",
      "native-hip/pimlax_daily.py",         "native-hip/resident_owner.py",
      "native-hip/device_identity.py",      "native-hip/model_http_profile.py",
      "native-hip/private_evidence.py",     "native-hip/intel/calibration.py",
      "native-hip/intel/prepared_cache.py", "native-hip/pimlax_benchmark.py",
      "native-hip/pimlax_calibration.py",   "native-hip/calibration_configuration.py",
      "native-hip/resident_routes.py"};
  const std::size_t expected = calibrated ? 13 : 7;
  // An equal count, together with each expected name being present, means the two sets are
  // identical. An extra source file is refused just like a missing one.
  if (sources.size() != expected) return result::fail("Intel reader source set differs");
  // Also covers "native-hip/pimlax_daily.py", the reader returned at the end, which is among the
  // first seven.
  for (std::size_t i = 0; i < expected; ++i) {
    if (!sources.contains(kSources[i])) return result::fail("Intel reader source missing");
    auto bytes = pinned_input(bundle, kSources[i], sources[kSources[i]]);
    if (!bytes) return result::fail(bytes.error());
  }

  const auto* candidate = text_of(member(d, "candidate_directory"));
  if (!candidate) return result::fail("Intel candidate missing");
  // The manifest is pinned by the descriptor, as is the profile below. Both are read through
  // pinned_input(), so a candidate directory that leads out of the bundle is refused as well.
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

  // The template sits beside the profile, and its pin comes from the profile, not from the
  // descriptor. The profile must therefore be verified first, or the template's hash would prove
  // nothing.
  fs::path template_path = *profile_path;
  template_path.replace_filename("model.template.json");
  if (!text::valid_utf8(template_path.native())) return result::fail("invalid Intel template path");
  auto template_bytes =
      pinned_input(bundle, template_path, path_member(*profile, {"files", "model.template.json", "sha256"}));
  if (!template_bytes) return result::fail(template_bytes.error());
  auto model_template = json_forms::read(*template_bytes);
  if (!model_template) return result::fail(model_template.error());

  const auto& m = *manifest;
  const auto& p = *profile;
  const auto& t = *model_template;
  // The checks from here on are gathered into one flag and end in a single refusal; once it is
  // false, the later comparisons are skipped.
  bool ok = is_text(member(m, "state"), "SIGNED_UNRUN") && is_true(member(m, "device_registry_selection")) &&
            is_true(member(m, "prepared_server_http"));
  for (const char* flag : kDiagnosticFlags) ok = ok && is_false(member(m, flag));
  // The client's hash appears twice in the manifest, on its own and in the file list, and the two
  // must agree. Testing the form first keeps two missing values from counting as equal.
  ok = ok && hex_identity(member(m, "client_sha256")) &&
       json_forms::equal(path_member(m, {"files", "bin/pimlax-native-rozorivuva", "sha256"}),
                         member(m, "client_sha256"));
  // Ties the profile to the same manifest and client, and its launcher to the pin of
  // common_runtime.py, whose file was already hashed in the loop above. That loop also guarantees
  // that the key exists in `sources`.
  ok = ok && is_integer(member(p, "schema"), 1) && is_text(member(p, "family"), "intel-b60") &&
       is_true(member(p, "development_only")) &&
       json_forms::equal(path_member(p, {"candidate_pins", "manifest_sha256"}),
                         member(d, "manifest_sha256")) &&
       json_forms::equal(path_member(p, {"candidate_pins", "client_sha256"}), member(m, "client_sha256")) &&
       json_forms::equal(member(p, "launcher_sha256"), sources["native-hip/intel/common_runtime.py"]);
  // A template without the key means a microbatch of 1, so it fits a descriptor with 1 but not one
  // with 8. A key that is present but null is compared as null and fails.
  const ordered_json microbatch_tokens =
      t.is_object() && t.contains("microbatch_tokens") ? t["microbatch_tokens"] : ordered_json(1);
  // The template must describe this very model, by hash and by path, with the descriptor's sizes,
  // and hold an empty list of expected tokens.
  ok = ok && json_forms::equal(member(t, "sha256"), member(model_record, "sha256")) &&
       json_forms::equal(member(t, "model"), member(model_record, "path")) &&
       json_forms::equal(microbatch_tokens, microbatch) &&
       json_forms::equal(member(t, "context_tokens"), context) && member(t, "expected_tokens").is_array() &&
       member(t, "expected_tokens").empty();
  // These keys must be absent altogether; a null value is refused too.
  for (const char* absent : {"generated_tokens", "same_gpu_expected_tokens", "dflash_draft"})
    ok = ok && !(t.is_object() && t.contains(absent));
  if (!ok) return result::fail("unqualified Intel common reader profile or diagnostic artifact");

  return std::optional<fs::path>{bundle / "native-hip/pimlax_daily.py"};
}

// ---- qualified readers ----

namespace {

// Whether anything is at the path now (a link counts, whatever it names); a
// file removed meanwhile, or its folder, is not.
bool present(const fs::path& path) {
  // Looks at the entry itself and treats errors other than "no such file" as present.
  // plan_reader() uses this to tell a home that vanished during the listing from one that is
  // broken and must be reported.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Failures are not reported: what cannot be examined is simply not a regular file. `follow`
// decides whether a link to a regular file counts.
bool is_regular(const fs::path& path, bool follow) {
  std::error_code ec;
  return fs::is_regular_file(follow ? fs::status(path, ec) : fs::symlink_status(path, ec));
}

// What the plan and settings readers share: the model home, its bundle and
// the model's catalogue record.
struct ModelContext {
  // The daily home that model_home() settled on, which need not be the home the caller passed in.
  fs::path model_home;
  fs::path bundle;
  // The catalogue entry as record_of() builds it, not the JSON file that its "record" member
  // names; model_record() loads that one on each call.
  ordered_json record;
  // Only joins the path; whether the file exists is not checked here.
  fs::path default_reader() const { return bundle / "native-hip/pimlax_daily.py"; }
  bool metal() const { return metal_backend(record); }
  // The JSON file named by the record's "record", joined to the bundle.
  Result<ordered_json> model_record() const {
    const auto* path = text_of(member(record, "record"));
    if (!path) return result::fail("model record missing");
    return load(bundle / *path);
  }
};

// Fails for a model that is in neither catalogue, so the readers below can rely on having a
// record.
Result<ModelContext> model_context(const fs::path& home, const std::string& model) {
  auto root = model_home(home);
  if (!root) return result::fail(root.error());
  auto cfg = config(*root);
  if (!cfg) return result::fail(cfg.error());
  auto catalogue = models(home);
  if (!catalogue) return result::fail(catalogue.error());
  for (auto& record : *catalogue)
    if (is_text(member(record, "id"), model))
      return ModelContext{*root, fs::path((*cfg)["bundle"].get<std::string>()), std::move(record)};
  return result::fail("unknown model " + text::debug_quote(model));
}

// The reader of one qualification that matches the model, or why it may
// not be used.
Result<std::optional<fs::path>> qualified_reader(const ModelContext& context, const fs::path& runtime_bundle,
                                                 const ordered_json& qualification,
                                                 const ordered_json& record) {
  // As in the Intel reader, another model's hash ends the matter without an error. From here on
  // the qualification claims this model, and a defect in it is a failure.
  if (!json_forms::equal(member(qualification, "model_sha256"), member(record, "sha256")))
    return std::optional<fs::path>{};
  if (!is_integer(member(qualification, "schema"), 1) || !hex_identity(member(record, "sha256")))
    return result::fail("invalid runtime qualification or model identity");

  auto root = canonical_path(context.model_home);
  if (!root) return result::fail(root.error());
  const auto* daily = text_of(member(qualification, "daily_home"));
  if (!daily) return result::fail("runtime daily home missing");
  auto served = canonical_path(*daily);
  if (!served) return result::fail(served.error());
  // A runtime that serves another daily home would work with other settings, so it must not be
  // used for this one, even though the model is the same.
  if (!same_path(*served, *root)) return result::fail("runtime has a different settings home");

  auto bundle = canonical_path(runtime_bundle);
  if (!bundle) return result::fail(bundle.error());
  const auto* runtime_root = text_of(member(qualification, "runtime_root"));
  if (!runtime_root) return result::fail("runtime root missing");
  // An absolute "runtime_root" would replace the bundle in this join, and a link could lead
  // elsewhere. Neither is refused at once: the resolved result is tested against the bundle below,
  // so a link that stays inside is accepted here.
  auto build = canonical_path(*bundle / *runtime_root);
  if (!build) return result::fail(build.error());
  const auto* candidate_dir = text_of(member(qualification, "candidate_directory"));
  if (!candidate_dir) return result::fail("candidate directory missing");
  auto candidate = canonical_path(*build / *candidate_dir);
  if (!candidate) return result::fail(candidate.error());
  // Nested containment: the build within the bundle, and the candidate within the build. Testing
  // the candidate against the bundle alone would admit one that belongs to another build.
  if (!inside(*build, *bundle) || !inside(*candidate, *build))
    return result::fail("runtime candidate is outside its bundle");

  // The presence of this key chooses the layout. With it the manifest is "manifest.json" and the
  // model is named by the common profile; without it the file is "signed-manifest.json", which
  // names the model itself.
  const bool common = qualification.contains("common_runtime_schema");
  if (common && !is_integer(qualification["common_runtime_schema"], 1))
    return result::fail("unsupported common runtime schema");
  auto bytes = read_bytes(*candidate / (common ? "manifest.json" : "signed-manifest.json"));
  if (!bytes) return result::fail(bytes.error());
  const auto& pin = member(qualification, "manifest_sha256");
  // The hash is taken over the same bytes that are parsed next, so the manifest used below is the
  // pinned one.
  if (!pin.is_string() || pin.get_ref<const std::string&>() != sha256::hex(*bytes))
    return result::fail("runtime candidate pin changed");
  auto manifest = json_forms::read(*bytes);
  if (!manifest) return result::fail(manifest.error());

  // The common path has its diagnostic flags checked in common_profile(); the other path needs an
  // explicit "diagnostic": false here.
  bool identity = false;
  if (common) {
    auto profile = common_profile(*build, qualification, *manifest);
    if (!profile) return result::fail(profile.error());
    identity = json_forms::equal(member(*profile, "model_sha256"), member(record, "sha256"));
  } else {
    identity = is_false(member(*manifest, "diagnostic")) &&
               json_forms::equal(member(*manifest, "model_sha256"), member(record, "sha256"));
  }

  auto reader = canonical_path(*bundle / "native-hip/pimlax_daily.py");
  if (!reader) return result::fail(reader.error());
  // The reader path is already resolved, so a link that leads out of the bundle shows up as a path
  // outside it.
  if (!identity || !is_regular(*reader, false) || !inside(*reader, *bundle))
    return result::fail("unqualified model reader");
  return std::optional<fs::path>{*reader};
}

}  // namespace

namespace {

void increment(fs::directory_iterator& entries, std::error_code& ec) { entries.increment(ec); }

// The listing in plan_reader() advances through this pointer, so a replacement can make a step
// fail or act between two entries. It is shared by the whole process.
ListingStep listing_step = increment;

}  // namespace

ListingStep set_listing_step(ListingStep step) {
  // Returns the previous step, so that a caller can put it back; null restores the normal
  // increment.
  return std::exchange(listing_step, step ? step : increment);
}

// Looks through the directories of the daily home for controllers that qualify a reader for the
// model. An Intel choice comes before another qualified one, and the default reader is used when
// there is neither. Two different files within one kind are an error, because directory order must
// not decide between them.
Result<fs::path> plan_reader(const fs::path& home, const std::string& model) {
  auto context = model_context(home, model);
  if (!context) return result::fail(context.error());
  if (context->metal()) return context->default_reader();

  std::optional<ordered_json> record;
  // Loads the model record on first use and keeps it for later entries. A home without a
  // controller that needs it gets the default reader even if the record could not be read. The
  // returned pointer stays valid because `record` outlives the loop.
  const auto model_record = [&]() -> result::Result<const ordered_json*> {
    if (!record) {
      auto loaded = context->model_record();
      if (!loaded) return result::fail(loaded.error());
      record = std::move(*loaded);
    }
    return &*record;
  };

  std::error_code ec;
  const auto listing_error = [&] {
    return result::fail("daily home: " + context->model_home.string() + ": " +
                        text::os_error_text(ec.value()));
  };
  fs::directory_iterator entries(context->model_home, ec);
  if (ec) return listing_error();
  std::optional<fs::path> intel_choice;
  std::optional<fs::path> qualified_choice;
  // A failed step leaves the iterator at its end: the error, not the end,
  // is what the loop below must see.
  for (const fs::directory_iterator end; entries != end; listing_step(entries, ec)) {
    const fs::path entry = entries->path();
    // Examines the entry itself. A link to a directory is therefore not taken as a controller
    // home, although its config.json may be a link.
    const auto type = entries->symlink_status(ec);
    // An entry removed while the home is listed is no longer there to examine.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return result::fail(entry.string() + ": " + text::os_error_text(ec.value()));
    const fs::path config_path = entry / "config.json";
    if (!fs::is_directory(type) || !is_regular(config_path, true)) continue;
    // A controller home whose configuration cannot be used is left out, as
    // an Intel reader that fails is: the models of the others still have
    // their readers. Said on standard error, naming the file.
    const auto unusable = [&](const std::string& why) {
      std::fprintf(stderr, "controller home left out: %s\n", why.c_str());
    };
    auto cfg = load(config_path);
    if (!cfg) {
      // If the file is gone by now, the home was removed during the listing and is skipped without
      // a message.
      if (present(config_path)) unusable(cfg.error());
      continue;
    }
    const auto& family = member(*cfg, "family");
    // A directory whose configuration names no usable family is not a controller for this purpose,
    // and is passed over without a message.
    if (!family_name(family)) continue;

    if (is_text(family, "intel")) {
      auto loaded = model_record();
      if (!loaded) return result::fail(loaded.error());
      // An Intel failure costs just this home: it is printed and the search goes on. Failures of
      // the other families further down end the whole call unless the home has vanished.
      auto reader = intel_plan_reader(context->model_home, entry, *cfg, **loaded);
      if (!reader) {
        std::fprintf(stderr, "Intel development reader unavailable: %s\n", reader.error().c_str());
        continue;
      }
      if (!*reader) continue;
      // Several controllers may lead to the same file; only a different one is ambiguous.
      if (intel_choice && !same_path(*intel_choice, **reader))
        return result::fail("ambiguous qualified Intel model reader");
      intel_choice = **reader;
      continue;
    }

    const auto* bundle = text_of(member(*cfg, "bundle"));
    if (!bundle || !fs::path(*bundle).is_absolute()) {
      unusable(config_path.string() + ": " +
               (bundle ? "runtime bundle must be absolute" : "runtime bundle missing"));
      continue;
    }
    // A bundle that cannot be reached (moved or deleted) qualifies nothing:
    // the home is left out like one without a bundle, not every model's plan.
    if (auto reached = canonical_path(*bundle); !reached) {
      // Reported only while the configuration still exists, since a home being removed may lose
      // its bundle first.
      if (present(config_path)) unusable(config_path.string() + ": " + reached.error());
      continue;
    }
    // A controller home removed while it is examined has no say any more.
    auto qualifications = runtime_qualifications(*bundle, family.get<std::string>());
    if (!qualifications) {
      if (!present(config_path)) continue;
      return result::fail(qualifications.error());
    }
    // Several entries can match one model, for example with different context sizes. They lead to
    // the same reader file within the bundle, so they do not conflict with each other.
    for (const auto& qualification : *qualifications) {
      auto loaded = model_record();
      if (!loaded) return result::fail(loaded.error());
      auto reader = qualified_reader(*context, *bundle, qualification, **loaded);
      if (!reader) {
        // The failure may come from the home disappearing in the middle of the check; then its
        // remaining qualifications are dropped and the listing continues.
        if (!present(config_path)) break;
        return result::fail(reader.error());
      }
      if (!*reader) continue;
      if (qualified_choice && !same_path(*qualified_choice, **reader))
        return result::fail("ambiguous qualified model reader");
      qualified_choice = **reader;
    }
  }
  // A failed step ends the loop just as the real end does. Without this test, a partly read home
  // could give the default reader in place of a qualified one.
  if (ec) return listing_error();
  if (intel_choice) return *intel_choice;
  if (qualified_choice) return *qualified_choice;
  return context->default_reader();
}

// Chooses by the devices of the GPU placement, where plan_reader() goes by the controllers it
// finds. A placement that is passed in wins over the stored one, even if it holds a JSON null; the
// file is read only when none is passed.
Result<fs::path> settings_reader(const fs::path& home, const std::string& model,
                                 const std::optional<ordered_json>& placement) {
  auto context = model_context(home, model);
  if (!context) return result::fail(context.error());
  if (context->metal()) return context->default_reader();

  ordered_json stored;
  if (!placement) {
    const fs::path settings_path = context->model_home / "settings.json";
    struct stat info;
    ordered_json settings = ordered_json::object();
    // lstat() does not follow links, so a dangling settings link is not taken for a missing file:
    // it goes on to load(), which reports it.
    if (::lstat(settings_path.c_str(), &info) != 0) {
      if (errno != ENOENT) return result::fail(text::os_error_text(errno));
    } else {
      auto loaded = load(settings_path);
      if (!loaded) return result::fail(loaded.error());
      settings = std::move(*loaded);
      if (!settings.is_object()) return result::fail("settings.json must be an object");
    }
    // Assigned as a copy, because `settings` ends with this block. A model without stored settings
    // leaves no device list, and so gets the default reader.
    stored = member(member(settings, model), "gpu_placement");
  }
  const ordered_json& chosen = placement ? *placement : stored;

  const auto& devices = member(chosen, "devices");
  if (devices.is_array()) {
    for (const auto& device : devices) {
      const auto* id = text_of(member(device, "device_id"));
      // The prefix has to stand at the very start of the id. The first such device decides the
      // result, and entries without a text id are passed over.
      if (!id || id->rfind("pci:8086:e211:", 0) != 0) continue;
      // The controller is expected at this fixed place; the home is not searched. Since the
      // placement asks for this device, a failure is returned and the default reader is not used
      // instead.
      const fs::path controller = context->model_home / "intel";
      auto cfg = load(controller / "config.json");
      if (!cfg) return result::fail(cfg.error());
      auto record = context->model_record();
      if (!record) return result::fail(record.error());
      auto reader = intel_plan_reader(context->model_home, controller, *cfg, *record);
      if (!reader) return result::fail(reader.error());
      // "Not this model" is harmless in a search over several controllers, but here no other
      // candidate is left.
      if (!*reader) return result::fail("selected Intel model is not qualified");
      return **reader;
    }
  }
  return context->default_reader();
}

// Lists a family's qualification records from one of two sources: "daily-runtimes.json" when it
// exists, otherwise the single "daily-runtime.json". With neither file the list is empty, which is
// not an error.
Result<std::vector<ordered_json>> runtime_qualifications(const fs::path& bundle, const std::string& family) {
  auto root = canonical_path(bundle);
  if (!root) return result::fail(root.error());
  const std::string bootstrap = "native-hip/" + family + "/daily-runtime.json";
  const fs::path catalogue_path = *root / ("native-hip/" + family + "/daily-runtimes.json");

  std::vector<std::string> paths;
  // Turns on the duplicate check below, which has no purpose for a single file.
  bool catalogue_mode = false;
  struct stat info;
  // A link at this path is seen as a link and refused by the next test, even if it points to a
  // proper file.
  if (::lstat(catalogue_path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return result::fail("invalid runtime catalog path");
    auto catalogue = load(catalogue_path);
    if (!catalogue) return result::fail(catalogue.error());
    const auto& list = member(*catalogue, "qualifications");
    if (!list.is_array() || !is_integer(member(*catalogue, "schema"), 1))
      return result::fail("invalid runtime catalog");
    for (const auto& item : list) {
      if (!item.is_string()) return result::fail("invalid qualification path");
      paths.push_back(item.get<std::string>());
    }
    // The list must contain the single descriptor under exactly this spelling, because
    // model_home() reads that file directly and does not know the catalogue. "./native-hip/..."
    // would not count.
    if (std::find(paths.begin(), paths.end(), bootstrap) == paths.end())
      return result::fail("runtime catalog must preserve bootstrap qualification");
    catalogue_mode = true;
  } else if (errno != ENOENT) {
    return result::fail(text::os_error_text(errno));
  } else if (is_regular(*root / bootstrap, true)) {
    // is_regular() follows links here, so a linked descriptor is put on the list and then refused
    // by the loop, not silently treated as missing.
    paths.push_back(bootstrap);
  }

  std::vector<ordered_json> records;
  // One model may appear with several context sizes but not twice with the same one: (M, 512) and
  // (M, 4096) are accepted, while a second (M, 512) is ambiguous.
  std::set<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& listed : paths) {
    const fs::path joined = *root / listed;
    auto resolved = canonical_path(joined);
    if (!resolved) return result::fail(resolved.error());
    // Needs the absolute test as well, because joining an absolute path discards the root and a
    // file inside the bundle would pass the other tests.
    if (fs::path(listed).is_absolute() || !same_path(*resolved, joined) || !inside(*resolved, *root) ||
        !is_regular(joined, false))
      return result::fail("qualification path escapes bundle or is not regular");
    auto record = load(joined);
    if (!record) return result::fail(record.error());
    if (catalogue_mode) {
      const auto* model = text_of(member(*record, "model_sha256"));
      if (!model) return result::fail("qualification model missing");
      const auto context = natural(member(*record, "context_tokens"));
      if (!context) return result::fail("qualification context missing");
      if (!seen.emplace(*model, *context).second)
        return result::fail("ambiguous runtime model/context candidate");
    }
    records.push_back(std::move(*record));
  }
  return records;
}

// `runtime_root` has to be canonical, as the joined path is compared with its resolved form;
// qualified_reader() passes the resolved build directory. The manifest must already have been
// checked against its pin, since this function trusts its contents.
Result<ordered_json> common_profile(const fs::path& runtime_root, const ordered_json& qualification,
                                    const ordered_json& manifest) {
  const auto* relative = text_of(member(qualification, "common_profile"));
  if (!relative) return result::fail("common runtime profile missing");
  const fs::path joined = runtime_root / *relative;
  auto resolved = canonical_path(joined);
  if (!resolved) return result::fail(resolved.error());
  if (fs::path(*relative).is_absolute() || !same_path(*resolved, joined) ||
      !inside(*resolved, runtime_root) || !is_regular(joined, false))
    return result::fail("common runtime profile escapes its root or is not regular");
  auto bytes = read_bytes(joined);
  if (!bytes) return result::fail(bytes.error());
  const auto& pin = member(qualification, "common_profile_sha256");
  // Ties the profile to the qualification, and the bytes that were hashed are the ones parsed
  // below.
  if (!pin.is_string() || pin.get_ref<const std::string&>() != sha256::hex(*bytes))
    return result::fail("common runtime profile pin changed");
  auto profile = json_forms::read(*bytes);
  if (!profile) return result::fail(profile.error());

  const auto& client = member(manifest, "client_sha256");
  // Checked before same_client() is used, which compares other values with this one.
  if (!hex_identity(client)) return result::fail("common runtime client identity missing");

  const auto& p = *profile;
  const auto& q = qualification;
  const auto same_client = [&](const ordered_json& value) {
    return value.is_string() && value.get_ref<const std::string&>().size() == 64 && value == client;
  };
  bool ok = is_text(member(manifest, "state"), "SIGNED_UNRUN") &&
            is_true(member(manifest, "device_registry_selection"));
  for (const char* flag : kDiagnosticFlags) ok = ok && is_false(member(manifest, flag));
  // Links the three documents: the profile names the qualification's manifest, and the client's
  // hash is the same in the manifest, its file list and the profile.
  ok = ok && same_client(path_member(manifest, {"files", "bin/pimlax-native-rozorivuva", "sha256"})) &&
       is_integer(member(p, "schema"), 1) && is_text(member(q, "board"), "blackmagic") &&
       is_text(member(p, "board"), "blackmagic") && is_text(member(p, "backend"), "polaris") &&
       is_text(member(p, "http"), "broker-stdin") && is_text(member(p, "retirement"), "checked-stop") &&
       json_forms::equal(member(p, "common_manifest_sha256"), member(q, "manifest_sha256")) &&
       same_client(member(p, "client_sha256"));
  // Two missing or empty revisions would otherwise agree with each other, so the text must be
  // there before it is compared.
  const auto* revision = text_of(member(q, "source_revision"));
  ok = ok && revision && !revision->empty() && is_text(member(p, "source_commit"), *revision);
  // natural() is tested for having a value, not for being non-zero: 0 passes if both sides have
  // it. The test is there because two missing members could otherwise compare as equal.
  for (const char* name : {"context_tokens", "microbatch", "fixed_decode_kernargs"})
    ok = ok && natural(member(p, name)) && json_forms::equal(member(p, name), member(q, name));
  if (!ok) return result::fail("unqualified common model reader profile or diagnostic artifact");
  return profile;
}

// Succeeds only when the reader's descriptor carries the exact calibration marker for the fixed
// model, with a context of 512 and a microbatch of 8, and the settings ask for the same context
// without speculation.
result::Status fixed_intel_calibration(const fs::path& home, const std::string& model,
                                       const ordered_json& settings) {
  auto reader = settings_reader(home, model, member(settings, "gpu_placement"));
  if (!reader) return result::fail(reader.error());
  // A bare file name has no parent, and a root directory is its own parent; in neither case is
  // there a folder to look for the descriptor in.
  if (!reader->has_parent_path() || reader->parent_path() == *reader)
    return result::fail("missing Intel reader directory");
  // From ".../native-hip/pimlax_daily.py" this leads to ".../native-hip/intel/daily-runtime.json",
  // the descriptor that intel_plan_reader() also reads.
  auto descriptor = load(reader->parent_path() / "intel/daily-runtime.json");
  if (!descriptor) return result::fail(descriptor.error());

  // Compared as a whole with the descriptor's "calibration", so a different method or baseline
  // hash is refused.
  const ordered_json marker = {{"schema", 1},
                               {"methodology", "b60-fixed-repeat-code128-v1"},
                               {"baseline_profile_sha256", std::string(kFixedCalibrationBaselineSha256)}};
  const auto& d = *descriptor;
  const auto& speculative = member(settings, "speculative_mode");
  // A missing setting counts as off. One that is present must say "off"; null does not.
  const bool speculative_off =
      !(settings.is_object() && settings.contains("speculative_mode")) || is_text(speculative, "off");
  if (json_forms::equal(member(d, "calibration"), marker) &&
      is_text(member(d, "model_sha256"), kFixedCalibrationModelSha256) &&
      is_integer(member(d, "context_tokens"), 512) && is_integer(member(d, "microbatch"), 8) &&
      is_integer(member(settings, "context_tokens"), 512) && speculative_off)
    return {};
  return result::fail("B60 fixed calibration qualification differs");
}

}  // namespace catalog
