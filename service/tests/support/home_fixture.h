#pragma once
// Builders for the files the catalogue reads: daily homes with their
// config.json and model lists, runtime bundles, and the Intel development
// runtime with every pinned input in place. Each builder writes real files
// under a directory the test owns (support::TempDir).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Writes bytes, creating parent directories.
void write_file(const fs::path& path, std::string_view bytes);
// Writes a value as JSON text (two-space indented).
void write_json(const fs::path& path, const ordered_json& value);
std::string read_file(const fs::path& path);
std::string sha256(std::string_view bytes);

// {"schema": 1, "models": models}.
ordered_json model_list(const ordered_json& models);

// A daily home at <root>/home with a runtime bundle at <root>/bundle.
struct DailyHome {
  explicit DailyHome(const fs::path& root);

  fs::path home;
  fs::path bundle;

  // A native home: schema 1, the bundle, a host profile.
  ordered_json native_config() const;
  // A metal-only home: schema 1, the bundle (absolute), "execution_mode".
  ordered_json metal_config() const;

  void config(const ordered_json& value) const { write_json(home / "config.json", value); }
  void bundle_models(const ordered_json& models) const;
  void local_models(const ordered_json& models) const;
  void settings(const ordered_json& value) const { write_json(home / "settings.json", value); }
  void configurations(const ordered_json& value) const { write_json(home / "configurations.json", value); }
  void engines(const ordered_json& value) const { write_json(home / "engines.json", value); }
  // `<bundle>/native-hip/pimlax_daily.py`, the default reader.
  fs::path tool() const { return bundle / "native-hip/pimlax_daily.py"; }
  // Writes `<bundle>/records/<name>.json` holding {"sha256": sha256} and
  // returns the bundle-relative path a model entry's "record" names.
  std::string model_record(const std::string& name, const std::string& sha256) const;
};

// A native runtime family's controller home `<model home>/<family>` and its
// runtime bundle, qualified for one model by the bootstrap qualification
// `native-hip/<family>/daily-runtime.json`. With `common` the candidate
// follows the common runtime layout (manifest.json and a pinned profile),
// else it carries a signed-manifest.json. `write()` fills in the pins.
struct NativeRuntime {
  NativeRuntime(const fs::path& model_home, const fs::path& bundle, const std::string& family,
                const std::string& model_sha256, bool common = false);

  fs::path controller_home;
  fs::path bundle;
  std::string family;
  bool common;

  ordered_json controller_config;
  ordered_json qualification;
  ordered_json manifest;
  ordered_json profile;  // common layout only

  fs::path reader() const { return bundle / "native-hip/pimlax_daily.py"; }
  fs::path qualification_path() const { return bundle / "native-hip" / family / "daily-runtime.json"; }
  void write();
};

// The Intel development runtime of a model: the controller home
// `<model home>/intel`, its bundle, and every file the descriptor pins.
// Change the JSON members before `write()`; `write()` fills in the pins of
// what it writes, so a test that wants a stale pin rewrites a file after.
struct IntelRuntime {
  IntelRuntime(const fs::path& model_home, const fs::path& bundle, bool calibrated = false);

  fs::path model_home;
  fs::path controller_home;
  fs::path bundle;
  bool calibrated;

  ordered_json controller_config;
  ordered_json descriptor;
  ordered_json manifest;
  ordered_json profile;
  ordered_json model_template;
  ordered_json model_record;  // {"sha256", "path"}

  // Qualifies the runtime for the one model and methodology the fixed B60
  // calibration is pinned to (context 512, microbatch 8); before `write()`.
  void fixed_b60_calibration();

  static std::vector<std::string> source_files(bool calibrated);
  fs::path reader() const { return bundle / "native-hip/pimlax_daily.py"; }
  void write();
};

}  // namespace fixture
