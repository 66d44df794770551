/*
 * Tracks which devices are reserved by replaying a journal of events into the set of live
 * reservations. A Guard owns the open journal and holds an exclusive file lock for as long as it
 * lives. A return is written first to a pending file, then to the journal, and then the pending
 * file is removed; one left behind blocks ordinary opening, listing and status, and an open with
 * allow_pending is the way past it. The guard's listing and status, which takes no lock, share the
 * same replay in project.
 */
#include "calibration_reservation.h"

#include "diagnostic_reservation.h"
#include "json_forms.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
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

namespace {

constexpr const char* kJournalName = "calibration-journal.jsonl";
constexpr const char* kPendingName = "calibration-return.pending";
constexpr const char* kLockName = "calibration.lock";
constexpr auto kReturnWait = std::chrono::seconds(2);
constexpr auto kReturnRetry = std::chrono::milliseconds(10);

// Reads errno when called, so it has to follow the failed call before anything else can change the
// number.
std::string errno_text() { return json_forms::os_error_text(errno); }

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller; the destructor then finds -1 and closes nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the bytes, so the loop goes on with the rest.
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
    // Set only when the open fails, so the caller has to start it as false. It is read before the
    // error text is built, while errno is still that of the open.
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

// Gives null for a missing key or a value that is no object, so lookups can be chained without a
// check at each step. The null is static and outlives the call; any other result refers into the
// object and lasts only as long as it does.
const ordered_json& member(const ordered_json& object, std::string_view key) {
  static const ordered_json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A value of the wrong type becomes empty text instead of an exception from get, and the state
// checks then judge that empty text.
std::string text_or_empty(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool is_external(const ordered_json& reservation) {
  return member(reservation, "source") == "external_diagnostic";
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
  // Leaves the moved-from guard without the lock, so the descriptor is closed once and not while
  // the new owner still relies on it.
  other.lock_fd_ = -1;
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far must be closed here, because the assignment below overwrites its
    // descriptor.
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
  // flock belongs to the open file, so closing its last descriptor gives the lock up. The lock
  // file itself stays on disk.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

result::Result<Guard> Guard::open_with_pending(const fs::path& root, bool allow_pending) {
  const fs::path dir = root / "daemon";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(json_forms::os_error_text(ec.value()));

  // No-follow: a link planted at the lock's name must not redirect the lock.
  Fd lock(::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fail(errno_text());
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return fail(errno_text());
  // An existing FIFO or device at that name could be opened too. The test uses the open
  // descriptor, so it judges the very file that gets locked.
  if (!S_ISREG(st.st_mode)) return fail("calibration lock is not a regular file");
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // open_for_return compares with this exact text to tell a busy lock from other failures, so
    // both places must use kBusy.
    if (errno == EWOULDBLOCK) return fail(std::string(kBusy));
    return fail(errno_text());
  }

  if (!allow_pending) {
    // Tested with the lock held, so no other guard can leave a pending file between this test and
    // the opening of the journal.
    if (auto clear = require_no_pending_return(root); !clear) return fail(clear.error());
  }
  // A reconciliation inspects the journal as found before it repairs it.
  const fs::path journal_path = dir / kJournalName;
  auto opened = journal::Journal::open_with(journal_path, /*cut_torn=*/!allow_pending);
  if (!opened) return fail(opened.error());
  // From here the Guard owns the lock; on every earlier return Fd still has it and closes it.
  return Guard(std::move(*opened), dir / kPendingName, journal_path, lock.release());
}

result::Result<Guard> Guard::open_for_return(const fs::path& root) {
  // The steady clock keeps the wait the same length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + kReturnWait;
  for (;;) {
    auto guard = open_with_pending(root, false);
    // Only a busy lock is worth another try; success and other failures go back at once. The
    // deadline is looked at after an attempt, so at least one is made and the last busy error
    // reaches the caller.
    if (guard || guard.error() != kBusy || std::chrono::steady_clock::now() >= deadline)
      return guard;
    std::this_thread::sleep_for(kReturnRetry);
  }
}

result::Result<std::vector<ordered_json>> Guard::reservations() const {
  // Opening does not settle this for good: append_return on this same guard may have stopped
  // halfway and left its file, and a guard opened with allow_pending was never tested.
  if (auto clear = require_no_pending_path(pending_path_); !clear) return fail(clear.error());
  return project(journal_.records());
}

result::Status Guard::append_return(std::string_view kind, ordered_json fields) {
  // Holds the place the record is due to take, one past those present: 5 when there are 4. project
  // builds a summary with the same three keys to compare with a reconciliation's intent, so the
  // two must change together. fields is copied here because the original is moved into the journal
  // below.
  ordered_json intent = {{"kind", kind},
                         {"fields", fields},
                         {"sequence", static_cast<std::uint64_t>(journal_.records().size() + 1)}};

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("system clock is before 1970");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const fs::path dir = daemon_dir();
  // Process id and time keep the name apart from other leftovers, and O_EXCL below refuses it if
  // it exists all the same.
  const fs::path temp = dir / ("calibration-return." + std::to_string(::getpid()) + "-" +
                               std::to_string(nanos) + ".tmp");

  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(errno_text());
    if (!write_all(fd.get(), json_forms::compact(intent) + "\n")) return fail(errno_text());
    // The content must reach the disk before the link gives it its final name, or a crash could
    // leave a pending file that is empty or cut short.
    if (::fsync(fd.get()) != 0) return fail(errno_text());
  }
  // The link fails when a pending-return file exists: one intent at a time.
  if (::link(temp.c_str(), pending_path_.c_str()) != 0) return fail(errno_text());
  // Makes the pending name durable before the journal changes, so that a crash during the append
  // leaves evidence that it had begun.
  if (auto synced = sync_dir(dir); !synced) return synced;
  // The content has two names after the link, so removing this one leaves the pending file in
  // place.
  if (::unlink(temp.c_str()) != 0) return fail(errno_text());

  auto appended = journal_.append(kind, std::move(fields));
  // The pending file stays behind on this path, and ordinary opens, listings and status refuse
  // until it is gone.
  if (!appended) return fail(appended.error());

  // Comes only after the journal has taken the record. The directory sync that follows keeps the
  // removed name from returning after a crash.
  if (::unlink(pending_path_.c_str()) != 0) return fail(errno_text());
  return sync_dir(dir);
}

// ---- files read without a Guard ----

result::Status require_no_pending_path(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling one counts as pending too. Below, ENOENT alone
  // means clear; any other error leaves the state unknown and is refused.
  if (::lstat(path.c_str(), &st) == 0) return fail(std::string(kPendingReturn));
  if (errno == ENOENT) return {};
  return fail(errno_text());
}

result::Status require_no_pending_return(const fs::path& root) {
  return require_no_pending_path(root / "daemon" / kPendingName);
}

// Stops at the first step that fails, reading, the UTF-8 check or parsing, and puts the path
// before that step's text.
result::Result<ordered_json> read(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return fail(path.string() + ": " + text.error());
  if (auto bad = json_forms::utf8_error(*text)) return fail(path.string() + ": " + *bad);
  auto value = json_forms::read(*text);
  if (!value) return fail(path.string() + ": " + value.error());
  return std::move(*value);
}

// Gives null when nothing is pending, an object with an error text when the file cannot be read or
// parsed, and otherwise the parsed content, whose shape is not checked here.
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
  ordered_json value = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return {{"error", "invalid pending terminal intent"}};
  return value;
}

// ---- projection ----

result::Result<std::vector<ordered_json>> project(const std::vector<ordered_json>& records) {
  // Both keyed by id in plain byte order.
  std::map<std::string, ordered_json> live;
  // Keeps a summary of each diagnostic that was returned or resolved after it leaves live, so that
  // a later reconciliation record can be matched with it. A second settlement of the same id
  // replaces the first.
  std::map<std::string, ordered_json> settled;

  for (const ordered_json& r : records) {
    const ordered_json& kind_value = member(r, "kind");
    // Controller records need no id, so they are dealt with before the identity check, and they
    // change neither map.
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
    // Equals live.end() when the id holds no reservation at this point of the replay. A return
    // erases its entry, so the same id can be reserved again later.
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
      // A record without the tag stores null here.
      found->second["active_tag"] = member(r, "active_tag");
    } else if (kind == "calibration-returned") {
      // The evidence has to be an object, but its content is not examined.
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
      // The record repeats its id and devices outside the identity, and the two copies must agree.
      // The same test refuses an id that is still live.
      if (member(identity, "id") != id_value || !json_forms::equal(member(r, "device_ids"), id_array) ||
          member(r, "source") != "external_diagnostic" || found != live.end())
        return fail("invalid external diagnostic reservation");
      ordered_json reservation = r;
      // Diagnostics start as reserved where calibrations start as running, and later state records
      // must pass transition from there.
      reservation["state"] = "reserved";
      live.emplace(id, std::move(reservation));
    } else if (kind == "diagnostic-state") {
      // Without the source test, a diagnostic record could change a calibration reservation that
      // has the same id.
      if (found == live.end() || !is_external(found->second))
        return fail("unknown external diagnostic reservation");
      if (!diagnostic_reservation::transition(text_or_empty(member(found->second, "state")),
                                              text_or_empty(member(r, "state"))))
        return fail("invalid diagnostic reservation state");
      found->second["state"] = member(r, "state");
    } else if (kind == "diagnostic-returned" || kind == "diagnostic-resolved") {
      // A return is accepted only from the returning state, while a resolution hands the current
      // state to validate_resolution to judge.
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
      // The journal's seq is stored as sequence, the name append_return gives it in the pending
      // intent.
      settled.insert_or_assign(
          id, ordered_json{{"kind", kind},
                           {"sequence", member(r, "seq")},
                           {"fields", {{"id", id_value}, {"receipt", member(r, "receipt")}}}});
      // identity refers into this entry, so the erase has to come after the validation that uses
      // it.
      live.erase(found);
    } else if (kind == "diagnostic-reconciled") {
      // The id must have been settled earlier in the replay, and the record must carry an intent
      // equal to that summary.
      auto summary = settled.find(id);
      if (summary == settled.end() || !json_forms::equal(summary->second, member(r, "intent")))
        return fail("reconciliation terminal intent mismatch");
      // A missing step anywhere in the chain gives null, which then goes to
      // validate_reconciliation.
      const ordered_json& identity =
          member(member(member(member(r, "intent"), "fields"), "receipt"), "identity");
      if (auto valid =
              diagnostic_reservation::validate_reconciliation(identity, member(r, "verification"));
          !valid)
        return fail(valid.error());
    } else {
      // An unknown kind fails the whole replay, since skipping it could give a wrong picture of
      // which devices are held.
      return fail("invalid calibration reservation event");
    }
  }

  std::vector<ordered_json> out;
  out.reserve(live.size());
  // The result is therefore ordered by id and not by when each reservation was made.
  for (auto& entry : live) out.push_back(std::move(entry.second));
  return out;
}

// Success is an array, possibly empty, and failure an object with an error text, so a caller can
// tell them apart by type.
ordered_json status(const fs::path& root) {
  if (auto clear = require_no_pending_return(root); !clear) return {{"error", clear.error()}};
  // Without the lock, another process may be in the middle of an append, so a torn end must not be
  // cut here.
  auto opened = journal::Journal::open_with(root / "daemon" / kJournalName, /*cut_torn=*/false);
  if (!opened) return {{"error", opened.error()}};
  auto live = project(opened->records());
  if (!live) return {{"error", live.error()}};
  ordered_json array = ordered_json::array();
  for (ordered_json& reservation : *live) array.push_back(std::move(reservation));
  return array;
}

}  // namespace calibration_reservation
