/*
 * Gathers what can be seen of the machine for one lane and returns it as JSON facts, beside small
 * readers for the boot identity, a process, a log and host tools. observe() reads the markers
 * first, because owner_of() may build its search path from the first marker. The driver and GPU
 * facts then come either from the selected provider or from older text listings, and the model API
 * is asked last. A step that fails shows up as null, false or an error entry, and the later steps
 * still run. No state is kept between calls.
 */
#include "observe/facts.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "observe/probes.h"
#include "platform/device_identity.h"
#include "platform/durable.h"
#include "platform/host_registry.h"
#include "platform/host_root.h"
#include "platform/reads.h"
#include "platform/socket_io.h"
#include "platform/timing.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>

namespace facts {
namespace {

using socket_io::Fd;

// Used both for the seek offset and for the read cap in log_tail(), so the two have to stay the
// same value.
constexpr std::size_t tail_size = 8192;
constexpr const char* tool_path = "/usr/bin:/bin:/usr/sbin:/sbin";

}  // namespace

result::Result<std::string> boot() {
  // Linux keeps the boot identity in one small kernel file; no child needed.
  // Failures keep the "sysctl: " form that status replies carry.
  const auto path = host_root::path("/proc/sys/kernel/random/boot_id");
  const std::string prefix = "sysctl: " + path.string() + ": ";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return result::fail(prefix + text::os_error_text(errno));
  // The kernel file holds a 36-character UUID and a newline, so 4096 bytes is ample and still
  // bounds the read.
  auto data = durable::read_at_most(fd.get(), 4096);
  if (!data) return result::fail(prefix + data.error().text());
  if (auto checked = text::check_utf8(*data); !checked) return result::fail(prefix + checked.error());
  // Trimming drops the closing newline. A blank file is a failure rather than an empty identity,
  // since two empty identities would compare as the same boot.
  const std::string_view id = text::trim(*data);
  if (id.empty()) return result::fail("boot identity unavailable");
  return std::string(id);
}

std::optional<ProcessStat> process_stat(std::int64_t pid) {
  // Process ids start at 1, so zero and negative numbers are answered without touching /proc.
  if (pid < 1) return std::nullopt;
  // The process is a real one whatever machine tree the other facts are
  // read from, so this is the real /proc.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto data = durable::read_at_most(fd.get(), 4096);
  if (!data) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses itself;
  // the fields after the last ")" are plain numbers and letters.
  const auto close = data->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Searching from the end matters: in "42 (a) b) S 1 ..." the last ")" is the one before "S", so
  // the tokens begin with the state. Splitting the whole line on blanks would shift the fields for
  // such a name.
  const auto fields = text::tokens(std::string_view(*data).substr(close + 1));
  // fields[0] is the state (field 3), fields[19] the start time (field 22).
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessStat stat;
  stat.state = fields[0][0];
  const auto& ticks = fields[19];
  // The whole token must be a number that fits 64 bits. Checking `end` as well as `ec` refuses
  // "123x", which from_chars would otherwise read as 123.
  auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), stat.start_time);
  if (ec != std::errc() || end != ticks.data() + ticks.size()) return std::nullopt;
  return stat;
}

nlohmann::ordered_json running_operation(const std::filesystem::path& home) {
  auto opened = durable::open_regular(home / "op.lock");
  if (!opened) return nullptr;
  const int fd = opened->fd.get();
  // Taking the lock is the test: if it succeeds, nobody held it, and it is given back at once so
  // that a starting operation is not kept out. The name in the file is read only when the lock is
  // held, because text left by a finished operation says nothing about the present.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return nullptr;
  }
  auto text = durable::read_rest(fd);
  // An unreadable file, or one that is not text, names no operation.
  if (!text || !text::valid_utf8(*text)) return "serve";
  auto words = text::tokens(*text);
  // The first word is the name, so "update 1234" gives "update"; a held but blank file falls back
  // to "serve".
  return words.empty() ? std::string("serve") : words.front();
}

std::optional<std::string> log_tail(const std::filesystem::path& path) {
  auto opened = durable::open_regular(path);
  if (!opened) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(opened->info.st_size);
  // A log of 10000 bytes is read from offset 1808, one of 500 bytes from 0. Testing the size first
  // keeps the unsigned subtraction from wrapping on a short file.
  const off_t start = size > tail_size ? static_cast<off_t>(size - tail_size) : 0;
  if (::lseek(opened->fd.get(), start, SEEK_SET) < 0) return std::nullopt;
  auto data = durable::read_at_most(opened->fd.get(), tail_size);
  if (!data) return std::nullopt;
  // The window can begin in the middle of a multi-byte character, so the text is repaired rather
  // than rejected.
  return text::lossy_utf8(*data);
}

result::Result<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  reads::Command command(program);
  for (const auto& a : args) command.arg(a);
  // Replaces the PATH the service itself was started with, so what a tool finds does not depend on
  // how the service was launched.
  command.env("PATH", tool_path);
  auto text = reads::host_text_until(command, timing::after(timing::Limit::host_tool));
  if (!text) return result::fail(program + ": " + text.error().message);
  return std::move(text).value();
}

// The closing text is searched for only after the opening one, so an earlier match is ignored and
// both may be the same string, such as a quote. With "[" and "]", "a] [b] c" gives "b". Nothing
// between the two gives an empty string, while a missing delimiter gives nothing.
std::optional<std::string> between(std::string_view text, std::string_view opening,
                                   std::string_view closing) {
  const std::size_t open = text.find(opening);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t from = open + opening.size();
  const std::size_t close = text.find(closing, from);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, close - from));
}

std::filesystem::path tmp_root() {
  const char* root = std::getenv(tmp_root_variable);
  // An empty variable counts as unset; an empty path would make the marker paths relative to the
  // working directory.
  return (root && *root) ? std::filesystem::path(root) : std::filesystem::path("/tmp");
}

namespace {

using json_forms::member;

constexpr std::size_t marker_limit = 1024;

using json_forms::is_true;

bool alive(std::int64_t pid) {
  // A pid beyond the kernel's range names no process (and must never be
  // truncated into one that does).
  if (pid < 1 || pid > 2147483647) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
  // belongs to another user, so it counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A legacy marker's text, read the way ownership markers are: no link
// followed, no blocking open (a FIFO placed there cannot stall the status
// computation, which holds the daemon lock), a regular file of at most 1024
// bytes of UTF-8. Anything else is unreadable.
std::optional<std::string> legacy_marker_text(const std::filesystem::path& path) {
  auto opened = durable::open_regular(path, durable::Links::refuse);
  if (!opened || opened->info.st_size > static_cast<off_t>(marker_limit)) return std::nullopt;
  // The size test above reflects the moment of opening; passing the limit again covers a file that
  // grows before it is read.
  auto data = durable::read_rest(opened->fd.get(), marker_limit);
  if (!data || !text::valid_utf8(*data)) return std::nullopt;
  return std::move(data).value();
}

// Keeps the keys of a parsed marker, with null for the unknown ones, so that a reader of the
// entries meets one shape.
ordered_json unreadable_marker() {
  return {{"pid", nullptr}, {"tag", nullptr}, {"alive", false}, {"invalid", true}};
}

// With a selected provider, the two files named after its id are examined first and then the two
// shared ones; an absent file is skipped and an unreadable one is listed as invalid. Without a
// selection only the shared files are examined, and an unreadable one is left out. The order is
// part of the result, because owner_of() takes the tag of the first entry.
ordered_json markers_of(const std::filesystem::path& root, std::optional<std::uint64_t> selected) {
  const auto guard_path = root / "pemkora-gpu.lock";
  const auto quarantine_path = root / "pemkora-tinygrad-quarantine";
  std::vector<std::filesystem::path> paths;
  std::string registry_token;
  if (selected) {
    const auto hex = text::hex16(*selected);
    paths.push_back(root / ("pimlax-device.lock." + hex));
    paths.push_back(root / ("pimlax-device-quarantine." + hex));
    // The id that names the files must also appear inside them, which ties a marker's text to the
    // device its name claims.
    registry_token = "registry_id=0x" + hex;
  }
  paths.push_back(guard_path);
  paths.push_back(quarantine_path);

  ordered_json markers = ordered_json::object();
  for (const auto& path : paths) {
    const auto key = text::lossy_utf8(path.native());
    if (path == guard_path) {
      const auto guard = device_identity::compatibility_guard(path);
      // A recognised compatibility guard is not an owner: it is left out when a provider is
      // selected and listed under its own flag otherwise. When the check fails or says no, the
      // file goes on to be read like the other markers.
      if (guard && *guard) {
        if (selected) continue;
        markers[key] = {{"pid", nullptr}, {"tag", nullptr}, {"alive", false}, {"compatibility_guard", true}};
        continue;
      }
    }
    if (selected) {
      struct stat st {};
      // lstat looks at the entry itself, so a link whose target is gone still counts as present.
      // Only ENOENT means that no marker exists; after another error its presence is unknown, and
      // it is reported as unreadable.
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) markers[key] = unreadable_marker();
        continue;
      }
      const auto text = device_identity::ownership_file(path);
      if (!text) {
        markers[key] = unreadable_marker();
        continue;
      }
      const auto words = text::tokens(*text);
      // The first word is the pid and the second the tag: "4321 nightly registry_id=0x..." gives
      // pid 4321 and tag "nightly". A pid below 1 is discarded, which makes the entry invalid and
      // not alive.
      auto pid = words.empty() ? std::nullopt : text::signed_decimal(words[0]);
      if (pid && *pid < 1) pid.reset();
      // A plain number set on every path (0, no process, when there is no
      // pid), used wherever the pid is read: GCC cannot follow an optional's
      // payload through alive() or the JSON library's conversions.
      const std::int64_t pid_number = pid.value_or(0);
      // Once a provider is selected, a shared file holding an ordinary marker is invalid even if
      // its pid and token are good, because ownership then belongs in the files named after the
      // device.
      const bool legacy_path = path == guard_path || path == quarantine_path;
      const bool has_token = std::find(words.begin(), words.end(), registry_token) != words.end();
      markers[key] = {{"pid", pid ? ordered_json(pid_number) : ordered_json()},
                      {"tag", words.size() >= 2 ? ordered_json(words[1]) : ordered_json()},
                      {"alive", alive(pid_number)},
                      {"invalid", legacy_path || !pid || !has_token}};
      continue;
    }
    const auto text = legacy_marker_text(path);
    // A missing file and an unreadable one are treated alike here: neither produces an entry.
    if (!text) continue;
    const auto words = text::tokens(*text);
    // A zero or negative number is kept in the entry as written, unlike above; alive() then
    // answers false for it.
    const auto pid = words.empty() ? std::nullopt : text::signed_decimal(words[0]);
    const std::int64_t pid_number = pid.value_or(0);
    markers[key] = {{"pid", pid ? ordered_json(pid_number) : ordered_json()},
                    {"tag", words.size() >= 2 ? ordered_json(words[1]) : ordered_json()},
                    {"alive", alive(pid_number)}};
  }
  return markers;
}

// Owner state directories under the tmp root. Anyone can create a "pmx-"
// directory there, so only a directory and socket of the service's own user
// are candidates (and the broker's peer credentials are checked again when
// it is asked).
std::vector<std::filesystem::path> owner_candidates(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  const uid_t self = ::geteuid();
  std::error_code ec;
  // If the root cannot be opened, `ec` is set and the loop does not run, so the result is an empty
  // list and no exception.
  std::filesystem::directory_iterator it(root, ec);
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto name = text::lossy_utf8(it->path().filename().native());
    if (!name.starts_with("pmx-")) continue;
    struct stat dir {};
    // lstat refuses a link that merely carries the "pmx-" name, even when it points to a directory
    // of this user.
    if (::lstat(it->path().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != self) continue;
    const auto socket = it->path() / "control.sock";
    struct stat sock {};
    if (::stat(socket.c_str(), &sock) != 0 || !S_ISSOCK(sock.st_mode) || sock.st_uid != self) continue;
    found.push_back(socket);
  }
  // Directory order is unspecified; sorting makes the order in which brokers are contacted
  // repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

// An active session names its broker's socket, so that one is asked directly. Otherwise the first
// marker's tag gives an events path, and the candidate broker that reports the same path is the
// owner. Without a usable tag or evidence root the answer is null.
ordered_json owner_of(const ordered_json& profile, const ordered_json& active, const ordered_json& markers,
                      const std::filesystem::path& root) {
  const auto& socket = member(active, "socket");
  if (socket.is_string())
    return probes::owner_status_until(socket.get<std::string>(), timing::after(timing::Limit::probe));
  const auto& evidence_root = member(profile, "evidence_root");
  // The emptiness test must come first, since front() on an empty object is undefined.
  if (markers.empty() || !member(markers.front(), "tag").is_string() || !evidence_root.is_string())
    return nullptr;
  // With evidence root "/srv/e" and tag "t1" this is "/srv/e/evidence/t1/native.stdout".
  auto events = std::filesystem::path(evidence_root.get<std::string>()) / "evidence" /
                markers.front()["tag"].get<std::string>() / "native.stdout";
  std::error_code ec;
  // The path is compared with the broker's as an exact string, so links are resolved first. If
  // that fails, for instance because the file does not exist, the path is used as built.
  auto canonical = std::filesystem::canonical(events, ec);
  if (!ec) events = canonical;
  // The user id is passed because these sockets were found by a scan, not named by a session. The
  // second half of the pair is the broker's reply; the first, its socket path, is not needed.
  return probes::probe_owners(owner_candidates(root), events, timing::after(timing::Limit::probe),
                              ::geteuid())
      .second;
}

ordered_json failed_dext(std::optional<std::uint64_t> selected, const std::string& error) {
  return {{"active", false},
          {"version", nullptr},
          {"cdhash", nullptr},
          {"registry_id", nullptr},
          {"provider_registry_id", selected ? ordered_json("0x" + text::hex16(*selected)) : ordered_json()},
          {"ok", false},
          {"error", error}};
}

// Splits at "\n" and drops a "\r" directly before it. "a\r\nb\n" gives "a", "b" and a last empty
// line, and empty text gives one empty line. The results are views, so the text must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto eol = text.find('\n', pos);
    auto line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (eol != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return lines;
}

// The single-board layout knows one GPU and reads the driver the old way:
// the extension list, the driver node listing and the PCI device listing.
void legacy_driver_facts(const ordered_json& profile, Observation& out) {
  // The lines kept below are views into this text, so it has to live as long as they are used.
  const auto extensions = host_registry::system_extensions();
  if (!extensions) {
    out.dext = failed_dext(std::nullopt, "/usr/bin/systemextensionsctl: " + extensions.error());
    return;
  }
  const auto& named = member(profile, "dext_bundle_id");
  const std::string bundle =
      named.is_string() ? named.get<std::string>() : std::string(device_identity::fixed_driver_bundle_id);
  std::vector<std::string_view> kept;
  // The " (" after the id keeps a longer id with the same beginning from matching: "a.b (" is not
  // found in "a.b.c (1.0/5)".
  for (auto line : lines_of(*extensions))
    if (line.find(bundle + " (") != std::string_view::npos) kept.push_back(line);
  std::string_view chosen;
  // One bundle can have several lines. The enabled one is preferred; failing that, the first line
  // still supplies a version, with `active` false.
  auto enabled = std::find_if(kept.begin(), kept.end(), [](std::string_view l) {
    return l.find("[activated enabled]") != std::string_view::npos;
  });
  if (enabled != kept.end())
    chosen = *enabled;
  else if (!kept.empty())
    chosen = kept.front();
  const bool active = chosen.find("[activated enabled]") != std::string_view::npos;
  std::optional<std::int64_t> version;
  // The build number follows the slash: "a.b (1.0/57) [activated enabled]" gives 57. Starting at "
  // (" keeps a slash earlier in the line from being taken.
  if (const auto open = chosen.find(" ("); open != std::string_view::npos)
    if (const auto v = between(chosen.substr(open), "/", ")")) version = text::signed_decimal(*v);

  const auto driver = host_registry::driver_nodes();
  if (!driver) {
    out.dext = failed_dext(std::nullopt, "ioreg: " + driver.error());
    return;
  }
  std::optional<std::string> registry_id;
  // The search starts at the driver's name so that the id of a node listed before it is not picked
  // up. A value without the "0x" prefix is dropped.
  if (const auto at = driver->find("PimlaxDriver"); at != std::string::npos) {
    registry_id = between(std::string_view(*driver).substr(at), "IOUserService, id ", ",");
    if (registry_id && !(registry_id->size() >= 2 && registry_id->starts_with("0x"))) registry_id.reset();
  }
  const auto cdhash = between(*driver, "\"IOUserServerCDHash\" = \"", "\"");

  const auto& want_version = member(profile, "dext_version");
  const auto& want_cdhash = member(profile, "dext_cdhash");
  // An unsigned number above INT64_MAX is ruled out before the conversion, which would otherwise
  // turn it negative and let it equal a negative version.
  const bool version_matches = version && want_version.is_number_integer() &&
                               !(want_version.is_number_unsigned() &&
                                 want_version.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) &&
                               want_version.get<std::int64_t>() == *version;
  // Each fact must be present and agree with the profile; a profile without a version or cdhash
  // therefore never yields ok.
  const bool ok = version && active && version_matches && cdhash && want_cdhash.is_string() &&
                  want_cdhash.get_ref<const std::string&>() == *cdhash && registry_id;
  out.dext = {{"active", active},
              {"version", version ? ordered_json(*version) : ordered_json()},
              {"cdhash", cdhash ? ordered_json(*cdhash) : ordered_json()},
              {"registry_id", registry_id ? ordered_json(*registry_id) : ordered_json()},
              {"ok", ok}};

  const auto pci = host_registry::pci_devices();
  if (!pci) {
    // Replaces the driver facts set just above, so a failed PCI listing appears as an error and
    // not merely as an absent GPU.
    out.dext = failed_dext(std::nullopt, "ioreg: " + pci.error());
    return;
  }
  std::string_view rest = *pci;
  std::vector<std::string_view> blocks;
  // Cuts the listing at the mark ioreg draws before each node, so the vendor and device ids tested
  // below must come from the same node.
  for (std::size_t at; (at = rest.find("+-o ")) != std::string_view::npos;) {
    blocks.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 4);
  }
  blocks.push_back(rest);
  for (auto block : blocks) {
    // ioreg prints these values as little-endian bytes: <02100000> is 0x1002 and <51750000> is
    // 0x7551, the pair reported below as "1002:7551".
    if (block.find("\"vendor-id\" = <02100000>") == std::string_view::npos ||
        block.find("\"device-id\" = <51750000>") == std::string_view::npos)
      continue;
    std::uint64_t link = 0;
    if (const auto status = between(block, "\"IOPCIExpressLinkStatus\" = ", "\n")) {
      std::string_view digits = text::trim(*status);
      // from_chars does not accept a leading plus sign. A value that still fails to parse leaves
      // `link` at 0, which shows as "PCIe Gen0 x0".
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) link = v;
    }
    // The low four bits of the link status are the speed and the next six the width: 67 is 0x43,
    // so 67 & 0xF is 3 and 67 >> 4 is 4, giving "PCIe Gen3 x4".
    out.gpu = {{"name", "AMD Radeon AI PRO R9700"},
               {"pci", "1002:7551"},
               {"link", "PCIe Gen" + std::to_string(link & 0xF) + " x" + std::to_string((link >> 4) & 0x3F)},
               {"thunderbolt", block.find("\"IOPCITunnelled\" = Yes") != std::string_view::npos}};
    break;
  }
}

bool api_up(const ordered_json& active) {
  if (active.is_null()) return false;
  // One deadline covers both requests, so a slow internal endpoint leaves less time for the public
  // one.
  const auto deadline = timing::after(timing::Limit::probe);
  const bool shared = is_true(member(active, "shared_api")) || is_true(member(active, "api_shared"));
  // A shared API in front of a native server needs both to answer. The internal server is checked
  // first, against the owner's pid and by model id alone.
  if (shared && is_true(member(active, "native_http")) &&
      !probes::http_endpoint_ok(member(active, "model"), member(active, "internal_url"),
                                member(active, "owner_pid"), deadline, nullptr))
    return false;
  const auto& configured = member(member(active, "configuration"), "name");
  // A shared API is asked for the configuration's name when there is one. Its entry is also
  // compared with the session, which is passed as the expectation only in this case.
  const auto& model = shared && configured.is_string() ? configured : member(active, "model");
  return probes::http_endpoint_ok(model, member(active, "url"), member(active, "http_pid"), deadline,
                                  shared ? &active : nullptr);
}

}  // namespace

Observation observe(const ordered_json& profile, const ordered_json& active,
                    std::optional<std::uint64_t> registry_id) {
  Observation out;
  const auto root = tmp_root();
  out.markers = markers_of(root, registry_id);
  out.owner = owner_of(profile, active, out.markers, root);
  if (registry_id) {
    auto facts = device_identity::selected_host_facts(profile, *registry_id);
    if (facts) {
      out.dext = std::move(facts->first);
      out.gpu = std::move(facts->second);
    } else {
      // `gpu` keeps its default null here, so a failed look does not claim a GPU.
      out.dext = failed_dext(registry_id, facts.error());
    }
  } else {
    legacy_driver_facts(profile, out);
  }
  out.api_up = api_up(active);
  return out;
}

}  // namespace facts
