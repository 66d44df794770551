/*
 * Decides whether a set of GPUs is free, by looking for anything that may hold one of them. The
 * search starts from the model home, the family homes below it and the controller journals on
 * record; for each home it looks at loads in flight, then at running operations and lane sessions
 * in the home and its device scopes. check_session turns one session into the GPUs it occupies and
 * compares them with the targets. Doubt counts as busy: state that is unreadable or contradicts
 * itself refuses, and idle is the answer only when the whole search ends without an obstacle.
 */
#include "reservations/idle_admission.h"

#include "base/fd.h"
#include "base/json_forms.h"
#include "base/text.h"
#include "observe/facts.h"
#include "platform/device_identity.h"
#include "reservations/calibration_reservation.h"
#include "reservations/gpu_targets.h"
#include "reservations/reservation_files.h"
#include "store/catalog.h"
#include "store/session.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

namespace calibration_reservation {

namespace {

// Each scope is searched for these names alone, so a lane that keeps its session under another
// name would go unseen until it is added here.
constexpr const char* kSessionNames[] = {"session.json", "sd-session.json", "torch-session.json",
                                         "metal-session.json"};

// Whether something is at the path (links followed); the system error text
// when that cannot be told.
result::Result<bool> something_at(const fs::path& path) {
  // A dangling link gives ENOENT as well and so counts as nothing there.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errno_text());
}

// Sixteen hex digits are one 64-bit id, written without "0x"; the caller adds the prefix before
// parsing.
bool hex16_name(std::string_view name) {
  if (name.size() != 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

result::Result<device_identity::RegistryId> recorded_id(const ordered_json& value) {
  if (!value.is_string()) return fail("recorded provider identity must be a string");
  return device_identity::parse_registry_id(value.get_ref<const std::string&>());
}

// A directory that may hold session files. The identity is empty for a home itself and set for a
// directory below its "devices", whose name is the id.
struct Scope {
  fs::path dir;
  std::optional<device_identity::RegistryId> identity;
};

// One loaded lane session of a scope against the targets; see
// A GPU held by the image or PyTorch lane shows nowhere in the status, which
// describes the language-model lane: the refusal names the lane to stop.
std::string loaded_refusal(const std::string& session_name) {
  std::string text = "a calibration target GPU is loaded; checked stop is required";
  // The language-model and Metal sessions keep the general text.
  if (session_name == "sd-session.json")
    text += ": the image engine (lane \"sd\") holds it; stop that lane first";
  else if (session_name == "torch-session.json")
    text += ": the PyTorch lane (\"torch\") holds it; stop that lane first";
  return text;
}

// `require_idle_except`.
result::Status check_session(const fs::path& model_home, const Scope& scope, const std::string& name,
                             const ordered_json& session, const std::vector<std::string>& device_ids,
                             std::string_view registry_text, const ordered_json& except_tag) {
  using device_identity::RegistryId;
  const ordered_json& active = member(session, "active");
  // A session without an active load holds no GPU.
  if (active.is_null()) return {};
  // The exemption covers the language-model lane alone. The null test matters: without it, a null
  // exception would match a load that has no tag and hide it.
  if (!except_tag.is_null() && name == "session.json" && json_forms::equal(member(active, "tag"), except_tag))
    return {};

  // The provider the session says it runs on must agree with its scope.
  std::optional<RegistryId> identity = scope.identity;
  // The first recorded id is compared with the scope, a later one with the first, so in the end
  // they all agree. With scope 0x1f, a session id 0x1f passes and an active id 0x20 is then
  // refused.
  std::optional<RegistryId> recorded;
  for (const ordered_json* value : {&member(session, "registry_id"), &member(active, "registry_id")}) {
    if (value->is_null()) continue;
    auto id = recorded_id(*value);
    if (!id) return fail(id.error());
    if (recorded ? *recorded != *id : scope.identity && *scope.identity != *id)
      return fail("device scope and recorded provider identities conflict");
    recorded = *id;
  }
  // When nothing is recorded, the identity of the scope stays in force, which may be none.
  if (recorded) identity = recorded;

  const ordered_json& configuration = member(active, "configuration");
  const ordered_json& configured_placement = member(member(configuration, "settings"), "gpu_placement");
  // The load may carry a placement itself and another in its configuration. If both exist they
  // must name the same devices; the layer shares are not compared.
  auto own = placement_devices(member(active, "gpu_placement"));
  if (!own) return fail(own.error());
  auto configured = placement_devices(configured_placement);
  if (!configured) return fail(configured.error());
  if (*own && *configured && **own != **configured)
    return fail("active execution placement conflicts with configuration");
  // Keeps the object behind the ids, since the connection epochs are needed below.
  const ordered_json& placement = *own ? member(active, "gpu_placement") : configured_placement;

  // The most direct source wins: the Metal lane by its name, then the load's own placement, the
  // configured one and the configuration's GPU list. It stays empty when none of them speaks.
  std::optional<std::vector<std::string>> loaded;
  if (name == "metal-session.json") {
    loaded = std::vector<std::string>{"metal:builtin"};
  } else if (*own) {
    loaded = **own;
  } else if (*configured) {
    loaded = **configured;
  } else if (const ordered_json& gpus = member(configuration, "gpus"); gpus.is_array() && !gpus.empty()) {
    loaded.emplace();
    for (const ordered_json& gpu : gpus) {
      const ordered_json& id = member(gpu, "device_id");
      if (!id.is_string()) return fail("active configuration GPU identity is unavailable");
      loaded->push_back(id.get<std::string>());
    }
  }

  std::optional<std::string> provider;
  // The lists set above have at least one element, so all_of cannot be true here for want of
  // devices.
  const bool all_metal = loaded && std::all_of(loaded->begin(), loaded->end(),
                                               [](const std::string& d) { return d == "metal:builtin"; });
  if (all_metal) {
    // A Metal-only session needs no provider. If an identity was recorded with it, the id is still
    // resolved, and the check near the end refuses when the list lacks it.
    if (identity) {
      auto id = device_identity::placement_device_id(registry_text, identity);
      if (!id) return fail(id.error());
      provider = *id;
    }
  } else {
    std::vector<const ordered_json*> pci;
    const ordered_json& devices = member(placement, "devices");
    if (devices.is_array())
      for (const ordered_json& device : devices) {
        const ordered_json& id = member(device, "device_id");
        if (id.is_string() && starts_with(id.get_ref<const std::string&>(), "pci:")) pci.push_back(&device);
      }
    // The epoch can name the provider only when there is exactly one PCI device; with two or more,
    // the recorded identity has to do.
    if (pci.size() == 1) {
      const ordered_json& epoch = member(*pci.front(), "connection_epoch");
      const std::string text = text_or_empty(epoch);
      // The id follows the last colon: "abc:42" gives 42. Searching from the end keeps this right
      // for a boot identity that has colons itself, and a colon in first place means the boot part
      // is missing.
      const std::size_t colon = text.rfind(':');
      if (!epoch.is_string() || colon == std::string::npos || colon == 0)
        return fail("placement provider epoch is unavailable");
      auto id = device_identity::parse_registry_id(std::string_view(text).substr(colon + 1));
      if (!id) return fail(id.error());
      // The epoch may fill in a missing identity but not override a recorded one.
      if (identity && *identity != *id) return fail("placement epoch conflicts with recorded provider");
      identity = *id;
    }
    // Only the unscoped model home may run on the board's default provider.
    if (!identity && !catalog::same_path(scope.dir, model_home))
      return fail("family controller provider identity is unavailable");
    auto id = device_identity::placement_device_id(registry_text, identity);
    if (!id) return fail(id.error());
    provider = *id;
  }

  if (!loaded) {
    // The provider is set here, because an empty list always took the branch above that resolves
    // it.
    loaded = std::vector<std::string>{*provider};
    // The record is read only when the Mac's GPU is among the targets. Otherwise its answer would
    // change nothing, and missing evidence would refuse without need.
    if (contains(device_ids, "metal:builtin")) {
      // A legacy split also occupies the Mac's GPU; the loaded record says so.
      const ordered_json& evidence = member(active, "evidence");
      if (!evidence.is_string()) return fail("active GPU placement evidence is unavailable");
      auto record = read(fs::path(evidence.get<std::string>()) / "model-record.json");
      if (!record) return fail(record.error());
      const ordered_json& layout = member(*record, "layout");
      if (layout.is_object() && layout.contains("amd_layers")) loaded->push_back("metal:builtin");
    }
  }
  // A list that leaves out the card the session runs on cannot be relied on, so it refuses even
  // when no target appears in it.
  if (provider && !contains(*loaded, *provider))
    return fail("active placement conflicts with its physical provider");
  // One shared device is enough to refuse; a load on other GPUs does not stand in the way.
  for (const std::string& device : *loaded)
    if (contains(device_ids, device)) return fail(loaded_refusal(name));
  return {};
}

}  // namespace

// Lists the directories directly below `dir`, in no particular order. Links to directories are
// left out, since neither the entry type nor lstat follows them. A missing directory has no
// children and is no error.
result::Result<std::vector<fs::path>> children(const fs::path& dir) {
  std::vector<fs::path> out;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) {
    if (errno == ENOENT) return out;
    return fail(dir.string() + ": " + errno_text());
  }
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart only if it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      // Saved first, because closedir may change errno.
      const int error = errno;
      ::closedir(listing);
      if (error != 0) return fail(dir.string() + ": " + text::os_error_text(error));
      return out;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = dir / entry->d_name;
    bool directory = entry->d_type == DT_DIR;
    // Some file systems do not report the type of an entry, so it has to be asked for.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        // Removed since it was listed: no longer a child.
        if (errno == ENOENT) continue;
        const int error = errno;
        ::closedir(listing);
        return fail(child.string() + ": " + text::os_error_text(error));
      }
      directory = S_ISDIR(st.st_mode);
    }
    if (directory) out.push_back(child);
  }
}

result::Result<void, NotIdle> require_idle_except(const fs::path& model_home,
                                                  const std::vector<std::string>& device_ids,
                                                  std::string_view registry_text,
                                                  const ordered_json& except_tag, const Journals* kept) {
  // Two kinds of refusal: `found` for an obstacle, including whatever check_session refuses, and
  // `unreadable`, which sets the second member, for state that could not be read here.
  const auto found = [](std::string text) { return result::Failure<NotIdle>{NotIdle{std::move(text)}}; };
  const auto unreadable = [](std::string text) {
    return result::Failure<NotIdle>{NotIdle{std::move(text), true}};
  };
  // Controllers that ever admitted work under this model home.
  auto reservations =
      journal::Journal::open_with(model_home / "daemon" / kJournalName, false, journal::Held::in_memory);
  if (!reservations) return unreadable(reservations.error());
  std::vector<fs::path> controllers;
  for (const ordered_json& record : reservations->records()) {
    if (member(record, "kind") != "calibration-controller") continue;
    // A record that cannot be used refuses instead of being skipped, since its controller might
    // have a load in flight. A relative path would depend on the working directory of this
    // process.
    const ordered_json& path = member(record, "journal_path");
    if (!path.is_string()) return found("invalid controller journal path");
    if (!fs::path(path.get<std::string>()).is_absolute())
      return found("controller journal path must be absolute");
    controllers.emplace_back(path.get<std::string>());
  }

  // The model home and the family daily homes below it. A family home is a
  // child whose "config.json" is a regular file (a link to one counts) with a
  // family, as for the plan readers; a child removed meanwhile is none, and
  // one whose configuration cannot be resolved is examined all the same.
  std::vector<fs::path> homes{model_home};
  auto below = children(model_home);
  if (!below) return unreadable(below.error());
  for (const fs::path& dir : *below) {
    const fs::path config_path = dir / "config.json";
    auto present = something_at(config_path);
    if (!present) return unreadable(config_path.string() + ": " + present.error());
    if (!*present) continue;
    std::error_code ec;
    if (!fs::is_regular_file(config_path, ec)) {
      // Without an error something other than a regular file has the name, and with "no such file"
      // it has vanished since the test above; both mean no family home.
      if (!ec || ec == std::errc::no_such_file_or_directory) continue;
      return unreadable(config_path.string() + ": " + text::os_error_text(ec.value()));
    }
    auto config = read(config_path);
    if (!config) {
      // The read may have failed because the file was removed meanwhile, so its presence is asked
      // again before the failure counts.
      if (auto still = something_at(config_path); still && !*still) continue;
      return unreadable(config.error());
    }
    if (member(*config, "family").is_null()) continue;
    auto root = catalog::model_home(dir);
    if (!root) {
      // A controller home whose configuration cannot be used (its bundle
      // gone, a member missing) refuses no load by itself: what it may still
      // hold, an owner or an operation, is examined as for every home.
      homes.push_back(dir);
      continue;
    }
    // Both paths are made canonical before the comparison, so that a link on the way to the same
    // home does not look like another one.
    auto resolved = catalog::canonical_path(*root);
    if (!resolved) return unreadable(resolved.error());
    auto ours = catalog::canonical_path(model_home);
    if (!ours) return unreadable(ours.error());
    if (!catalog::same_path(*resolved, *ours)) return found("controller belongs to another model home");
    homes.push_back(dir);
  }

  // Shared by all homes, because the controller journals are added to the list of each one. With
  // three homes, a controller's journal would otherwise be examined three times; it may also be a
  // home's own journal.
  std::vector<fs::path> examined;
  for (const fs::path& home : homes) {
    std::vector<fs::path> journals{home / "daemon" / "journal.jsonl"};
    auto ctl = children(home / "ctl");
    if (!ctl) return unreadable(ctl.error());
    for (const fs::path& dir : *ctl) journals.push_back(dir / "journal.jsonl");
    journals.insert(journals.end(), controllers.begin(), controllers.end());

    for (const fs::path& path : journals) {
      if (std::any_of(examined.begin(), examined.end(),
                      [&](const fs::path& seen) { return catalog::same_path(seen, path); }))
        continue;
      examined.push_back(path);
      // Owns a journal opened here, while `operations` points either to it or to one supplied
      // through `kept`. It must stay alive as long as that pointer is used.
      std::optional<journal::Journal> opened;
      const journal::Journal* operations = nullptr;
      if (kept) {
        auto held = kept->others.at(path, kept->own);
        if (!held) return unreadable(held.error());
        operations = *held;
      } else {
        auto read = journal::Journal::open_with(path, false);
        if (!read) return unreadable(read.error());
        opened = std::move(read).value();
        operations = &*opened;
      }
      const auto in_flight = operations->in_flight();
      if (!in_flight) continue;
      const ordered_json& op = member(*in_flight, "op");
      // Of the operations in flight, these three count as loads; a different one is passed over at
      // this point.
      if (op != "serve" && op != "calibration.run" && op != "metal.start") continue;
      // An admitted Load whose GPUs cannot be read may hold any of them.
      const ordered_json& held = member(*in_flight, "device_ids");
      // Clear takes a non-empty list of texts, none of them a target. For the target
      // "metal:builtin", a load on one PCI card is clear, while an empty list or an entry that is
      // no text refuses.
      bool clear = held.is_array() && !held.empty();
      if (clear)
        for (const ordered_json& device : held)
          if (!device.is_string() || contains(device_ids, device.get_ref<const std::string&>()))
            clear = false;
      if (!clear) return found("a target GPU Load is already admitted; wait for checked stop");
    }

    // The home itself is searched first, with no identity, then one scope for each provider
    // directory.
    std::vector<Scope> scopes{{home, std::nullopt}};
    auto devices = children(home / "devices");
    if (!devices) return unreadable(devices.error());
    for (const fs::path& dir : *devices) {
      const std::string name = dir.filename().native();
      // A directory that cannot be tied to a provider refuses the whole request instead of being
      // ignored, because a session inside it would go unnoticed.
      if (!text::valid_utf8(name)) return found("invalid device scope");
      if (!hex16_name(name)) return found("device scope must name its 16-hex provider");
      // The prefix marks the name as hexadecimal; the same parser also gets the decimal id from a
      // connection epoch.
      auto id = device_identity::parse_registry_id("0x" + name);
      if (!id) return found(id.error());
      scopes.push_back({dir, *id});
    }

    for (const Scope& scope : scopes) {
      // No devices are compared here: a running operation refuses whichever GPUs it uses.
      if (!facts::running_operation(scope.dir).is_null())
        return found("a controller operation is active; calibration admission is unconfirmed");
      for (const char* name : kSessionNames) {
        // An absent file means that the lane has no session in this scope; a file that fails to
        // read might describe a loaded GPU and refuses.
        const session::ReadResult session = session::read(scope.dir / name);
        if (session.kind == session::ReadResult::Kind::error) return unreadable(session.error);
        if (session.kind == session::ReadResult::Kind::absent) continue;
        if (auto idle =
                check_session(model_home, scope, name, session.value, device_ids, registry_text, except_tag);
            !idle)
          return found(idle.error());
      }
    }
  }
  return {};
}

}  // namespace calibration_reservation
