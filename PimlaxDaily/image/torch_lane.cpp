/*
 * Turns two JSON files and the last line of a tool's output into plain structs, and their status
 * words into display text. TorchLane::load reads the configuration, and CustomNodesStatus::load
 * goes through it to find the data folder and passes that folder's status file to decode. Both
 * decode and PipResult::parse rest on the overloaded read helpers, so a wrong type in one field
 * they look at rejects the entire result. Nothing is cached: each load reads the disk again.
 */
#include "image/torch_lane.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "image/image_runs.h"
#include "image/image_tool.h"
#include "l10n/localized.h"
#include "l10n/text_keys.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "runtime/small_file.h"

namespace {

using nlohmann::json;

std::optional<json> readObject(const std::string& path) {
  const auto text = readSmallRegularFile(path, largestHomeFile);
  if (!text) return std::nullopt;
  json parsed = records::parseOutsideJSON(*text);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// The member, or nullptr when it is missing or null.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// The read overloads convert nothing and leave out untouched on a mismatch: the number 1 is no
// bool, and "true" in quotes is a string.
bool read(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool read(const json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool read(const json& value, double& out) {
  const auto number = records::number(value);
  if (!number) return false;
  out = *number;
  return true;
}

// Declared ahead of the templates because the structs' overloads sit in this unnamed namespace,
// where argument-dependent lookup does not find them. Without these lines the vector template
// could not read its elements.
bool read(const json& value, CustomNodesStatus::Reason& out);
bool read(const json& value, CustomNodesStatus::Pack& out);
bool read(const json& value, PipResult::Refused& out);
bool read(const json& value, PipResult::Substituted& out);

// Appends to out and stops at the first element that does not fit, so ["a", 3] returns false with
// "a" already stored. Callers must drop the target after a false.
template <class T>
bool read(const json& value, std::vector<T>& out) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    T item{};
    if (!read(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// A null value fails just as a missing key does.
template <class T>
bool required(const json& object, const char* key, T& out) {
  const json* value = member(object, key);
  return value != nullptr && read(*value, out);
}

// Absent or null is a success that leaves out empty, but a present value of the wrong type is a
// failure. A reason with "detail": 5 therefore fails its pack, then the "packs" list, and decode
// returns nothing.
template <class T>
bool optional(const json& object, const char* key, std::optional<T>& out) {
  const json* value = member(object, key);
  if (value == nullptr) return true;
  T item{};
  if (!read(*value, item)) return false;
  out = std::move(item);
  return true;
}

bool read(const json& value, CustomNodesStatus::Reason& out) {
  return value.is_object() && required(value, "code", out.code) && optional(value, "detail", out.detail);
}

bool read(const json& value, CustomNodesStatus::Pack& out) {
  return value.is_object() && required(value, "name", out.name) && required(value, "verdict", out.verdict) &&
         required(value, "load", out.load) && optional(value, "reasons", out.reasons) &&
         optional(value, "notes", out.notes);
}

bool read(const json& value, PipResult::Refused& out) {
  return value.is_object() && required(value, "name", out.name) && optional(value, "reason", out.reason);
}

bool read(const json& value, PipResult::Substituted& out) {
  return value.is_object() && required(value, "name", out.name) && required(value, "by", out.by);
}

}  // namespace

std::optional<TorchLane> TorchLane::load(const std::string& home) {
  const auto config = readObject(image_tool::joined(home, "torch-config.json"));
  if (!config) return std::nullopt;
  TorchLane lane;
  // Looked up strictly, since the lane has no use without its bundle; an empty string still
  // passes.
  const auto bundle = config->find("bundle");
  if (bundle == config->end() || !bundle->is_string()) return std::nullopt;
  lane.bundle = bundle->get<std::string>();
  // More lenient than "bundle": a value that is not a string counts as absent and the lane still
  // loads.
  if (const auto data = config->find("comfy_data"); data != config->end() && data->is_string())
    lane.comfyData = data->get<std::string>();
  return lane;
}

std::optional<std::string> TorchLane::pipScript() const {
  const std::string script = image_tool::joined(bundle, image_tool::packageScriptInBundle);
  // stat follows symbolic links, so a link to a regular file is accepted. The answer holds for the
  // moment of the call and is not remembered.
  struct stat info {};
  // A regular file only: a folder of that name would be "run" by the package install.
  if (::stat(script.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return script;
}

std::optional<CustomNodesStatus> CustomNodesStatus::load(const std::string& home) {
  const auto lane = TorchLane::load(home);
  if (!lane || !lane->comfyData) return std::nullopt;
  const auto text =
      readSmallRegularFile(image_tool::joined(*lane->comfyData, "custom_nodes_status.json"), largestHomeFile);
  if (!text) return std::nullopt;
  return decode(*text);
}

std::optional<CustomNodesStatus> CustomNodesStatus::decode(std::string_view text) {
  const json parsed = records::parseOutsideJSON(text);
  CustomNodesStatus status;
  // "packs" must be there even when there are none: an empty array gives an empty list, a missing
  // key gives nothing.
  if (!parsed.is_object() || !optional(parsed, "time", status.time) ||
      !required(parsed, "packs", status.packs))
    return std::nullopt;
  return status;
}

// Words are compared whole and case-sensitively, so "OK" is shown as it came.
std::string CustomNodesStatus::verdictText(std::string_view verdict) {
  if (verdict == "ok") return l10n::L("使えます");
  if (verdict == "check") return l10n::L("要確認（custom_nodes_allow.txt に書くと読み込みます）");
  if (verdict == "unsupported") return l10n::L("使えません（CUDA 専用）");
  return std::string(verdict);
}

// The second column holds Japanese lookup keys, not finished text. A new entry also needs a row in
// the text table, or it appears in Japanese in every language.
std::string CustomNodesStatus::reasonText(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> texts[] = {
      {"cuda-source", "CUDA のソースを含みます"},
      {"cuda-extension-build", "CUDA 拡張のビルドが必要です"},
      {"cuda-requirement", "CUDA 専用のパッケージが必要です"},
      {"cuda-import", "CUDA 専用のモジュールを読み込みます"},
      {"missing-requirement", "必要なパッケージが入っていません"},
      {"url-requirement", "URL から入れるパッケージがあります"},
      {"native-binary", "ネイティブのバイナリを含みます"},
      {"gpu-lifetime", "GPU の確保と解放を自分で扱います"},
      {"runtime-pip-install", "起動中に pip でパッケージを入れます"},
      {"package-manager", "パッケージマネージャーを使います"},
      {"optional-cuda", "CUDA ライブラリを使うノードだけ動きません"},
  };
  for (const auto& [known, key] : texts)
    if (code == known) return l10n::L(key);
  return std::string(code);
}

std::optional<PipResult> PipResult::parse(std::string_view output) {
  const std::string line = lastNonEmptyLine(output);
  if (line.empty()) return std::nullopt;
  const json parsed = records::parseOutsideJSON(line);
  PipResult result;
  // The four lists and the restart flag are required even when they have nothing to tell, so
  // {"status":"uv-missing"} alone is not a result.
  if (!parsed.is_object() || !required(parsed, "status", result.status) ||
      !required(parsed, "installed", result.installed) || !required(parsed, "present", result.present) ||
      !required(parsed, "refused", result.refused) || !required(parsed, "substituted", result.substituted) ||
      !required(parsed, "restart_required", result.restartRequired) ||
      !optional(parsed, "message", result.message))
    return std::nullopt;
  return result;
}

std::string PipResult::statusText() const {
  // For "ok" the installed list alone picks the text: empty means everything was already there,
  // one entry or more means something was put in.
  if (status == "ok") return l10n::L(installed.empty() ? "必要なものはすべて入っています" : "入れました");
  if (status == "uv-missing") return l10n::L(l10n::uvMissingKey);
  if (status == "resolve-failed") return l10n::L("バンドルの PyTorch と合う版が見つかりませんでした");
  if (status == "install-failed") return l10n::L("インストールに失敗しました");
  if (status == "bundle-site-missing") return l10n::L("torch のバンドルが見つかりません");
  return status;
}
