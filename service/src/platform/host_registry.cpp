/*
 * Gathers PCI device facts from sysfs, and from /proc the processes holding a driver-bound GPU
 * open, into a Machine, then renders that as text. The functions that take a Machine only format
 * it, so a hand-built one works as well as a real one. device_node and driver_node build the
 * property dictionaries, and both the property list and the indented listings are made from them.
 * The entry points without a machine argument read again on each call, and nothing is kept between
 * calls.
 */
#include "platform/host_registry.h"

#include "base/text.h"
#include "platform/host_root.h"
#include "platform/plist.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace host_registry {
namespace {

namespace fs = std::filesystem;

// None means the file could not be opened; an empty file gives an empty string instead.
// read_driver has to handle that second case itself, while number() turns it into none.
std::optional<std::string> read_line(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::string();
  return line;
}

// Accepts the text only if all of it is a number that fits T, so "12 " and an overflowing value
// both give none. std::from_chars takes no "0x", which sysfs writes before its ids, so the prefix
// is cut first: "0x1002" in base 16 gives 4098.
template <class T>
std::optional<T> number(std::string_view text, int base) {
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> hex_attribute(const fs::path& dir, const char* name) {
  auto line = read_line(dir / name);
  if (!line) return std::nullopt;
  return number<std::uint32_t>(*line, 16);
}

std::optional<std::uint32_t> decimal_attribute(const fs::path& dir, const char* name) {
  auto line = read_line(dir / name);
  if (!line) return std::nullopt;
  return number<std::uint32_t>(*line, 10);
}

// "16.0 GT/s PCIe" and the like; the generation is what the speed implies.
std::optional<std::uint64_t> link_generation(std::string_view speed) {
  // No entry is a prefix of another, so the order of the table does not matter. A speed that
  // matches none, such as "Unknown", leaves the device without a link status.
  static const std::pair<std::string_view, std::uint64_t> table[] = {
      {"2.5 GT/s", 1}, {"5.0 GT/s", 2}, {"8.0 GT/s", 3}, {"16.0 GT/s", 4}, {"32.0 GT/s", 5}, {"64.0 GT/s", 6},
  };
  for (const auto& [prefix, generation] : table)
    if (speed.substr(0, prefix.size()) == prefix) return generation;
  return std::nullopt;
}

// "0000:03:00.0" into its four numbers.
bool split_address(PciDevice& device) {
  std::string_view a = device.address;
  // The layout is fixed at twelve characters, so a domain of more than four digits is refused.
  if (a.size() != 12 || a[4] != ':' || a[7] != ':' || a[10] != '.') return false;
  auto domain = number<std::uint32_t>(a.substr(0, 4), 16);
  auto bus = number<std::uint32_t>(a.substr(5, 2), 16);
  auto slot = number<std::uint32_t>(a.substr(8, 2), 16);
  auto function = number<std::uint32_t>(a.substr(11, 1), 16);
  // A slot has five bits and a function three, the same widths entry_id packs. The fields are
  // assigned only after this check, so a refused address leaves all four at 0.
  if (!domain || !bus || !slot || !function || *slot > 31 || *function > 7) return false;
  device.domain = *domain;
  device.bus = *bus;
  device.device = *slot;
  device.function = *function;
  return true;
}

// An attribute that is missing or does not parse leaves its own field empty and never fails the
// device, since not every device has every file.
PciDevice read_device(const fs::path& dir, std::string address) {
  PciDevice device;
  device.address = std::move(address);
  split_address(device);
  device.vendor_id = hex_attribute(dir, "vendor");
  device.device_id = hex_attribute(dir, "device");
  device.subsystem_vendor_id = hex_attribute(dir, "subsystem_vendor");
  device.subsystem_id = hex_attribute(dir, "subsystem_device");
  device.class_code = hex_attribute(dir, "class");
  auto speed = read_line(dir / "current_link_speed");
  auto width = decimal_attribute(dir, "current_link_width");
  // Both halves are needed, or the status stays empty. "16.0 GT/s PCIe" at width 16 gives 4 | (16
  // << 4) = 260.
  if (speed && width) {
    if (auto generation = link_generation(*speed))
      device.link_status = (*generation & 0xF) | ((std::uint64_t{*width} & 0x3F) << 4);
  }
  // Any other text, or no file, leaves the field empty, and device_node then omits the property
  // rather than claiming false.
  if (auto removable = read_line(dir / "removable")) {
    if (*removable == "removable") device.tunnelled = true;
    if (*removable == "fixed") device.tunnelled = false;
  }
  auto secondary = decimal_attribute(dir, "secondary_bus_number");
  auto subordinate = decimal_attribute(dir, "subordinate_bus_number");
  // A subordinate bus of 0 is taken as no bus range, so the device is shown without one.
  if (secondary && subordinate && *subordinate != 0)
    device.bridge_buses = std::make_pair(*secondary, *subordinate);
  std::error_code ec;
  // The link's last component is the driver's name. Only the link text is read, so its target need
  // not exist; a device with no driver has no link and stays unbound.
  auto target = fs::read_symlink(dir / "driver", ec);
  if (!ec) device.bound_driver = target.filename().string();
  return device;
}

// The device paths, as the kernel names them, whose holders are the GPU's
// user clients.
std::set<std::string> client_paths(const fs::path& dir) {
  // /dev/kfd is one node for all GPUs, so a process holding it counts as a client of every device
  // bound to the driver. These paths take no host root prefix because they are compared with
  // descriptor link texts.
  std::set<std::string> paths{"/dev/kfd"};
  std::error_code ec;
  // A device without a drm directory ends the loop at once and keeps only /dev/kfd.
  for (fs::directory_iterator it(dir / "drm", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.rfind("renderD", 0) == 0) paths.insert("/dev/dri/" + name);
  }
  return paths;
}

struct Process {
  int pid = 0;
  std::string name;
  std::set<std::string> open;  // link texts of its descriptors
};

// Processes whose descriptors can be listed; those of other users usually
// cannot be and are left out.
result::Result<std::vector<Process>> read_processes() {
  fs::path proc = host_root::path("/proc");
  std::error_code ec;
  fs::directory_iterator it(proc, ec);
  if (ec) return result::fail(proc.string() + ": " + text::os_error_text(ec.value()));
  std::vector<Process> processes;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // Entries such as "self" or "meminfo" are not numbers and are passed over.
    auto pid = number<int>(name, 10);
    if (!pid || *pid <= 0) continue;
    Process process;
    process.pid = *pid;
    // Kept apart from the outer error, so that a process whose descriptors cannot be listed is
    // skipped without ending the whole scan.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      // A descriptor may close between the listing and this read; only that one is lost.
      std::error_code link_ec;
      auto target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec) process.open.insert(target.string());
    }
    if (process.open.empty()) continue;
    auto comm = read_line(it->path() / "comm");
    if (!comm) continue;  // gone meanwhile
    // A process may name itself with any bytes; the registry text is UTF-8.
    process.name = text::lossy_utf8(*comm);
    processes.push_back(std::move(process));
  }
  // An error while advancing also ends the loop, so it is checked again here; otherwise a partial
  // list would pass for a complete one.
  if (ec) return result::fail(proc.string() + ": " + text::os_error_text(ec.value()));
  // Directory order is not promised to be numeric; sorting here puts each device's user clients in
  // pid order.
  std::sort(processes.begin(), processes.end(),
            [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return processes;
}

plist::Value integer(std::uint64_t value) { return plist::Value{plist::Integer{false, value}}; }

// Four bytes, little-endian, as the registry shows PCI configuration ids.
plist::Value data32(std::uint32_t value) {
  // Lowest byte first: 0x1002 becomes 02 10 00 00, which the listing shows as <02100000>.
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return plist::Value{plist::Data{std::move(bytes)}};
}

// Lower case, without prefix or padding. A 64-bit value needs at most 16 digits, so the buffer
// always suffices and the error code can be ignored.
std::string hex(std::uint64_t value) {
  char buffer[20];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;
  return std::string(buffer, end);
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// The children entry is written even when no process holds the GPU, as an empty array; the hash
// entry appears only when the module's source version is known.
plist::Value driver_node(const PciDevice& device, const Machine& machine, const DriverIdentity& identity) {
  plist::Array clients;
  for (const auto& client : device.user_clients) {
    clients.push_back(plist::Value{plist::Dict{
        {"IOObjectClass", plist::Value{std::string("IOUserUserClient")}},
        {"IORegistryEntryName", plist::Value{std::string("PimlaxUserClient")}},
        {"IORegistryEntryID", integer(entry_id(device, 3, client.pid))},
        {"IOUserClientCreator", plist::Value{"pid " + std::to_string(client.pid) + ", " + client.name}},
    }});
  }
  plist::Dict node{
      {"IOObjectClass", plist::Value{std::string("IOUserService")}},
      {"IORegistryEntryName", plist::Value{std::string(driver_class)}},
      {"IOUserClass", plist::Value{std::string(driver_class)}},
      {"IORegistryEntryID", integer(entry_id(device, 2))},
      {"CFBundleIdentifier", plist::Value{std::string(identity.module)}},
  };
  if (machine.driver_srcversion)
    node.push_back({"IOUserServerCDHash", plist::Value{*machine.driver_srcversion}});
  node.push_back({"IORegistryEntryChildren", plist::Value{std::move(clients)}});
  return plist::Value{std::move(node)};
}

plist::Value device_node(const PciDevice& device, const Machine& machine, const DriverIdentity& identity) {
  // The name is unpadded hex, with 0 for an unknown id: vendor 0x1002 and device 0x744c give
  // "pci1002,744c". The location adds the function only when it is not 0, so slot 0x1f function 3
  // is "1f,3".
  plist::Dict node{
      {"IOObjectClass", plist::Value{std::string("IOPCIDevice")}},
      {"IORegistryEntryName",
       plist::Value{"pci" + hex(device.vendor_id.value_or(0)) + "," + hex(device.device_id.value_or(0))}},
      {"IORegistryEntryLocation",
       plist::Value{device.function == 0 ? hex(device.device)
                                         : hex(device.device) + "," + hex(device.function)}},
      {"IORegistryEntryID", integer(entry_id(device, 1))},
  };
  // An unknown id leaves its key out, so a reader can tell it from a real zero.
  auto id = [&](const char* key, const std::optional<std::uint32_t>& value) {
    if (value) node.push_back({key, data32(*value)});
  };
  id("vendor-id", device.vendor_id);
  id("device-id", device.device_id);
  id("subsystem-vendor-id", device.subsystem_vendor_id);
  id("subsystem-id", device.subsystem_id);
  id("class-code", device.class_code);
  // Decimal here, unlike the hex location above. A bridge at bus 0, slot 1, function 0 leading to
  // buses 1 to 3 reads "0:1:0(1:3)".
  std::string location = decimal(device.bus) + ":" + decimal(device.device) + ":" + decimal(device.function);
  if (device.bridge_buses)
    location += "(" + decimal(device.bridge_buses->first) + ":" + decimal(device.bridge_buses->second) + ")";
  node.push_back({"pcidebug", plist::Value{std::move(location)}});
  if (device.link_status) node.push_back({"IOPCIExpressLinkStatus", integer(*device.link_status)});
  if (device.tunnelled) node.push_back({"IOPCITunnelled", plist::Value{*device.tunnelled}});
  // A GPU bound to another driver, or to none, gets no children key at all.
  if (device.bound_driver && *device.bound_driver == identity.module)
    node.push_back(
        {"IORegistryEntryChildren", plist::Value{plist::Array{driver_node(device, machine, identity)}}});
  return plist::Value{std::move(node)};
}

// Whether the driver module is in the kernel, and its source version.
Machine read_driver(const DriverIdentity& identity) {
  Machine machine;
  // A module directory that is missing or cannot be examined counts as not loaded; neither is
  // reported as an error.
  fs::path module = host_root::path("/sys/module") / std::string(identity.module);
  std::error_code ec;
  machine.driver_loaded = fs::is_directory(module, ec);
  machine.driver_srcversion = read_line(module / "srcversion");
  // An empty source version is dropped so that no empty hash is published.
  if (machine.driver_srcversion && machine.driver_srcversion->empty()) machine.driver_srcversion.reset();
  return machine;
}

}  // namespace

// Kind takes bits 56-63, the PCI address bits 24-55 and the pid bits 0-23, so the three cannot
// overlap. For 0000:03:00.0 the device is 0x0100000300000000, and its client with pid 1234 is
// 0x03000003000004d2.
std::uint64_t entry_id(const PciDevice& device, int kind, int pid) {
  std::uint64_t address = (std::uint64_t{device.domain & 0xFFFF} << 16) |
                          (std::uint64_t{device.bus & 0xFF} << 8) | ((device.device & 0x1F) << 3) |
                          (device.function & 0x7);
  return (static_cast<std::uint64_t>(kind & 0xFF) << 56) | (address << 24) |
         (static_cast<std::uint64_t>(pid) & 0xFFFFFF);
}

result::Result<Machine> read_machine(const DriverIdentity& identity) {
  Machine machine = read_driver(identity);
  std::error_code ec;

  fs::path devices = host_root::path("/sys/bus/pci/devices");
  fs::directory_iterator it(devices, ec);
  if (ec) return result::fail(devices.string() + ": " + text::os_error_text(ec.value()));
  // Names are collected before any device is read, so a listing that breaks off fails the call
  // instead of yielding a short machine. Fixed-width hex addresses sort as text in numeric order.
  std::map<std::string, fs::path> found;  // address order
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
    found.emplace(it->path().filename().string(), it->path());
  if (ec) return result::fail(devices.string() + ": " + text::os_error_text(ec.value()));

  // Filled at the first device bound to the driver and reused for later ones, so /proc is scanned
  // at most once, and a machine without such a device does not need it to be readable.
  std::optional<std::vector<Process>> processes;
  for (const auto& [address, dir] : found) {
    PciDevice device = read_device(dir, address);
    if (device.bound_driver && *device.bound_driver == identity.module) {
      if (!processes) {
        auto read = read_processes();
        if (!read) return result::fail(read.error());
        processes = std::move(*read);
      }
      auto paths = client_paths(dir);
      for (const auto& process : *processes) {
        // One matching path is enough, so a process is listed once per device however many of its
        // nodes it holds.
        bool holds = std::any_of(paths.begin(), paths.end(),
                                 [&](const std::string& p) { return process.open.count(p) > 0; });
        if (holds) device.user_clients.push_back({process.pid, process.name});
      }
    }
    machine.devices.push_back(std::move(device));
  }
  return machine;
}

std::string registry_text(const Machine& machine, const DriverIdentity& identity) {
  plist::Array nodes;
  for (const auto& device : machine.devices) nodes.push_back(device_node(device, machine, identity));
  return plist::write(plist::Value{std::move(nodes)});
}

std::string extension_list(const Machine& machine, const DriverIdentity& identity) {
  // Depends on the module being loaded, not on any device being bound to it.
  if (!machine.driver_loaded) return "0 extension(s)\n";
  std::string text = "1 extension(s)\n";
  text += "--- com.apple.system_extension.driver_extension\n";
  text += "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
  // Columns are separated by tabs; the default identity gives "amdgpu (1.0/1)" in the bundle
  // column.
  text += "*\t*\t" + std::string(identity.team_id) + "\t" + std::string(identity.module) + " (" +
          std::string(identity.short_version) + "/" + std::to_string(identity.build_version) + ")\t" +
          std::string(driver_class) + "\t[activated enabled]\n";
  return text;
}

result::Result<std::string> registry() {
  auto machine = read_machine();
  if (!machine) return result::fail(machine.error());
  return registry_text(*machine);
}

// Reads only the module directory, so unlike registry() it does not fail when the PCI or process
// list is unreadable.
result::Result<std::string> system_extensions() { return extension_list(read_driver(driver)); }

namespace {

// One node of the text form, without its children.
std::string listing_block(const plist::Dict& node) {
  // An absent key or a value that is not a string yields empty text, so the header line is always
  // complete.
  auto text_of = [](const plist::Value* v) {
    const std::string* s = v ? v->string() : nullptr;
    return s ? *s : std::string();
  };
  const plist::Value* id = plist::find(node, "IORegistryEntryID");
  // The header shows this id in hex, or 0 if it is missing, while the property line below repeats
  // it in decimal.
  const auto* id_number = id ? std::get_if<plist::Integer>(&id->kind) : nullptr;
  std::string block = "+-o " + text_of(plist::find(node, "IORegistryEntryName")) + "  <class " +
                      text_of(plist::find(node, "IOObjectClass")) + ", id 0x" +
                      hex(id_number ? id_number->magnitude : 0) +
                      ", registered, matched, active, busy 0 (0 ms), retain 8>\n  | {\n";
  // Properties appear in the order the node builders added them, and the type held by each value
  // decides its written form.
  for (const auto& [key, value] : node) {
    std::string shown;
    if (const auto* b = std::get_if<bool>(&value.kind)) {
      shown = *b ? "Yes" : "No";
    } else if (const auto* i = std::get_if<plist::Integer>(&value.kind)) {
      shown = (i->negative ? "-" : "") + decimal(i->magnitude);
    } else if (const auto* str = value.string()) {
      shown = "\"" + *str + "\"";
    } else if (const auto* d = std::get_if<plist::Data>(&value.kind)) {
      shown = "<" +
              text::lower_hex(reinterpret_cast<const unsigned char*>(d->bytes.data()), d->bytes.size()) + ">";
    } else {
      continue;  // children are not listed one level deep
    }
    block += "  |   \"" + key + "\" = " + shown + "\n";
  }
  block += "  | }\n  | \n";
  return block;
}

}  // namespace

std::string driver_listing(const Machine& machine, const DriverIdentity& identity) {
  std::string text;
  for (const auto& device : machine.devices) {
    if (!device.bound_driver || *device.bound_driver != identity.module) continue;
    // Kept in a local because dict() points into the node. The builder always makes a dictionary,
    // so the pointer can be dereferenced unchecked.
    const auto node = driver_node(device, machine, identity);
    text += listing_block(*node.dict());
  }
  return text;
}

std::string pci_listing(const Machine& machine, const DriverIdentity& identity) {
  std::string text;
  // The temporary node lives until the whole statement ends, so the dictionary stays valid while
  // its block is written.
  for (const auto& device : machine.devices)
    text += listing_block(*device_node(device, machine, identity).dict());
  return text;
}

result::Result<std::string> driver_nodes() {
  auto machine = read_machine();
  if (!machine) return result::fail(machine.error());
  return driver_listing(*machine);
}

result::Result<std::string> pci_devices() {
  // This is the full read, so with a bound GPU an unreadable process list fails it too, although
  // the listing shows no clients.
  auto machine = read_machine();
  if (!machine) return result::fail(machine.error());
  return pci_listing(*machine);
}

}  // namespace host_registry
