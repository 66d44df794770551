#include "records/model_http_profile.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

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

// Line and column from 1 of the byte at `offset` (the text's end when past
// it), the column counted in characters as an editor shows them.
std::pair<std::size_t, std::size_t> placeOf(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t lineEnd = before.rfind('\n');
  const std::string_view lastLine = lineEnd == std::string_view::npos ? before : before.substr(lineEnd + 1);
  const auto lines = std::count(before.begin(), before.end(), '\n');
  // Continuation bytes of UTF-8 are no characters of their own.
  const auto characters = std::count_if(lastLine.begin(), lastLine.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return {static_cast<std::size_t>(lines) + 1, static_cast<std::size_t>(characters) + 1};
}

// What the reader found wrong, in the language shown now. The reader's own
// message is English and names its internals; only its kind is taken from it.
std::string syntaxProblem(std::string_view readerMessage) {
  const auto says = [readerMessage](std::string_view part) {
    return readerMessage.find(part) != std::string_view::npos;
  };
  if (says("unexpected end of input")) return l10n::L("JSON が途中で終わっています。");
  if (says("invalid string"))
    return l10n::L(
        "文字列が正しくありません（閉じる \" がない、改行や制御文字がある、\\ の後が正しくない）。");
  if (says("invalid number")) return l10n::L("数値が正しくありません。");
  if (says("; expected string literal")) return l10n::L("ここには \" で囲んだ項目名が必要です。");
  if (says("; expected ':'")) return l10n::L("ここには「%@」が必要です。", ":");
  if (says("; expected '}'")) return l10n::L("ここには「%@」か「%@」が必要です。", ",", "}");
  if (says("; expected ']'")) return l10n::L("ここには「%@」か「%@」が必要です。", ",", "]");
  if (says("; expected end of input")) return l10n::L("JSON の後に余分な文字があります。");
  if (says("invalid literal"))
    return l10n::L("読めない語です。文字列は \" で囲みます（ほかの値は true・false・null・数値）。");
  if (says("; expected '[', '{', or a literal")) return l10n::L("ここには値が必要です。");
  return l10n::L("JSON として読めません。");
}

// The reader's report of where it stopped: the bytes read (the one it stopped
// at included), the token it stopped on, and its own message.
struct Stop final : nlohmann::json_sax<json> {
  std::size_t read = 0;
  std::string token, message;
  int id = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& e) override {
    read = position;
    token = lastToken;
    message = e.what();
    id = e.id;
    return false;
  }
};

// The length of a well-formed token the reader did not expect, from its
// message; 0 when it stopped inside a malformed one or at the end. Only a
// string's or number's token text is its own: for the others the reader's
// text runs on from an earlier token.
std::size_t tokenLength(std::string_view message, std::string_view token) {
  const auto says = [message](std::string_view part) { return message.find(part) != std::string_view::npos; };
  if (says("last read:") || says("unexpected end of input")) return 0;
  if (says("unexpected string literal") || says("unexpected number literal")) return token.size();
  if (says("unexpected false literal")) return 5;
  if (says("unexpected true literal") || says("unexpected null literal")) return 4;
  return 1;
}

Error syntaxError(std::string_view text, std::size_t offset, int code, const std::string& problem) {
  const auto [line, column] = placeOf(text, offset);
  return {"JSON", code,
          l10n::L("JSON の %@ 行 %@ 列：%@", std::to_string(line), std::to_string(column), problem)};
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
    return syntaxError(text, first, 3840, l10n::L("JSON オブジェクトは「%@」で始めます。", "{"));
  }
  // Its size is bounded above; a deeper value than any profile needs would
  // cost its writer the square of its depth.
  if (!records::withinJSONBounds(text, largestText)) return profileError(1);
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::parse_error&) {
    Stop stop;
    json::sax_parse(text, &stop);
    std::size_t at = stop.read == 0 ? 0 : stop.read - 1;
    // A whole token in the wrong place is shown where it starts; a malformed
    // one (the message quotes what was read) where the reader gave up on it.
    const std::size_t length = tokenLength(stop.message, stop.token);
    if (length > 0 && length <= at + 1) at -= length - 1;
    return syntaxError(text, at, stop.id, syntaxProblem(stop.message));
  } catch (const json::exception& e) {
    return Error{"JSON", e.id, l10n::L("JSON として読めません。")};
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
