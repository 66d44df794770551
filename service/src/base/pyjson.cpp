/*
 * Writes a JSON value as ASCII text in the layout of Python's json writer, appending to the
 * caller's string. write() walks the value recursively and hands strings and member names to
 * string(), which decodes UTF-8 one scalar at a time and escapes whatever is not printable ASCII.
 * A float at any depth makes write() fail; the failure passes up through each level, and what was
 * appended before it stays in the output.
 */
#include "base/pyjson.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

namespace pyjson {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

void hex4(std::uint32_t unit, std::string& out) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 scalar value at `i`, advancing `i`; an invalid sequence
// consumes one byte and yields U+FFFD.
std::uint32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  std::uint32_t cp = 0;
  // The smallest value that needs this length. A lower result is an overlong form, such as C0 80
  // for zero, and is refused below.
  std::uint32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // Checked before any continuation byte is read. E2 82 at the end of the text gives two U+FFFD,
  // one for each byte.
  if (i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

// Dereferences indent, so callers test it first. An indent of 2 at level 3 gives a line break and
// six spaces.
void newline(std::optional<unsigned> indent, unsigned level, std::string& out) {
  out += '\n';
  out.append(static_cast<std::size_t>(*indent) * level, ' ');
}

}  // namespace

void string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint32_t c = next_scalar(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x09:
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out += static_cast<char>(c);
        } else if (c <= 0xFFFF) {
          hex4(c, out);
        } else {
          const std::uint32_t v = c - 0x10000;
          hex4(0xD800 + (v >> 10), out);
          hex4(0xDC00 + (v & 0x3FF), out);
        }
    }
  }
  out += '"';
}

result::Status write(const ordered_json& value, std::optional<unsigned> indent, bool sort_keys,
                     unsigned level, std::string& out) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      out += "null";
      return {};
    case ordered_json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: {
      // The longest 64-bit integer takes 20 characters, so to_chars always has room.
      char buffer[24];
      const auto result = value.is_number_unsigned()
                              ? std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>())
                              : std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>());
      out.append(buffer, result.ptr);
      return {};
    }
    case ordered_json::value_t::number_float:
      return result::fail("float in Python-formatted JSON (not supported)");
    case ordered_json::value_t::string:
      string(value.get_ref<const std::string&>(), out);
      return {};
    case ordered_json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        // With an indent the line break follows the comma directly, leaving no trailing space.
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) newline(indent, level + 1, out);
        if (auto written = write(item, indent, sort_keys, level + 1, out); !written) return written;
      }
      // Back at the container's own level, so the closing bracket lines up with the line that
      // opened it.
      if (indent) newline(indent, level, out);
      out += ']';
      return {};
    }
    case ordered_json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return {};
      }
      // Sorting iterators leaves the value untouched and copies no member; without sort_keys they
      // keep stored order.
      std::vector<ordered_json::const_iterator> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
      // Byte order of UTF-8 names is code-point order, which is what the
      // Python writer sorts by.
      if (sort_keys)
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.key() < b.key(); });
      out += '{';
      bool first = true;
      for (const auto& member : members) {
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) newline(indent, level + 1, out);
        string(member.key(), out);
        out += ": ";
        if (auto written = write(member.value(), indent, sort_keys, level + 1, out); !written) return written;
      }
      if (indent) newline(indent, level, out);
      out += '}';
      return {};
    }
    case ordered_json::value_t::binary:
    case ordered_json::value_t::discarded:
      break;
  }
  // Parsed documents never hold these kinds; treat them like null.
  out += "null";
  return {};
}

}  // namespace pyjson
