/*
 * Checks when a set of target GPUs counts as idle enough for a calibration. The admission check
 * looks through a model home, its family homes and their per-device scopes for three things: a
 * held operation lock, a Load admitted in a controller journal and not ended, and a loaded
 * session. The tests create that state with files and a real advisory lock, then compare the full
 * refusal text or "ok". Most steps share one home, so whatever a step leaves behind has to be
 * overwritten or removed before the next can be judged alone.
 */
#include "reservations/idle_admission.h"
#include "reservations/calibration_reservation.h"

#include "reservation_test_helpers.h"
#include "support/home_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace cr = calibration_reservation;
using nlohmann::ordered_json;
using reservation_test::device;
using reservation_test::kB60;
using reservation_test::kR9700;
using reservation_test::placement;
using reservation_test::rec;
using reservation_test::refusal;
using reservation_test::registry_fixture;
using support::TempDir;

namespace {

// The refusals for a held lock, an admitted Load and a loaded session have their own texts.
// Comparing the whole text shows which check refused, not just that one did.
const std::string kLockHeld = "a controller operation is active; calibration admission is unconfirmed";
const std::string kAdmitted = "a target GPU Load is already admitted; wait for checked stop";
const std::string kLoaded = "a calibration target GPU is loaded; checked stop is required";
// The image and PyTorch lanes are named, since the status does not show them.
const std::string kImageLoaded = kLoaded + ": the image engine (lane \"sd\") holds it; stop that lane first";
const std::string kTorchLoaded = kLoaded + ": the PyTorch lane (\"torch\") holds it; stop that lane first";
// A scope directory is named by the provider id in 16 hex digits: 0x28 = 2 * 16 + 8 = 40.
const std::string kScope40 = "0000000000000028";  // the fixture's R9700

// Holds the advisory lock of `dir`/op.lock, as a running worker does.
class HeldGuardLock {
 public:
  // Takes the lock without waiting, so one that is already held throws instead of hanging the
  // test. An flock belongs to the open file, not to the process, so another open of op.lock
  // conflicts with it even inside this test program.
  explicit HeldGuardLock(const fs::path& dir) {
    fs::create_directories(dir);
    fd_ = ::open((dir / "op.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("op.lock");
  }
  // Closing the descriptor releases the lock. The op.lock file stays behind, and a file that
  // nobody has locked does not refuse.
  ~HeldGuardLock() { ::close(fd_); }
  // A copy would close the same descriptor twice and release the lock while the other object still
  // counts on it.
  HeldGuardLock(const HeldGuardLock&) = delete;
  HeldGuardLock& operator=(const HeldGuardLock&) = delete;

 private:
  int fd_ = -1;
};

// Replaces the file with one JSON record per line, so each call starts a fresh journal.
void write_lines(const fs::path& path, const std::vector<ordered_json>& records) {
  std::string lines;
  for (const ordered_json& r : records) lines += r.dump() + "\n";
  fixture::write_file(path, lines);
}

// Makes the first record of a journal, so a record that follows it takes number 2. The GPU ids are
// passed as JSON so that tests can give null, an empty list or a number among the ids.
ordered_json op_start(const char* op_id, const char* op, ordered_json device_ids) {
  return rec(1, "op-start",
             {{"op_id", op_id}, {"lane", "llm"}, {"op", op}, {"device_ids", std::move(device_ids)}});
}

ordered_json loaded(ordered_json active) {
  return {{"active", std::move(active)}, {"last_unloaded", nullptr}};
}

// A model home M with a family daily home below it.
struct IdleHome {
  // Two things tie the family home to the model home: its config.json names a family, and that
  // family's runtime descriptor in the bundle names both directories. Tests break one or the
  // other. Nothing is locked, admitted or loaded at first.
  explicit IdleHome(const TempDir& dir) : h(dir.path()), family(h.home / "fam-home") {
    h.config(h.native_config());
    ordered_json cfg = h.native_config();
    cfg["family"] = "fam";
    fixture::write_json(family / "config.json", cfg);
    fixture::write_json(
        h.bundle / "native-hip/fam/daily-runtime.json",
        {{"schema", 1}, {"daily_home", h.home.string()}, {"controller_home", family.string()}});
  }
  // The `except` value is the tag of an instance to leave out, with null for none. Only the text
  // is returned; tests that need the unreadable flag call the admission check directly.
  std::string idle(const std::vector<std::string>& targets, const ordered_json& except = nullptr) const {
    auto idle = cr::require_idle_except(h.home, targets, registry_fixture(), except);
    return idle ? "ok" : idle.error().text;
  }
  void session(const fs::path& scope, const char* name, const ordered_json& value) const {
    fixture::write_json(scope / name, value);
  }
  // Must stay declared before `family`: members are initialised in declaration order, and that
  // path is built from `h.home`.
  fixture::DailyHome h;
  fs::path family;
};

}  // namespace

TEST(IdleAdmission, QuietHomesPass) {
  TempDir dir;
  IdleHome m(dir);
  EXPECT_EQ(m.idle({kR9700, "metal:builtin"}), "ok");
  EXPECT_EQ(m.idle({}), "ok");
  // A child with a config.json but no family is not a controller home: its
  // lock and sessions are not read.
  fixture::write_json(m.h.home / "plain/config.json", m.h.native_config());
  // Held until the end of the test, so the later "ok" results are reached with this lock still in
  // place.
  HeldGuardLock plain(m.h.home / "plain");
  m.session(m.h.home / "plain", "session.json", loaded({{"tag", "x"}}));
  EXPECT_EQ(m.idle({kR9700}), "ok");
  // So is a free lane, or one with nothing loaded.
  m.session(m.h.home, "session.json", {{"active", nullptr}});
  EXPECT_EQ(m.idle({kR9700}), "ok");
}

// A child of the model home whose config.json is no regular file is no
// family home, as for the plan readers; one that cannot be read proves
// nothing, and says so apart from a GPU found in use, naming its file.
TEST(IdleAdmission, ChildrenWhoseConfigurationIsNoFileOrUnreadable) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& config)> make;
    std::string refusal;  // after the config.json path; "ok" when it passes
  } cases[] = {
      {"a FIFO", [](const fs::path& config) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, "ok"},
      {"a link to a device", [](const fs::path& config) { fs::create_symlink("/dev/zero", config); }, "ok"},
      {"a dangling link", [](const fs::path& config) { fs::create_symlink("absent.json", config); }, "ok"},
      {"not JSON", [](const fs::path& config) { fixture::write_file(config, "{"); }, ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    IdleHome m(dir);
    const fs::path config = m.h.home / "odd/config.json";
    // The directory has to exist first, since each `make` creates only the config.json entry
    // itself.
    fs::create_directories(config.parent_path());
    // Opening a FIFO without a writer blocks, and /dev/zero never ends, so a reader that did not
    // look at the file type first would hang on these cases.
    c.make(config);
    auto idle = cr::require_idle_except(m.h.home, {kR9700}, registry_fixture(), nullptr);
    if (c.refusal == "ok") {
      EXPECT_TRUE(idle.ok()) << idle.error().text;
      continue;
    }
    ASSERT_FALSE(idle.ok());
    EXPECT_TRUE(idle.error().unreadable);
    // For the broken JSON only the path and the separator are compared, as the parser's wording
    // follows.
    EXPECT_EQ(idle.error().text.rfind(config.string() + c.refusal, 0), 0u) << idle.error().text;
  }
  // What is found in use is no read failure.
  TempDir dir;
  IdleHome m(dir);
  HeldGuardLock held(m.family);
  auto idle = cr::require_idle_except(m.h.home, {kR9700}, registry_fixture(), nullptr);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().text, kLockHeld);
  EXPECT_FALSE(idle.error().unreadable);
}

TEST(IdleAdmission, AHeldOperationLockInAnyScopeRefuses) {
  TempDir dir;
  IdleHome m(dir);
  // Covers both homes and a device scope below each. The last name is in capitals, so upper-case
  // hex digits are accepted too.
  const fs::path scopes[] = {m.h.home, m.family, m.h.home / "devices" / kScope40,
                             m.family / "devices" / "00000000000000FF"};
  for (const fs::path& scope : scopes) {
    fs::create_directories(scope);
    // Shows that the bare directory does not refuse, so the refusal below can only come from the
    // lock. The lock of the previous pass is already released here.
    ASSERT_EQ(m.idle({kR9700}), "ok") << scope;
    HeldGuardLock lock(scope);
    // Even with no target at all: nobody can tell what that operation uses.
    EXPECT_EQ(m.idle({}), kLockHeld) << scope;
  }
  EXPECT_EQ(m.idle({kR9700}), "ok");

  // A link is not a scope, whatever it is named and points at.
  fs::create_directory_symlink(m.h.home / "devices" / kScope40, m.h.home / "devices" / "not-a-scope");
  EXPECT_EQ(m.idle({kR9700}), "ok");
  // Only 15 digits. A real directory with a wrong name refuses, while the link above was passed
  // over.
  fs::create_directories(m.h.home / "devices" / "000000000000028");
  EXPECT_EQ(m.idle({kR9700}), "device scope must name its 16-hex provider");
  // Each bad directory is removed before the next is made, so that only one can be the reason for
  // a refusal.
  fs::remove(m.h.home / "devices" / "000000000000028");
  // Sixteen proper hex digits, but zero is not a usable provider id.
  fs::create_directories(m.family / "devices" / "0000000000000000");
  EXPECT_EQ(m.idle({kR9700}), "registry ID must be a nonzero uint64 value");
  fs::remove(m.family / "devices" / "0000000000000000");
  // Sixteen bytes long, but the last two are not valid UTF-8, so the name cannot be read as text
  // at all.
  fs::create_directories(m.h.home / "devices" / "00000000000000\xff\xff");
  EXPECT_EQ(m.idle({kR9700}), "invalid device scope");
}

TEST(IdleAdmission, AdmittedLoadsInEveryControllerJournalCount) {
  TempDir dir;
  IdleHome m(dir);
  // A directory outside the model home, so its journals can be found only because they were
  // registered.
  TempDir elsewhere;
  const fs::path registered = elsewhere / "controller/daemon/journal.jsonl";
  const fs::path vanished = elsewhere / "gone/daemon/journal.jsonl";
  {
    // The inner block closes the guard before the first admission check runs.
    auto guard = cr::Guard::open_with_pending(m.h.home, false);
    ASSERT_TRUE(guard.ok()) << guard.error();
    ASSERT_TRUE(guard->register_controller(registered).ok());
    ASSERT_TRUE(guard->register_controller(vanished).ok());
  }
  // A controller that registered and no longer exists reads as empty.
  EXPECT_EQ(m.idle({kR9700}), "ok");

  // The daemon journal and a per-device journal of each home, and last the registered one outside
  // both.
  const fs::path journals[] = {
      m.h.home / "daemon/journal.jsonl", m.h.home / "ctl" / kScope40 / "journal.jsonl",
      m.family / "daemon/journal.jsonl", m.family / "ctl/00000000000000ff/journal.jsonl", registered};
  const char* ops[] = {"serve", "calibration.run", "metal.start"};
  for (std::size_t i = 0; i < std::size(journals); ++i) {
    const fs::path& journal = journals[i];
    // The operation names rotate with i % 3, so the five journals use serve, calibration.run,
    // metal.start, serve and calibration.run. Each of them counts as a Load.
    write_lines(journal, {op_start("e1-1", ops[i % 3], {kR9700, "metal:builtin"})});
    // One shared GPU is enough to refuse, although the Load also names the R9700.
    EXPECT_EQ(m.idle({"metal:builtin"}), kAdmitted) << journal;
    EXPECT_EQ(m.idle({"pci:other"}), "ok") << journal;
    // With readable ids an empty target list overlaps nothing. Compare the next step, where the
    // Load's GPUs are unknown and even an empty list is refused.
    EXPECT_EQ(m.idle({}), "ok") << journal;
    // Unreadable GPUs of an admitted Load refuse whatever the targets.
    write_lines(journal, {op_start("e1-1", ops[i % 3], ordered_json::array())});
    EXPECT_EQ(m.idle({}), kAdmitted) << journal;
    // One id that is not a text spoils the whole list, so a GPU the Load does not name is refused
    // as well.
    write_lines(journal, {op_start("e1-1", ops[i % 3], {kR9700, 7})});
    EXPECT_EQ(m.idle({"pci:other"}), kAdmitted) << journal;
    // Ended, or not a Load: nothing is admitted.
    write_lines(journal,
                {op_start("e1-1", "serve", {kR9700}), rec(2, "op-end", {{"op_id", "e1-1"}, {"rc", 0}})});
    EXPECT_EQ(m.idle({kR9700}), "ok") << journal;
    // A null GPU list does no harm here because the operation is not a Load. This write also
    // leaves the journal quiet, so the next pass tests its own journal alone.
    write_lines(journal, {op_start("e1-2", "settings.set", nullptr)});
    EXPECT_EQ(m.idle({kR9700}), "ok") << journal;
  }

  write_lines(journals[1], {op_start("e1-1", "settings.set", nullptr)});
  // Records are counted from 1: the good line is record 1, so the refusal names record 2. An
  // unreadable line refuses instead of being skipped.
  fixture::write_file(journals[1], fixture::read_file(journals[1]) + "not json\n");
  EXPECT_EQ(m.idle({kR9700}), journals[1].string() + ": corrupt record 2");
}

TEST(IdleAdmission, ControllerRecordsAndFamilyHomesMustFitTheModelHome) {
  struct Case {
    const char* name;
    ordered_json record;
    std::string refusal;
  } cases[] = {
      {"path not a text", rec(1, "calibration-controller", {{"journal_path", 7}}),
       "invalid controller journal path"},
      {"relative path", rec(1, "calibration-controller", {{"journal_path", "daemon/journal.jsonl"}}),
       "controller journal path must be absolute"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    IdleHome m(dir);
    // The controller record is written by hand here, without going through the guard, to get
    // malformed paths into the journal.
    write_lines(m.h.home / "daemon/calibration-journal.jsonl", {c.record});
    EXPECT_EQ(m.idle({kR9700}), c.refusal) << c.name;
  }

  // A family home whose runtime names the directory above as its model home.
  TempDir dir;
  IdleHome m(dir);
  fixture::write_json(dir / "config.json", m.h.native_config());
  fixture::write_json(
      m.h.bundle / "native-hip/fam/daily-runtime.json",
      {{"schema", 1}, {"daily_home", dir.path().string()}, {"controller_home", m.family.string()}});
  EXPECT_EQ(m.idle({kR9700}), "controller belongs to another model home");
}

// A family home whose configuration cannot be used refuses no load by itself
// (its own model's reader is left out by the plan readers), but what it may
// still hold is looked at as in every home: an operation there refuses.
TEST(IdleAdmission, AFamilyHomeWhoseConfigurationCannotBeUsedIsExaminedWithoutRefusing) {
  struct Case {
    const char* what;
    std::function<void(IdleHome&)> make;
  } cases[] = {
      {"no host profile",
       [](IdleHome& m) {
         fixture::write_json(m.family / "config.json",
                             {{"schema", 1}, {"family", "fam"}, {"bundle", m.h.bundle.string()}});
       }},
      {"a bundle that is not there",
       [](IdleHome& m) {
         // Starts from the working configuration, so the missing bundle is the only thing wrong.
         ordered_json cfg = m.h.native_config();
         cfg["family"] = "fam";
         cfg["bundle"] = "/nonexistent/no-such-bundle";
         fixture::write_json(m.family / "config.json", cfg);
       }},
      {"a runtime descriptor without its homes",
       [](IdleHome& m) {
         fixture::write_json(m.h.bundle / "native-hip/fam/daily-runtime.json", {{"schema", 2}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    IdleHome m(dir);
    c.make(m);
    // Has to run before the lock is taken: it shows that the configuration alone refuses nothing,
    // and the second call then shows that the home is still looked at.
    EXPECT_EQ(m.idle({kR9700}), "ok");
    HeldGuardLock held(m.family);
    EXPECT_EQ(m.idle({kR9700}), kLockHeld);
  }
}

TEST(IdleAdmission, LoadedSessionsOnTargetGpusRefuse) {
  TempDir dir;
  IdleHome m(dir);
  // A split of 30 + 36 = 66 layers, so this one session holds both GPUs and either target is
  // refused.
  const ordered_json on_r9700 = {
      {"tag", "inst-1"},
      {"gpu_placement", placement(66, {device(kR9700, 30, "hip", "boot-A:40"),
                                       device("metal:builtin", 36, "metal", "boot-A")})}};
  m.session(m.h.home, "session.json", loaded(on_r9700));
  EXPECT_EQ(m.idle({kR9700}), kLoaded);
  EXPECT_EQ(m.idle({"metal:builtin"}), kLoaded);
  EXPECT_EQ(m.idle({"pci:other"}), "ok");
  EXPECT_EQ(m.idle({}), "ok");
  // The instance being recovered is not counted in "session.json" only.
  EXPECT_EQ(m.idle({kR9700}, "inst-1"), "ok");
  EXPECT_EQ(m.idle({kR9700}, "inst-2"), kLoaded);
  // The same content under the image lane's name: the tag "inst-1" no longer excuses it, and the
  // refusal names the lane.
  fs::rename(m.h.home / "session.json", m.h.home / "sd-session.json");
  EXPECT_EQ(m.idle({kR9700}, "inst-1"), kImageLoaded);
  fs::remove(m.h.home / "sd-session.json");

  // A model loaded by a per-device controller, found through its scope.
  const fs::path scope = m.family / "devices" / kScope40;
  // Builds a session that has no placement, only the GPU list of its configuration. The id is
  // taken as JSON so that the number 5 can be passed below.
  auto with_gpu = [](ordered_json id) {
    ordered_json gpus = ordered_json::array();
    gpus.push_back({{"device_id", std::move(id)}, {"backend", "hip"}});
    return loaded({{"configuration", {{"gpus", gpus}}}});
  };
  m.session(scope, "torch-session.json", with_gpu(kR9700));
  EXPECT_EQ(m.idle({kR9700}), kTorchLoaded);
  EXPECT_EQ(m.idle({"metal:builtin"}), "ok");
  m.session(scope, "torch-session.json", with_gpu(5));
  // An unreadable id could stand for any GPU, so the check refuses even with no targets.
  EXPECT_EQ(m.idle({}), "active configuration GPU identity is unavailable");
  fs::remove(scope / "torch-session.json");

  // The Mac's GPU: a Metal session holds it; a scoped one contradicts its
  // PCI provider.
  m.session(m.h.home, "metal-session.json", loaded({{"tag", "metal-1"}}));
  // The session records no GPU at all; being a Metal session is enough to hold the Mac's GPU,
  // while the R9700 stays free.
  EXPECT_EQ(m.idle({"metal:builtin"}), kLoaded);
  EXPECT_EQ(m.idle({kR9700}), "ok");
  // Moves the session into the R9700's scope, where the directory says one GPU and the kind of
  // session another.
  fs::rename(m.h.home / "metal-session.json", scope / "metal-session.json");
  EXPECT_EQ(m.idle({}), "active placement conflicts with its physical provider");
  fs::remove(scope / "metal-session.json");

  // Nothing recorded but the lane is loaded: the default provider, plus the
  // Mac's GPU when the loaded record splits layers onto it.
  m.session(m.h.home, "session.json", loaded({{"tag", "inst-3"}}));
  EXPECT_EQ(m.idle({kR9700}), kLoaded);
  // Whether the Mac's GPU is in use depends on the loaded record, and this session does not say
  // where that is. The check refuses instead of assuming the GPU is free.
  EXPECT_EQ(m.idle({"metal:builtin"}), "active GPU placement evidence is unavailable");
  const fs::path evidence = dir / "evidence";
  m.session(m.h.home, "session.json", loaded({{"tag", "inst-3"}, {"evidence", evidence.string()}}));
  // The evidence directory is named but holds no record yet, so the refusal starts with the path
  // of the missing file.
  EXPECT_EQ(m.idle({"metal:builtin"}).rfind((evidence / "model-record.json").string() + ": ", 0), 0u);
  fixture::write_json(evidence / "model-record.json", {{"layout", {{"amd_layers", 40}}}});
  EXPECT_EQ(m.idle({"metal:builtin"}), kLoaded);
  // Only an AMD layer count marks a split with the Mac's GPU; a record without one leaves that GPU
  // free.
  fixture::write_json(evidence / "model-record.json", {{"layout", {{"metal_layers", 40}}}});
  EXPECT_EQ(m.idle({"metal:builtin"}), "ok");
  // The same in a family home cannot name its provider.
  fs::rename(m.h.home / "session.json", m.family / "session.json");
  // The default provider used for the model home is not assumed for a family home, so even an
  // empty target list is refused.
  EXPECT_EQ(m.idle({}), "family controller provider identity is unavailable");
}

TEST(IdleAdmission, SessionIdentitiesMustAgree) {
  TempDir dir;
  IdleHome m(dir);
  const fs::path scope = m.h.home / "devices" / kScope40;
  // The number after the colon is the provider id: 40 belongs to the R9700 and 41 to the B60.
  const ordered_json r9700_placement = placement(2, {device(kR9700, 2, "hip", "boot-A:40")});
  const ordered_json b60_placement = placement(2, {device(kB60, 2, "intel", "boot-A:41")});
  // Provider ids are compared by value: "0x28" and "40" are both 40 and agree with the scope,
  // while "0x29" is 41 and conflicts. An epoch needs a boot id, a colon and a provider id, so
  // "boot-A-40" and ":40" name no provider.
  struct Case {
    const char* name;
    fs::path dir;
    ordered_json session;
    std::string refusal;
  } cases[] = {
      {"agreeing ids",
       scope,
       {{"registry_id", "0x28"}, {"active", {{"registry_id", "40"}, {"gpu_placement", r9700_placement}}}},
       kLoaded},
      {"id not a text",
       scope,
       {{"registry_id", 40}, {"active", {{"tag", 1}}}},
       "recorded provider identity must be a string"},
      {"bad id",
       scope,
       {{"active", {{"registry_id", "0x"}}}},
       "registry ID must be a nonzero decimal or 0x uint64 value"},
      {"other than the scope",
       scope,
       {{"registry_id", "0x29"}, {"active", {{"tag", 1}}}},
       "device scope and recorded provider identities conflict"},
      {"session and active differ",
       m.h.home,
       {{"registry_id", "0x28"}, {"active", {{"registry_id", "0x29"}}}},
       "device scope and recorded provider identities conflict"},
      {"epoch names another provider", scope, loaded({{"gpu_placement", b60_placement}}),
       "placement epoch conflicts with recorded provider"},
      {"epoch without provider", m.h.home,
       loaded({{"gpu_placement", placement(2, {device(kR9700, 2, "hip", "boot-A-40")})}}),
       "placement provider epoch is unavailable"},
      {"epoch with empty boot", m.h.home,
       loaded({{"gpu_placement", placement(2, {device(kR9700, 2, "hip", ":40")})}}),
       "placement provider epoch is unavailable"},
      {"placement on another GPU than the provider", m.h.home,
       loaded({{"gpu_placement", placement(2, {device("pci:elsewhere", 2, "hip", "boot-A:40")})}}),
       "active placement conflicts with its physical provider"},
      {"placement and configuration differ", m.h.home,
       loaded({{"gpu_placement", r9700_placement},
               {"configuration", {{"settings", {{"gpu_placement", b60_placement}}}}}}),
       "active execution placement conflicts with configuration"},
      {"bad configuration placement", m.h.home,
       loaded({{"configuration", {{"settings", {{"gpu_placement", placement(3, {device(kR9700, 2)})}}}}}}),
       "execution layers must cover every block"},
      {"B60 on its own epoch", m.h.home, loaded({{"gpu_placement", b60_placement}}), "ok"},
      {"B60 in a family home", m.family, loaded({{"gpu_placement", b60_placement}}), "ok"},
  };
  // The target is the R9700 in each case, so the last two pass: their epoch names provider 41, the
  // B60. In the family home that epoch also supplies the provider which a session without a
  // placement could not name.
  for (const auto& c : cases) {
    m.session(c.dir, "session.json", c.session);
    EXPECT_EQ(m.idle({kR9700}), c.refusal) << c.name;
    // The cases write to different directories, so a session left behind would still be found, and
    // could refuse, in the next case.
    fs::remove(c.dir / "session.json");
  }
  // Valid JSON but not an object, so nobody can tell what is loaded. That refuses even when no
  // target is given.
  fixture::write_file(m.h.home / "session.json", "[]");
  EXPECT_EQ(m.idle({}),
            "invalid daily session: " + (m.h.home / "session.json").string() + "; owner state unknown");
}
