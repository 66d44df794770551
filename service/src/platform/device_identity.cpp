#include "platform/device_identity.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"
#include "platform/reads.h"
#include "platform/socket_io.h"
#include "platform/timing.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace device_identity {
namespace {

constexpr const char* kBadForm = "registry ID must be a nonzero decimal or 0x uint64 value";
constexpr const char* kBadValue = "registry ID must be a nonzero uint64 value";
// A Unix socket address holds 104 bytes with its terminating zero.
constexpr std::size_t kMaxSocketPath = 103;

int digit_value(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < radix ? v : -1;
}

}  // namespace

result::Result<RegistryId> parse_registry_id(std::string_view text) {
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return result::fail(kBadForm);
  for (char c : text)
    if (digit_value(c, radix) < 0) return result::fail(kBadForm);
  // Every character is a digit now; the only failures left are range ones.
  RegistryId value = 0;
  bool overflow = false;
  for (char c : text) {
    auto d = static_cast<RegistryId>(digit_value(c, radix));
    if (value > (UINT64_MAX - d) / static_cast<RegistryId>(radix)) overflow = true;
    value = value * static_cast<RegistryId>(radix) + d;
  }
  if (overflow || value == 0) return result::fail(kBadValue);
  return value;
}

result::Result<std::optional<RegistryId>> registry_from_env() {
  const char* raw = std::getenv("PIMLAX_REGISTRY_ID");
  if (!raw) return std::optional<RegistryId>{};
  if (!text::valid_utf8(raw)) return result::fail("registry ID is not valid Unicode");
  auto id = parse_registry_id(raw);
  if (!id) return result::fail(id.error());
  return std::optional<RegistryId>{*id};
}

std::filesystem::path scope_home(const std::filesystem::path& home,
                                 std::optional<RegistryId> selection) {
  if (!selection) return home;
  return home / "devices" / text::hex16(*selection);
}

result::Result<std::filesystem::path> control_socket(const std::filesystem::path& home,
                                                     RegistryId id) {
  auto path = home / "ctl" / text::hex16(id) / "control.sock";
  if (id == 0 || !path.is_absolute() || path.native().size() > kMaxSocketPath)
    return result::fail("managed per-device control socket path is too long or relative");
  return path;
}

}  // namespace device_identity

// ---------------------------------------------------------------------------
// Host tools and the registry scan.

namespace device_identity {
namespace {

constexpr const char* kToolPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The board that board selection looks for: an AMD Radeon AI PRO R9700.
constexpr std::uint64_t kBoardVendor = 0x1002;
constexpr std::uint64_t kBoardDevice = 0x7551;
constexpr std::uint64_t kBoardSubsystemVendor = 0x1eae;
constexpr std::uint64_t kBoardSubsystem = 0x9801;

constexpr std::array<std::string_view, 4> kDriverNames = {
    "PimlaxDriver", "PimlaxIntelInspectionDriver", "PimlaxPolarisInspectionDriver",
    "PimlaxBlackmagicInspectionDriver"};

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
  return number(node, "vendor-id") == kBoardVendor && number(node, "device-id") == kBoardDevice &&
         number(node, "subsystem-vendor-id") == kBoardSubsystemVendor &&
         number(node, "subsystem-id") == kBoardSubsystem;
}

std::string hex_id(RegistryId id) { return "0x" + text::hex16(id); }

std::string hex4(std::uint64_t value) {
  char buffer[20];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;
  std::string digits(buffer, end);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

// One Unicode scalar value at `i` (advancing it); U+FFFD for a bad byte.
UChar32 next_char(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  U8_NEXT(text.data(), at, length, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? 0xFFFD : c;
}

// White space as regular expressions' \s knows it (the Unicode property).
bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

result::Result<std::string> checked(const std::string& program,
                                    const std::vector<std::string>& args) {
  reads::Command command(program);
  for (const auto& arg : args) command.arg(arg);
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
    if (integer->negative) return std::nullopt;
    return integer->magnitude;
  }
  if (auto* data = std::get_if<plist::Data>(&value->kind)) {
    if (data->bytes.empty() || data->bytes.size() > 8) return std::nullopt;
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < data->bytes.size(); ++i)
      result |= std::uint64_t{static_cast<unsigned char>(data->bytes[i])} << (8 * i);
    return result;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number(const plist::Dict& node, std::string_view key) {
  return number(plist::find(node, key));
}

bool driver(const plist::Dict& node) {
  const std::string* user_class = string_member(node, "IOUserClass");
  if (user_class && *user_class == "PimlaxDriver") return true;
  const std::string* name = string_member(node, "IORegistryEntryName");
  if (!name) return false;
  for (auto known : kDriverNames)
    if (*name == known) return true;
  return false;
}

std::optional<std::string> string(const plist::Dict& node) {
  const std::string* bundle = string_member(node, "CFBundleIdentifier");
  if (!bundle) return std::nullopt;
  return *bundle;
}

// The whole text must read "pid ", digits without a leading zero, ",", any
// white space, then at least one other character, and no line feed after
// the white space.
std::optional<std::int32_t> CreatorPattern::pid(std::string_view creator) const {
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
    std::size_t next = rest;
    if (!is_space(next_char(creator, next))) break;
    rest = next;
  }
  std::string_view tail = creator.substr(rest);
  if (tail.empty() || tail.find('\n') != std::string_view::npos) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

result::Status walk(const plist::Array& nodes, bool top, const CreatorPattern& pattern,
                    std::vector<Provider>& providers, std::vector<ordered_json>& bindings) {
  for (const auto& item : nodes) {
    const plist::Dict* node = item.dict();
    if (!node) return result::fail("invalid IORegistry node");
    const std::string* object_class = string_member(*node, "IOObjectClass");
    bool pci = top || (object_class && *object_class == "IOPCIDevice");
    bool valid = false;
    RegistryId id = 0;
    if (pci) {
      auto entry = number(*node, "IORegistryEntryID");
      valid = number(*node, "vendor-id") && number(*node, "device-id") && entry && *entry != 0;
      id = entry.value_or(0);
      providers.push_back(Provider{valid, id, *node});
    }
    static const plist::Array none;
    const plist::Array* kids = children(*node);
    if (!kids) kids = &none;
    for (const auto& child_item : *kids) {
      const plist::Dict* child = child_item.dict();
      if (!child) return result::fail("invalid IORegistry child");
      if (!driver(*child)) continue;
      ordered_json clients = ordered_json::array();
      ordered_json pids = ordered_json::array();
      bool known = valid;
      const plist::Array* client_items = children(*child);
      for (const auto& client_item : client_items ? *client_items : none) {
        const plist::Dict* client = client_item.dict();
        if (!client) return result::fail("invalid IORegistry UserClient child");
        auto client_id = number(*client, "IORegistryEntryID");
        const std::string* creator = string_member(*client, "IOUserClientCreator");
        std::optional<std::int32_t> pid;
        if (creator) pid = pattern.pid(*creator);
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

// ---------------------------------------------------------------------------
// Owner state and lane selection.

namespace {

constexpr std::array<std::string_view, 3> kSessionFiles = {"session.json", "sd-session.json",
                                                            "torch-session.json"};

std::string observe_error(int error_number) {
  return "cannot observe device owner sessions: " + text::os_error_text(error_number);
}

bool any_owner_state(const std::filesystem::path& dir) {
  for (auto name : kSessionFiles)
    if (owner_state(dir / name)) return true;
  return false;
}

bool device_dir_name(const std::string& name) {
  if (name.size() != 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool owner_state(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno != ENOENT;
  auto bytes = durable::read_file(path);
  if (!bytes || !text::valid_utf8(*bytes)) return true;
  auto value = json_forms::read(*bytes);
  if (!value || !value->is_object()) return true;
  for (const char* key : {"active", "last_error"}) {
    auto it = value->find(key);
    if (it != value->end() && !it->is_null()) return true;
  }
  return false;
}

result::Result<std::optional<RegistryId>> lane_selection(const std::filesystem::path& home,
                                                         std::string_view registry_text,
                                                         std::string_view driver_bundle_id) {
  namespace fs = std::filesystem;
  const fs::path devices = home / "devices";
  std::vector<std::string> counted;
  struct stat info {};
  if (::lstat(devices.c_str(), &info) != 0) {
    if (errno != ENOENT) return result::fail(observe_error(errno));
  } else {
    std::error_code ec;
    fs::directory_iterator it(devices, ec);
    if (ec) return result::fail(observe_error(ec.value()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!text::valid_utf8(name) || !device_dir_name(name)) continue;
      struct stat entry {};
      if (::stat(it->path().c_str(), &entry) != 0) return result::fail(observe_error(errno));
      if (!S_ISDIR(entry.st_mode))
        return result::fail("invalid device session directory: " + it->path().string() +
                            "; owner state unknown");
      if (any_owner_state(it->path())) counted.push_back(name);
    }
    if (ec) return result::fail(observe_error(ec.value()));
  }
  if (counted.size() >= 2)
    return result::fail(
        "several selected GPU epochs hold owner state; stop or recover each with --registry-id");
  if (counted.size() == 1) {
    auto id = parse_registry_id("0x" + counted.front());
    if (!id) return result::fail(id.error());
    return std::optional<RegistryId>{*id};
  }
  if (any_owner_state(home)) return std::optional<RegistryId>{};

  auto scan = scan_bindings(registry_text);
  if (!scan) return result::fail(scan.error());
  std::vector<const Provider*> selected;
  for (const auto& provider : scan->providers) {
    if (!board(provider.node)) continue;
    std::vector<const plist::Dict*> drivers;
    if (const plist::Array* kids = children(provider.node)) {
      for (const auto& kid : *kids)
        if (kid.dict() && driver(*kid.dict())) drivers.push_back(kid.dict());
    }
    if (drivers.size() != 1) continue;
    auto bundle = string(*drivers.front());
    if (bundle && *bundle == driver_bundle_id) selected.push_back(&provider);
  }
  if (selected.size() == 1) {
    auto id = number(selected.front()->node, "IORegistryEntryID");
    if (id && *id != 0) return std::optional<RegistryId>{*id};
  }
  return result::fail("board selection needs exactly one R9700 provider driven by " +
                      std::string(driver_bundle_id) + "; found " +
                      std::to_string(selected.size()));
}

// ---------------------------------------------------------------------------
// Selected provider, host facts and placement.

namespace {

const char* gpu_name(std::uint64_t vendor, std::uint64_t device) {
  if (vendor == 0x1002 && device == 0x67df) return "AMD Radeon RX 580";
  if (vendor == 0x1002 && device == 0x7551) return "AMD Radeon AI PRO R9700";
  if (vendor == 0x8086 && device == 0xe211) return "Intel Arc Pro B60";
  return "Unknown GPU";
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The build number of "(short/build)" in an extension line: the first "("
// followed by non-blank characters, "/", digits and ")"; the longest such
// non-blank run wins, as a greedy pattern would choose. Digits other than
// ASCII ones match but give no number.
std::optional<std::int64_t> build_version(std::string_view line) {
  for (std::size_t open = line.find('('); open != std::string_view::npos;
       open = line.find('(', open + 1)) {
    // Offsets where the non-blank run after "(" could end (exclusive).
    std::vector<std::size_t> ends;
    std::size_t i = open + 1;
    while (i < line.size()) {
      std::size_t next = i;
      if (is_space(next_char(line, next))) break;
      i = next;
      ends.push_back(i);
    }
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
      std::size_t slash = *it;
      if (slash >= line.size() || line[slash] != '/') continue;
      std::size_t j = slash + 1;
      std::size_t digits_end = j;
      while (j < line.size()) {
        std::size_t next = j;
        if (!u_isdigit(next_char(line, next))) break;
        j = next;
        digits_end = j;
      }
      if (digits_end == slash + 1 || digits_end >= line.size() || line[digits_end] != ')')
        continue;
      std::string_view digits = line.substr(slash + 1, digits_end - slash - 1);
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

result::Result<PlacementProvider> placement_provider(std::string_view text,
                                                     std::optional<RegistryId> selection) {
  auto scan = scan_bindings(text);
  if (!scan) return result::fail(scan.error());
  const Provider* match = nullptr;
  std::size_t count = 0;
  for (const auto& provider : scan->providers) {
    bool matches = selection ? provider.valid && provider.registry_id == *selection
                             : board(provider.node);
    if (!matches) continue;
    match = &provider;
    ++count;
  }
  if (count != 1) return result::fail("calibration needs one exact GPU provider");
  if (!match->valid) return result::fail("GPU provider identity missing");
  return PlacementProvider{match->registry_id, match->node};
}

result::Result<RegistryId> placement_provider_id(std::string_view text,
                                                 std::optional<RegistryId> selection) {
  auto provider = placement_provider(text, selection);
  if (!provider) return result::fail(provider.error());
  return provider->registry_id;
}

result::Result<std::string> placement_device_id(std::string_view text,
                                                std::optional<RegistryId> selection) {
  auto provider = placement_provider(text, selection);
  if (!provider) return result::fail(provider.error());
  auto vendor = number(provider->node, "vendor-id");
  if (!vendor) return result::fail("GPU vendor identity missing");
  auto device = number(provider->node, "device-id");
  if (!device) return result::fail("GPU device identity missing");
  const std::string* location = string_member(provider->node, "pcidebug");
  if (!location) location = string_member(provider->node, "IORegistryEntryLocation");
  if (!location || location->empty()) return result::fail("GPU stable placement location missing");
  return "pci:" + hex4(*vendor) + ":" + hex4(*device) + ":" + *location;
}

result::Result<std::pair<ordered_json, ordered_json>> host_facts(
    const ordered_json& profile, RegistryId id, std::string_view registry_text,
    const std::function<result::Result<std::string>()>& extension_list) {
  auto scan = scan_bindings(registry_text);
  if (!scan) return result::fail(scan.error());

  const Provider* provider = nullptr;
  std::size_t providers = 0;
  for (const auto& candidate : scan->providers) {
    if (!candidate.valid || candidate.registry_id != id) continue;
    provider = &candidate;
    ++providers;
  }
  if (providers != 1)
    return result::fail("selected physical GPU is absent or ambiguous in IORegistry");

  std::vector<const plist::Dict*> drivers;
  if (const plist::Array* kids = children(provider->node)) {
    for (const auto& kid : *kids)
      if (kid.dict() && driver(*kid.dict())) drivers.push_back(kid.dict());
  }
  std::optional<std::uint64_t> driver_id;
  if (drivers.size() == 1) driver_id = number(*drivers.front(), "IORegistryEntryID");
  if (!driver_id || *driver_id == 0)
    return result::fail("selected physical GPU has no unique Pimlax driver child");
  const plist::Dict& driver_node = *drivers.front();

  const ordered_json* binding = nullptr;
  std::size_t owned = 0;
  for (const auto& candidate : scan->bindings) {
    const auto& provider_id = candidate["provider_registry_id"];
    if (!provider_id.is_number_unsigned() || provider_id.get<std::uint64_t>() != id) continue;
    binding = &candidate;
    ++owned;
  }
  if (owned != 1) return result::fail("selected provider has ambiguous driver ownership");

  const ordered_json none;
  auto member = [&](const char* key) -> const ordered_json& {
    if (!profile.is_object()) return none;
    auto it = profile.find(key);
    return it == profile.end() ? none : *it;
  };
  std::string bundle = member("dext_bundle_id").is_string()
                           ? member("dext_bundle_id").get<std::string>()
                           : std::string(fixed_driver_bundle_id);

  auto listing = extension_list();
  if (!listing) return result::fail(listing.error());
  std::vector<std::string> kept;
  for (auto& line : lines_of(*listing)) {
    if (line.find(bundle + " ") != std::string::npos &&
        line.find("[activated enabled]") != std::string::npos)
      kept.push_back(std::move(line));
  }
  bool active = false;
  std::optional<std::int64_t> version;
  if (kept.size() == 1) {
    version = build_version(kept.front());
    active = kept.front().find(driver_team_id) != std::string::npos;
  }

  const std::string* cdhash = string_member(driver_node, "IOUserServerCDHash");
  const auto& wanted_cdhash = member("dext_cdhash");
  bool cdhash_ok = wanted_cdhash.is_string()
                       ? cdhash && *cdhash == wanted_cdhash.get<std::string>()
                       : cdhash == nullptr;
  auto driver_bundle = string(driver_node);
  const auto& wanted_version = member("dext_version");
  bool ok = active && version && wanted_version.is_number_integer() &&
            json_forms::equal(wanted_version, ordered_json(*version)) && driver_bundle &&
            *driver_bundle == bundle && cdhash_ok &&
            (*binding)["user_client_unknown"] == ordered_json(false);

  ordered_json dext = ordered_json::object();
  dext["active"] = active;
  dext["version"] = version ? ordered_json(*version) : ordered_json(nullptr);
  dext["cdhash"] = optional_string(cdhash);
  dext["registry_id"] = hex_id(*driver_id);
  dext["provider_registry_id"] = hex_id(id);
  dext["ok"] = ok;

  auto vendor = number(provider->node, "vendor-id");
  if (!vendor) return result::fail("missing PCI vendor");
  auto device = number(provider->node, "device-id");
  if (!device) return result::fail("missing PCI device");
  std::uint64_t link = number(provider->node, "IOPCIExpressLinkStatus").value_or(0);
  const plist::Value* tunnelled = plist::find(provider->node, "IOPCITunnelled");
  const bool* tunnelled_flag = tunnelled ? std::get_if<bool>(&tunnelled->kind) : nullptr;

  ordered_json gpu = ordered_json::object();
  gpu["name"] = gpu_name(*vendor, *device);
  gpu["pci"] = hex4(*vendor) + ":" + hex4(*device);
  gpu["registry_id"] = hex_id(id);
  gpu["link"] = "PCIe Gen" + std::to_string(link & 0xF) + " x" + std::to_string((link >> 4) & 0x3F);
  gpu["thunderbolt"] = tunnelled_flag ? *tunnelled_flag : false;
  return std::make_pair(std::move(dext), std::move(gpu));
}

result::Result<std::pair<ordered_json, ordered_json>> selected_host_facts(
    const ordered_json& profile, RegistryId id) {
  auto registry = live_registry();
  if (!registry) return result::fail(registry.error());
  // The extension list is read from the machine like the registry, not from
  // a system-extension tool, which this platform does not have.
  return host_facts(profile, id, *registry, [] { return host_registry::system_extensions(); });
}

// ---------------------------------------------------------------------------
// Marker files and the launcher probe.

namespace {

bool owner_only_regular(const struct stat& opened, const struct stat& named) {
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
         S_ISREG(named.st_mode) && (opened.st_mode & 07777) == 0600 &&
         opened.st_uid == ::getuid();
}

// Something other than a regular file stands at the name.
bool special(const durable::Error& error) {
  return error.code == durable::Error::not_regular || error.code == EISDIR;
}

}  // namespace

// Markers are opened without following a final link or blocking on a
// special file.
result::Result<std::string> ownership_file(const std::filesystem::path& path) {
  auto opened = durable::open_regular(path, durable::Links::refuse);
  const auto invalid = [] { return result::fail("invalid ownership marker inode, permissions or size"); };
  if (!opened) return special(opened.error()) ? invalid() : result::fail(opened.error().text());
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return result::fail(text::os_error_text(errno));
  if (!owner_only_regular(opened->info, named) || opened->info.st_size > 1024) return invalid();
  auto bytes = durable::read_rest(opened->fd.get(), 1024);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return result::fail("oversized ownership marker");
    return result::fail(bytes.error().text());
  }
  if (auto bad = text::utf8_error(*bytes)) return result::fail(*bad);
  return std::move(bytes).value();
}

result::Result<bool> compatibility_guard(const std::filesystem::path& path) {
  auto opened = durable::open_regular(path, durable::Links::refuse);
  // A file that cannot be opened, or is no regular file, guards nothing.
  if (!opened) return false;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return false;
  if (!owner_only_regular(opened->info, named) ||
      opened->info.st_size != static_cast<off_t>(compatibility_guard_text.size()))
    return false;
  auto bytes = durable::read_rest(opened->fd.get(), 32);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return false;
    return result::fail(bytes.error().text());
  }
  return *bytes == compatibility_guard_text;
}

bool supports_selected_core(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto output = checked(path.string(), {"device-selection-capability"});
  if (!output) return false;
  auto answer = json_forms::read(*output);
  if (!answer) return false;
  static const ordered_json capability = {{"schema", 1}, {"provider_kind", "IOPCIDevice"}};
  return json_forms::equal(*answer, capability);
}

}  // namespace device_identity
