/*
 * Converts between XML property lists and a tree of Value, in both directions. Parsing checks the
 * encoding, lets pugixml build a document, finds the single value under the root element and
 * descends from there by recursion; the first failure at any depth ends the whole parse and is
 * handed up unchanged. Writing walks the tree by visiting each variant and appends nodes to a new
 * document, which is then saved as text. Scalars have their own readers, which need the whole text
 * to be valid, and base64 is coded here in both directions.
 */
#include "platform/plist.h"

#include "base/text.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>

namespace plist {
namespace {

// One element's text can lie in several nodes, as in a<![CDATA[b]]>c, so the pieces are joined in
// document order: "abc".
std::string node_text(const pugi::xml_node& node) {
  std::string text;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result points into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

// Sign and magnitude are kept apart, so values above the signed 64-bit range can be held too. The
// sign is taken before the base prefix: "-0x10" becomes negative with magnitude 16. A bare "0x" is
// too short for the prefix test, is read as decimal and fails at the x.
result::Result<Integer> read_integer(std::string_view text) {
  text = trimmed(text);
  Integer value;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    value.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return result::fail("invalid integer");
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value.magnitude, base);
  if (ec == std::errc::result_out_of_range) return result::fail("integer out of range");
  // Digits followed by anything else, as in "12a", stop the conversion before the end and are
  // refused.
  if (ec != std::errc() || ptr != end) return result::fail("invalid integer");
  // The lowest negative value is -2^63, whose magnitude is exactly 2^63, hence the strict
  // comparison.
  if (value.negative && value.magnitude > (std::uint64_t{1} << 63))
    return result::fail("integer out of range");
  // Zero has a single form, so "-0" and "0" give the same Integer.
  if (value.magnitude == 0) value.negative = false;
  return value;
}

result::Result<double> read_real(std::string_view text) {
  text = trimmed(text);
  // std::from_chars takes no leading plus, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return result::fail("invalid real");
  return value;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Four digits of six bits gather in bits and leave as three bytes. White space is skipped
// anywhere, so wrapped lines are fine, and no digit may follow an '='. The digits left over decide
// the tail: "TWE=" leaves three, 19, 22 and 4, which make 79236; shifted by 10 and by 2 this gives
// 77 and 97, "Ma".
result::Result<Data> read_data(std::string_view text) {
  Data data;
  std::uint32_t bits = 0;
  int count = 0;
  bool padding = false;
  for (char c : text) {
    if (is_xml_space(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int digit = base64_digit(c);
    if (digit < 0 || padding) return result::fail("invalid data");
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    if (++count == 4) {
      data.bytes.push_back(static_cast<char>((bits >> 16) & 0xFF));
      data.bytes.push_back(static_cast<char>((bits >> 8) & 0xFF));
      data.bytes.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // One leftover digit carries six bits, too few for a byte.
  if (count == 1) return result::fail("invalid data");
  if (count == 2) data.bytes.push_back(static_cast<char>((bits >> 4) & 0xFF));
  if (count == 3) {
    data.bytes.push_back(static_cast<char>((bits >> 10) & 0xFF));
    data.bytes.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return data;
}

// Three bytes make four digits, and a shorter rest is filled with zero bits and '='. For "M", 77
// shifted up by 16 yields the digits 19 and 16, so the output is "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Shifted as unsigned: a promoted byte would be a signed int.
  const auto byte = [&](std::size_t k) { return std::uint32_t{static_cast<unsigned char>(bytes[k])}; };
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t bits = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += digits[(bits >> 18) & 63];
    out += digits[(bits >> 12) & 63];
    out += digits[(bits >> 6) & 63];
    out += digits[bits & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t bits = byte(i) << 16;
    out += digits[(bits >> 18) & 63];
    out += digits[(bits >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t bits = (byte(i) << 16) | (byte(i + 1) << 8);
    out += digits[(bits >> 18) & 63];
    out += digits[(bits >> 12) & 63];
    out += digits[(bits >> 6) & 63];
    out += '=';
  }
  return out;
}

bool has_element_children(const pugi::xml_node& node) {
  for (const auto& child : node.children())
    if (child.type() == pugi::node_element) return true;
  return false;
}

// Depth counts the containers around this node, starting at 0 for the root value. Scalars return
// early, so the limit applies just to arrays and dictionaries and bounds the recursion.
result::Result<Value> read_value(const pugi::xml_node& node, int depth) {
  std::string_view name = node.name();
  // Shared by the scalar elements: a nested element is an error rather than being silently left
  // out of the text.
  auto leaf = [&]() -> result::Result<std::string> {
    if (has_element_children(node))
      return result::fail("unexpected element inside <" + std::string(name) + ">");
    return node_text(node);
  };
  if (name == "true" || name == "false") {
    if (has_element_children(node) || !trimmed(node_text(node)).empty())
      return result::fail("unexpected content inside <" + std::string(name) + ">");
    return Value{name == "true"};
  }
  if (name == "string") {
    auto text = leaf();
    if (!text) return result::fail(text.error());
    return Value{std::move(*text)};
  }
  if (name == "integer" || name == "real" || name == "data" || name == "date") {
    auto text = leaf();
    if (!text) return result::fail(text.error());
    if (name == "integer") {
      auto v = read_integer(*text);
      if (!v) return result::fail(v.error());
      return Value{*v};
    }
    if (name == "real") {
      auto v = read_real(*text);
      if (!v) return result::fail(v.error());
      return Value{*v};
    }
    if (name == "data") {
      auto v = read_data(*text);
      if (!v) return result::fail(v.error());
      return Value{std::move(*v)};
    }
    // A date is kept as trimmed text, without a check of its form.
    return Value{Date{std::string(trimmed(*text))}};
  }
  if (name != "array" && name != "dict") return result::fail("unknown element <" + std::string(name) + ">");
  if (depth >= max_depth) return result::fail("nesting deeper than 256 levels");
  // Text between the items of a container must be white space; otherwise it would be lost
  // unnoticed.
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata && !trimmed(child.value()).empty())
      return result::fail("unexpected text inside <" + std::string(name) + ">");
  }
  if (name == "array") {
    Array array;
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      auto item = read_value(child, depth + 1);
      if (!item) return item;
      array.push_back(std::move(*item));
    }
    return Value{std::move(array)};
  }
  Dict dict;
  // Holds the key still waiting for its value; whether it is set tells which of the two the next
  // element has to be.
  std::optional<std::string> key;
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (!key) {
      if (std::string_view(child.name()) != "key")
        return result::fail("expected <key> inside <dict>, found <" + std::string(child.name()) + ">");
      if (has_element_children(child)) return result::fail("unexpected element inside <key>");
      key = node_text(child);
      continue;
    }
    auto item = read_value(child, depth + 1);
    if (!item) return item;
    // For a repeated key the last value wins but the first position stays: a=1, b=2, a=3 is kept
    // as a=3, b=2. The search is linear for every entry.
    auto same = std::find_if(dict.begin(), dict.end(), [&](const Entry& e) { return e.key == *key; });
    if (same != dict.end())
      same->value = std::move(*item);
    else
      dict.push_back(Entry{std::move(*key), std::move(*item)});
    // A moved-from optional still counts as set, so without the reset the next <key> would be read
    // as a value.
    key.reset();
  }
  if (key) return result::fail("missing value for key \"" + *key + "\"");
  return Value{std::move(dict)};
}

// The node is a light handle into the document, so passing it by value still appends to the same
// tree. Containers call back into this function, and children come out in stored order.
void write_value(pugi::xml_node parent, const Value& value) {
  struct Writer {
    pugi::xml_node parent;
    void leaf(const char* name, const std::string& text) {
      auto node = parent.append_child(name);
      if (!text.empty()) node.append_child(pugi::node_pcdata).set_value(text.c_str());
    }
    void operator()(bool b) { parent.append_child(b ? "true" : "false"); }
    void operator()(const Integer& i) {
      leaf("integer", (i.negative ? "-" : "") + std::to_string(i.magnitude));
    }
    void operator()(double d) {
      char buffer[64];
      // Without a precision, std::to_chars gives the shortest text that reads back as the same
      // double.
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
      leaf("real", ec == std::errc() ? std::string(buffer, end) : std::string("0"));
    }
    void operator()(const std::string& s) { leaf("string", s); }
    void operator()(const Data& d) { leaf("data", base64(d.bytes)); }
    void operator()(const Date& d) { leaf("date", d.text); }
    void operator()(const Array& a) {
      auto node = parent.append_child("array");
      for (const auto& item : a) write_value(node, item);
    }
    void operator()(const Dict& d) {
      auto node = parent.append_child("dict");
      for (const auto& entry : d) {
        node.append_child("key").append_child(pugi::node_pcdata).set_value(entry.key.c_str());
        write_value(node, entry.value);
      }
    }
  };
  std::visit(Writer{parent}, value.kind);
}

}  // namespace

// The pointer leads into the dictionary and holds until that is changed or destroyed; a missing
// key gives null.
const Value* find(const Dict& dict, std::string_view key) {
  for (const auto& entry : dict)
    if (entry.key == key) return &entry.value;
  return nullptr;
}

result::Result<Value> parse(std::string_view xml) {
  // Texts from the document end up in JSON replies, which must be UTF-8.
  if (!text::valid_utf8(xml)) return result::fail("document is not valid UTF-8");
  pugi::xml_document doc;
  // By default pugixml drops text made up of white space alone. The added flag keeps it where it
  // is an element's sole content, so <string> </string> stays a single space, while indentation
  // between elements still disappears.
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                                pugi::encoding_utf8);
  if (!parsed) {
    std::string message = parsed.description();
    message += " at offset ";
    message += std::to_string(parsed.offset);
    return result::fail(message);
  }
  auto root = doc.document_element();
  if (std::string_view(root.name()) != "plist") return result::fail("missing <plist> element");
  // A default node tests as false, which serves both to catch a second value and to notice that
  // there was none.
  pugi::xml_node only;
  for (const auto& child : root.children()) {
    if (child.type() == pugi::node_pcdata && !trimmed(child.value()).empty())
      return result::fail("unexpected text inside <plist>");
    if (child.type() != pugi::node_element) continue;
    if (only) return result::fail("more than one value inside <plist>");
    only = child;
  }
  if (!only) return result::fail("empty <plist>");
  return read_value(only, 0);
}

std::string write(const Value& root) {
  pugi::xml_document doc;
  auto declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  // Nodes are saved in the order they are appended, so the document type has to come between the
  // declaration and the root element.
  doc.append_child(pugi::node_doctype)
      .set_value(
          "plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"");
  auto plist = doc.append_child("plist");
  plist.append_attribute("version") = "1.0";
  write_value(plist, root);
  std::ostringstream out;
  // The flag only stops pugixml from adding a declaration of its own; the one appended above is
  // still written.
  doc.save(out, "\t", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace plist
