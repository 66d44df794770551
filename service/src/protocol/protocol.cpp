/*
 * Turns one frame of bytes into a checked request or a ready error reply, and builds and
 * serializes the replies. parse() reads the frame twice: first as a whole, to learn the id to
 * answer to and the version, then through decode(), which walks the same text with a Scanner to
 * find unknown, repeated, missing or mistyped keys and their positions. The second pass relies on
 * the first having accepted the text as a JSON object. Failure replies are built by failure(),
 * which cleans the id and message; frame() makes the line to send.
 */
#include "protocol/protocol.h"

#include "base/json_forms.h"
#include "base/result.h"
#include "base/text.h"

#include <algorithm>
#include <vector>

namespace protocol {
namespace {

constexpr std::size_t kMessageLimit = 4096;
constexpr std::string_view kInvalidId = "invalid";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks a text that the reader has already accepted as JSON, so that the
// request's keys can be decoded one by one with their positions, the way a
// streaming reader meets them: repeated keys are seen, not silently merged.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t index() const { return i_; }
  // The zero byte stands for the end of the text, so callers can test the next character without a
  // bounds check.
  char peek() const { return i_ < text_.size() ? text_[i_] : '\0'; }
  void advance() { ++i_; }
  void skip_space() {
    while (i_ < text_.size() && is_space(text_[i_])) ++i_;
  }

  // The span of the value starting here; the scanner moves past it.
  std::string_view value() {
    const std::size_t start = i_;
    const char c = peek();
    if (c == '"') {
      skip_string();
    } else if (c == '{' || c == '[') {
      // Brackets are counted without telling the two kinds apart, which is enough because the text
      // is already known to be well formed. Strings are skipped whole, so a bracket inside one
      // does not count.
      std::size_t depth = 0;
      while (i_ < text_.size()) {
        const char d = text_[i_];
        if (d == '"') {
          skip_string();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) break;
      }
    } else {
      // A number or literal has no closing mark of its own; it runs up to a blank, a comma or a
      // closing bracket.
      while (i_ < text_.size() && !is_space(text_[i_]) && text_[i_] != ',' && text_[i_] != '}' &&
             text_[i_] != ']')
        ++i_;
    }
    return text_.substr(start, i_ - start);
  }

  // Line and column as a reader reports them: the column counts the bytes
  // read on the line so far.
  std::string at(std::string_view message, std::size_t index) const {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < index && k < text_.size(); ++k) {
      if (text_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return json_forms::at_position(message, line, column);
  }

 private:
  void skip_string() {
    ++i_;
    while (i_ < text_.size() && text_[i_] != '"') i_ += text_[i_] == '\\' ? 2u : 1u;
    ++i_;
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

std::vector<std::string> request_keys() { return {kRequestKeys.begin(), kRequestKeys.end()}; }

enum class Want { text, u64, map };

const char* expected_text(Want want) {
  switch (want) {
    case Want::text:
      return "a string";
    case Want::u64:
      return "u64";
    case Want::map:
      return "a map";
  }
  return "";
}

// Checks one value against the kind its key wants; a refusal is the
// reader's message without its position.
result::Status check_kind(const ordered_json& value, Want want) {
  switch (want) {
    case Want::text:
      if (value.is_string()) return {};
      break;
    case Want::map:
      if (value.is_object()) return {};
      break;
    case Want::u64:
      if (value.is_number_unsigned()) return {};
      // Non-negative integers were accepted above, so what arrives here is negative or "-0". A
      // fraction such as 1.0 is not an integer and gets the type message at the end.
      if (value.is_number_integer()) {
        // "-0" is no unsigned integer either; it reads as the float it spells.
        if (value.get<std::int64_t>() == 0)
          return result::fail(json_forms::invalid_type(ordered_json(-0.0), expected_text(want)));
        return result::fail("invalid value: " + json_forms::unexpected_text(value) + ", expected u64");
      }
      break;
  }
  return result::fail(json_forms::invalid_type(value, expected_text(want)));
}

struct Decoded {
  std::optional<Request> request;
  std::string error;
};

// Decodes the top-level object key by key, in text order, so that the first
// fault in the text is the one reported.
Decoded decode(std::string_view text) {
  Scanner s(text);
  s.skip_space();
  s.advance();  // '{'
  Request request;
  // Indexed by position in kRequestKeys, as are the tests on field and the switch below.
  // Reordering those keys means changing all of them together.
  bool seen[kRequestKeys.size()] = {};
  auto fail = [&](const std::string& message, std::size_t index) {
    return Decoded{std::nullopt, s.at(message, index)};
  };
  for (;;) {
    s.skip_space();
    if (s.peek() == '}') {
      s.advance();
      break;
    }
    // No check that a comma is present where one is due: the first read of the text has settled
    // that.
    if (s.peek() == ',') {
      s.advance();
      s.skip_space();
    }
    auto key_read = json_forms::read(s.value());
    const std::string key = key_read.ok() ? key_read->get<std::string>() : std::string();
    s.skip_space();
    const auto slot = std::find(kRequestKeys.begin(), kRequestKeys.end(), key);
    if (slot == kRequestKeys.end()) return fail(json_forms::unknown_field(key, request_keys()), s.index());
    const auto field = static_cast<std::size_t>(slot - kRequestKeys.begin());
    if (seen[field]) return fail(json_forms::duplicate_field(key), s.index());
    seen[field] = true;
    s.advance();  // ':'
    s.skip_space();
    const std::size_t start = s.index();
    const std::string_view span = s.value();
    auto parsed = json_forms::read(span);
    if (!parsed.ok()) return fail(parsed.error(), start);
    ordered_json& value = *parsed;
    // The first five keys are required; expected_epoch and expected_revision may be absent or
    // null. A null leaves the member unset but still marks the key as seen, so giving it again is
    // a duplicate.
    const bool optional = field >= 5;
    if (optional && value.is_null()) continue;
    const Want want = field == 0 || field == 6 ? Want::u64 : field == 4 ? Want::map : Want::text;
    if (auto checked = check_kind(value, want); !checked) {
      // A reader stops after a scalar it has read, and before a container.
      const bool container = value.is_object() || value.is_array();
      // For {"v":1,"op":5} the position is column 13, just past the 5; with [] in place of the 5
      // it is column 12, where the bracket opens.
      return fail(checked.error(), container ? start : s.index());
    }
    switch (field) {
      case 0:
        request.v = value.get<std::uint64_t>();
        break;
      case 1:
        request.kind = value.get<std::string>();
        break;
      case 2:
        request.id = value.get<std::string>();
        break;
      case 3:
        request.op = value.get<std::string>();
        break;
      case 4:
        // Moving is fine here because value refers to this round's own parsed result, which is not
        // used again.
        request.params = std::move(value);
        break;
      case 5:
        request.expected_epoch = value.get<std::string>();
        break;
      case 6:
        request.expected_revision = value.get<std::uint64_t>();
        break;
    }
  }
  // Absent keys can be known only after the closing brace, so that is the position reported, for
  // the first one missing in kRequestKeys order.
  for (std::size_t field = 0; field < 5; ++field)
    if (!seen[field]) return fail(json_forms::missing_field(kRequestKeys[field]), s.index());
  return Decoded{std::move(request), {}};
}

// The number must be written as a plain integer: 1.0 and "1" are both refused.
bool is_version_one(const ordered_json& value) {
  if (!value.is_object()) return false;
  auto v = value.find("v");
  if (v == value.end()) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() == 1;
  return false;
}

}  // namespace

// The names must follow the order of the ErrorCode enumerators, which index them directly. A value
// past the end reads as INVALID_REQUEST.
std::string_view code_name(ErrorCode code) {
  static constexpr std::array<std::string_view, 14> names = {
      "INVALID_REQUEST",     "API_VERSION_MISMATCH", "OPERATION_IN_PROGRESS", "STALE_STATE",
      "MODEL_NOT_FOUND",     "IDENTITY_MISMATCH",    "PREFLIGHT_REFUSED",     "NOT_READY",
      "REQUEST_ID_MISMATCH", "UNLOAD_UNVERIFIED",    "WORKER_UNREACHABLE",    "WORKER_CRASH",
      "RECOVERY_REQUIRED",   "SETTING_UNSUPPORTED"};
  const auto index = static_cast<std::size_t>(code);
  return index < names.size() ? names[index] : names[0];
}

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Uses the id as given, unlike failure(), so it expects one that parse() has accepted. The members
// keep the order in which they are set here.
ordered_json success(std::string_view id, ordered_json result) {
  ordered_json reply = ordered_json::object();
  reply["v"] = 1;
  reply["kind"] = "response";
  reply["id"] = std::string(id);
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply;
}

ordered_json failure(std::string_view id, ErrorCode code, std::string_view message) {
  ordered_json error = ordered_json::object();
  error["code"] = std::string(code_name(code));
  // Reader messages can quote raw input; the reply must stay valid UTF-8.
  error["message"] = text::cut_bytes(text::lossy_utf8(message), kMessageLimit);
  error["retryable"] = false;
  ordered_json reply = ordered_json::object();
  reply["v"] = 1;
  reply["kind"] = "response";
  // The id may come from a request that was refused before its id was checked, so an unusable one
  // is replaced instead of echoed.
  reply["id"] = std::string(valid_id(id) ? id : kInvalidId);
  reply["ok"] = false;
  reply["error"] = std::move(error);
  return reply;
}

ordered_json failure(std::string_view id, const ControlError& error) {
  return failure(id, error.code, error.message);
}

std::string frame(const ordered_json& reply) {
  // The compact form escapes line breaks inside strings, so the newline added here is the only one
  // and ends the frame. Invalid UTF-8 in a result is replaced; the library's default would throw.
  return reply.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

Parsed parse(std::string_view frame_bytes) {
  auto read = json_forms::read(frame_bytes);
  if (!read.ok()) return failure(kInvalidId, ErrorCode::INVALID_REQUEST, read.error());
  const ordered_json& value = *read;

  // The id is picked up before the version check, so that a caller using another version can still
  // match the refusal to its request.
  std::string reply_id(kInvalidId);
  if (value.is_object()) {
    auto id = value.find("id");
    if (id != value.end() && id->is_string()) reply_id = id->get<std::string>();
  }
  if (!is_version_one(value))
    return failure(reply_id, ErrorCode::API_VERSION_MISMATCH, "API version 1 required");

  // Run after the version check: a request of another version is told so, and not that its keys
  // are unknown.
  Decoded decoded = decode(frame_bytes);
  if (!decoded.request) return failure(reply_id, ErrorCode::INVALID_REQUEST, decoded.error);
  Request& request = *decoded.request;
  // Known is wider than served: requests.cancel is in the op table as unsupported, yet it passes
  // here and has to be refused by a later step.
  if (request.kind != "request" || !valid_id(request.id) || !known_operation(request.op))
    return failure(reply_id, ErrorCode::INVALID_REQUEST, "unknown kind, id or op");
  // The name is a reference into decoded, so without the explicit move the request and its params
  // would be copied.
  return std::move(request);
}

}  // namespace protocol
