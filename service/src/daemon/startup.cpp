/*
 * Turns the command line into a running daemon. `resolve` settles the paths and the registry id in
 * a Resolved, which the later steps take unchanged. For serving, the order is `check_directories`,
 * `claim`, `open_daemon`, `serve`: the folders are checked before anything is kept in them, and
 * the lock is held before the journal is opened. `serve` binds the socket and hands the Daemon to
 * `resume`; from there on the record is shared between threads and is read or changed under its
 * mutex.
 */
#include "daemon/startup.h"

#include "base/json_forms.h"
#include "mcp/listener.h"
#include "observe/facts.h"
#include "ops/handler.h"
#include "platform/device_identity.h"
#include "platform/durable.h"
#include "server/server.h"
#include "store/journal.h"
#include "store/zunor_paths.h"
#include "workers/worker.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

namespace startup {
namespace {

constexpr const char* kRegistryIdOption = "--registry-id";

// A clock set before 1970 gives a negative count; it becomes 0 here, since the cast would turn it
// into a huge unsigned number.
std::uint64_t now_seconds() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Absence is a success holding an empty optional, so the caller can tell it from a bad value.
// Unlike `option`, which takes the first match, a repeated option is refused even when both values
// agree: "--registry-id 5 --registry-id 5" fails.
result::Result<std::optional<std::uint64_t>> registry_from_args(const Args& args) {
  const auto count = std::count(args.begin(), args.end(), kRegistryIdOption);
  if (count == 0) return std::optional<std::uint64_t>{};
  auto at = std::find(args.begin(), args.end(), kRegistryIdOption);
  // The count is at least 1 here, so `at` is a real element and std::next may be taken. An option
  // that is the last argument has no value and fails too.
  if (count > 1 || std::next(at) == args.end())
    return result::fail("--registry-id requires one nonzero provider ID");
  auto id = device_identity::parse_registry_id(*std::next(at));
  if (!id) return result::fail(id.error());
  return std::optional<std::uint64_t>{*id};
}

}  // namespace

// Compares whole arguments, so "--home=/x" does not match "--home". A trailing option reads as
// absent: {"serve", "--home"} falls back to the default home without an error.
std::optional<std::string> option(const Args& args, std::string_view name) {
  auto at = std::find(args.begin(), args.end(), name);
  if (at == args.end() || std::next(at) == args.end()) return std::nullopt;
  return *std::next(at);
}

result::Result<Resolved> resolve(const Args& args) {
  Resolved where;
  auto root = zunor_paths::support_root();
  if (!root) return result::fail(root.error());
  where.support_root = *root;

  if (auto home = option(args, "--home")) {
    where.home = *home;
  } else {
    // The default home is looked up only without --home, so a failure to find it cannot stop a
    // start that names its own.
    auto daily = zunor_paths::daily_home();
    if (!daily) return result::fail(daily.error());
    where.home = *daily;
  }

  auto from_args = registry_from_args(args);
  if (!from_args) return result::fail(from_args.error());
  auto from_env = device_identity::registry_from_env();
  if (!from_env) return result::fail(from_env.error());
  // Both sources may be set as long as they agree: 5 and 5 pass, 5 and 6 are refused rather than
  // one silently winning.
  if (*from_args && *from_env && **from_args != **from_env)
    return result::fail("--registry-id differs from PIMLAX_REGISTRY_ID");
  where.registry_id = *from_args ? *from_args : *from_env;

  if (where.registry_id) {
    // Computed even when --socket overrides it: an unusable per-device path
    // is still an error.
    auto per_device = device_identity::control_socket(where.home, *where.registry_id);
    if (!per_device) return result::fail(per_device.error());
    where.socket = *per_device;
  } else {
    where.socket = where.support_root / "daemon/control.sock";
  }
  if (auto given = option(args, "--socket")) {
    where.socket = *given;
    where.socket_given = true;
  }

  const auto& s = where.socket;
  // An empty path and "/" have no folder of their own to hold the journal, so the default daemon
  // folder stands in. A --socket of /run/x/c.sock gives /run/x; a bare c.sock has an empty parent,
  // which leaves `daemon_dir` empty and the journal path relative to the working directory.
  const bool parentless = s.empty() || s == s.root_path();
  where.daemon_dir = parentless ? where.support_root / "daemon" : s.parent_path();
  return where;
}

// Starts at 1 to pass over the mode word, and stops for good at the first "--" argument: {"call",
// "status", "--by", "x"} gives ("status", "{}"), while {"call", "--by", "x", "status"} gives none.
// The parameter text is not parsed here.
std::optional<std::pair<std::string, std::string>> call_operation(const Args& args) {
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size() && args[i].rfind("--", 0) != 0; ++i) positional.push_back(args[i]);
  if (positional.size() == 1) return std::pair{positional[0], std::string("{}")};
  if (positional.size() == 2) return std::pair{positional[0], positional[1]};
  return std::nullopt;
}

namespace {

// `claim` and `serve` both take their answer from here, so the lock and the bind treat the folder
// by the same rule.
server::Directory socket_directory(const Resolved& where) {
  return where.socket_given ? server::Directory::given : server::Directory::derived;
}

}  // namespace

namespace {

// A socket folder named on the command line that is this user's own real
// folder, not shared (no sticky bit), and open to group or others is made
// owner-only: naming it asks the service to keep its files there, and
// nothing is kept in it before this. Through a descriptor that follows no
// link, so a link swapped in at the name is never narrowed; a link, a
// sticky folder or another user's stays as it is and the check refuses it.
result::Status narrow_given_folder(const std::filesystem::path& dir) {
  socket_io::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // A folder that cannot be opened, be it missing or a link, is no failure at this point;
  // `check_directories` goes on to judge it and words the refusal.
  if (!folder || ::fstat(folder.get(), &info) != 0) return {};
  // Only write bits for group or others call for a change: 0755 is left as it is, while 0775
  // becomes 0700.
  if (info.st_uid != ::geteuid() || (info.st_mode & S_ISVTX) != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return {};
  // Works on the folder already opened and examined, not on its name, so the mode change lands on
  // the very folder whose owner was checked.
  if (::fchmod(folder.get(), 0700) != 0)
    return result::fail("daemon directory " + dir.string() +
                        " cannot be made owner-only: " + std::strerror(errno) + "; refusing to serve");
  return {};
}

}  // namespace

// Narrowing has to come first: a folder of the user's own that others may write to would otherwise
// be refused below instead of being put right. A derived folder is never changed, just checked.
result::Status check_directories(const Resolved& where) {
  if (where.socket_given && !where.daemon_dir.empty())
    if (auto narrowed = narrow_given_folder(where.daemon_dir); !narrowed) return narrowed;
  // The daemon directory is the socket's own directory.
  const std::pair<const char*, std::filesystem::path> kept[] = {
      {"data root", where.support_root},
      {"daemon directory", where.daemon_dir},
  };
  for (const auto& [role, dir] : kept) {
    if (dir.empty()) continue;
    // A value here is the reason for refusal, worded to follow the folder's name; none means the
    // folder passes. The data root comes first, so it is the one named when both fail.
    auto why = durable::foreign_directory(dir);
    if (!why) continue;
    // What is wrong is the folder at the link's end; the link is why a named
    // folder was not made owner-only, so the line says both.
    struct stat entry {};
    // lstat looks at the entry itself; stat would follow the link and never report one.
    if (::lstat(dir.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
      std::string named =
          where.socket_given && dir == where.daemon_dir
              ? " (a folder reached through a link is not made owner-only: name the folder itself)"
              : "";
      why = "is a link to a folder that " + *why + named;
    }
    return result::fail(std::string(role) + " " + dir.string() + " " + *why + "; refusing to serve");
  }
  return {};
}

result::Result<socket_io::Fd> claim(const Resolved& where) {
  return server::claim(where.socket, socket_directory(where));
}

result::Result<Daemon> open_daemon(const Resolved& where, const Args& args) {
  // Empty arguments count as not serving, so the journal's tail is then left uncut.
  const bool serving = !args.empty() && args[0] == "serve";
  auto journal = journal::Journal::open_with(where.daemon_dir / "journal.jsonl", serving);
  if (!journal) return result::fail(journal.error());

  // Designated initializers must follow the order in which Daemon declares its members, so a new
  // member goes in at its own place. The two registry ids start out equal. `observe` and
  // `live_registry` are held as callables, and handlers reach them through the record rather than
  // by name.
  Daemon daemon{.registry_id = where.registry_id,
                .selected_registry_id = where.registry_id,
                .home = where.home,
                .daemon_dir = where.daemon_dir,
                .python = option(args, "--python").value_or("/usr/bin/python3"),
                .epoch = Daemon::make_epoch(now_seconds(), static_cast<long>(::getpid())),
                .journal = std::move(journal).value(),
                .repo = {},
                .last_observed = {},
                .metal_cache = {},
                .observe = facts::observe,
                .live_registry = device_identity::live_registry,
                .revision = 0,
                .other_journals = {},
                .kept_settlements = {},
                .files_at_op_start = std::nullopt};
  if (auto repo = option(args, "--repo")) daemon.repo = std::filesystem::path(*repo);
  return daemon;
}

// "+08080" loses its sign and then builds 0, 8, 80, 808, 8080. A lone "+" and an empty text have
// no digits and fail.
result::Result<std::uint16_t> mcp_port(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Any number of leading zeros is still a 16-bit decimal; only the value
  // is bounded.
  std::uint32_t value = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    // Testing the value before it grows keeps it from overflowing: the largest one multiplied is
    // 65535, giving at most 655359. "70000" passes the loop and is caught by the range test after
    // it; "655360" is marked invalid at its last digit.
    if (c < '0' || c > '9' || value > 65535)
      valid = false;
    else
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!valid || value == 0 || value > 65535) return result::fail("--mcp-http-port requires 1..65535");
  return static_cast<std::uint16_t>(value);
}

// Reads the journal without locking, so the caller must hold the mutex once the record is shared.
std::optional<InFlight> in_flight_at_start(const Daemon& daemon) {
  auto start = daemon.journal.in_flight();
  if (!start) return std::nullopt;
  InFlight found;
  // A missing op_id becomes a JSON null, which then matches just those records whose own op_id
  // equals null; a record without the key is passed over.
  const auto op_id = start->contains("op_id") ? (*start)["op_id"] : nlohmann::ordered_json();
  if (op_id.is_string()) found.op_id = op_id.get<std::string>();
  // The newest "op-pid" of that operation: among its own records when its id
  // is a text, else among every "op-pid". An unreadable one counts as none.
  const auto take = [&](const nlohmann::ordered_json& record) {
    auto kind = record.find("kind");
    auto id = record.find("op_id");
    if (kind == record.end() || *kind != "op-pid" || id == record.end() || !json_forms::equal(*id, op_id))
      return true;
    auto pid = record.find("pid");
    // An unsigned value above INT64_MAX would turn negative in the signed pid, so it counts as
    // unreadable.
    const bool fits = pid != record.end() && pid->is_number_integer() &&
                      !(pid->is_number_unsigned() && pid->get<std::uint64_t>() > INT64_MAX);
    if (fits) found.pid = pid->get<std::int64_t>();
    const auto identity = worker::recorded_process(record);
    found.boot = identity.boot;
    found.start_time = identity.start_time;
    // False ends the search at the newest match even if its pid was unreadable. With pid 100
    // followed by pid "x", the result has no pid; it does not fall back to 100, which belongs to
    // an older process.
    return false;
  };
  if (op_id.is_string()) {
    auto mine = daemon.journal.of_op(op_id.get<std::string>());
    // The walk runs from the back, and `take` does all the work in the loop condition. If the
    // records cannot be had, the op_id is still returned, without a process.
    if (mine)
      for (auto it = mine->rbegin(); it != mine->rend() && take(*it); ++it) {
      }
  } else {
    (void)daemon.journal.newest_first("op-pid", take);
  }
  return found;
}

// Errors stay off standard output, so a program reading it gets JSON or nothing. Code 3 sets a
// failed command apart from the 2 that `serve` gives.
int print_result(const result::Result<nlohmann::ordered_json>& outcome) {
  if (!outcome) {
    std::cerr << outcome.error() << std::endl;
    return 3;
  }
  std::cout << json_forms::pretty(*outcome) << std::endl;
  return 0;
}

result::Result<DaemonHandle> resume(Daemon daemon) {
  // One state record of any age is enough to skip this, so a restart does not overwrite the point
  // from which changes are judged.
  if (!daemon.journal.has("state")) {
    nlohmann::ordered_json baseline = {{"files", journal::watched_fingerprints(daemon.home)},
                                       {"baseline", true}};
    auto appended = daemon.journal.append("state", std::move(baseline));
    if (!appended) return result::fail(appended.error());
  }

  // Runs while this function is the sole owner of the record, hence without a lock, and before the
  // search for an operation in flight, which then reads the journal as this step left it.
  worker::settle_interrupted_calibrations(daemon);
  auto shared = std::make_shared<SharedDaemon>(std::move(daemon));

  std::optional<InFlight> in_flight;
  {
    // The inner block gives the mutex back before the watcher starts, as it receives the same
    // shared record.
    locking::Lock lock(shared->mutex);
    in_flight = in_flight_at_start(shared->daemon);
  }
  if (in_flight) {
    std::optional<worker::Process> process;
    // Without a pid the watcher still starts, with the op_id and no process to look at.
    if (in_flight->pid) process = worker::Process{*in_flight->pid, in_flight->boot, in_flight->start_time};
    worker::start_watcher(shared, in_flight->op_id, std::move(process));
  }
  return shared;
}

Exit serve(Daemon daemon, const Resolved& where, const Args& args) {
  // Binding comes before `resume`, so a start that cannot have the socket adds no baseline record
  // and starts no watcher.
  auto listener = server::bind(where.socket, socket_directory(where));
  if (!listener) return {2, listener.error()};
  std::cerr << "pimlax-service on " << where.socket.string() << std::endl;

  auto resumed = resume(std::move(daemon));
  if (!resumed) return {2, resumed.error()};
  DaemonHandle shared = std::move(resumed).value();

  if (auto port_text = option(args, "--mcp-http-port")) {
    auto port = mcp_port(*port_text);
    if (!port) return {2, port.error()};
    std::filesystem::path daemon_dir;
    {
      // `resume` may have started a watcher on this record, so even this short read takes the
      // mutex; the copied path is then used without it.
      locking::Lock lock(shared->mutex);
      daemon_dir = shared->daemon.daemon_dir;
    }
    // The endpoint and the accept loop below both answer through `handler::handle`, so one mutex
    // orders their requests. Each lambda holds its own handle, which keeps the record alive as
    // long as it may be called.
    mcp_http::start(daemon_dir, *port,
                    [shared](const protocol::Request& request) { return handler::handle(*shared, request); });
  }

  auto served = server::serve(
      std::move(listener).value(),
      [shared](const protocol::Request& request) { return handler::handle(*shared, request); }, {},
      where.socket);
  if (!served) return {2, served.error()};
  return {0, ""};
}

}  // namespace startup
