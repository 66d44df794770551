/*
 * Turns loosely typed registry nodes into plain values: a member that is absent or of another kind
 * comes back as a null pointer or JSON null, so callers need one test for both. The rest formats
 * ids as hexadecimal text and steps through UTF-8 text one character at a time.
 */
#include "platform/registry_nodes.h"

#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace device_identity::detail {
namespace {

// The board that board selection looks for: an AMD Radeon AI PRO R9700.
constexpr std::uint64_t kBoardVendor = 0x1002;
constexpr std::uint64_t kBoardDevice = 0x7551;
constexpr std::uint64_t kBoardSubsystemVendor = 0x1eae;
constexpr std::uint64_t kBoardSubsystem = 0x9801;

}  // namespace

// The pointer leads into node and is valid only while node lives unchanged.
const std::string* string_member(const plist::Dict& node, std::string_view key) {
  const plist::Value* value = plist::find(node, key);
  return value ? value->string() : nullptr;
}

const plist::Array* children(const plist::Dict& node) {
  const plist::Value* value = plist::find(node, "IORegistryEntryChildren");
  return value ? value->array() : nullptr;
}

ordered_json optional_number(const plist::Dict& node, std::string_view key) {
  auto value = number(node, key);
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json optional_string(const std::string* value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

bool board(const plist::Dict& node) {
  // A number that is missing compares unequal, so a node lacking one of the four ids is never the
  // board.
  return number(node, "vendor-id") == kBoardVendor && number(node, "device-id") == kBoardDevice &&
         number(node, "subsystem-vendor-id") == kBoardSubsystemVendor &&
         number(node, "subsystem-id") == kBoardSubsystem;
}

std::string hex_id(RegistryId id) { return "0x" + text::hex16(id); }

// Pads but never cuts: 0x2 gives "0002" and 0x12345 gives "12345". A 64-bit value needs at most 16
// digits, so the buffer suffices.
std::string hex4(std::uint64_t value) {
  char buffer[20];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;
  std::string digits(buffer, end);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

// Needs i below text.size(). Bad bytes also move i forward, so loops over broken text still end.
UChar32 next_char(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, length, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? 0xFFFD : c;
}

bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace device_identity::detail
