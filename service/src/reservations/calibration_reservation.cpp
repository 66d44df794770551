#include "reservations/calibration_reservation.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "observe/facts.h"
#include "platform/device_identity.h"
#include "platform/socket_io.h"
#include "reservations/diagnostic_reservation.h"
#include "store/catalog.h"
#include "store/session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace calibration_reservation {
namespace fs = std::filesystem;
using result::fail;
using socket_io::Fd;

namespace {

constexpr const char* kJournalName = "calibration-journal.jsonl";
constexpr const char* kPendingName = "calibration-return.pending";
constexpr const char* kLockName = "calibration.lock";
constexpr auto kReturnWait = std::chrono::seconds(2);
constexpr auto kReturnRetry = std::chrono::milliseconds(10);

std::string errno_text() { return text::os_error_text(errno); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes a directory so that a link or an unlink in it survives a crash.
result::Status sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text());
  if (::fsync(fd.get()) != 0) return fail(errno_text());
  return {};
}

// `missing` tells apart a path that does not resolve to a file.
result::Result<std::string> read_text(const fs::path& path, bool* missing = nullptr) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (missing) *missing = errno == ENOENT;
    return fail(errno_text());
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

using json_forms::member;

std::string text_or_empty(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool is_external(const ordered_json& reservation) {
  return member(reservation, "source") == "external_diagnostic";
}

// Records keep paths as text; a path that is not UTF-8 could not be written
// back exactly, so it is refused rather than stored mangled.
result::Result<std::string> utf8_path(const std::string& path) {
  if (!text::valid_utf8(path))
    return fail(text::lossy_utf8(path) + ": path is not valid UTF-8");
  return path;
}

// Absolute without touching the file system: joined to the current
// directory when relative; "." components and repeated separators dropped,
// ".." and a trailing separator kept, links not resolved. A leading "//"
// (but not "///") stays, as POSIX leaves its meaning open.
result::Result<std::string> absolute_text(const std::string& raw) {
  if (raw.empty()) return fail("cannot make an empty path absolute");
  std::string out;
  if (raw.front() == '/') {
    out = raw.size() >= 2 && raw[1] == '/' && (raw.size() == 2 || raw[2] != '/') ? "//" : "/";
  } else {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return fail(errno_text());
    out = cwd;
    std::free(cwd);
  }
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('/', start);
    if (end == std::string::npos) end = raw.size();
    const std::string_view part(raw.data() + start, end - start);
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

// ---- Guard ----

Guard::Guard(journal::Journal journal, fs::path pending_path, fs::path journal_path, int lock_fd)
    : journal_(std::move(journal)),
      pending_path_(std::move(pending_path)),
      journal_path_(std::move(journal_path)),
      lock_fd_(lock_fd) {}

Guard::Guard(Guard&& other) noexcept
    : journal_(std::move(other.journal_)),
      pending_path_(std::move(other.pending_path_)),
      journal_path_(std::move(other.journal_path_)),
      lock_fd_(other.lock_fd_) {
  other.lock_fd_ = -1;
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    journal_ = std::move(other.journal_);
    pending_path_ = std::move(other.pending_path_);
    journal_path_ = std::move(other.journal_path_);
    lock_fd_ = other.lock_fd_;
    other.lock_fd_ = -1;
  }
  return *this;
}

Guard::~Guard() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

result::Result<Guard> Guard::open_with_pending(const fs::path& root, bool allow_pending) {
  const fs::path dir = root / "daemon";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(text::os_error_text(ec.value()));

  // No-follow: a link planted at the lock's name must not redirect the lock.
  Fd lock(::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fail(errno_text());
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return fail(errno_text());
  if (!S_ISREG(st.st_mode)) return fail("calibration lock is not a regular file");
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(std::string(kBusy));
    return fail(errno_text());
  }

  if (!allow_pending) {
    if (auto clear = require_no_pending_return(root); !clear) return fail(clear.error());
  }
  // A reconciliation inspects the journal as found before it repairs it.
  const fs::path journal_path = dir / kJournalName;
  auto opened = journal::Journal::open_with(journal_path, /*cut_torn=*/!allow_pending);
  if (!opened) return fail(opened.error());
  return Guard(std::move(*opened), dir / kPendingName, journal_path, lock.release());
}

result::Result<Guard> Guard::open_for_return(const fs::path& root) {
  const auto deadline = std::chrono::steady_clock::now() + kReturnWait;
  for (;;) {
    auto guard = open_with_pending(root, false);
    if (guard || guard.error() != kBusy || std::chrono::steady_clock::now() >= deadline)
      return guard;
    std::this_thread::sleep_for(kReturnRetry);
  }
}

result::Result<std::vector<ordered_json>> Guard::reservations() const {
  if (auto clear = require_no_pending_path(pending_path_); !clear) return fail(clear.error());
  return project(journal_.records());
}

result::Status Guard::append_return(std::string_view kind, ordered_json fields) {
  ordered_json intent = {{"kind", kind},
                         {"fields", fields},
                         {"sequence", static_cast<std::uint64_t>(journal_.records().size() + 1)}};

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("system clock is before 1970");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const fs::path dir = daemon_dir();
  const fs::path temp = dir / ("calibration-return." + std::to_string(::getpid()) + "-" +
                               std::to_string(nanos) + ".tmp");

  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(errno_text());
    if (!write_all(fd.get(), json_forms::compact(intent) + "\n")) return fail(errno_text());
    if (::fsync(fd.get()) != 0) return fail(errno_text());
  }
  // The link fails when a pending-return file exists: one intent at a time.
  if (::link(temp.c_str(), pending_path_.c_str()) != 0) return fail(errno_text());
  if (auto synced = sync_dir(dir); !synced) return synced;
  if (::unlink(temp.c_str()) != 0) return fail(errno_text());

  auto appended = journal_.append(kind, std::move(fields));
  if (!appended) return fail(appended.error());

  if (::unlink(pending_path_.c_str()) != 0) return fail(errno_text());
  return sync_dir(dir);
}

// ---- reservation life ----

result::Status Guard::register_controller(const fs::path& journal_path) {
  auto absolute = absolute_text(journal_path.native());
  if (!absolute) return fail(absolute.error());
  auto text = utf8_path(*absolute);
  if (!text) return fail(text.error());
  for (const ordered_json& record : journal_.records())
    if (member(record, "kind") == "calibration-controller" && member(record, "journal_path") == *text)
      return {};
  auto appended = journal_.append("calibration-controller", {{"journal_path", *text}});
  if (!appended) return fail(appended.error());
  return {};
}

result::Status Guard::require_available_except(const std::vector<std::string>& device_ids,
                                               const ordered_json& except_tag) const {
  if (device_ids.empty()) return fail("Load target GPU identity is unavailable");
  auto live = reservations();
  if (!live) return fail(live.error());
  for (const ordered_json& reservation : *live) {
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

result::Status Guard::reserve(const std::string& id, const std::vector<std::string>& device_ids,
                              const fs::path& controller_home, const ordered_json& registry_id,
                              const std::string& boot) {
  if (auto available = require_available_except(device_ids, nullptr); !available) return available;
  const auto reused = fail("invalid or reused calibration reservation identity");
  if (id.empty()) return reused;
  for (const std::string& device : device_ids)
    if (device.empty()) return reused;
  // Ids of every kind count: a diagnostic's or a returned run's id must
  // never name a second reservation.
  for (const ordered_json& record : journal_.records())
    if (member(record, "id") == id) return reused;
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

result::Status Guard::returned(const fs::path& controller_home, const ordered_json& registry_id,
                               const std::string& boot, const std::optional<std::string>& id,
                               const ordered_json& active_tag, const ordered_json& evidence) {
  if (!evidence.is_object()) return fail("checked return evidence is required");
  auto live = reservations();
  if (!live) return fail(live.error());
  const std::string home = controller_home.native();
  for (const ordered_json& reservation : *live) {
    if (is_external(reservation)) continue;
    if (member(reservation, "controller_home") != home) continue;
    if (!json_forms::equal(member(reservation, "registry_id"), registry_id)) continue;
    if (member(reservation, "boot") != boot) continue;
    const bool by_id = id && member(reservation, "id") == *id;
    const bool by_tag =
        !active_tag.is_null() && json_forms::equal(member(reservation, "active_tag"), active_tag);
    if (!by_id && !by_tag) continue;
    auto appended = journal_.append("calibration-returned",
                                    {{"id", member(reservation, "id")}, {"evidence", evidence}});
    if (!appended) return fail(appended.error());
  }
  return {};
}

result::Status Guard::recovered(const fs::path& controller_home, const ordered_json& active_tag,
                                const ordered_json& evidence) {
  if (active_tag.is_null() || !evidence.is_object())
    return fail("checked recovery evidence is required");
  auto live = reservations();
  if (!live) return fail(live.error());
  const std::string home = controller_home.native();
  for (const ordered_json& reservation : *live) {
    if (is_external(reservation) || member(reservation, "state") != "retained") continue;
    if (!json_forms::equal(member(reservation, "active_tag"), active_tag)) continue;
    if (member(reservation, "controller_home") != home) continue;
    auto appended = journal_.append("calibration-returned",
                                    {{"id", member(reservation, "id")}, {"evidence", evidence}});
    if (!appended) return fail(appended.error());
  }
  return {};
}

// ---- files read without a Guard ----

result::Status require_no_pending_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return fail(std::string(kPendingReturn));
  if (errno == ENOENT) return {};
  return fail(errno_text());
}

result::Status require_no_pending_return(const fs::path& root) {
  return require_no_pending_path(root / "daemon" / kPendingName);
}

result::Result<ordered_json> read(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return fail(path.string() + ": " + text.error());
  if (auto bad = text::utf8_error(*text)) return fail(path.string() + ": " + *bad);
  auto value = json_forms::read(*text);
  if (!value) return fail(path.string() + ": " + value.error());
  return std::move(*value);
}

ordered_json pending_intent(const fs::path& root) {
  const fs::path path = root / "daemon" / kPendingName;
  bool missing = false;
  auto text = read_text(path, &missing);
  if (!text) {
    // A dangling link reads as missing, yet it blocks every admission just
    // like a file; the status must not say that nothing is pending.
    struct stat st {};
    if (missing && ::lstat(path.c_str(), &st) != 0) return nullptr;
    return {{"error", text.error()}};
  }
  // The shared reader: a value nested too deep to copy into a reply safely
  // is no intent either.
  auto value = json_forms::read(*text);
  if (!value) return {{"error", "invalid pending terminal intent"}};
  return std::move(*value);
}

// ---- projection ----

result::Result<std::vector<ordered_json>> project(const std::vector<ordered_json>& records) {
  // Both keyed by id in plain byte order.
  std::map<std::string, ordered_json> live;
  std::map<std::string, ordered_json> settled;

  for (const ordered_json& r : records) {
    const ordered_json& kind_value = member(r, "kind");
    if (kind_value == "calibration-controller") {
      const ordered_json& path = member(r, "journal_path");
      if (!path.is_string()) return fail("invalid controller journal path");
      if (!fs::path(path.get<std::string>()).is_absolute())
        return fail("controller journal path must be absolute");
      continue;
    }
    const ordered_json& id_value = member(r, "id");
    if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty())
      return fail("invalid calibration journal identity");
    if (!kind_value.is_string()) return fail("invalid calibration reservation event");
    const std::string& id = id_value.get_ref<const std::string&>();
    const std::string& kind = kind_value.get_ref<const std::string&>();
    auto found = live.find(id);

    if (kind == "calibration-reserved") {
      const ordered_json& devices = member(r, "device_ids");
      bool valid = devices.is_array() && !devices.empty();
      if (valid)
        for (const ordered_json& device : devices)
          if (!device.is_string() || device.get_ref<const std::string&>().empty()) valid = false;
      if (!valid) return fail("invalid calibration device set");
      if (found != live.end()) return fail("duplicate calibration reservation");
      ordered_json reservation = r;
      reservation["state"] = "running";
      live.emplace(id, std::move(reservation));
    } else if (kind == "calibration-retained") {
      if (found == live.end()) return fail("unknown retained calibration");
      found->second["state"] = "retained";
      found->second["active_tag"] = member(r, "active_tag");
    } else if (kind == "calibration-returned") {
      if (!member(r, "evidence").is_object()) return fail("invalid calibration reservation event");
      if (found == live.end()) return fail("unknown returned calibration");
      live.erase(found);
    } else if (kind == "diagnostic-reserved") {
      const ordered_json& identity = member(r, "identity");
      if (auto valid = diagnostic_reservation::validate_identity(identity); !valid)
        return fail(valid.error());
      auto ids = diagnostic_reservation::device_ids(identity);
      if (!ids) return fail(ids.error());
      ordered_json id_array = ordered_json::array();
      for (const std::string& device : *ids) id_array.push_back(device);
      if (member(identity, "id") != id_value || !json_forms::equal(member(r, "device_ids"), id_array) ||
          member(r, "source") != "external_diagnostic" || found != live.end())
        return fail("invalid external diagnostic reservation");
      ordered_json reservation = r;
      reservation["state"] = "reserved";
      live.emplace(id, std::move(reservation));
    } else if (kind == "diagnostic-state") {
      if (found == live.end() || !is_external(found->second))
        return fail("unknown external diagnostic reservation");
      if (!diagnostic_reservation::transition(text_or_empty(member(found->second, "state")),
                                              text_or_empty(member(r, "state"))))
        return fail("invalid diagnostic reservation state");
      found->second["state"] = member(r, "state");
    } else if (kind == "diagnostic-returned" || kind == "diagnostic-resolved") {
      const bool returned = kind == "diagnostic-returned";
      if (found == live.end() || !is_external(found->second) ||
          (returned && member(found->second, "state") != "returning"))
        return fail(returned ? "unknown external diagnostic return"
                             : "unknown resolved external diagnostic");
      const ordered_json& identity = member(found->second, "identity");
      auto valid = returned ? diagnostic_reservation::validate_receipt(identity, member(r, "receipt"))
                            : diagnostic_reservation::validate_resolution(
                                  identity, text_or_empty(member(found->second, "state")),
                                  member(r, "receipt"));
      if (!valid) return fail(valid.error());
      settled.insert_or_assign(
          id, ordered_json{{"kind", kind},
                           {"sequence", member(r, "seq")},
                           {"fields", {{"id", id_value}, {"receipt", member(r, "receipt")}}}});
      live.erase(found);
    } else if (kind == "diagnostic-reconciled") {
      auto summary = settled.find(id);
      if (summary == settled.end() || !json_forms::equal(summary->second, member(r, "intent")))
        return fail("reconciliation terminal intent mismatch");
      const ordered_json& identity =
          member(member(member(member(r, "intent"), "fields"), "receipt"), "identity");
      if (auto valid =
              diagnostic_reservation::validate_reconciliation(identity, member(r, "verification"));
          !valid)
        return fail(valid.error());
    } else {
      return fail("invalid calibration reservation event");
    }
  }

  std::vector<ordered_json> out;
  out.reserve(live.size());
  for (auto& entry : live) out.push_back(std::move(entry.second));
  return out;
}

ordered_json status(const fs::path& root) {
  if (auto clear = require_no_pending_return(root); !clear) return {{"error", clear.error()}};
  auto opened = journal::Journal::open_with(root / "daemon" / kJournalName, /*cut_torn=*/false);
  if (!opened) return {{"error", opened.error()}};
  auto live = project(opened->records());
  if (!live) return {{"error", live.error()}};
  ordered_json array = ordered_json::array();
  for (ordered_json& reservation : *live) array.push_back(std::move(reservation));
  return array;
}

}  // namespace calibration_reservation

// ---- target GPUs ----

namespace calibration_reservation {
namespace {

// An integer (never a float) from `low` to `high`.
bool integer_in(const ordered_json& value, std::int64_t low, std::int64_t high) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
           static_cast<std::int64_t>(value.get<std::uint64_t>()) >= low;
  if (!value.is_number_integer()) return false;
  const auto n = value.get<std::int64_t>();
  return n >= low && n <= high;
}

// A non-empty text of at most 256 characters, none a control character
// below U+0020.
bool identity_text(const ordered_json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text::char_count(text) > 256) return false;
  for (unsigned char c : text)
    if (c < 0x20) return false;
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The element after the first "--configuration" of the worker command.
std::optional<std::string> configuration_argument(const std::vector<std::string>& command) {
  for (std::size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == "--configuration") return command[i + 1];
  return std::nullopt;
}

// The model's placement record, through the catalogue entry's "record"
// (relative to the runtime bundle unless absolute).
result::Result<ordered_json> placement_record(const fs::path& model_home, const std::string& model) {
  auto models = catalog::models(model_home);
  if (!models) return fail(models.error());
  const ordered_json* entry = nullptr;
  for (const ordered_json& candidate : *models)
    if (member(candidate, "id") == model) {
      entry = &candidate;
      break;
    }
  if (!entry) return fail("unknown model target");
  auto config = catalog::config(model_home);
  if (!config) return fail(config.error());
  const ordered_json& record = member(*entry, "record");
  if (!record.is_string()) return fail("model placement record missing");
  const fs::path bundle = text_or_empty(member(*config, "bundle"));
  return read(bundle / record.get<std::string>());
}

result::Result<std::string> provider_device_id(std::string_view registry_text,
                                               std::optional<std::uint64_t> registry_id) {
  return device_identity::placement_device_id(registry_text, registry_id);
}

}  // namespace

result::Result<std::optional<std::vector<std::string>>> placement_devices(const ordered_json& placement) {
  using Devices = std::optional<std::vector<std::string>>;
  if (placement.is_null() || (placement.is_object() && placement.empty())) return Devices{};
  const ordered_json& total = member(placement, "total_layers");
  if (!integer_in(total, 1, 4096)) return fail("invalid execution placement layer count");
  const ordered_json& devices = member(placement, "devices");
  if (!devices.is_array() || devices.empty() || devices.size() > 16)
    return fail("execution placement devices missing");
  if (placement.size() != 3 || !json_forms::equal(member(placement, "version"), 1))
    return fail("invalid execution placement fields");

  const auto total_layers = total.get<std::int64_t>();
  std::vector<std::string> ids;
  std::int64_t sum = 0;
  for (const ordered_json& device : devices) {
    const ordered_json& backend = member(device, "backend");
    if (!device.is_object() || device.size() != 4 ||
        !(backend == "hip" || backend == "intel" || backend == "metal"))
      return fail("invalid execution placement assignment");
    const ordered_json& id = member(device, "device_id");
    if (!identity_text(id) || !identity_text(member(device, "connection_epoch")))
      return fail("invalid execution placement identity");
    if (contains(ids, id.get_ref<const std::string&>())) return fail("duplicate execution device");
    const ordered_json& layers = member(device, "layers");
    if (!integer_in(layers, 1, total_layers)) return fail("invalid execution layers");
    sum += layers.get<std::int64_t>();
    ids.push_back(id.get<std::string>());
  }
  if (sum != total_layers) return fail("execution layers must cover every block");
  std::sort(ids.begin(), ids.end());
  return Devices{std::move(ids)};
}

result::Result<std::vector<std::string>> targets(const fs::path& model_home, const std::string& model,
                                                 const std::vector<std::string>& command,
                                                 std::optional<std::uint64_t> registry_id,
                                                 std::string_view registry_text, bool calibration) {
  const auto configuration = configuration_argument(command);
  const fs::path configurations_path = model_home / "configurations.json";
  const auto not_this_llm = fail("calibration configuration does not name this LLM");

  // A saved configuration that puts layers on an Intel device is the fixed
  // B60 calibration: one selected B60 holding all 66 layers in this boot.
  if (calibration && configuration) {
    auto store = read(configurations_path);
    if (!store) return fail(store.error());
    const ordered_json& saved = member(member(*store, "configurations"), *configuration);
    const ordered_json& settings = member(saved, "settings");
    const ordered_json& placement = member(settings, "gpu_placement");
    const ordered_json& devices = member(placement, "devices");
    bool intel = false;
    if (devices.is_array())
      for (const ordered_json& device : devices)
        if (member(device, "backend") == "intel") {
          intel = true;
          break;
        }
    if (intel) {
      if (!json_forms::equal(member(*store, "schema"), 1) || member(saved, "model") != model)
        return not_this_llm;
      if (auto unqualified = catalog::fixed_intel_calibration(model_home, model, settings))
        return fail(*unqualified);
      auto ids = placement_devices(placement);
      if (!ids) return fail(ids.error());
      if (!*ids) return fail("B60 fixed placement missing");
      auto provider = provider_device_id(registry_text, registry_id);
      if (!provider) return fail(provider.error());
      auto boot = facts::boot();
      if (!boot) return fail(boot.error());
      if (!registry_id) return fail("selected B60 required");
      const std::string epoch = *boot + ":" + std::to_string(*registry_id);
      const ordered_json& first = devices.front();
      const std::vector<std::string>& list = **ids;
      if (list.size() == 1 && list.front() == *provider && starts_with(*provider, "pci:8086:e211:") &&
          json_forms::equal(member(placement, "total_layers"), 66) &&
          json_forms::equal(member(first, "layers"), 66) && member(first, "connection_epoch") == epoch)
        return list;
      return fail("B60 fixed calibration differs from selected physical provider");
    }
  }

  // Every other calibration is the legacy local Radeon/Metal split.
  std::optional<std::string> provider;
  std::optional<ordered_json> record;
  if (calibration) {
    auto read_record = placement_record(model_home, model);
    if (!read_record) return fail(read_record.error());
    record = std::move(*read_record);
    auto id = provider_device_id(registry_text, registry_id);
    if (!id) return fail(id.error());
    provider = *id;
    const ordered_json& peers = member(*record, "rpc_peers");
    if (json_forms::equal(member(*record, "schema"), 4) ||
        !member(member(*record, "layout"), "amd_layers").is_number() ||
        !member(*record, "rpc_peer").is_null() || (peers.is_array() && !peers.empty()))
      return fail("calibration supports the local legacy Radeon/Metal split only");
  }

  std::vector<std::string> found;
  if (configuration) {
    auto store = read(configurations_path);
    if (!store) return fail(store.error());
    const ordered_json& saved = member(member(*store, "configurations"), *configuration);
    if (!json_forms::equal(member(*store, "schema"), 1) || member(saved, "model") != model)
      return not_this_llm;
    const ordered_json& placement = member(member(saved, "settings"), "gpu_placement");
    if (calibration && placement.is_object() && !placement.empty())
      return fail("explicit placement calibration is not connected");
    auto ids = placement_devices(placement);
    if (!ids) return fail(ids.error());
    if (*ids) {
      found = std::move(**ids);
    } else {
      const ordered_json& gpus = member(saved, "gpus");
      if (!gpus.is_array() || gpus.empty()) return fail("configuration GPU identity missing");
      for (const ordered_json& gpu : gpus) {
        const ordered_json& id = member(gpu, "device_id");
        if (!id.is_string() || id.get_ref<const std::string&>().empty())
          return fail("configuration GPU identity missing");
        found.push_back(id.get<std::string>());
      }
    }
  } else {
    const fs::path settings_path = model_home / "settings.json";
    struct stat st {};
    ordered_json settings = ordered_json::object();
    if (::stat(settings_path.c_str(), &st) == 0) {
      auto loaded = read(settings_path);
      if (!loaded) return fail(loaded.error());
      settings = std::move(*loaded);
    } else if (errno != ENOENT) {
      return fail(errno_text());
    }
    auto ids = placement_devices(member(member(settings, model), "gpu_placement"));
    if (!ids) return fail(ids.error());
    if (*ids) {
      found = std::move(**ids);
    } else {
      if (!provider) {
        auto id = provider_device_id(registry_text, registry_id);
        if (!id) return fail(id.error());
        provider = *id;
      }
      found.push_back(*provider);
      if (!record) {
        auto read_record = placement_record(model_home, model);
        if (!read_record) return fail(read_record.error());
        record = std::move(*read_record);
      }
      const ordered_json& layout = member(*record, "layout");
      if (layout.is_object() && layout.contains("amd_layers")) found.push_back("metal:builtin");
    }
  }

  if (calibration) {
    if (!contains(found, *provider) || !starts_with(*provider, "pci:1002:7551:"))
      return fail("calibration configuration differs from the selected R9700");
    found.push_back("metal:builtin");
  }
  std::stable_sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace calibration_reservation

// ---- idle admission ----

namespace calibration_reservation {
namespace {

constexpr const char* kSessionNames[] = {"session.json", "sd-session.json", "torch-session.json",
                                         "metal-session.json"};

// Whether something is at the path (links followed); the system error text
// when that cannot be told.
result::Result<bool> something_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errno_text());
}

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

struct Scope {
  fs::path dir;
  std::optional<device_identity::RegistryId> identity;
};

// One loaded lane session of a scope against the targets; see
// `require_idle_except`.
result::Status check_session(const fs::path& model_home, const Scope& scope, const std::string& name,
                             const ordered_json& session, const std::vector<std::string>& device_ids,
                             std::string_view registry_text, const ordered_json& except_tag) {
  using device_identity::RegistryId;
  const ordered_json& active = member(session, "active");
  if (active.is_null()) return {};
  if (!except_tag.is_null() && name == "session.json" &&
      json_forms::equal(member(active, "tag"), except_tag))
    return {};

  // The provider the session says it runs on must agree with its scope.
  std::optional<RegistryId> identity = scope.identity;
  std::optional<RegistryId> recorded;
  for (const ordered_json* value : {&member(session, "registry_id"), &member(active, "registry_id")}) {
    if (value->is_null()) continue;
    auto id = recorded_id(*value);
    if (!id) return fail(id.error());
    if (recorded ? *recorded != *id : scope.identity && *scope.identity != *id)
      return fail("device scope and recorded provider identities conflict");
    recorded = *id;
  }
  if (recorded) identity = recorded;

  const ordered_json& configuration = member(active, "configuration");
  const ordered_json& configured_placement = member(member(configuration, "settings"), "gpu_placement");
  auto own = placement_devices(member(active, "gpu_placement"));
  if (!own) return fail(own.error());
  auto configured = placement_devices(configured_placement);
  if (!configured) return fail(configured.error());
  if (*own && *configured && **own != **configured)
    return fail("active execution placement conflicts with configuration");
  const ordered_json& placement = *own ? member(active, "gpu_placement") : configured_placement;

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
  const bool all_metal = loaded && std::all_of(loaded->begin(), loaded->end(),
                                               [](const std::string& d) { return d == "metal:builtin"; });
  if (all_metal) {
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
    if (pci.size() == 1) {
      const ordered_json& epoch = member(*pci.front(), "connection_epoch");
      const std::string text = text_or_empty(epoch);
      const std::size_t colon = text.rfind(':');
      if (!epoch.is_string() || colon == std::string::npos || colon == 0)
        return fail("placement provider epoch is unavailable");
      auto id = device_identity::parse_registry_id(std::string_view(text).substr(colon + 1));
      if (!id) return fail(id.error());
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
    loaded = std::vector<std::string>{*provider};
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
  if (provider && !contains(*loaded, *provider))
    return fail("active placement conflicts with its physical provider");
  for (const std::string& device : *loaded)
    if (contains(device_ids, device)) return fail("a calibration target GPU is loaded; checked stop is required");
  return {};
}

}  // namespace

result::Result<std::vector<fs::path>> children(const fs::path& dir) {
  std::vector<fs::path> out;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) {
    if (errno == ENOENT) return out;
    return fail(errno_text());
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      const int error = errno;
      ::closedir(listing);
      if (error != 0) return fail(text::os_error_text(error));
      return out;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = dir / entry->d_name;
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        const int error = errno;
        ::closedir(listing);
        return fail(text::os_error_text(error));
      }
      directory = S_ISDIR(st.st_mode);
    }
    if (directory) out.push_back(child);
  }
}

result::Status require_idle_except(const fs::path& model_home, const std::vector<std::string>& device_ids,
                                   std::string_view registry_text, const ordered_json& except_tag) {
  // Controllers that ever admitted work under this model home.
  auto reservations = journal::Journal::open_with(model_home / "daemon" / kJournalName, false);
  if (!reservations) return fail(reservations.error());
  std::vector<fs::path> controllers;
  for (const ordered_json& record : reservations->records()) {
    if (member(record, "kind") != "calibration-controller") continue;
    const ordered_json& path = member(record, "journal_path");
    if (!path.is_string()) return fail("invalid controller journal path");
    if (!fs::path(path.get<std::string>()).is_absolute()) return fail("controller journal path must be absolute");
    controllers.emplace_back(path.get<std::string>());
  }

  // The model home and the family daily homes below it.
  std::vector<fs::path> homes{model_home};
  auto below = children(model_home);
  if (!below) return fail(below.error());
  for (const fs::path& dir : *below) {
    auto present = something_at(dir / "config.json");
    if (!present) return fail(present.error());
    if (!*present) continue;
    auto config = read(dir / "config.json");
    if (!config) return fail(config.error());
    if (member(*config, "family").is_null()) continue;
    auto root = catalog::model_home(dir);
    if (!root) return fail(root.error());
    auto resolved = catalog::canonical_path(*root);
    if (!resolved) return fail(resolved.error());
    auto ours = catalog::canonical_path(model_home);
    if (!ours) return fail(ours.error());
    if (!catalog::same_path(*resolved, *ours)) return fail("controller belongs to another model home");
    homes.push_back(dir);
  }

  std::vector<fs::path> examined;
  for (const fs::path& home : homes) {
    std::vector<fs::path> journals{home / "daemon" / "journal.jsonl"};
    auto ctl = children(home / "ctl");
    if (!ctl) return fail(ctl.error());
    for (const fs::path& dir : *ctl) journals.push_back(dir / "journal.jsonl");
    journals.insert(journals.end(), controllers.begin(), controllers.end());

    for (const fs::path& path : journals) {
      if (std::any_of(examined.begin(), examined.end(),
                      [&](const fs::path& seen) { return catalog::same_path(seen, path); }))
        continue;
      examined.push_back(path);
      auto operations = journal::Journal::open_with(path, false);
      if (!operations) return fail(operations.error());
      const auto in_flight = operations->in_flight();
      if (!in_flight) continue;
      const ordered_json& op = member(*in_flight, "op");
      if (op != "serve" && op != "calibration.run" && op != "metal.start") continue;
      // An admitted Load whose GPUs cannot be read may hold any of them.
      const ordered_json& held = member(*in_flight, "device_ids");
      bool clear = held.is_array() && !held.empty();
      if (clear)
        for (const ordered_json& device : held)
          if (!device.is_string() || contains(device_ids, device.get_ref<const std::string&>())) clear = false;
      if (!clear) return fail("a target GPU Load is already admitted; wait for checked stop");
    }

    std::vector<Scope> scopes{{home, std::nullopt}};
    auto devices = children(home / "devices");
    if (!devices) return fail(devices.error());
    for (const fs::path& dir : *devices) {
      const std::string name = dir.filename().native();
      if (!text::valid_utf8(name)) return fail("invalid device scope");
      if (!hex16_name(name)) return fail("device scope must name its 16-hex provider");
      auto id = device_identity::parse_registry_id("0x" + name);
      if (!id) return fail(id.error());
      scopes.push_back({dir, *id});
    }

    for (const Scope& scope : scopes) {
      if (!facts::running_operation(scope.dir).is_null())
        return fail("a controller operation is active; calibration admission is unconfirmed");
      for (const char* name : kSessionNames) {
        const session::ReadResult session = session::read(scope.dir / name);
        if (session.kind == session::ReadResult::Kind::error) return fail(session.error);
        if (session.kind == session::ReadResult::Kind::absent) continue;
        if (auto idle = check_session(model_home, scope, name, session.value, device_ids, registry_text,
                                      except_tag);
            !idle)
          return idle;
      }
    }
  }
  return {};
}

}  // namespace calibration_reservation

// ---- external diagnostics ----

namespace calibration_reservation {
namespace {

// The live external diagnostic under the identity's id, which must hold
// exactly this identity.
result::Result<ordered_json> live_external(const std::vector<ordered_json>& live,
                                           const ordered_json& identity) {
  const ordered_json& id = member(identity, "id");
  for (const ordered_json& reservation : live) {
    if (!is_external(reservation) || !json_forms::equal(member(reservation, "id"), id)) continue;
    if (!json_forms::equal(member(reservation, "identity"), identity))
      return fail("diagnostic reservation identity mismatch");
    return reservation;
  }
  return fail("external diagnostic reservation not found");
}

bool is_reconciliation_of(const ordered_json& record, const ordered_json& intent) {
  return member(record, "kind") == "diagnostic-reconciled" &&
         json_forms::equal(member(record, "intent"), intent);
}

}  // namespace

result::Status Guard::external_reserve(const ordered_json& identity,
                                       const std::vector<std::string>& device_ids) {
  if (auto valid = diagnostic_reservation::validate_identity(identity); !valid) return valid;
  auto ids = diagnostic_reservation::device_ids(identity);
  if (!ids) return fail(ids.error());
  if (*ids != device_ids) return fail("diagnostic devices mismatch");
  const ordered_json& id = member(identity, "id");
  if (!id.is_string()) return fail("diagnostic id required");
  if (auto available = require_available_except(device_ids, nullptr); !available)
    return available;
  for (const ordered_json& record : journal_.records())
    if (json_forms::equal(member(record, "id"), id))
      return fail("diagnostic reservation id was already used");
  ordered_json id_array = ordered_json::array();
  for (const std::string& device : device_ids) id_array.push_back(device);
  auto appended = journal_.append("diagnostic-reserved", {{"id", id},
                                                          {"identity", identity},
                                                          {"device_ids", std::move(id_array)},
                                                          {"source", "external_diagnostic"}});
  if (!appended) return fail(appended.error());
  return {};
}

result::Status Guard::external_update(const ordered_json& identity, std::string_view state,
                                      const ordered_json* receipt) {
  auto live = reservations();
  if (!live) return fail(live.error());
  auto found = live_external(*live, identity);
  if (!found) return fail(found.error());
  const ordered_json& current = member(*found, "state");

  if (state == "returned") {
    if (current != "returning") return fail("diagnostic return is not pending Manager acceptance");
    if (!receipt) return fail("Manager receipt required");
    if (auto valid = diagnostic_reservation::validate_receipt(identity, *receipt); !valid)
      return valid;
    return append_return("diagnostic-returned",
                         {{"id", member(identity, "id")}, {"receipt", *receipt}});
  }

  if (!diagnostic_reservation::transition(text_or_empty(current), state))
    return fail("invalid diagnostic reservation transition");
  auto appended =
      journal_.append("diagnostic-state", {{"id", member(identity, "id")}, {"state", state}});
  if (!appended) return fail(appended.error());
  return {};
}

result::Status Guard::external_resolve(const ordered_json& identity,
                                       const ordered_json& resolution) {
  auto live = reservations();
  if (!live) return fail(live.error());
  auto found = live_external(*live, identity);
  if (!found) return fail(found.error());
  if (auto valid = diagnostic_reservation::validate_resolution(
          identity, text_or_empty(member(*found, "state")), resolution);
      !valid)
    return valid;
  return append_return("diagnostic-resolved",
                       {{"id", member(identity, "id")}, {"receipt", resolution}});
}

result::Status Guard::reconcile_external_return(const ordered_json& intent,
                                                const ordered_json& verification) {
  const ordered_json& kind = member(intent, "kind");
  if (kind != "diagnostic-returned" && kind != "diagnostic-resolved")
    return fail("invalid external terminal intent kind");
  const ordered_json& fields = member(intent, "fields");
  if (!intent.is_object() || intent.size() != 3 || !fields.is_object() || fields.size() != 2 ||
      !fields.contains("id") || !fields.contains("receipt"))
    return fail("invalid external terminal intent fields");
  const ordered_json& sequence = member(intent, "sequence");
  if (!sequence.is_number_unsigned() || sequence.get<std::uint64_t>() == 0)
    return fail("invalid external terminal sequence");
  const std::uint64_t s = sequence.get<std::uint64_t>();

  // What the pending-return file says, if it is there.
  bool pending = false;
  {
    bool missing = false;
    auto text = read_text(pending_path_, &missing);
    if (!text && !missing) return fail(text.error());
    if (text) {
      auto parsed = json_forms::read(*text);
      if (!parsed) return fail(parsed.error());
      if (!json_forms::equal(*parsed, intent)) return fail("pending terminal intent mismatch");
      pending = true;
    }
  }

  const ordered_json& receipt = member(fields, "receipt");
  const ordered_json& identity = member(receipt, "identity");
  if (!json_forms::equal(member(fields, "id"), member(identity, "id")))
    return fail("terminal identity mismatch");
  if (auto valid = diagnostic_reservation::validate_identity(identity); !valid) return valid;
  if (auto valid = diagnostic_reservation::validate_reconciliation(identity, verification); !valid)
    return valid;

  const std::vector<ordered_json>& records = journal_.records();
  if (records.size() < s - 1) return fail("terminal intent sequence is ahead of the journal");
  const std::vector<ordered_json> before(records.begin(),
                                         records.begin() + static_cast<std::ptrdiff_t>(s - 1));
  auto live = project(before);
  if (!live) return fail(live.error());
  const ordered_json* original = nullptr;
  for (const ordered_json& reservation : *live)
    if (is_external(reservation) && json_forms::equal(member(reservation, "identity"), identity))
      original = &reservation;
  if (!original) return fail("terminal intent has no matching original reservation");
  if (kind == "diagnostic-returned") {
    if (member(*original, "state") != "returning")
      return fail("original checked return was not pending");
    if (auto valid = diagnostic_reservation::validate_receipt(identity, receipt); !valid)
      return valid;
  } else if (auto valid = diagnostic_reservation::validate_resolution(
                 identity, text_or_empty(member(*original, "state")), receipt);
             !valid) {
    return valid;
  }

  const bool committed = records.size() >= s;
  if (committed) {
    const ordered_json& terminal = records[s - 1];
    if (!json_forms::equal(member(terminal, "seq"), sequence) ||
        !json_forms::equal(member(terminal, "kind"), kind) ||
        !json_forms::equal(member(terminal, "id"), member(fields, "id")) ||
        !json_forms::equal(member(terminal, "receipt"), receipt))
      return fail("journal terminal differs from pending intent");
    for (std::size_t i = s; i < records.size(); ++i) {
      if (!is_reconciliation_of(records[i], intent))
        return fail("unexpected record after pending terminal");
      if (auto valid = diagnostic_reservation::validate_reconciliation(
              identity, member(records[i], "verification"));
          !valid)
        return valid;
    }
  } else if (!pending) {
    return fail("no pending or committed terminal intent");
  }

  // The Guard was opened without cutting a torn tail so that the journal
  // could be judged as found; from here on it is repaired and extended.
  auto reopened = journal::Journal::open_with(journal_path_, /*cut_torn=*/true);
  if (!reopened) return fail(reopened.error());
  journal_ = std::move(*reopened);
  if (!committed) {
    auto appended = journal_.append(kind.get<std::string>(), fields);
    if (!appended) return fail(appended.error());
  }
  {
    Fd fd(::open(journal_path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_text());
    if (::fsync(fd.get()) != 0) return fail(errno_text());
  }
  const auto& now = journal_.records();
  const bool confirmed = !now.empty() && is_reconciliation_of(now.back(), intent) &&
                         json_forms::equal(member(now.back(), "verification"), verification);
  if (!confirmed) {
    auto appended = journal_.append("diagnostic-reconciled", {{"id", member(identity, "id")},
                                                              {"intent", intent},
                                                              {"verification", verification}});
    if (!appended) return fail(appended.error());
  }
  if (pending && ::unlink(pending_path_.c_str()) != 0) return fail(errno_text());
  return sync_dir(daemon_dir());
}

}  // namespace calibration_reservation
