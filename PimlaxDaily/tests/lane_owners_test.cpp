// The lane-owner file: reading both shapes the service accepts, edits checked
// by the exact bytes written, refusals that leave the file alone, and the
// service's own check of a written file.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/lane_owners.h"
#include "client/daemon_client.h"
#include "runtime/zunor_paths.h"
#include "support/scoped_env.h"
#include "support/serving_machine.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The struct starts zeroed, so a failed stat gives 0, which matches neither 0600 nor 0700. The
// mask drops the file type and keeps the permission, set-id and sticky bits.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Looks for temporaries by name prefix directly in the directory, not in its subfolders; the
// directory must exist.
bool leftovers(const std::string& directory) {
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename().string().starts_with("owners.json.tmp-")) return true;
  return false;
}

// One edit: seed is the file's content before it, written the exact bytes after it, and add
// chooses between adding and removing the writer.
struct Edit {
  const char* name;
  const char* seed;
  const char* lane;
  const char* writer;
  bool add;
  const char* written;
};

// Lanes come out in key order while writers keep their own: removing "codex" from a, codex, b,
// codex leaves a, b. A lane given as a plain string is written back as an array even when the edit
// concerns another lane.
TEST(LaneOwners, EditsWriteSortedCompactArraysOwnerOnly) {
  const Edit cases[] = {
      {"string value", R"({"llm": "operator"})", "llm", "codex", true, R"({"llm":["operator","codex"]})"},
      {"seeded file", "{\n  \"llm\": \"operator\"\n}\n", "llm", "codex", true,
       R"({"llm":["operator","codex"]})"},
      {"other keys kept as arrays", R"({"llm":["operator"],"external_diagnostics":"operator"})", "llm",
       "codex", true, R"({"external_diagnostics":["operator"],"llm":["operator","codex"]})"},
      {"no duplicate", R"({"llm":["operator","codex"]})", "llm", "codex", true,
       R"({"llm":["operator","codex"]})"},
      {"last writer removed", R"({"llm":["operator"],"sd":["operator"]})", "sd", "operator", false,
       R"({"llm":["operator"],"sd":[]})"},
      {"every copy removed, order kept", R"({"llm":["a","codex","b","codex"]})", "llm", "codex", false,
       R"({"llm":["a","b"]})"},
      {"unlisted removal still writes the lane", R"({"llm":"operator"})", "torch", "codex", false,
       R"({"llm":["operator"],"torch":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.write("owners.json", c.seed);
    const auto got = LaneOwners::edit(c.lane, c.writer, c.add, file);
    // *got below needs a value, so a failed edit ends the whole test, including the rows still to
    // come.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(bytesOf(file), c.written);
    EXPECT_EQ(*LaneOwners::load(file), *got) << "the map returned is the map written";
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_FALSE(leftovers(dir.path()));
  }
}

TEST(LaneOwners, AMissingFileAndFolderAreCreatedOwnerOnlyWhateverTheMask) {
  TempDir dir;
  const std::string file = dir / "root/daemon/owners.json";
  // A file that does not exist reads as an empty map, unlike an existing file with no bytes, which
  // is malformed.
  EXPECT_TRUE(LaneOwners::load(file)->empty());
  EXPECT_FALSE(fs::exists(dir / "root")) << "reading creates nothing";

  // Under this mask a mode passed at creation comes out as 0, so the 0700 and 0600 expected below
  // must be set separately. The mask is process-wide and is put back before any assertion can
  // leave the test.
  const mode_t mask = umask(0777);
  const auto got = LaneOwners::edit("sd", "operator", true, file);
  umask(mask);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(bytesOf(file), R"({"sd":["operator"]})");
  EXPECT_EQ(modeOf(dir / "root"), 0700u);
  EXPECT_EQ(modeOf(dir / "root/daemon"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
}

// One bad value spoils the whole file: the edit of "llm" is refused even when the fault is under
// "x". Repairing or skipping such entries would lose what somebody wrote there.
TEST(LaneOwners, AFileItCannotUseIsNeverWritten) {
  const struct {
    const char* name;
    std::string bytes;
  } malformed[] = {
      {"number", R"({"llm":5})"},
      {"object under another key", R"({"x":{}})"},
      {"empty file", ""},
      {"null", R"({"llm":null})"},
      {"array holding a number", R"({"llm":["operator",1]})"},
      {"top level array", R"(["operator"])"},
      {"broken UTF-8", "{\"llm\":\"op\xff\"}"},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.write("owners.json", c.bytes);
    // Set an hour back so that rewriting even the same bytes would show as a new time. The time is
    // read back because the file system may store it less finely than the clock gives it.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = fs::last_write_time(file);
    EXPECT_EQ(LaneOwners::load(file).error(), LaneOwnersError::malformed());
    const auto edited = LaneOwners::edit("llm", "codex", true, file);
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.error().text(), "malformed");
    EXPECT_EQ(bytesOf(file), c.bytes);
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_FALSE(leftovers(dir.path()));
  }

  // Something there that cannot be read as a file is its read error, not an
  // empty map to be written over.
  TempDir dir;
  fs::create_directories(dir / "owners.json/inside");
  // A directory can be there and still not be readable as a file, so this must differ from the
  // empty map a missing path gives.
  const auto unreadable = LaneOwners::load(dir / "owners.json");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind, LaneOwnersError::Case::file);
  EXPECT_EQ(unreadable.error().text(), "read " + (dir / "owners.json") + ": Is a directory");
  EXPECT_FALSE(LaneOwners::edit("llm", "codex", true, dir / "owners.json").ok());
  EXPECT_TRUE(fs::exists(dir / "owners.json/inside"));
}

// The name is checked before anything is created, so even the parent folder must not appear.
TEST(LaneOwners, AnInvalidWriterTouchesNothing) {
  TempDir dir;
  const std::string file = dir / "daemon/owners.json";
  EXPECT_EQ(LaneOwners::edit("llm", "a b", true, file).error(), LaneOwnersError::invalidName());
  EXPECT_FALSE(fs::exists(dir / "daemon"));
}

TEST(LaneOwners, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  // A folder in the target's place refuses the rename.
  fs::create_directories(dir / "owners.json/kept");
  // write returns an error or nothing, so here a value means failure, the opposite of what edit's
  // result means.
  const auto failed = LaneOwners::write({{"llm", {"operator"}}}, dir / "owners.json");
  ASSERT_TRUE(failed.has_value());
  // Failing at the rename means the temporary had already been made, which gives the leftovers
  // check below its point.
  EXPECT_EQ(failed->operation, "rename");
  EXPECT_TRUE(fs::exists(dir / "owners.json/kept"));
  EXPECT_FALSE(leftovers(dir.path()));
}

// The cases fix the length at 1 to 64 bytes: 64 letters pass and 65 do not. Dots, underscores and
// hyphens are accepted inside a name, but a leading hyphen is refused, which keeps a name from
// looking like an option.
TEST(LaneOwners, NamesAndLockingRemovals) {
  for (const std::string& name :
       std::vector<std::string>{"codex", "sd-agent", "a.b_c-9", std::string(64, 'a')})
    EXPECT_TRUE(LaneOwners::isValidName(name)) << name;
  for (const std::string& name :
       std::vector<std::string>{"", std::string(65, 'a'), "a b", "a/b", "\xc3\xa9", "--allow-load", "-a"})
    EXPECT_FALSE(LaneOwners::isValidName(name)) << name;

  using W = std::vector<std::string>;
  // Taking out "operator" counts as locking although "codex" stays, and so does a removal after
  // which nobody is listed. Taking "a" from a, b leaves b and does not.
  EXPECT_TRUE(LaneOwners::removalLocksLane(W{"operator", "codex"}, "operator"));
  EXPECT_TRUE(LaneOwners::removalLocksLane(W{}, "x"));
  EXPECT_TRUE(LaneOwners::removalLocksLane(W{"sd-agent"}, "sd-agent"));
  EXPECT_FALSE(LaneOwners::removalLocksLane(W{"a", "b"}, "a"));
}

// The file lies beside the socket, so the editor and the service agree on it. An empty socket
// path, nullopt and no argument lead to the same default.
TEST(LaneOwners, ThePathFollowsTheSocket) {
  EXPECT_EQ(LaneOwners::path(std::string("/d/x/control.sock")), "/d/x/owners.json");
  const std::string fallback = ZunorPaths::defaultRoot(ZunorPaths::accountHome()) + "/daemon/owners.json";
  EXPECT_EQ(LaneOwners::path(std::string()), fallback);
  EXPECT_EQ(LaneOwners::path(std::nullopt), fallback);
  EXPECT_EQ(LaneOwners::path(), fallback);
}

// Sends the same write twice as "codex". Only the owner file changes in between and nothing
// restarts the service, so the running service must have picked up the edit.
TEST(LaneOwnersService, TheServiceAcceptsAWriterOnceItIsAdded) {
  // Declared before the machine and therefore destroyed after it, so the variable stays set during
  // the machine's teardown.
  support::ScopedEnv standinLog{{"PIMLAX_STANDIN_LOG", "/dev/null"}};
  support::ServingMachine m{{}, support::ServingMachine::Socket::home};
  m.owners({{"llm", "operator"}});
  const DaemonClient codex(m.socket.string(), "codex", std::nullopt);
  const nlohmann::json write = {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}};

  const auto refused = codex.run("settings.set", write, 0.05, 30);
  // The next lines dereference failure(), so the test must stop here if the write went through.
  ASSERT_NE(refused.failure(), nullptr);
  EXPECT_EQ(refused.failure()->kind, DaemonClient::Failure::refused);
  EXPECT_EQ(refused.failure()->code, "SETTING_UNSUPPORTED") << refused.description();

  const auto edited = LaneOwners::edit("llm", "codex", true, LaneOwners::path(m.socket.string()));
  ASSERT_TRUE(edited.ok()) << edited.error().text();
  const auto accepted = codex.run("settings.set", write, 0.05, 30);
  ASSERT_TRUE(accepted.ok()) << accepted.description();
  EXPECT_EQ(accepted->code, 0);
  // The service's own record names the writer, which shows that the accepted write was credited to
  // the client's name.
  EXPECT_EQ(m.records("write").back()["by"], "codex");
}

}  // namespace
