/*
 * Reads, edits and rewrites the JSON file that says which writers may use each lane. An edit loads
 * the whole file into a map, changes one lane's list and hands the map to write, which puts a
 * finished temporary file in the old one's place. Failures travel back as LaneOwnersError values
 * with the operation, path and errno, and a failed load ends the edit before anything is written.
 */
#include "agents/lane_owners.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "records/outside_json.h"
#include "runtime/small_file.h"
#include "runtime/zunor_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

std::string LaneOwnersError::text() const {
  switch (kind) {
    case Case::malformed:
      return "malformed";
    case Case::invalidName:
      return "invalidName";
    case Case::file:
      break;
  }
  return operation + " " + path + ": " + std::strerror(number);
}

namespace LaneOwners {

namespace {

// A bare file name has an empty parent, which lstat and open would reject, so the current folder
// stands in for it.
std::string directoryOf(const std::string& file) {
  const std::string parent = fs::path(file).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Creates the folder and any missing parents, each owner-only whatever the
// file-creation mask.
std::optional<LaneOwnersError> createFolders(const std::string& directory) {
  std::vector<fs::path> missing;
  // Walks upwards to the first entry that exists. For /a/b/c with only /a present it collects
  // /a/b/c and then /a/b, and the reverse loop below creates /a/b first.
  for (fs::path p = directory; !p.empty(); p = p.parent_path()) {
    struct stat info {};
    if (lstat(p.c_str(), &info) == 0) break;
    missing.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the folder since the walk.
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return LaneOwnersError::file("mkdir", *it, errno);
    if (chmod(it->c_str(), 0700) != 0) return LaneOwnersError::file("chmod", *it, errno);
  }
  return std::nullopt;
}

std::optional<LaneOwnersError> writeAll(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so EIO is reported instead of a stale number, and the
    // loop cannot spin without progress.
    if (n <= 0) return LaneOwnersError::file("write", path, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& lanes() {
  static const std::vector<std::string> value{"llm", "sd", "torch"};
  return value;
}

const std::vector<std::string>& knownWriters() {
  static const std::vector<std::string> value{"operator", "claude", "sd-agent", "pytorch-agent", "codex"};
  return value;
}

const std::string& path() {
  // The service's data root, found like the daily home: from the account,
  // not from HOME.
  static const std::string value = ZunorPaths::defaultRoot(ZunorPaths::accountHome()) + "/daemon/owners.json";
  return value;
}

std::string path(const std::optional<std::string>& forDaemonSocket) {
  // An empty socket path counts as none. A socket at /x/control.sock gives /x/owners.json.
  if (!forDaemonSocket || forDaemonSocket->empty()) return path();
  return (fs::path(*forDaemonSocket).parent_path() / "owners.json").string();
}

Expected<LaneOwnersMap, LaneOwnersError> load(const std::string& at) {
  int error = 0;
  const auto bytes = readSmallRegularFile(at, largestHomeFile, &error);
  if (!bytes) {
    if (error == ENOENT) return LaneOwnersMap{};
    return LaneOwnersError::file("read", at, error);
  }

  // The parser rejects broken UTF-8 as well.
  const json value = records::parseOutsideJSON(*bytes);
  if (value.is_discarded() || !value.is_object()) return LaneOwnersError::malformed();
  LaneOwnersMap out;
  for (const auto& [key, member] : value.items()) {
    std::vector<std::string> writers;
    // A lone string is read as a list of one writer, and the next write stores it as an array.
    if (member.is_string()) {
      writers.push_back(member.get<std::string>());
    } else if (member.is_array()) {
      for (const auto& element : member) {
        if (!element.is_string()) return LaneOwnersError::malformed();
        writers.push_back(element.get<std::string>());
      }
    } else {
      // One value of the wrong type refuses the whole file. Skipping it would make the next edit
      // drop that key from disk.
      return LaneOwnersError::malformed();
    }
    out[key] = std::move(writers);
  }
  return out;
}

bool isValidName(std::string_view name) {
  // Never a leading "-": a tool would read the name as a flag.
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool removalLocksLane(const std::vector<std::string>& writers, std::string_view removing) {
  if (removing == "operator") return true;
  // An empty list also gives true. With "codex" as the name to remove, a list of only "codex"
  // gives true and "operator" with "codex" gives false. edit does not ask this itself, so a caller
  // that wants to warn must do so first.
  return std::all_of(writers.begin(), writers.end(), [&](const std::string& w) { return w == removing; });
}

Expected<LaneOwnersMap, LaneOwnersError> edit(const std::string& lane, const std::string& writer, bool add,
                                              const std::string& at) {
  if (!isValidName(writer)) return LaneOwnersError::invalidName();
  auto loaded = load(at);
  if (!loaded) return loaded.error();
  LaneOwnersMap owners = std::move(loaded).value();
  // Indexing creates a lane that is not there yet. Removing the last writer keeps the key with an
  // empty list.
  std::vector<std::string>& holders = owners[lane];
  if (add) {
    if (std::find(holders.begin(), holders.end(), writer) == holders.end()) holders.push_back(writer);
  } else {
    std::erase(holders, writer);
  }
  if (auto failed = write(owners, at)) return *failed;
  return owners;
}

std::optional<LaneOwnersError> write(const LaneOwnersMap& owners, const std::string& to) {
  const std::string directory = directoryOf(to);
  struct stat info {};
  // Only folders made here get owner-only rights; one that already exists keeps its mode.
  if (lstat(directory.c_str(), &info) != 0) {
    if (auto failed = createFolders(directory)) return failed;
  }

  json object = json::object();
  for (const auto& [key, writers] : owners) object[key] = writers;
  // Keys come out sorted, compact.
  const std::string bytes = object.dump(-1, ' ', false, json::error_handler_t::replace);

  const std::string temporary = to + ".tmp-" + std::to_string(getpid());
  // Clears a leftover from an earlier process that had the same process ID; otherwise O_EXCL below
  // would make the create fail.
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return LaneOwnersError::file("unlink", temporary, errno);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LaneOwnersError::file("create", temporary, errno);
  // The error argument is built before this body runs, so errno is read before close and unlink
  // can overwrite it.
  auto discard = [&](LaneOwnersError error) {
    close(fd);
    unlink(temporary.c_str());
    return error;
  };
  if (fchmod(fd, 0600) != 0) return discard(LaneOwnersError::file("chmod", temporary, errno));
  if (auto failed = writeAll(fd, bytes, temporary)) return discard(*failed);
  // The content must reach the disk before the rename; otherwise a crash could leave the real name
  // on an empty or partial file.
  if (fsync(fd) != 0) return discard(LaneOwnersError::file("fsync", temporary, errno));
  close(fd);  // an error here changes nothing already flushed
  if (rename(temporary.c_str(), to.c_str()) != 0) {
    // Saved first because unlink may change errno.
    const int err = errno;
    unlink(temporary.c_str());
    return LaneOwnersError::file("rename", to, err);
  }
  // The rename itself survives a crash only once the folder is flushed.
  const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure from here on is not reported, since the new file is already in place and an error
  // would tell the caller that the edit had not happened.
  if (dirFd >= 0) {
    (void)fsync(dirFd);
    close(dirFd);
  }
  return std::nullopt;
}

}  // namespace LaneOwners
