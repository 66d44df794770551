#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "store/overrun_reads.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A read tool that answers with the home it was run for, once that home holds "release" and its
// environment's tag; it does not act on a request to stop, as a hung tool does not. A shell script,
// run as `bash -B script ...` in place of the interpreter: it ignores the request from its first
// line, however slowly the machine starts it.
constexpr const char* hangingRead = R"(trap '' TERM
while [ ! -e "$PIMLAX_DAILY_HOME/release$ZUNOR_READ_TAG" ]; do sleep 0.02; done
echo "read $PIMLAX_DAILY_HOME $ZUNOR_READ_TAG"
)";

struct OverrunHomes {
  support::TempDir dir;
  std::shared_ptr<store::OverrunReads> reads = std::make_shared<store::OverrunReads>();
  std::string script = dir.write("bundle/native-hip/read.sh", hangingRead).string();

  DailyCLI cli(const std::string& home) const {
    std::filesystem::create_directories(dir / home);
    return {"/bin/bash", script, (dir / home).string()};
  }
  Environment environment(const std::string& home, const std::string& tag = "") const {
    return {{"PIMLAX_DAILY_HOME", (dir / home).string()}, {"ZUNOR_READ_TAG", tag}};
  }
  CommandResult read(const std::string& home, double timeout, const std::string& tag = "") {
    return reads->run(cli(home), {"status", "--json"}, environment(home, tag), timeout, {});
  }
  void release(const std::string& home, const std::string& tag = "") const {
    dir.write(home + "/release" + tag, "");
  }
  bool noneWaiting() const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (reads->waiting() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return reads->waiting() == 0;
  }
};

// A run that outlived its deadline holds back the reads of that same run only: after a home switch
// that keeps the script and the words, the new home's read runs, and so does one whose environment
// differs; the old home's read still waits until its hung run ends.
TEST(OverrunReads, AHungRunHoldsOnlyTheReadsOfItsOwnHomeAndEnvironment) {
  OverrunHomes h;
  const CommandResult hung = h.read("old", 1);
  EXPECT_EQ(hung.code, -1) << hung.output;
  ASSERT_EQ(h.reads->waiting(), 1u);

  h.release("new");
  const CommandResult switched = h.read("new", 30);
  EXPECT_EQ(switched.code, 0) << switched.output;
  EXPECT_NE(switched.output.find("read " + (h.dir / "new").string()), std::string::npos) << switched.output;

  const CommandResult again = h.read("old", 30);
  EXPECT_EQ(again.code, -1);
  EXPECT_EQ(again.output, store::OverrunReads::waitingText);

  // The same home under another environment is another run too.
  h.release("old", "other");
  const CommandResult tagged = h.read("old", 30, "other");
  EXPECT_EQ(tagged.code, 0) << tagged.output;
  EXPECT_EQ(h.reads->waiting(), 1u);

  h.release("old");
  ASSERT_TRUE(h.noneWaiting());
  const CommandResult after = h.read("old", 30);
  EXPECT_EQ(after.code, 0) << after.output;
}

// A read that shows one of the home's list files looks at the file before the tool runs: anything
// but a regular file within the bound is refused at once in one line naming the file and the tool,
// which would hang on a named pipe or read a device without end, is not started. A file of the old
// name is looked at while only it is there.
TEST(OverrunReads, AListFileThatIsNoSmallRegularFileIsRefusedBeforeTheToolRuns) {
  namespace fs = std::filesystem;
  enum class Kind { fifo, deviceLink, folder, socket, large };
  struct Read {
    std::vector<std::string> words;
    const char* file;
    const char* oldFile;
  };
  const std::vector<Read> reads{{{"configs", "--json"}, "configurations.json", nullptr},
                                {{"folders", "--json"}, "model-folders.json", "folders.json"},
                                {{"apis", "--json"}, "external-apis.json", "apis.json"}};
  const std::vector<std::pair<Kind, const char*>> kinds{{Kind::fifo, "a named pipe, not a regular file"},
                                                        {Kind::deviceLink, "a device, not a regular file"},
                                                        {Kind::folder, "a folder, not a regular file"},
                                                        {Kind::socket, "a socket, not a regular file"},
                                                        {Kind::large, "larger than 4194304 bytes"}};
  OverrunHomes h;
  int homes = 0;
  for (const Read& read : reads) {
    for (const bool underOldName : {false, true}) {
      if (underOldName && !read.oldFile) continue;
      for (const auto& [kind, why] : kinds) {
        const std::string home = "home" + std::to_string(homes++);
        const DailyCLI cli = h.cli(home);
        h.release(home);  // a tool that ran would answer at once, and the case fail
        const fs::path path = h.dir / home / (underOldName ? read.oldFile : read.file);
        int socket = -1;
        switch (kind) {
          case Kind::fifo:
            ::mkfifo(path.c_str(), 0600);
            break;
          case Kind::deviceLink:
            fs::create_symlink("/dev/zero", path);
            break;
          case Kind::folder:
            fs::create_directory(path);
            break;
          case Kind::socket: {
            socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            break;
          }
          case Kind::large:
            h.dir.write(home + "/" + path.filename().string(), std::string(4 * 1024 * 1024 + 1, ' '));
            break;
        }
        const CommandResult got = h.reads->run(cli, read.words, h.environment(home), 30, {});
        if (socket >= 0) ::close(socket);
        EXPECT_EQ(got.code, 1) << path << ": " << got.output;
        EXPECT_EQ(got.output, path.string() + ": cannot be read (" + why + ")");
      }
    }
  }
  // A small regular file, or none, is the tool's to read.
  h.dir.write("plain/model-folders.json", "[]");
  h.release("plain");
  const CommandResult plain =
      h.reads->run(h.cli("plain"), {"folders", "--json"}, h.environment("plain"), 30, {});
  EXPECT_EQ(plain.code, 0) << plain.output;
}

}  // namespace
