// Owner state and lane selection.
#include "platform/device_identity.h"

#include "base/fd.h"
#include "base/json_forms.h"
#include "base/text.h"
#include "platform/durable.h"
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

// These names are looked for both in each device's directory and directly under the home
// directory.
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

// Sixteen lower-case hexadecimal digits, the form that lane_selection turns into a registry id by
// putting "0x" in front. A name such as "00000001000004A1" fails on its capital letter and is
// passed over.
bool device_dir_name(const std::string& name) {
  if (name.size() != 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Doubt counts as state: a file that can't be read or isn't a JSON object answers true. False
// needs a missing file, or an object whose two keys are each absent or null; {"active": null}
// gives false, but {"active": false} gives true.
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

// Existing owner state comes before the registry: one device directory with state gives its id,
// and state directly under home gives an empty optional. The registry text is scanned when neither
// holds any.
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
      // A failed increment leaves its error in ec, and the check after the loop reports it, so a
      // partial listing is never taken for a complete one.
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!text::valid_utf8(name) || !device_dir_name(name)) continue;
      struct stat entry {};
      // Unlike the lstat on the parent, stat follows links, so a link to a directory is accepted
      // here. An entry that vanishes during the walk fails the whole selection.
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
  // The empty optional is a success without an id, distinct from the failures around it.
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
    // A provider with no matching driver child, or with several, is left out before its bundle is
    // compared.
    if (drivers.size() != 1) continue;
    auto bundle = string(*drivers.front());
    if (bundle && *bundle == driver_bundle_id) selected.push_back(&provider);
  }
  if (selected.size() == 1) {
    auto id = number(selected.front()->node, "IORegistryEntryID");
    // A missing or zero id selects nothing and falls through to the failure below.
    if (id && *id != 0) return std::optional<RegistryId>{*id};
  }
  return result::fail("board selection needs exactly one R9700 provider driven by " +
                      std::string(driver_bundle_id) + "; found " + std::to_string(selected.size()));
}

}  // namespace device_identity
