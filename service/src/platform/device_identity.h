#pragma once
// Which GPU provider this service controls: the providers, driver nodes and
// user clients of the device registry; the per-device names of a provider
// (its registry id as text, the home and the control socket that belong to
// it alone) and the lane selection; the selected provider's host facts and
// the placement device id; the ownership-marker and compatibility checks.

#include "base/result.h"
#include "platform/host_registry.h"
#include "platform/plist.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace device_identity {

using RegistryId = std::uint64_t;

// "0x"/"0X" and hexadecimal digits, or decimal digits; nonzero, fits 64 bits.
result::Result<RegistryId> parse_registry_id(std::string_view text);

// PIMLAX_REGISTRY_ID: unset gives no selection.
result::Result<std::optional<RegistryId>> registry_from_env();

// `home` itself without a selection, else home/devices/<16 hex>.
std::filesystem::path scope_home(const std::filesystem::path& home, std::optional<RegistryId> selection);

// home/ctl/<16 hex>/control.sock, of any length; the home must be absolute.
result::Result<std::filesystem::path> control_socket(const std::filesystem::path& home, RegistryId id);

using ordered_json = nlohmann::ordered_json;

// The driver extension's own bundle identifier and its maker's signing team,
// used when the host profile names none.
inline constexpr std::string_view fixed_driver_bundle_id = host_registry::driver.module;
inline constexpr std::string_view driver_team_id = host_registry::driver.team_id;

// --- Host tools and the registry snapshot ---

// Runs a host tool with only PATH and LC_ALL=C in its environment, for at
// most 5 seconds; its standard output, or "{program}: {cause}".
result::Result<std::string> checked(const std::string& program, const std::vector<std::string>& args);

// One snapshot of the PCI device registry as property-list text.
result::Result<std::string> live_registry();

// --- Registry scan (pure functions of the registry text) ---

// A registry number: a non-negative integer, or 1 to 8 bytes of data read
// little-endian. Anything else counts as absent.
std::optional<std::uint64_t> number(const plist::Value* value);
std::optional<std::uint64_t> number(const plist::Dict& node, std::string_view key);

// Whether a node belongs to the GPU driver extension.
bool driver(const plist::Dict& node);
// The node's "CFBundleIdentifier" when it is a string.
std::optional<std::string> string(const plist::Dict& node);

// "pid N, name": the process id of a user client's creator text, when the
// whole text has that form and N fits a positive signed 32-bit number.
class CreatorPattern {
 public:
  std::optional<std::int32_t> pid(std::string_view creator) const;
};

struct Provider {
  bool valid = false;
  RegistryId registry_id = 0;  // meaningful only when valid
  plist::Dict node;
};

struct Scan {
  std::vector<Provider> providers;
  // {"provider_registry_id", "registry_id", "bundle_id", "cdhash",
  //  "user_client_pids", "user_clients", "user_client_unknown"}
  std::vector<ordered_json> bindings;
};

result::Result<Scan> scan_bindings(std::string_view text);
// The recursive step of the scan; `top` only for the top-level nodes.
result::Status walk(const plist::Array& nodes, bool top, const CreatorPattern& pattern,
                    std::vector<Provider>& providers, std::vector<ordered_json>& bindings);

// --- Owner state and lane selection ---

// Whether a lane session file shows that something owns the lane: anything
// but a missing file or a JSON object without "active" and "last_error".
bool owner_state(const std::filesystem::path& path);

// The provider whose per-device lanes are in use; no selection when the
// unscoped home is; the board's single driven provider when nothing is in use.
result::Result<std::optional<RegistryId>> lane_selection(const std::filesystem::path& home,
                                                         std::string_view registry_text,
                                                         std::string_view driver_bundle_id);

// --- Selected provider and placement ---

struct PlacementProvider {
  RegistryId registry_id = 0;
  plist::Dict node;
};

// The one provider with the selected id, or without a selection the one
// provider with the board's ids.
result::Result<PlacementProvider> placement_provider(std::string_view text,
                                                     std::optional<RegistryId> selection);
result::Result<RegistryId> placement_provider_id(std::string_view text, std::optional<RegistryId> selection);
// "pci:{vendor:04x}:{device:04x}:{location}".
result::Result<std::string> placement_device_id(std::string_view text, std::optional<RegistryId> selection);

// The driver facts and the GPU facts of the selected provider, from a fresh
// registry snapshot and the extension list.
result::Result<std::pair<ordered_json, ordered_json>> selected_host_facts(const ordered_json& profile,
                                                                          RegistryId id);
// The same from a given registry text; the extension list is asked for only
// once the registry has passed its checks.
result::Result<std::pair<ordered_json, ordered_json>> host_facts(
    const ordered_json& profile, RegistryId id, std::string_view registry_text,
    const std::function<result::Result<std::string>()>& extension_list);

// --- Marker files and the launcher probe ---

// The text of an owner-only ownership marker (regular file, 0600, ours, at
// most 1024 bytes of UTF-8), or why it is not one.
result::Result<std::string> ownership_file(const std::filesystem::path& path);

inline constexpr std::string_view compatibility_guard_text = "Pimlax per-device ownership v1\n";
// Whether a lock file is only the compatibility marker of per-device
// ownership; an error only when an opened file cannot be examined or read.
result::Result<bool> compatibility_guard(const std::filesystem::path& path);

// Whether the native launcher at `path` answers the selection capability
// probe with {"schema": 1, "provider_kind": "IOPCIDevice"}.
bool supports_selected_core(const std::filesystem::path& path);

}  // namespace device_identity
