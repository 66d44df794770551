#pragma once
// The device registry of this machine, read from sysfs and /proc and written
// in the XML property-list form that the registry scan reads: one node per PCI
// device, and under a GPU bound to the GPU driver a driver node whose user
// clients are the processes that hold the GPU open. The driver's extension
// list is rendered from the same facts. Nothing here runs a program.

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host_registry {

// The kernel driver that plays the GPU driver extension, and the identity the
// host profile matches it by: the module name is the bundle identifier
// ("dext_bundle_id"), the build version is "dext_version", the team id is the
// signing identity the extension list shows. Its "srcversion" is the
// code-directory hash ("dext_cdhash").
struct DriverIdentity {
  std::string_view module;
  std::string_view team_id;
  std::string_view short_version;
  std::int64_t build_version;
};
inline constexpr DriverIdentity driver{"amdgpu", "ZUNORHOST1", "1.0", 1};

// The class and name the registry scan knows the driver's nodes by.
inline constexpr std::string_view driver_class = "PimlaxDriver";

struct UserClient {
  int pid = 0;
  std::string name;  // the process's command name
};

struct PciDevice {
  std::string address;  // "0000:03:00.0"
  std::uint32_t domain = 0;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;
  std::optional<std::uint32_t> vendor_id;
  std::optional<std::uint32_t> device_id;
  std::optional<std::uint32_t> subsystem_vendor_id;
  std::optional<std::uint32_t> subsystem_id;
  std::optional<std::uint32_t> class_code;
  // Bits 0-3 link generation, bits 4-9 link width.
  std::optional<std::uint64_t> link_status;
  // Behind an external (Thunderbolt) port, when the kernel says.
  std::optional<bool> tunnelled;
  // Secondary and subordinate bus of a bridge.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> bridge_buses;
  std::optional<std::string> bound_driver;
  // The processes holding its render node or /dev/kfd open, by pid; filled
  // only when the device is bound to the GPU driver.
  std::vector<UserClient> user_clients;
};

struct Machine {
  std::vector<PciDevice> devices;  // in address order
  bool driver_loaded = false;
  std::optional<std::string> driver_srcversion;
};

// A stable nonzero registry entry id from a PCI address: the same slot keeps
// its id across boots. `kind` 1 is the device, 2 its driver node, 3 a user
// client (with its pid).
std::uint64_t entry_id(const PciDevice& device, int kind, int pid = 0);

// Reads the machine under the host root. Fails with "{path}: {error}" only
// when the PCI device list or the process list cannot be read at all.
result::Result<Machine> read_machine(const DriverIdentity& identity = driver);

// The registry text: a top-level array of device nodes.
std::string registry_text(const Machine& machine, const DriverIdentity& identity = driver);

// The extension list, as the system-extension tool prints it.
std::string extension_list(const Machine& machine, const DriverIdentity& identity = driver);

// Both read the machine afresh.
result::Result<std::string> registry();
result::Result<std::string> system_extensions();

// The registry tool's indented text form (all properties, one level deep):
// the GPU driver's nodes found by name, and the PCI devices found by class.
// Each node is a "+-o NAME  <class C, id 0x..., ...>" line and its properties
// as "KEY" = VALUE lines (numbers in decimal, data as <hex bytes>, booleans as
// Yes or No). The single-board observation parses these.
std::string driver_listing(const Machine& machine, const DriverIdentity& identity = driver);
std::string pci_listing(const Machine& machine, const DriverIdentity& identity = driver);
result::Result<std::string> driver_nodes();
result::Result<std::string> pci_devices();

}  // namespace host_registry
