#pragma once
// Per-device names of a GPU provider: its registry id as text, the home and
// the control socket that belong to it alone.

#include "result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace device_identity {

using RegistryId = std::uint64_t;

// The id as exactly 16 lower-case hexadecimal digits, zero-padded, no prefix.
std::string hex16(RegistryId id);

// "0x"/"0X" and hexadecimal digits, or decimal digits; nonzero, fits 64 bits.
result::Result<RegistryId> parse_registry_id(std::string_view text);

// PIMLAX_REGISTRY_ID: unset gives no selection.
result::Result<std::optional<RegistryId>> registry_from_env();

// `home` itself without a selection, else home/devices/<16 hex>.
std::filesystem::path scope_home(const std::filesystem::path& home,
                                 std::optional<RegistryId> selection);

// home/ctl/<16 hex>/control.sock; the path must be absolute and short enough
// for a Unix socket address.
result::Result<std::filesystem::path> control_socket(const std::filesystem::path& home,
                                                     RegistryId id);

}  // namespace device_identity
