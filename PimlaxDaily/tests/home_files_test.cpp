#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agents/lane_owners.h"
#include "embedded/embedded_runtime.h"
#include "image/image_runs.h"
#include "image/torch_lane.h"
#include "runtime/daily_cli.h"
#include "runtime/small_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// One reader of a daily-home or bundle file: where the file lies below the
// test's directory, a content the reader accepts, and whether it accepted
// what it found. `prepare` writes what the reader needs besides the file.
struct HomeFileCase {
  const char* name;
  const char* file;
  const char* accepted;
  std::function<void(const TempDir&)> prepare;
  std::function<bool(const TempDir&)> reads;
};

// Something other than a small regular file in the file's place.
enum class Hostile { fifo, directory, oversized };

std::string padded(const std::string& object) {
  // A valid document just past the bound: refused by size, not by content.
  return "{\"pad\":\"" + std::string(largestHomeFile, 'x') + "\"," + object.substr(1);
}

// Releases a reader blocked on opening a FIFO by opening its other end, so
// that a reader that blocks fails the test instead of hanging it.
class FifoRelease {
 public:
  explicit FifoRelease(std::string fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::seconds(2), [this] { return done_; })) return;
      while (!done_) {
        struct stat info {};
        const bool isFifo = ::lstat(fifo_.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
        const int fd = isFifo ? ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (fd >= 0) {
          released_ = true;
          ::close(fd);
        }
        changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; });
      }
    });
  }
  // Whether the reader had to be released.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    return released_;
  }
  ~FifoRelease() {
    if (thread_.joinable()) finish();
  }

 private:
  std::string fifo_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;
};

const std::vector<HomeFileCase>& homeFileCases() {
  static const std::vector<HomeFileCase> cases = {
      {"EmbeddedConfig", "home/config.json", "{\"execution_mode\":\"metal-only\",\"bundle\":\"/runtime\"}",
       [](const TempDir&) {},
       [](const TempDir& dir) { return EmbeddedRuntime::homeUsesEmbeddedRuntime("/runtime", dir / "home"); }},
      {"BundleStage", "bundle/STAGE.json", "{\"bundled_python\":\"bin/python3\"}",
       [](const TempDir& dir) {
         fs::permissions(dir.write("bundle/bin/python3", "#!/bin/sh\n"), fs::perms::owner_all);
       },
       [](const TempDir& dir) {
         const auto python = DailyCLI::bundledPython(dir / "bundle");
         return python && python.value().has_value();
       }},
      {"TorchConfig", "home/torch-config.json", "{\"bundle\":\"/torch\"}", [](const TempDir&) {},
       [](const TempDir& dir) { return TorchLane::load(dir / "home").has_value(); }},
      {"CustomNodesStatus", "data/custom_nodes_status.json", "{\"packs\":[]}",
       [](const TempDir& dir) {
         dir.write("home/torch-config.json",
                   "{\"bundle\":\"/torch\",\"comfy_data\":\"" + dir / "data" + "\"}");
       },
       [](const TempDir& dir) { return CustomNodesStatus::load(dir / "home").has_value(); }},
      {"SDConfig", "home/sd-config.json", "{\"bundle\":\"/sd\"}", [](const TempDir&) {},
       [](const TempDir& dir) { return activeSDBundle(dir / "home").has_value(); }},
      {"LaneOwners", "daemon/owners.json", "{\"image\":[\"comfyui\"]}", [](const TempDir&) {},
       [](const TempDir& dir) { return LaneOwners::load(dir / "daemon/owners.json").ok(); }},
  };
  return cases;
}

void place(const TempDir& dir, const HomeFileCase& c, Hostile hostile) {
  const fs::path file = fs::path(dir.path()) / c.file;
  fs::create_directories(file.parent_path());
  switch (hostile) {
    case Hostile::fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case Hostile::directory:
      fs::create_directory(file);
      break;
    case Hostile::oversized:
      dir.write(c.file, padded(c.accepted));
      break;
  }
}

TEST(HomeFiles, EveryReaderAcceptsASmallFileAndRefusesAnythingElseAtOnce) {
  for (const auto& c : homeFileCases()) {
    SCOPED_TRACE(c.name);
    {
      TempDir dir;
      c.prepare(dir);
      dir.write(c.file, c.accepted);
      EXPECT_TRUE(c.reads(dir)) << "a small regular file";
    }
    for (const auto& [hostile, label] :
         {std::pair{Hostile::fifo, "a named pipe"}, std::pair{Hostile::directory, "a directory"},
          std::pair{Hostile::oversized, "a file past the bound"}}) {
      SCOPED_TRACE(label);
      TempDir dir;
      c.prepare(dir);
      place(dir, c, hostile);
      FifoRelease release(dir / c.file);
      bool read = true;
      EXPECT_NO_THROW(read = c.reads(dir));
      EXPECT_FALSE(release.finish()) << "the reader blocked on opening the file";
      EXPECT_FALSE(read);
    }
  }
}

TEST(HomeFiles, TheReaderSaysWhyItRefusedAFile) {
  TempDir dir;
  const std::string small = dir.write("small.json", "{}");
  const std::string large = dir.write("large.json", std::string(65, 'x'));
  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_symlink("/dev/zero", dir / "zero");
  struct Case {
    std::string path;
    int error;
  };
  for (const auto& c : {Case{small, 0}, Case{large, EFBIG}, Case{dir / "missing", ENOENT},
                        Case{dir / "fifo", EINVAL}, Case{dir / "zero", EINVAL}, Case{dir.path(), EISDIR}}) {
    SCOPED_TRACE(c.path);
    int error = -1;
    const auto bytes = readSmallRegularFile(c.path, 64, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(bytes.has_value(), c.error == 0);
  }
  EXPECT_EQ(readSmallRegularFile(small, 2), "{}") << "a file exactly at the bound";
}

}  // namespace

namespace {

// A socket bound at `path`, closed (the node stays) when the test ends.
struct BoundSocket {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  explicit BoundSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  ~BoundSocket() { ::close(fd); }
};

// The look before a tool reads one of the home's list files: every kind of file but a small regular
// one (or none) is refused in one line naming the file and saying what it is, without opening it.
TEST(HomeFiles, TheLookBeforeAReadRefusesEveryKindButASmallRegularFile) {
  TempDir dir;
  dir.write("small.json", "[]");
  dir.write("large.json", std::string(65, 'x'));
  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "small.json", dir / "link");
  const BoundSocket socket(dir / "socket");
  struct Case {
    const char* file;
    const char* why;  // empty: taken
  };
  for (const auto& c :
       {Case{"small.json", ""}, Case{"link", ""}, Case{"missing.json", ""},
        Case{"large.json", "larger than 64 bytes"}, Case{"fifo", "a named pipe, not a regular file"},
        Case{"zero", "a device, not a regular file"}, Case{"folder", "a folder, not a regular file"},
        Case{"socket", "a socket, not a regular file"}}) {
    SCOPED_TRACE(c.file);
    const fs::path path = dir / c.file;
    FifoRelease release(path);
    const std::optional<std::string> refused = homeFileRefusal(path, 64);
    EXPECT_FALSE(release.finish()) << "the look blocked on the file";
    if (*c.why == '\0') {
      EXPECT_EQ(refused, std::nullopt);
    } else {
      EXPECT_EQ(refused, path.string() + ": cannot be read (" + c.why + ")");
    }
  }
}

}  // namespace
