#pragma once
// Readers of device-registry nodes that the registry scan, the owner state
// and the provider facts share.

#include "platform/device_identity.h"
#include "platform/plist.h"

#include <unicode/umachine.h>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace device_identity::detail {

using ordered_json = nlohmann::ordered_json;

const std::string* string_member(const plist::Dict& node, std::string_view key);
// The node's "IORegistryEntryChildren".
const plist::Array* children(const plist::Dict& node);
ordered_json optional_number(const plist::Dict& node, std::string_view key);
ordered_json optional_string(const std::string* value);
// The board that board selection looks for: an AMD Radeon AI PRO R9700.
bool board(const plist::Dict& node);
// "0x" and 16 hexadecimal digits.
std::string hex_id(RegistryId id);
// At least four lower-case hexadecimal digits.
std::string hex4(std::uint64_t value);
// One Unicode scalar value at `i` (advancing it); U+FFFD for a bad byte.
UChar32 next_char(std::string_view text, std::size_t& i);
// White space as regular expressions' \s knows it (the Unicode property).
bool is_space(UChar32 c);

}  // namespace device_identity::detail
