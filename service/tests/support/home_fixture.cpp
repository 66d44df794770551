/*
 * Builds a daily home and runtime bundles as real files whose JSON documents pin each other by
 * SHA-256. A runtime's constructor makes directories and fills the JSON members, the test may
 * change them, and write() puts them on disk, copying each digest into the document that pins it.
 * The descriptor or qualification is written last because it holds digests of the others. Values
 * that merely repeat across documents, such as the model digest or the context size, are not
 * synchronised by write().
 */
#include "support/home_fixture.h"

#include "base/sha256.h"
#include "store/catalog.h"
#include "support/files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fixture {

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The final line feed is part of the file, so its digest differs from that of value.dump(2) alone;
// documents pinned by digest go through write_file() instead.
void write_json(const fs::path& path, const ordered_json& value) { write_file(path, value.dump(2) + "\n"); }

std::string read_file(const fs::path& path) { return support::slurp(path); }

std::string sha256(std::string_view bytes) { return ::sha256::hex(bytes); }

ordered_json model_list(const ordered_json& models) { return {{"schema", 1}, {"models", models}}; }

// Makes directories only: config.json and the model lists appear when a test calls the matching
// member.
DailyHome::DailyHome(const fs::path& root) : home(root / "home"), bundle(root / "bundle") {
  fs::create_directories(home);
  fs::create_directories(bundle / "native-hip");
}

ordered_json DailyHome::native_config() const {
  return {
      {"schema", 1}, {"bundle", bundle.string()}, {"host_profile", (home / "host-profile.json").string()}};
}

ordered_json DailyHome::metal_config() const {
  return {{"schema", 1}, {"bundle", bundle.string()}, {"execution_mode", "metal-only"}};
}

void DailyHome::bundle_models(const ordered_json& models) const {
  write_json(bundle / "native-hip/pimlax-models.json", model_list(models));
}

void DailyHome::local_models(const ordered_json& models) const {
  write_json(home / "models.json", model_list(models));
}

std::vector<std::string> IntelRuntime::source_files(bool calibrated) {
  // common_runtime.py must stay in this list: write() takes the profile's launcher digest from its
  // entry, and a missing entry would yield null.
  std::vector<std::string> files = {"native-hip/intel_daily.py",     "native-hip/intel/common_runtime.py",
                                    "native-hip/pimlax_daily.py",    "native-hip/resident_owner.py",
                                    "native-hip/device_identity.py", "native-hip/model_http_profile.py",
                                    "native-hip/private_evidence.py"};
  // Adds six files to the seven above. The flag comes from the constructor;
  // fixed_b60_calibration() does not change it.
  if (calibrated)
    for (const char* f : {"native-hip/intel/calibration.py", "native-hip/intel/prepared_cache.py",
                          "native-hip/pimlax_benchmark.py", "native-hip/pimlax_calibration.py",
                          "native-hip/calibration_configuration.py", "native-hip/resident_routes.py"})
      files.emplace_back(f);
  return files;
}

IntelRuntime::IntelRuntime(const fs::path& model_home_, const fs::path& bundle_, bool calibrated_)
    : model_home(model_home_),
      controller_home(model_home_ / "intel"),
      bundle(bundle_),
      calibrated(calibrated_) {
  // Both homes must exist before the descriptor is built, since fs::canonical throws on a path
  // that does not exist.
  fs::create_directories(controller_home);
  fs::create_directories(bundle);
  // Digests of fixed labels, not of files: no model or client binary is written here, and the same
  // digest is repeated wherever the documents must agree.
  const std::string model_sha = sha256("intel model file");
  const std::string client_sha = sha256("intel native client");
  controller_config = {
      {"schema", 1}, {"family", "intel"}, {"development_only", true}, {"bundle", bundle.string()}};
  model_record = {{"sha256", model_sha}, {"path", "/models/intel-model.gguf"}};
  // write() fills source_files and the digests of the manifest and the profile. It also reads
  // candidate_directory and common_profile back from here, so changing them moves the files too.
  descriptor = {{"model_sha256", model_sha},
                {"schema", 1},
                {"family", "intel-b60"},
                {"development_only", true},
                {"common_runtime_schema", 1},
                {"common_api_schema", 1},
                {"runtime_root", "."},
                {"calibration", nullptr},
                {"microbatch", 1},
                {"context_tokens", 4096},
                {"daily_home", fs::canonical(model_home).string()},
                {"controller_home", fs::canonical(controller_home).string()},
                {"source_files", ordered_json::object()},
                {"candidate_directory", "native-hip/intel/candidate"},
                {"manifest_sha256", ""},
                {"common_profile", "native-hip/intel/profile/common-profile.json"},
                {"common_profile_sha256", ""}};
  // The client digest appears in three places: client_sha256 and the files entry here, and
  // candidate_pins in the profile. Change them together. In the nested braces {{"key", value}}
  // makes an object, while {"key", value} alone would make a two-element array.
  manifest = {{"state", "SIGNED_UNRUN"},
              {"device_registry_selection", true},
              {"prepared_server_http", true},
              {"logits_dump", false},
              {"dflash2_gate_diagnostic", false},
              {"dflash2_adapter_diagnostic", false},
              {"dflash2_benchmark_diagnostic", false},
              {"amd_dflash2_draft_diagnostic", false},
              {"client_sha256", client_sha},
              {"files", {{"bin/pimlax-native-rozorivuva", {{"sha256", client_sha}}}}}};
  profile = {{"schema", 1},
             {"family", "intel-b60"},
             {"development_only", true},
             {"candidate_pins", {{"manifest_sha256", ""}, {"client_sha256", client_sha}}},
             {"launcher_sha256", ""},
             {"files", {{"model.template.json", {{"sha256", ""}}}}}};
  model_template = {{"sha256", model_sha},
                    {"model", "/models/intel-model.gguf"},
                    {"context_tokens", 4096},
                    {"expected_tokens", ordered_json::array()}};
}

void IntelRuntime::fixed_b60_calibration() {
  // The model digest is held in three documents and the context and microbatch sizes in two.
  // write() copies none of them, so each is set here in all its places.
  const std::string model_sha(catalog::kFixedCalibrationModelSha256);
  model_record["sha256"] = model_sha;
  descriptor["model_sha256"] = model_sha;
  descriptor["calibration"] = {
      {"schema", 1},
      {"methodology", "b60-fixed-repeat-code128-v1"},
      {"baseline_profile_sha256", std::string(catalog::kFixedCalibrationBaselineSha256)}};
  descriptor["context_tokens"] = 512;
  descriptor["microbatch"] = 8;
  model_template["sha256"] = model_sha;
  model_template["context_tokens"] = 512;
  // The template has no such entry until this line adds it; the descriptor calls the same size
  // `microbatch`.
  model_template["microbatch_tokens"] = 8;
}

void IntelRuntime::write() {
  write_json(controller_home / "config.json", controller_config);
  // Each file holds its own path as a comment line, so the digests differ from file to file.
  for (const auto& file : source_files(calibrated)) {
    const std::string content = "# " + file + "\n";
    write_file(bundle / file, content);
    descriptor["source_files"][file] = sha256(content);
  }
  const fs::path profile_path = bundle / descriptor["common_profile"].get<std::string>();
  // The digest is taken from the very string that is written; formatting the value again in
  // another way would no longer match the file.
  const std::string template_text = model_template.dump(2);
  write_file(profile_path.parent_path() / "model.template.json", template_text);
  profile["files"]["model.template.json"]["sha256"] = sha256(template_text);

  // The manifest digest goes into the profile as well as the descriptor, so this step must come
  // before the profile is turned into text.
  const std::string manifest_text = manifest.dump(2);
  write_file(bundle / descriptor["candidate_directory"].get<std::string>() / "manifest.json", manifest_text);
  descriptor["manifest_sha256"] = sha256(manifest_text);
  profile["candidate_pins"]["manifest_sha256"] = sha256(manifest_text);
  profile["launcher_sha256"] = descriptor["source_files"]["native-hip/intel/common_runtime.py"];

  // The profile has all its digests only now; a change to it after this point would leave the
  // descriptor's pin stale.
  const std::string profile_text = profile.dump(2);
  write_file(profile_path, profile_text);
  descriptor["common_profile_sha256"] = sha256(profile_text);

  write_json(bundle / "native-hip/intel/daily-runtime.json", descriptor);
}

std::string DailyHome::model_record(const std::string& name, const std::string& sha256) const {
  const std::string relative = "records/" + name + ".json";
  write_json(bundle / relative, {{"sha256", sha256}});
  return relative;
}

NativeRuntime::NativeRuntime(const fs::path& model_home, const fs::path& bundle_, const std::string& family_,
                             const std::string& model_sha256, bool common_)
    : controller_home(model_home / family_), bundle(bundle_), family(family_), common(common_) {
  fs::create_directories(controller_home);
  fs::create_directories(bundle);
  const std::string client = sha256("native client " + family_);
  controller_config = {{"schema", 1},
                       {"bundle", bundle.string()},
                       {"host_profile", "/profiles/host.json"},
                       {"family", family}};
  qualification = {{"schema", 1},
                   {"model_sha256", model_sha256},
                   {"context_tokens", 4096},
                   {"daily_home", model_home.string()},
                   {"runtime_root", "."},
                   {"candidate_directory", "candidate"},
                   {"manifest_sha256", ""}};
  // Without the common layout the manifest names the model directly, `profile` stays null and the
  // qualification gets no common_* keys.
  if (!common) {
    manifest = {{"diagnostic", false}, {"model_sha256", model_sha256}};
    return;
  }
  qualification["common_runtime_schema"] = 1;
  qualification["common_profile"] = "profiles/common.json";
  qualification["common_profile_sha256"] = "";
  // From here on the values repeat in the profile below, the revision there as source_commit.
  // write() does not copy them, so change both.
  qualification["board"] = "blackmagic";
  qualification["source_revision"] = "r1234";
  qualification["microbatch"] = 1;
  qualification["fixed_decode_kernargs"] = 0;
  manifest = {{"state", "SIGNED_UNRUN"},
              {"device_registry_selection", true},
              {"logits_dump", false},
              {"dflash2_gate_diagnostic", false},
              {"dflash2_adapter_diagnostic", false},
              {"dflash2_benchmark_diagnostic", false},
              {"amd_dflash2_draft_diagnostic", false},
              {"client_sha256", client},
              {"files", {{"bin/pimlax-native-rozorivuva", {{"sha256", client}}}}}};
  profile = {{"schema", 1},
             {"board", "blackmagic"},
             {"backend", "polaris"},
             {"http", "broker-stdin"},
             {"retirement", "checked-stop"},
             {"common_manifest_sha256", ""},
             {"client_sha256", client},
             {"source_commit", "r1234"},
             {"context_tokens", 4096},
             {"microbatch", 1},
             {"fixed_decode_kernargs", 0},
             {"model_sha256", model_sha256}};
}

void NativeRuntime::write() {
  write_json(controller_home / "config.json", controller_config);
  write_file(reader(), "# runtime tool\n");
  const std::string manifest_text = manifest.dump(2);
  // The file goes to a fixed path that matches the constructor's candidate_directory; changing
  // that member does not move it. The same holds for common_profile below.
  write_file(bundle / "candidate" / (common ? "manifest.json" : "signed-manifest.json"), manifest_text);
  qualification["manifest_sha256"] = sha256(manifest_text);
  // Manifest digest into the profile, then profile digest into the qualification: in the reverse
  // order the pinned text would lack the manifest digest.
  if (common) {
    profile["common_manifest_sha256"] = sha256(manifest_text);
    const std::string profile_text = profile.dump(2);
    write_file(bundle / "profiles/common.json", profile_text);
    qualification["common_profile_sha256"] = sha256(profile_text);
  }
  write_json(qualification_path(), qualification);
}

}  // namespace fixture
