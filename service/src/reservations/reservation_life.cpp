// The life of a calibration reservation: the controller register, the
// availability check, reserve, retain, return and recovery.
#include "reservations/calibration_reservation.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "reservations/reservation_files.h"

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cstdlib>
#include <string>

namespace calibration_reservation {

namespace {

// Records keep paths as text; a path that is not UTF-8 could not be written
// back exactly, so it is refused rather than stored mangled.
result::Result<std::string> utf8_path(const std::string& path) {
  if (!text::valid_utf8(path)) return fail(text::lossy_utf8(path) + ": path is not valid UTF-8");
  return path;
}

// Absolute without touching the file system: joined to the current
// directory when relative; "." components and repeated separators dropped,
// ".." and a trailing separator kept, links not resolved. A leading "//"
// (but not "///") stays, as POSIX leaves its meaning open.
result::Result<std::string> absolute_text(const std::string& raw) {
  // Joining an empty path would yield the current directory itself, and further down front() and
  // back() need at least one character.
  if (raw.empty()) return fail("cannot make an empty path absolute");
  std::string out;
  if (raw.front() == '/') {
    // "//a" starts from "//", while "/a" and "///a" start from "/".
    out = raw.size() >= 2 && raw[1] == '/' && (raw.size() == 2 || raw[2] != '/') ? "//" : "/";
  } else {
    // With a null buffer getcwd allocates the result, which must be released with free.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return fail(errno_text());
    out = cwd;
    std::free(cwd);
  }
  // With the current directory "/srv/app", "./run//x/../j" becomes "/srv/app/run/x/../j". The loop
  // also runs once at the very end of the text, where the part is empty and adds nothing.
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('/', start);
    if (end == std::string::npos) end = raw.size();
    const std::string_view part(raw.data() + start, end - start);
    // ".." is copied like a name: folding "x/.." away could name another file when x is a link.
    if (!part.empty() && part != ".") {
      if (out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (raw.back() == '/' && out.back() != '/') out += '/';
  return out;
}

}  // namespace

// Registering the same path again writes nothing. Paths are compared as text after being made
// absolute, so two spellings that differ by ".." count as two controllers.
result::Status Guard::register_controller(const fs::path& journal_path) {
  auto absolute = absolute_text(journal_path.native());
  if (!absolute) return fail(absolute.error());
  // Checked after the join, so that the current directory's part is covered too.
  auto text = utf8_path(*absolute);
  if (!text) return fail(text.error());
  for (const ordered_json& record : journal_.records())
    if (member(record, "kind") == "calibration-controller" && member(record, "journal_path") == *text)
      return {};
  auto appended = journal_.append("calibration-controller", {{"journal_path", *text}});
  if (!appended) return fail(appended.error());
  return {};
}

// One GPU shared with any live reservation, running, retained or external, is enough to refuse.
// The exception is a reservation retained under `except_tag`.
result::Status Guard::require_available_except(const std::vector<std::string>& device_ids,
                                               const ordered_json& except_tag) const {
  // An empty list overlaps nothing and would pass the loops below.
  if (device_ids.empty()) return fail("Load target GPU identity is unavailable");
  auto live = reservations();
  if (!live) return fail(live.error());
  for (const ordered_json& reservation : *live) {
    // Without the null test, a caller with no tag would be let past a reservation that was
    // retained under a null tag.
    if (member(reservation, "state") == "retained" && !except_tag.is_null() &&
        json_forms::equal(member(reservation, "active_tag"), except_tag))
      continue;
    const ordered_json& held = member(reservation, "device_ids");
    if (!held.is_array()) continue;
    for (const ordered_json& device : held)
      for (const std::string& wanted : device_ids)
        if (device == wanted)
          return fail("This GPU is reserved for calibration; wait for checked return before Load.");
  }
  return {};
}

// Checks come first and the journal is written last, so a refusal leaves no record. The null tag
// passed to the availability check means that retained reservations block too.
result::Status Guard::reserve(const std::string& id, const std::vector<std::string>& device_ids,
                              const fs::path& controller_home, const ordered_json& registry_id,
                              const std::string& boot) {
  if (auto available = require_available_except(device_ids, nullptr); !available) return available;
  const auto reused = fail("invalid or reused calibration reservation identity");
  // project() rejects empty ids and empty device names, and one rejected record makes the whole
  // journal unreadable, so they are stopped before the append.
  if (id.empty()) return reused;
  for (const std::string& device : device_ids)
    if (device.empty()) return reused;
  // Ids of every kind count: a diagnostic's or a returned run's id must
  // never name a second reservation.
  for (const ordered_json& record : journal_.records())
    if (member(record, "id") == id) return reused;
  // Stored as given, not made absolute. returned() and recovered() compare it as text, so the
  // controller must use the same spelling each time.
  auto home = utf8_path(controller_home.native());
  if (!home) return fail(home.error());
  ordered_json devices = ordered_json::array();
  for (const std::string& device : device_ids) devices.push_back(device);
  auto appended = journal_.append("calibration-reserved", {{"id", id},
                                                           {"device_ids", std::move(devices)},
                                                           {"controller_home", *home},
                                                           {"registry_id", registry_id},
                                                           {"boot", boot}});
  if (!appended) return fail(appended.error());
  return {};
}

// Appends only when the id is live, because project() fails on a retain of an unknown id. For an
// id no longer held it succeeds without writing.
result::Status Guard::retained(const std::string& id, const ordered_json& active_tag) {
  auto live = reservations();
  if (!live) return fail(live.error());
  for (const ordered_json& reservation : *live) {
    if (member(reservation, "id") != id) continue;
    auto appended = journal_.append("calibration-retained", {{"id", id}, {"active_tag", active_tag}});
    if (!appended) return fail(appended.error());
    return {};
  }
  return {};
}

// Ends each calibration that matches on home, registry id and boot, and also on id or tag. Having
// no match is a success. A failed append stops the loop, and the records written before it stay.
result::Status Guard::returned(const fs::path& controller_home, const ordered_json& registry_id,
                               const std::string& boot, const std::optional<std::string>& id,
                               const ordered_json& active_tag, const ordered_json& evidence) {
  // project() refuses a return whose evidence is not an object.
  if (!evidence.is_object()) return fail("checked return evidence is required");
  auto live = reservations();
  if (!live) return fail(live.error());
  const std::string home = controller_home.native();
  for (const ordered_json& reservation : *live) {
    // External diagnostics end through their own record kinds, which carry a receipt.
    if (is_external(reservation)) continue;
    if (member(reservation, "controller_home") != home) continue;
    if (!json_forms::equal(member(reservation, "registry_id"), registry_id)) continue;
    if (member(reservation, "boot") != boot) continue;
    // Either one is enough. With id "a" and a null tag only "a" matches; with a tag and no id,
    // each reservation retained under that tag does.
    const bool by_id = id && member(reservation, "id") == *id;
    const bool by_tag =
        !active_tag.is_null() && json_forms::equal(member(reservation, "active_tag"), active_tag);
    if (!by_id && !by_tag) continue;
    auto appended =
        journal_.append("calibration-returned", {{"id", member(reservation, "id")}, {"evidence", evidence}});
    if (!appended) return fail(appended.error());
  }
  return {};
}

// Unlike returned(), it compares neither boot nor registry id, so it can end a reservation that
// was made under another boot.
result::Status Guard::recovered(const fs::path& controller_home, const ordered_json& active_tag,
                                const ordered_json& evidence) {
  // The tag is what singles out the reservation within a home, so recovery cannot go ahead without
  // one.
  if (active_tag.is_null() || !evidence.is_object()) return fail("checked recovery evidence is required");
  auto live = reservations();
  if (!live) return fail(live.error());
  const std::string home = controller_home.native();
  for (const ordered_json& reservation : *live) {
    if (is_external(reservation) || member(reservation, "state") != "retained") continue;
    if (!json_forms::equal(member(reservation, "active_tag"), active_tag)) continue;
    if (member(reservation, "controller_home") != home) continue;
    // Written as an ordinary return, so the replay needs no separate case for recovery.
    auto appended =
        journal_.append("calibration-returned", {{"id", member(reservation, "id")}, {"evidence", evidence}});
    if (!appended) return fail(appended.error());
  }
  return {};
}
}  // namespace calibration_reservation
