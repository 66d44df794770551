// The runtime tool's command lines that the service can perform instead, as
// control ops with params. A list that fits no rule gets no mapping and goes
// to the tool unchanged, which then reports any problem in its own words.
#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <variant>

#include "client/daemon_client.h"
#include "records/model_http_profile.h"
#include "records/outside_json.h"
#include "unicode/utf8.h"

using nlohmann::json;
using Operation = DaemonClient::Operation;

namespace {

// Command word → the "target" param of its "settings.set".
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> settingsTargets{{
    {"folders", "folders"},
    {"clients", "listen"},
    {"comfyui", "comfyui"},
    {"nodes", "nodes"},
    {"apis", "apis"},
}};

constexpr std::array<std::string_view, 3> objectOptions{"http_profile", "gpu_placement", "context_placement"};

// Options whose values are names (or may be), never numbers: the service
// refuses an integer where it wants a plain name, so "--profile 1" or
// "--id 2025" must reach it as text.
constexpr std::array<std::string_view, 7> textOptions{
    "configuration", "profile", "metric", "metal_level", "speculative_mode", "draft_device", "id"};

// Command words whose option values are all names or addresses.
constexpr std::array<std::string_view, 3> textCommandWords{"nodes", "apis", "folders"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// An optional sign and decimal digits within the signed 64-bit range. One
// sign only: "+-5" is text.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The number reader takes a "-" but no "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<json> objectValue(std::string_view name, const std::string& text) {
  json parsed = records::parseOutsideJSON(text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  if (name == "http_profile" &&
      std::holds_alternative<ModelHTTPProfile::Error>(ModelHTTPProfile::object(text))) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

std::optional<Operation> DaemonClient::operation(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& word = arguments[0];
  std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  Operation result;
  json& params = result.params;

  const auto takeFirstAs = [&](const char* key) {
    if (rest.empty()) return;
    params[key] = rest.front();
    rest.erase(rest.begin());
  };
  const auto target = std::find_if(settingsTargets.begin(), settingsTargets.end(),
                                   [&](const auto& entry) { return entry.first == word; });

  if (word == "metal") {
    if (rest.size() < 2 || (rest[0] != "start" && rest[0] != "stop")) return std::nullopt;
    result.op = "metal." + rest[0];
    params["model"] = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  } else if (word == "serve") {
    result.op = "models.serve";
    takeFirstAs("model");
  } else if (word == "stop") {
    result.op = "workers.stop";
  } else if (word == "settings") {
    result.op = "settings.set";
    takeFirstAs("model");
  } else if (word == "calibrate") {
    result.op = "calibration.run";
    takeFirstAs("model");
  } else if (word == "add-model") {
    result.op = "components.register";
    params["kind"] = "model";
    takeFirstAs("gguf");
  } else if (target != settingsTargets.end()) {
    result.op = "settings.set";
    params["target"] = target->second;
  } else {
    return std::nullopt;
  }

  std::erase(rest, "--json");

  if (std::find(rest.begin(), rest.end(), "--common-api") != rest.end()) {
    if (word != "serve" || rest.back() != "--common-api" ||
        std::count(rest.begin(), rest.end(), "--common-api") != 1) {
      return std::nullopt;
    }
    params["common_api"] = true;
    rest.pop_back();
  }

  if (rest.size() % 2 != 0) return std::nullopt;
  const bool allText = contains(textCommandWords, word);
  for (std::size_t i = 0; i < rest.size(); i += 2) {
    const std::string& key = rest[i];
    const std::string& value = rest[i + 1];
    if (!key.starts_with("--")) return std::nullopt;
    std::string name = key.substr(2);
    std::replace(name.begin(), name.end(), '-', '_');
    if (contains(objectOptions, name)) {
      auto parsed = objectValue(name, value);
      if (!parsed) return std::nullopt;
      params[name] = std::move(*parsed);
    } else if (allText || contains(textOptions, name)) {
      params[name] = value;
    } else if (const auto number = decimalInteger(value)) {
      params[name] = *number;
    } else {
      params[name] = value;
    }
  }

  if (target != settingsTargets.end() && params.size() == 1) return std::nullopt;
  return result;
}

std::optional<Operation> DaemonClient::readOperation(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[1].empty() || arguments[1].front() == '-') return std::nullopt;
  const auto& a = arguments;
  if (a.size() == 3 && a[0] == "plan" && a[2] == "--json") {
    return Operation{"models.plan", {{"model", a[1]}}};
  }
  if (a.size() == 4 && a[0] == "calibrate" && a[2] == "--show" && a[3] == "--json") {
    return Operation{"calibration.show", {{"model", a[1]}}};
  }
  if (a.size() == 6 && a[0] == "calibrate" && a[2] == "--configuration" && !a[3].empty() &&
      a[4] == "--show" && a[5] == "--json") {
    return Operation{"calibration.show", {{"model", a[1]}, {"configuration", a[3]}}};
  }
  return std::nullopt;
}

DaemonClient::Result<std::optional<CommandResult>> DaemonClient::readCommand(
    const std::vector<std::string>& arguments, const std::optional<double>& deadline,
    const std::function<bool()>& stopped) const {
  const auto mapped = readOperation(arguments);
  if (!mapped) return std::optional<CommandResult>();
  auto result = call(mapped->op, mapped->params, std::nullopt, std::nullopt, deadline, stopped);
  if (!result) return result.errorAs<std::optional<CommandResult>>();
  try {
    // Objects of this JSON type keep their keys sorted, as the tool prints them.
    const std::string text = result->dump(-1, ' ', false, json::error_handler_t::replace);
    return std::optional<CommandResult>(CommandResult{0, unicode::decodeUtf8Lossy(text)});
  } catch (const json::exception& e) {
    return JSONError{e.what()};
  }
}
