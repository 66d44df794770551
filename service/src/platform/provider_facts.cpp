// The selected provider, its host facts and the placement device id.
#include "platform/device_identity.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "platform/reads.h"
#include "platform/registry_nodes.h"
#include "platform/socket_io.h"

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
using namespace detail;

namespace {

// An id pair outside this table still yields a name, so host_facts never fails over an unfamiliar
// card; the exact ids stay visible in its "pci" field.
const char* gpu_name(std::uint64_t vendor, std::uint64_t device) {
  if (vendor == 0x1002 && device == 0x67df) return "AMD Radeon RX 580";
  if (vendor == 0x1002 && device == 0x7551) return "AMD Radeon AI PRO R9700";
  if (vendor == 0x8086 && device == 0xe211) return "Intel Arc Pro B60";
  return "Unknown GPU";
}

// A final newline adds no empty last line, and a "\r" is dropped only when a "\n" follows it:
// "a\r\nb\r" gives "a" and "b\r". Empty lines in the middle are kept.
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
  // Traced on "(1.2/34)": the run after "(" can end at offsets 2 to 8, the "/" is found at 4, the
  // digits span 5 to 6 and the ")" sits at 7, so the result is 34. A "(" with no such tail hands
  // over to the next "(".
  for (std::size_t open = line.find('('); open != std::string_view::npos; open = line.find('(', open + 1)) {
    // Offsets where the non-blank run after "(" could end (exclusive).
    std::vector<std::size_t> ends;
    std::size_t i = open + 1;
    while (i < line.size()) {
      std::size_t next = i;
      if (is_space(next_char(line, next))) break;
      i = next;
      ends.push_back(i);
    }
    // Going from the longest run down makes the last fitting "/" win, so "(a/1/2)" gives 2. The
    // shortest end lies one character past "(", which is why "(/5)" does not match.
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
      if (digits_end == slash + 1 || digits_end >= line.size() || line[digits_end] != ')') continue;
      std::string_view digits = line.substr(slash + 1, digits_end - slash - 1);
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // A number too large for 64 bits, or one with non-ASCII digits, ends the whole search here
      // instead of moving on to a later "(".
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
    // With a selection, only a valid provider with that id counts. Without one, the board's ids
    // decide and validity is not looked at, so a matching board with no usable identity still
    // counts and is refused below with its own message.
    bool matches = selection ? provider.valid && provider.registry_id == *selection : board(provider.node);
    if (!matches) continue;
    match = &provider;
    ++count;
  }
  // None and several are refused alike: with two equal boards and no selection, picking the first
  // would tie the placement to scan order.
  if (count != 1) return result::fail("calibration needs one exact GPU provider");
  if (!match->valid) return result::fail("GPU provider identity missing");
  return PlacementProvider{match->registry_id, match->node};
}

result::Result<RegistryId> placement_provider_id(std::string_view text, std::optional<RegistryId> selection) {
  auto provider = placement_provider(text, selection);
  if (!provider) return result::fail(provider.error());
  return provider->registry_id;
}

// Builds ids of the form "pci:1002:7551:<location>". The registry id is left out of the text; the
// location is what tells two equal cards apart.
result::Result<std::string> placement_device_id(std::string_view text, std::optional<RegistryId> selection) {
  auto provider = placement_provider(text, selection);
  if (!provider) return result::fail(provider.error());
  auto vendor = number(provider->node, "vendor-id");
  if (!vendor) return result::fail("GPU vendor identity missing");
  auto device = number(provider->node, "device-id");
  if (!device) return result::fail("GPU device identity missing");
  const std::string* location = string_member(provider->node, "pcidebug");
  // The fallback applies when "pcidebug" is absent or not a string. A "pcidebug" that is present
  // but empty does not fall back and fails on the next line.
  if (!location) location = string_member(provider->node, "IORegistryEntryLocation");
  if (!location || location->empty()) return result::fail("GPU stable placement location missing");
  return "pci:" + hex4(*vendor) + ":" + hex4(*device) + ":" + *location;
}

// Works in two stages. First the registry must show one provider with this id, one driver child
// and one binding, or the call fails. Then the profile is compared with what was found, and a
// mismatch there is no failure: it only leaves "ok" or "active" false in the first object. The
// second object describes the GPU.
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
  if (providers != 1) return result::fail("selected physical GPU is absent or ambiguous in IORegistry");

  // These pointers, like provider and binding, point into scan, so scan must stay alive and
  // unchanged until the results are built.
  std::vector<const plist::Dict*> drivers;
  if (const plist::Array* kids = children(provider->node)) {
    for (const auto& kid : *kids)
      if (kid.dict() && driver(*kid.dict())) drivers.push_back(kid.dict());
  }
  std::optional<std::uint64_t> driver_id;
  // The id is read only when there is exactly one driver child, so the check below covers no
  // driver, several drivers, a missing id and a zero id together, and front() is valid after it.
  if (drivers.size() == 1) driver_id = number(*drivers.front(), "IORegistryEntryID");
  if (!driver_id || *driver_id == 0)
    return result::fail("selected physical GPU has no unique Pimlax driver child");
  const plist::Dict& driver_node = *drivers.front();

  const ordered_json* binding = nullptr;
  std::size_t owned = 0;
  for (const auto& candidate : scan->bindings) {
    // Each binding must carry this key, since operator[] on a const JSON object does not insert a
    // missing one. A value that is not an unsigned number is passed over as belonging to no
    // provider.
    const auto& provider_id = candidate["provider_registry_id"];
    if (!provider_id.is_number_unsigned() || provider_id.get<std::uint64_t>() != id) continue;
    binding = &candidate;
    ++owned;
  }
  if (owned != 1) return result::fail("selected provider has ambiguous driver ownership");

  // Stands in for each profile member that is absent, so the type tests below see null and need no
  // separate presence check. The lambda returns a reference to it or into profile, so it has to
  // outlive those uses.
  const ordered_json none;
  auto member = [&](const char* key) -> const ordered_json& {
    if (!profile.is_object()) return none;
    auto it = profile.find(key);
    return it == profile.end() ? none : *it;
  };
  std::string bundle = member("dext_bundle_id").is_string() ? member("dext_bundle_id").get<std::string>()
                                                            : std::string(fixed_driver_bundle_id);

  // Called only after the registry checks have passed, so a provider that is absent or ambiguous
  // is reported without reading the extension list.
  auto listing = extension_list();
  if (!listing) return result::fail(listing.error());
  std::vector<std::string> kept;
  for (auto& line : lines_of(*listing)) {
    // The blank after the bundle id ends the name: "a.driver" must not match a line for
    // "a.driver.beta".
    if (line.find(bundle + " ") != std::string::npos && line.find("[activated enabled]") != std::string::npos)
      kept.push_back(std::move(line));
  }
  bool active = false;
  std::optional<std::int64_t> version;
  // Zero or several enabled lines leave active false and version empty, which goes into the report
  // as a mismatch, not as an error.
  if (kept.size() == 1) {
    version = build_version(kept.front());
    active = kept.front().find(driver_team_id) != std::string::npos;
  }

  const std::string* cdhash = string_member(driver_node, "IOUserServerCDHash");
  const auto& wanted_cdhash = member("dext_cdhash");
  // A hash in the profile must equal the driver's. When the profile gives no string, the driver
  // must report no hash either, so an unexpected hash also counts as a mismatch.
  bool cdhash_ok =
      wanted_cdhash.is_string() ? cdhash && *cdhash == wanted_cdhash.get<std::string>() : cdhash == nullptr;
  auto driver_bundle = string(driver_node);
  const auto& wanted_version = member("dext_version");
  // The order matters: version and driver_bundle are tested before they are dereferenced.
  // "user_client_unknown" must be exactly false, so null counts against the driver just as true
  // does.
  bool ok = active && version && wanted_version.is_number_integer() &&
            json_forms::equal(wanted_version, ordered_json(*version)) && driver_bundle &&
            *driver_bundle == bundle && cdhash_ok && (*binding)["user_client_unknown"] == ordered_json(false);

  ordered_json dext = ordered_json::object();
  dext["active"] = active;
  // null marks a version that could not be read, which keeps it apart from a real build number 0.
  dext["version"] = version ? ordered_json(*version) : ordered_json(nullptr);
  dext["cdhash"] = optional_string(cdhash);
  dext["registry_id"] = hex_id(*driver_id);
  dext["provider_registry_id"] = hex_id(id);
  dext["ok"] = ok;

  auto vendor = number(provider->node, "vendor-id");
  if (!vendor) return result::fail("missing PCI vendor");
  auto device = number(provider->node, "device-id");
  if (!device) return result::fail("missing PCI device");
  // A missing link status is read as 0 and shows as "PCIe Gen0 x0"; unlike vendor and device it
  // does not fail the call.
  std::uint64_t link = number(provider->node, "IOPCIExpressLinkStatus").value_or(0);
  const plist::Value* tunnelled = plist::find(provider->node, "IOPCITunnelled");
  const bool* tunnelled_flag = tunnelled ? std::get_if<bool>(&tunnelled->kind) : nullptr;

  ordered_json gpu = ordered_json::object();
  gpu["name"] = gpu_name(*vendor, *device);
  gpu["pci"] = hex4(*vendor) + ":" + hex4(*device);
  gpu["registry_id"] = hex_id(id);
  // The low four bits hold the link speed and the next six the lane width: 0x1084 gives 4 and 8,
  // so "PCIe Gen4 x8".
  gpu["link"] = "PCIe Gen" + std::to_string(link & 0xF) + " x" + std::to_string((link >> 4) & 0x3F);
  // An absent "IOPCITunnelled", or one that is not a boolean, is reported as false.
  gpu["thunderbolt"] = tunnelled_flag ? *tunnelled_flag : false;
  return std::make_pair(std::move(dext), std::move(gpu));
}

result::Result<std::pair<ordered_json, ordered_json>> selected_host_facts(const ordered_json& profile,
                                                                          RegistryId id) {
  auto registry = live_registry();
  if (!registry) return result::fail(registry.error());
  // The extension list is read from the machine like the registry, not from
  // a system-extension tool, which this platform does not have.
  return host_facts(profile, id, *registry, [] { return host_registry::system_extensions(); });
}

}  // namespace device_identity
