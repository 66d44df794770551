#include "base/json_forms.h"

#include "base/text.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <utility>
#include <vector>

namespace json_forms {

bool equal(const ordered_json& a, const ordered_json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Compare without a float conversion: both fit in one of the two kinds.
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    const ordered_json& u = a.is_number_unsigned() ? a : b;
    const ordered_json& s = a.is_number_unsigned() ? b : a;
    auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.is_number_float() || b.is_number_float()) {
    if (!(a.is_number_float() && b.is_number_float())) return false;
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

const ordered_json& member(const ordered_json& value, std::string_view key) {
  static const ordered_json null;
  if (!value.is_object()) return null;
  auto it = value.find(key);
  return it == value.end() ? null : *it;
}

const std::string* text_of(const ordered_json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool is_text(const ordered_json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool is_true(const ordered_json& value) { return value.is_boolean() && value.get<bool>(); }

std::optional<std::uint64_t> natural(const ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

ordered_json& slot(ordered_json& object, const std::string& key) {
  if (object.is_null()) object = ordered_json::object();
  auto& members = object.get_ref<ordered_json::object_t&>();
  if (auto found = members.find(key); found != members.end()) return found->second;
  if (members.size() == members.capacity()) {
    ordered_json::object_t grown;
    grown.reserve(2 * members.size() + 1);
    for (auto& [name, value] : members) grown.emplace_back(name, std::move(value));
    members.swap(grown);
  }
  members.emplace_back(key, nullptr);
  return members.back().second;
}

bool swap_remove(ordered_json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(std::string(key));
  if (it == object.end()) return false;
  ordered_json rebuilt = ordered_json::object();
  const std::size_t n = object.size();
  std::size_t removed = static_cast<std::size_t>(std::distance(object.begin(), it));
  std::size_t i = 0;
  for (auto m = object.begin(); m != object.end(); ++m, ++i) {
    if (i == removed) {
      if (removed == n - 1) continue;
      auto last = std::prev(object.end());
      rebuilt[last.key()] = last.value();
    } else if (i == n - 1) {
      continue;
    } else {
      rebuilt[m.key()] = m.value();
    }
  }
  object = std::move(rebuilt);
  return true;
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string unknown_field(std::string_view field, const std::vector<std::string>& expected) {
  return "unknown field `" + std::string(field) + "`, expected " + one_of(expected);
}

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

std::string invalid_type(const ordered_json& found, std::string_view expected) {
  return "invalid type: " + unexpected_text(found) + ", expected " + std::string(expected);
}

std::string unexpected_text(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case ordered_json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case ordered_json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case ordered_json::value_t::number_float: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<double>());
      std::string text(buf, r.ptr);
      // A float always shows as one, the way it was read: 1.0 rather than 1.
      if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case ordered_json::value_t::string:
      return "string " + text::debug_quote(value.get_ref<const std::string&>());
    case ordered_json::value_t::array:
      return "sequence";
    case ordered_json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string one_of(const std::vector<std::string>& names) {
  auto tick = [](const std::string& n) { return "`" + n + "`"; };
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string at_position(std::string_view message, std::size_t line, std::size_t column) {
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Builds the value like the library's own reader (a repeated key keeps its
// first place and its last value) and also notes the keys of a top-level
// object as they appear, repeats included. An object's members are gathered
// first and placed once its size is known: the library's ordered object
// deep-copies every member each time it grows, so a large member early in a
// settings file would be copied once per later sibling.
class KeyNotingReader {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  KeyNotingReader(ordered_json& out, std::vector<std::string>* keys) : root_(out), keys_(keys) {}

  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(number_integer_t v) { return place(v); }
  bool number_unsigned(number_unsigned_t v) { return place(v); }
  bool number_float(number_float_t v, const string_t&) { return place(v); }
  // The reader clears its buffer before the next token, so the text is taken.
  bool string(string_t& v) { return place(std::move(v)); }
  bool binary(binary_t& v) { return place(std::move(v)); }
  bool start_object(std::size_t) {
    if (++depth_ >= kMaxDepth) return too_deep();
    open_.emplace_back();
    open_.back().object = true;
    return true;
  }
  bool key(string_t& k) {
    if (depth_ == 1 && keys_) keys_->push_back(k);
    auto& members = open_.back().members;
    auto& at = open_.back().at;
    for (at = 0; at < members.size(); ++at)
      if (members[at].first == k) return true;
    members.emplace_back(std::move(k), nullptr);
    return true;
  }
  bool end_object() {
    --depth_;
    ordered_json value = ordered_json::object();
    auto& object = value.get_ref<ordered_json::object_t&>();
    auto& members = open_.back().members;
    object.reserve(members.size());
    for (auto& [name, member] : members) object.emplace_back(std::move(name), std::move(member));
    open_.pop_back();
    return place(std::move(value));
  }
  bool start_array(std::size_t) {
    if (++depth_ >= kMaxDepth) return too_deep();
    open_.emplace_back();
    return true;
  }
  bool end_array() {
    --depth_;
    ordered_json value = ordered_json::array();
    value.get_ref<ordered_json::array_t&>() = std::move(open_.back().items);
    open_.pop_back();
    return place(std::move(value));
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    failed_ = true;
    position_ = position;
    what_ = ex.what();
    (void)token;
    return false;
  }

  bool failed() const { return failed_; }
  std::size_t position() const { return position_; }
  const std::string& what() const { return what_; }

 private:
  bool too_deep() {
    failed_ = true;
    what_ = "recursion limit exceeded";
    return false;
  }

  // An object or array still being read: its members so far, and for an
  // object the member the next value belongs to.
  struct Open {
    bool object = false;
    std::vector<std::pair<std::string, ordered_json>> members;
    std::size_t at = 0;
    std::vector<ordered_json> items;
  };

  template <class V>
  bool place(V&& v) {
    if (open_.empty())
      root_ = ordered_json(std::forward<V>(v));
    else if (open_.back().object)
      open_.back().members[open_.back().at].second = ordered_json(std::forward<V>(v));
    else
      open_.back().items.emplace_back(std::forward<V>(v));
    return true;
  }

  ordered_json& root_;
  std::vector<Open> open_;
  std::vector<std::string>* keys_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::size_t position_ = 0;
  std::string what_;
};

// The library's text without its internal name and its own position:
// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
// error ..." becomes "syntax error ...", and "[json.exception.out_of_range.406]
// number overflow parsing '1e999'" becomes "number overflow parsing '1e999'".
std::string_view library_text(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return what;
}

// The library's text with the line and column of `position` in `text`.
std::string reader_message(std::string_view what, std::string_view text, std::size_t position) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return at_position(library_text(what), line, column);
}

// JSON text starts with a value. The library would skip a leading
// byte-order mark unseen, so that a caller walking the same text would
// misread it; the mark is an unexpected first character like any other.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kByteOrderMarkRefused =
    "syntax error while parsing value - invalid literal; last read: '<U+FEFF>'";
constexpr std::string_view kNulRefused =
    "syntax error while parsing value - unexpected NUL byte; expected end of input";

}  // namespace

namespace {

// Where the bracket that opens the refused level stands, outside strings.
std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

result::Result<ordered_json> read(std::string_view text, std::vector<std::string>* top_keys) {
  // Only the text before a too-deep bracket is read, so that an earlier
  // fault is still the one reported.
  if (text.starts_with(kByteOrderMark)) return result::fail(at_position(kByteOrderMarkRefused, 1, 1));
  const std::size_t deep = too_deep_at(text);
  const std::string_view readable = deep == std::string_view::npos ? text : text.substr(0, deep);
  ordered_json value;
  KeyNotingReader reader(value, top_keys);
  bool ok = false;
  try {
    ok = ordered_json::sax_parse(readable.begin(), readable.end(), &reader);
  } catch (const std::exception& e) {
    return result::fail(at_position(library_text(e.what()), 1, 0));
  }
  const bool failed = !ok || reader.failed();
  // The reader counts the end of input as one more character read.
  if (failed && (deep == std::string_view::npos || reader.position() <= deep))
    return result::fail(reader_message(reader.what(), text, reader.position()));
  // The library takes a NUL byte for the end of its input; whatever follows
  // one would be read as nothing at all.
  if (const std::size_t nul = readable.find('\0'); !failed && nul != std::string_view::npos)
    return result::fail(reader_message(kNulRefused, text, nul + 1));
  if (deep != std::string_view::npos)
    return result::fail(reader_message("recursion limit exceeded", text, deep + 1));
  return value;
}

std::optional<ordered_json> read_record(std::string_view line) {
  ordered_json value;
  KeyNotingReader reader(value, nullptr);
  bool ok = false;
  try {
    ok = ordered_json::sax_parse(line.begin(), line.end(), &reader);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || reader.failed()) return std::nullopt;
  return value;
}

// Text read from files or child processes may hold bytes that are not
// UTF-8; they are replaced rather than letting the writer throw.
std::string pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace json_forms
