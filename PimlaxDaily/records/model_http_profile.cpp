#include "records/model_http_profile.h"

#include <array>

#include "l10n/localized.h"
#include "records/json_fields.h"
#include "records/outside_json.h"
#include "unicode/blanks.h"
#include "unicode/graphemes.h"

using nlohmann::json;

namespace ModelHTTPProfile {

const std::string_view example =
    "{\n"
    "  \"version\": 1,\n"
    "  \"generation\": { \"temperature\": 0, \"tool_choice\": \"auto\", \"parallel_tool_calls\": true },\n"
    "  \"chat\": { \"enable_thinking\": false, \"reasoning_format\": \"deepseek\", \"template_kwargs\": {} "
    "},\n"
    "  \"compatibility\": { \"text_content_parts\": true, \"tool_arguments_object\": true, "
    "\"reasoning_field\": "
    "\"reasoning_content\" }\n"
    "}";

namespace {

constexpr std::string_view blank = " \t\n\r\v\f";

Error profileError(int code) {
  static constexpr std::array<std::string_view, 2> keys{
      "32KB以内のJSONオブジェクトを入力してください。",
      "version: 1 と generation・chat・compatibility の定義を指定してください。",
  };
  return {std::string(errorDomain), code, l10n::L(keys[static_cast<std::size_t>(code - 1)])};
}

bool isProfileShape(const json& object) {
  const auto version = object.find("version");
  if (version == object.end() || !version->is_number() || version->get<double>() != 1.0) return false;
  for (const auto& [key, value] : object.items()) {
    if (key == "version") continue;
    if (key != "generation" && key != "chat" && key != "compatibility") return false;
    if (!value.is_object()) return false;
  }
  return true;
}

}  // namespace

std::variant<json, Error> object(std::string_view text) {
  if (unicode::trimWhiteSpace(text).empty()) return json::object();
  if (text.size() > largestText) return profileError(1);
  // The reader takes an array or an object only; a bare scalar is its error.
  const auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) {
    return Error{"JSON", 3840, "JSON text did not start with array or object"};
  }
  // Its size is bounded above; a deeper value than any profile needs would
  // cost its writer the square of its depth.
  if (!records::withinJSONBounds(text, largestText)) return profileError(1);
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return Error{"JSON", e.id, e.what()};
  }
  if (!parsed.is_object()) return profileError(1);
  if (parsed.empty()) return parsed;
  if (!isProfileShape(parsed)) return profileError(2);
  return parsed;
}

std::optional<std::string> error(std::string_view text) {
  auto result = object(text);
  if (const auto* failed = std::get_if<Error>(&result)) return failed->description;
  return std::nullopt;
}

std::string formatted(const json& value) {
  if (!value.is_object() || value.empty()) return {};
  try {
    return value.dump(2);  // keys sorted by the object's own order; "/" is never escaped
  } catch (const json::exception&) {
    return {};
  }
}

std::vector<std::string> changes(const json& saved, const json& current) {
  struct Row {
    const char* key;
    std::string label;
  };
  const std::array<Row, 4> rows{{{"model_sha256", l10n::L("モデル")},
                                 {"llama_source_sha256", "llama"},
                                 {"pimlax_client_sha256", "zuNOR"},
                                 {"pimlax_core_sha256", "zuNOR core"}}};
  const auto shown = [](const std::optional<std::string>& digest) {
    return digest ? unicode::firstCharacters(*digest, 8) : l10n::L("未記録");
  };
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    const auto before = records::textAt(saved, row.key);
    const auto after = records::textAt(current, row.key);
    if (before == after) continue;
    lines.push_back(row.label + " " + shown(before) + " \u2192 " + shown(after));
  }
  return lines;
}

}  // namespace ModelHTTPProfile
