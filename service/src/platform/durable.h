#pragma once
// Every file the service keeps or reads back goes through here: whole-file
// reads that never block on a special file, atomic replacement through a
// unique temporary sibling, and appends that reach stable storage. The
// system calls that make a write durable sit behind `Disk`, so that a test
// can put a full disk, a failed fsync or a crash between two writes in their
// place (the way LevelDB's Env does).
//
// Errors are values: the errno of the call that failed, which each caller
// turns into the text its replies already carry.

#include "base/result.h"
#include "platform/socket_io.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace durable {

// The errno of the failing call. `not_regular` is this module's own cause: a
// FIFO, socket or device stands where a file should be. A directory keeps
// EISDIR, the error reading one has always given.
struct Error {
  static constexpr int not_regular = -1;
  int code = 0;

  // The service's usual form, "No such file or directory (os error 2)".
  std::string text() const;
  // strerror's bare form, "No such file or directory".
  std::string bare_text() const;
};

template <class T>
using Result = result::Result<T, Error>;
using Status = result::Result<void, Error>;

// More than any file of the daily home or data root holds; a larger one is
// refused with EFBIG rather than read into memory.
constexpr std::size_t default_read_limit = std::size_t{64} << 20;
constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

enum class Links { follow, refuse };

// An opened regular file and what fstat said of it.
struct Opened {
  socket_io::Fd fd;
  struct stat info {};
};

// Opens for reading without blocking (O_NONBLOCK, so a FIFO planted at the
// name cannot stall the daemon) and keeps the descriptor only when fstat
// says it is a regular file. With Links::refuse a final link is ELOOP.
Result<Opened> open_regular(const std::filesystem::path& path, Links links = Links::follow);

// The rest of an open file from its current offset; more than `limit` bytes
// is EFBIG.
Result<std::string> read_rest(int fd, std::size_t limit = default_read_limit);
// At most `limit` bytes from the current offset; what lies beyond is left
// unread (a log's tail, a kernel file).
Result<std::string> read_at_most(int fd, std::size_t limit);

// Exactly `size` bytes at `offset`, without moving the file offset; a file
// that ends sooner is ENODATA.
Result<std::string> read_span(int fd, std::uint64_t offset, std::size_t size);

// The whole file, as open_regular and read_rest do it.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = default_read_limit,
                              Links links = Links::follow);

// Whether the process umask narrows a new file's mode. Owner-only files
// ignore it, so that a stray umask cannot make them unreadable to their owner.
enum class Umask { applies, ignored };

// Replaces `path` with `bytes`: a fresh temporary sibling with a unique name
// (created exclusively, never through a link, with `mode`), written,
// fsynced, renamed over the target, and the directory fsynced so the rename
// survives a crash. The temporary is removed on every failure, and the old
// content stays in place.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                    Umask umask = Umask::applies);

// Creates `dir` and its missing ancestors, each owner-only (0700) whatever
// the umask; directories already there keep their mode. Fails with the
// errno of the step that failed (ENOTDIR for a component that is a file).
Status make_directories(const std::filesystem::path& dir);

// Why a directory the service keeps its files in may not be used: owned by
// another user, or writable by group or others, either of whom could put a
// link or a file of their choosing in it ("belongs to another user", "is
// writable by group or others", or why it cannot be looked at). None when it
// is sound or missing (the service then makes it itself).
std::optional<std::string> foreign_directory(const std::filesystem::path& dir);

// The bytes written by one write call; the journal's tests put their own in.
using WriteFn = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// Appends `bytes` to `path` (created with `mode` less the umask; a link at
// the name is refused with ELOOP, never followed) and fsyncs them. A failure cuts the file back to its length
// before the append, so no partial line is left for the next append to fuse with. `landed_at`, when given,
// receives the offset the bytes were written at.
Status append(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666,
              const WriteFn& write = {}, std::uint64_t* landed_at = nullptr);

// The points of a durable write a test can stop at.
enum class Point {
  before_write,  // the file is open, nothing of this write is in it yet
  before_sync,   // every byte is written, none is known to be on disk
};

// The system calls a durable write makes. The real one calls the kernel;
// tests derive from it to fail a call or stop at a point.
class Disk {
 public:
  virtual ~Disk() = default;
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int rename(const char* from, const char* to);
  // The reads of `read_span`, so that a test can count or fail them.
  virtual ssize_t pread(int fd, void* data, std::size_t size, off_t offset);
  // Called at each point of each durable write to `target`. A test that
  // throws here stands for a crash: nothing is cleaned up after it.
  virtual void at(Point point, const std::filesystem::path& target);
};

// The disk every durable write uses now.
Disk& disk();

// Puts `replacement` in place for its lifetime (tests only; not nested
// across threads).
class ScopedDisk {
 public:
  explicit ScopedDisk(Disk& replacement);
  ~ScopedDisk();
  ScopedDisk(const ScopedDisk&) = delete;
  ScopedDisk& operator=(const ScopedDisk&) = delete;

 private:
  Disk* previous_;
};

}  // namespace durable
