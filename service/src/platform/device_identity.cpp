/*
 * Turns registry ids into numbers and per-device paths, and the property list of the device
 * registry into providers and driver bindings. An id is read from text or from the environment and
 * then names a home or a control socket. For the scan, scan_bindings parses the text and walk
 * descends the tree, appending to two shared lists while small helpers read single fields. A
 * missing or malformed field marks an entry invalid or unknown, whereas a node that is not a
 * dictionary fails the whole scan.
 */
#include "platform/device_identity.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"
#include "platform/reads.h"
#include "platform/registry_nodes.h"
#include "platform/timing.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace device_identity {
namespace {

// Two messages keep bad spelling apart from a bad value: "0x" and "12a" get this one, "0" and a
// number beyond 64 bits get the next.
constexpr const char* kBadForm = "registry ID must be a nonzero decimal or 0x uint64 value";
constexpr const char* kBadValue = "registry ID must be a nonzero uint64 value";

int digit_value(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  // The digit is first read as hexadecimal and then held against the radix: 'a' is 10, which
  // passes for radix 16 and gives -1 for radix 10.
  return v < radix ? v : -1;
}

}  // namespace

result::Result<RegistryId> parse_registry_id(std::string_view text) {
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  }
  // This also catches a bare "0x", whose prefix has just been removed.
  if (text.empty()) return result::fail(kBadForm);
  for (char c : text)
    if (digit_value(c, radix) < 0) return result::fail(kBadForm);
  // Every character is a digit now; the only failures left are range ones.
  RegistryId value = 0;
  bool overflow = false;
  for (char c : text) {
    auto d = static_cast<RegistryId>(digit_value(c, radix));
    // Tests value * radix + d against the limit without computing it. For 18446744073709551616 the
    // last step has value 1844674407370955161 and d 6; (UINT64_MAX - 6) / 10 is
    // 1844674407370955160, so the flag is set. With a last digit of 5 the two sides are equal and
    // the number fits. The product may wrap after an overflow, which is defined for unsigned
    // types, and the flag stays set.
    if (value > (UINT64_MAX - d) / static_cast<RegistryId>(radix)) overflow = true;
    value = value * static_cast<RegistryId>(radix) + d;
  }
  if (overflow || value == 0) return result::fail(kBadValue);
  return value;
}

result::Result<std::optional<RegistryId>> registry_from_env() {
  const char* raw = std::getenv("PIMLAX_REGISTRY_ID");
  // Only an unset variable means no selection; one that is set but empty goes on to the parser and
  // is an error.
  if (!raw) return std::optional<RegistryId>{};
  if (!text::valid_utf8(raw)) return result::fail("registry ID is not valid Unicode");
  auto id = parse_registry_id(raw);
  if (!id) return result::fail(id.error());
  return std::optional<RegistryId>{*id};
}

std::filesystem::path scope_home(const std::filesystem::path& home, std::optional<RegistryId> selection) {
  if (!selection) return home;
  return home / "devices" / text::hex16(*selection);
}

// The path is put together first but returned only after the id and the home have been checked, so
// a zero id never yields a usable name.
result::Result<std::filesystem::path> control_socket(const std::filesystem::path& home, RegistryId id) {
  auto path = home / "ctl" / text::hex16(id) / "control.sock";
  // Any length: a path longer than a socket address holds is bound and reached through its folder,
  // as the main socket is.
  if (id == 0) return result::fail(kBadValue);
  if (!path.is_absolute()) return result::fail("managed per-device control socket path is relative");
  return path;
}

}  // namespace device_identity

// ---------------------------------------------------------------------------
// Host tools and the registry scan.

namespace device_identity {
using namespace detail;
namespace {

constexpr const char* kToolPath = "/usr/bin:/bin:/usr/sbin:/sbin";

constexpr std::array<std::string_view, 4> kDriverNames = {"PimlaxDriver", "PimlaxIntelInspectionDriver",
                                                          "PimlaxPolarisInspectionDriver",
                                                          "PimlaxBlackmagicInspectionDriver"};

}  // namespace

result::Result<std::string> checked(const std::string& program, const std::vector<std::string>& args) {
  reads::Command command(program);
  for (const auto& arg : args) command.arg(arg);
  // With the caller's environment cleared, neither its PATH nor its locale can change which tools
  // are found or how their output is worded.
  command.env_clear().env("PATH", kToolPath).env("LC_ALL", "C");
  auto text = reads::host_text_until(command, timing::after(timing::Limit::host_tool));
  if (!text) return result::fail(program + ": " + text.error().message);
  return std::move(text.value());
}

// The registry comes from the machine itself (sysfs and /proc) rather than
// from a registry tool, which this platform does not have.
result::Result<std::string> live_registry() { return host_registry::registry(); }

std::optional<std::uint64_t> number(const plist::Value* value) {
  if (!value) return std::nullopt;
  if (auto* integer = std::get_if<plist::Integer>(&value->kind)) {
    // A negative integer counts as absent rather than being wrapped into a large id.
    if (integer->negative) return std::nullopt;
    return integer->magnitude;
  }
  if (auto* data = std::get_if<plist::Data>(&value->kind)) {
    if (data->bytes.empty() || data->bytes.size() > 8) return std::nullopt;
    std::uint64_t result = 0;
    // Byte i lands at bit 8 * i, so the bytes 34 12 00 00 give 0x1234. The size check above keeps
    // the shift at 56 or less.
    for (std::size_t i = 0; i < data->bytes.size(); ++i)
      result |= std::uint64_t{static_cast<unsigned char>(data->bytes[i])} << (8 * i);
    return result;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number(const plist::Dict& node, std::string_view key) {
  return number(plist::find(node, key));
}

// The user class decides first; a node with another class, or none, can still match by its entry
// name, which must equal one of the known names in full.
bool driver(const plist::Dict& node) {
  const std::string* user_class = string_member(node, "IOUserClass");
  if (user_class && *user_class == "PimlaxDriver") return true;
  const std::string* name = string_member(node, "IORegistryEntryName");
  if (!name) return false;
  for (auto known : kDriverNames)
    if (*name == known) return true;
  return false;
}

// Returns a copy, so the result does not depend on the lifetime of the node.
std::optional<std::string> string(const plist::Dict& node) {
  const std::string* bundle = string_member(node, "CFBundleIdentifier");
  if (!bundle) return std::nullopt;
  return *bundle;
}

// The whole text must read "pid ", digits without a leading zero, ",", any
// white space, then at least one other character, and no line feed after
// the white space.
std::optional<std::int32_t> CreatorPattern::pid(std::string_view creator) const {
  // With "pid 412, tool" the digits are "412", the comma and the space are skipped and the tail is
  // "tool", giving 412. "pid 0412, tool" and "pid 412, " both give nothing.
  constexpr std::string_view prefix = "pid ";
  if (creator.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::size_t i = prefix.size();
  std::size_t digits_start = i;
  if (i >= creator.size() || creator[i] < '1' || creator[i] > '9') return std::nullopt;
  while (i < creator.size() && creator[i] >= '0' && creator[i] <= '9') ++i;
  std::string_view digits = creator.substr(digits_start, i - digits_start);
  if (i >= creator.size() || creator[i] != ',') return std::nullopt;
  ++i;
  std::size_t rest = i;
  while (rest < creator.size()) {
    // next_char moves `next` past one whole character, and `rest` follows only if that was white
    // space, so the tail starts on a character boundary.
    std::size_t next = rest;
    if (!is_space(next_char(creator, next))) break;
    rest = next;
  }
  std::string_view tail = creator.substr(rest);
  if (tail.empty() || tail.find('\n') != std::string_view::npos) return std::nullopt;
  std::int32_t value = 0;
  // The digits have no length limit until here; 2147483648 is out of range for the signed 32-bit
  // result and gives nothing.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

// Visits a level of the tree, then each node's children in turn. Drivers are looked for among the
// direct children, so a binding is tied to its immediate parent. Both lists only grow, and after a
// failure they hold whatever was collected so far; scan_bindings then drops them.
result::Status walk(const plist::Array& nodes, bool top, const CreatorPattern& pattern,
                    std::vector<Provider>& providers, std::vector<ordered_json>& bindings) {
  for (const auto& item : nodes) {
    const plist::Dict* node = item.dict();
    if (!node) return result::fail("invalid IORegistry node");
    const std::string* object_class = string_member(*node, "IOObjectClass");
    // Top-level nodes count as providers whatever their class; deeper ones must say they are PCI
    // devices.
    bool pci = top || (object_class && *object_class == "IOPCIDevice");
    bool valid = false;
    RegistryId id = 0;
    if (pci) {
      auto entry = number(*node, "IORegistryEntryID");
      // The vendor and device ids need only be present, so zero is accepted there, while the entry
      // id must also be nonzero.
      valid = number(*node, "vendor-id") && number(*node, "device-id") && entry && *entry != 0;
      id = entry.value_or(0);
      providers.push_back(Provider{valid, id, *node});
    }
    // Stands in for a missing child list, so that the loops and the recursion need no separate
    // case; it is static because pointers to it are kept.
    static const plist::Array none;
    const plist::Array* kids = children(*node);
    if (!kids) kids = &none;
    for (const auto& child_item : *kids) {
      const plist::Dict* child = child_item.dict();
      if (!child) return result::fail("invalid IORegistry child");
      if (!driver(*child)) continue;
      ordered_json clients = ordered_json::array();
      ordered_json pids = ordered_json::array();
      // Starts from the provider's validity: a driver under an invalid or non-PCI parent is
      // reported as unknown even if each client is readable. A driver without clients under a
      // valid provider counts as known.
      bool known = valid;
      const plist::Array* client_items = children(*child);
      for (const auto& client_item : client_items ? *client_items : none) {
        const plist::Dict* client = client_item.dict();
        if (!client) return result::fail("invalid IORegistry UserClient child");
        auto client_id = number(*client, "IORegistryEntryID");
        const std::string* creator = string_member(*client, "IOUserClientCreator");
        std::optional<std::int32_t> pid;
        if (creator) pid = pattern.pid(*creator);
        // One client without a readable pid or a nonzero id makes the whole binding unknown, yet
        // the client stays in the list with null in the missing place.
        if (!pid || !client_id || *client_id == 0) known = false;
        if (pid) pids.push_back(*pid);
        ordered_json object = ordered_json::object();
        object["registry_id"] = client_id ? ordered_json(*client_id) : ordered_json(nullptr);
        object["creator"] = optional_string(creator);
        object["pid"] = pid ? ordered_json(*pid) : ordered_json(nullptr);
        clients.push_back(std::move(object));
      }
      ordered_json binding = ordered_json::object();
      binding["provider_registry_id"] = valid ? ordered_json(id) : ordered_json(nullptr);
      binding["registry_id"] = optional_number(*child, "IORegistryEntryID");
      binding["bundle_id"] = optional_string(string_member(*child, "CFBundleIdentifier"));
      binding["cdhash"] = optional_string(string_member(*child, "IOUserServerCDHash"));
      binding["user_client_pids"] = std::move(pids);
      binding["user_clients"] = std::move(clients);
      binding["user_client_unknown"] = !known;
      bindings.push_back(std::move(binding));
    }
    // All children are walked, drivers included, so providers nested below any of them are found
    // too.
    auto deeper = walk(*kids, false, pattern, providers, bindings);
    if (!deeper) return deeper;
  }
  return {};
}

result::Result<Scan> scan_bindings(std::string_view text) {
  auto root = plist::parse(text);
  if (!root) return result::fail("invalid IORegistry plist: " + root.error());
  const plist::Array* nodes = root->array();
  if (!nodes) return result::fail("IORegistry plist is not an array");
  CreatorPattern pattern;
  Scan scan;
  auto walked = walk(*nodes, true, pattern, scan.providers, scan.bindings);
  if (!walked) return result::fail(walked.error());
  return scan;
}

}  // namespace device_identity
