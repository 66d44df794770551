// The status record assembled in-process, with the machine observation and
// the device registry replaced by fakes, on daily homes of the stand-in
// runtime.

#include "state/daemon.h"

#include "base/text.h"
#include "observe/facts.h"
#include "platform/device_identity.h"
#include "platform/host_root.h"
#include "support/daily_home.h"
#include "support/fake_servers.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using support::keys;
using support::write_json;

// What the fake machine observation saw and what it answers.
struct FakeMachine {
  // These three lists grow together, one entry for each observe call, so their size tells how many
  // observations were made and equal indexes belong to the same call.
  std::vector<ordered_json> profiles;
  std::vector<ordered_json> actives;
  std::vector<std::optional<std::uint64_t>> registries;
  // The id is text here, while the recovery evidence in the release test holds the number 16;
  // "0x10" is the same id.
  ordered_json dext = {
      {"active", true}, {"version", 1}, {"cdhash", "abc"}, {"registry_id", "0x10"}, {"ok", true}};
  ordered_json gpu = {
      {"name", "GPU"}, {"pci", "1002:7551"}, {"link", "PCIe Gen4 x16"}, {"thunderbolt", true}};
  ordered_json markers = ordered_json::object();
  ordered_json owner = nullptr;
  // Failing by default means that a home selecting its device by board is refused without further
  // setup.
  result::Result<std::string> registry = result::fail("registry unreadable");
  // Lets a test prove that the registry was not consulted, which the returned record alone would
  // not show.
  int registry_reads = 0;
};

// Builds a Daemon on a temporary home and points its two hooks at the fake machine. The hooks read
// the fake's fields at call time, so a test can change them between two status calls on the same
// Daemon.
class DaemonStatus : public ::testing::Test {
 protected:
  support::TempDir dir;
  // Initialised from dir, so dir has to stay declared before it.
  fs::path home = dir / "home";
  FakeMachine machine;

  // Leaves registry_id unset; tests that need a configured device set it on the returned Daemon.
  // The options go to the home builder, for example "--metal-only".
  Daemon make(const std::vector<std::string>& home_options = {}) {
    support::make_daily_home(home, home_options);
    Daemon d;
    d.home = home;
    d.daemon_dir = dir / "daemon";
    d.python = "/usr/bin/python3";
    // A fixed epoch makes the stale-state messages predictable down to the last character.
    d.epoch = "e1760000000-4242";
    // A real journal file, so the op-start and op-end entries that tests append are what status
    // finds when it decides whether an operation is in flight.
    d.journal = journal::Journal::open_with(dir / "daemon/journal.jsonl", true).value();
    // The arguments are recorded before the answer is built, so tests can check what status asked
    // for as well as what it made of the reply.
    d.observe = [this](const ordered_json& profile, const ordered_json& active,
                       std::optional<std::uint64_t> id) {
      machine.profiles.push_back(profile);
      machine.actives.push_back(active);
      machine.registries.push_back(id);
      facts::Observation o;
      o.dext = machine.dext;
      o.gpu = machine.gpu;
      o.markers = machine.markers;
      o.owner = machine.owner;
      o.api_up = false;
      return o;
    };
    d.live_registry = [this]() {
      ++machine.registry_reads;
      return machine.registry;
    };
    // The hooks capture the fixture and not this local, so they stay valid once the Daemon has
    // been returned.
    return d;
  }

  // Changes one key and keeps the others in their order. The home must have been made first, since
  // the existing config.json is parsed.
  void set_config(const std::string& key, const ordered_json& value) {
    std::ifstream in(home / "config.json");
    ordered_json config = ordered_json::parse(in);
    config[key] = value;
    write_json(home / "config.json", config);
  }
};

TEST_F(DaemonStatus, NormalRecordKeepsTheFieldOrderAndCountsFromOne) {
  Daemon d = make();
  auto record = d.status();
  ASSERT_TRUE(record.ok()) << record.error();
  // ordered_json keeps insertion order, so comparing the key list checks both the names and their
  // positions.
  EXPECT_EQ(keys(*record),
            (std::vector<std::string>{"epoch", "revision", "state", "busy", "active", "operation_id",
                                      "identity", "release", "recovery", "serving_api", "daily_health",
                                      "problems", "registry_id", "calibration_reservations"}));
  EXPECT_EQ((*record)["epoch"], "e1760000000-4242");
  EXPECT_EQ((*record)["revision"], 1);
  EXPECT_EQ((*record)["registry_id"], nullptr);
  EXPECT_EQ((*record)["calibration_reservations"], ordered_json::array());
  EXPECT_TRUE((*record)["problems"].is_array());
  // The counter starts at 0 and the first status has no earlier state to match, so it moves to 1.
  EXPECT_EQ(d.revision, 1u);
  ASSERT_EQ(machine.actives.size(), 1u);
  // With no owner in either lane the observation is still made, with null as the active session.
  EXPECT_EQ(machine.actives[0], nullptr);
}

TEST_F(DaemonStatus, RevisionMovesOnlyWithTheObservedState) {
  Daemon d = make();
  ASSERT_TRUE(d.status().ok());
  ASSERT_TRUE(d.status().ok());
  EXPECT_EQ(d.revision, 1u) << "nothing changed";

  // The selected provider is not part of the signature.
  d.registry_id = 0x2a;
  auto selected = d.status();
  ASSERT_TRUE(selected.ok()) << selected.error();
  // The number is written with sixteen hex digits, so 0x2a is padded with fourteen zeros.
  EXPECT_EQ((*selected)["registry_id"], "0x000000000000002a");
  EXPECT_EQ(d.revision, 1u);
  d.registry_id.reset();

  // An owner becomes active: one step up, and it stays there.
  write_json(home / "session.json", {{"active", {{"tag", "t1"}, {"model", "demo-7b"}}}});
  auto active = d.status();
  ASSERT_TRUE(active.ok()) << active.error();
  EXPECT_EQ((*active)["revision"], 2);
  ASSERT_TRUE(d.status().ok());
  EXPECT_EQ(d.revision, 2u);

  // An operation in flight, then its end: both raise it, even with the same
  // verdict, and the in-flight op shows in the record.
  ASSERT_TRUE(d.journal.append("op-start", {{"op_id", "e1-1"}}).ok());
  auto busy = d.status();
  ASSERT_TRUE(busy.ok());
  // The steps so far are 1 for the first status, 2 for the new owner and 3 for the started
  // operation.
  EXPECT_EQ((*busy)["revision"], 3);
  EXPECT_EQ((*busy)["operation_id"], "e1-1");
  EXPECT_EQ((*busy)["busy"], true);
  ASSERT_TRUE(d.journal.append("op-end", {{"op_id", "e1-1"}}).ok());
  ASSERT_TRUE(d.status().ok());
  // The counter goes on to 4 and not back to 2, although no operation is in flight any more: a
  // client still holding revision 2 must be told that its view is old.
  EXPECT_EQ(d.revision, 4u);
}

// Neither is part of what the revision follows: a new boot of the same
// machine, and a "device_selection" that a configured registry id overrides.
TEST_F(DaemonStatus, NeitherTheBootNorTheDeviceSelectionMovesTheRevision) {
  Daemon d = make();
  // Set before the first status, so the configured id is in force for both halves of the test.
  d.registry_id = 0x2a;
  ASSERT_TRUE(d.status().ok());
  ASSERT_EQ(d.revision, 1u);

  dir.write("host/proc/sys/kernel/random/boot_id", "another-boot\n");
  support::ScopedEnv rebooted{{host_root::variable, (dir / "host").string()}};
  auto after_boot = d.status();
  ASSERT_TRUE(after_boot.ok()) << after_boot.error();
  // Shows that the new boot id was really read; without this the unchanged revision would prove
  // nothing.
  EXPECT_EQ((*after_boot)["identity"]["boot"], "another-boot");
  EXPECT_EQ(d.revision, 1u);

  auto config = ordered_json::parse(support::slurp(home / "config.json"));
  config["device_selection"] = "board";
  write_json(home / "config.json", config);
  auto board = d.status();
  ASSERT_TRUE(board.ok()) << board.error();
  // The verdict must match too, since the configured id keeps "board" from taking effect.
  EXPECT_EQ((*board)["state"], (*after_boot)["state"]);
  EXPECT_EQ(d.revision, 1u);
}

TEST_F(DaemonStatus, InFlightRecordWithoutOpIdIsBusyWithANullOperation) {
  Daemon d = make();
  ASSERT_TRUE(d.journal.append("op-start", {{"op", "models.serve"}}).ok());
  auto record = d.status();
  ASSERT_TRUE(record.ok()) << record.error();
  // Being busy follows from the open journal entry, not from the presence of an id.
  EXPECT_EQ((*record)["busy"], true);
  EXPECT_EQ((*record)["operation_id"], nullptr);
}

TEST_F(DaemonStatus, SessionDextPinReachesTheObservedProfile) {
  Daemon d = make();
  write_json(home / "session.json",
             {{"active", {{"tag", "t1"}, {"dext_pin", {{"dext_cdhash", "pinned"}, {"dext_extra", 7}}}}}});
  ASSERT_TRUE(d.status().ok());
  ASSERT_EQ(machine.profiles.size(), 1u);
  const auto& profile = machine.profiles[0];
  // The pinned value wins over whatever the profile of the home holds.
  EXPECT_EQ(profile["dext_cdhash"], "pinned");
  EXPECT_EQ(profile["dext_extra"], 7);
  // A pinned key already in the profile keeps its place.
  auto order = keys(profile);
  EXPECT_LT(std::find(order.begin(), order.end(), "dext_cdhash") - order.begin(),
            std::find(order.begin(), order.end(), "dext_extra") - order.begin());
  // A key the profile did not have is appended, so it comes last.
  EXPECT_EQ(order.back(), "dext_extra");
}

TEST_F(DaemonStatus, UnreadableSessionsFailTheStatusWithTheirText) {
  Daemon d = make();
  for (const char* file : {"session.json", "torch-session.json"}) {
    // An array is valid JSON, so the refusal is about the shape of the session and not about its
    // syntax.
    dir.write(std::string("home/") + file, "[1]");
    auto record = d.status();
    ASSERT_FALSE(record.ok()) << file;
    EXPECT_EQ(record.error(), "invalid daily session: " + (home / file).string() + "; owner state unknown");
    // Removed so that the second round can fail only because of its own file.
    fs::remove(home / file);
  }
  EXPECT_EQ(d.revision, 0u) << "no signature was reached";
}

TEST_F(DaemonStatus, FailureAfterTheSignatureKeepsTheRaisedRevision) {
  Daemon d = make();
  // Nothing is created under this root, so there is no boot id to read.
  support::ScopedEnv no_boot_id{{host_root::variable, (dir / "empty-host").string()}};
  auto record = d.status();
  ASSERT_FALSE(record.ok());
  // The state is compared before the missing boot id ends the call, so a failed status can still
  // move the revision from 0 to 1.
  EXPECT_EQ(d.revision, 1u);
  ASSERT_TRUE(d.last_observed.has_value());
}

TEST_F(DaemonStatus, VllmRunOnTheTorchLaneStandsForTheFreeLlmLane) {
  Daemon d = make();
  const ordered_json torch_active = {{"tag", "v-1"}, {"model", "torch-model"}};
  // No server is started for this url and the fake markers stay empty, so nothing can confirm the
  // run.
  write_json(
      home / "torch-session.json",
      {{"active", torch_active}, {"vllm", {{"model_id", "org/model"}, {"url", "http://127.0.0.1:9/v1"}}}});
  // The LLM lane has a healthy unload on record. The release must still be null below, because the
  // torch run is the one being reported.
  write_json(home / "session.json",
             {{"active", nullptr}, {"last_unloaded", {{"unload", {{"healthy", true}}}}}});
  auto record = d.status();
  ASSERT_TRUE(record.ok()) << record.error();
  ASSERT_EQ(machine.actives.size(), 1u);
  EXPECT_EQ(machine.actives[0], torch_active) << "the torch owner is the one observed";
  EXPECT_EQ((*record)["active"]["lane"], "torch");
  EXPECT_EQ((*record)["active"]["model_id"], "org/model");
  EXPECT_EQ((*record)["busy"], true) << "an unverified run is not healthy";
  EXPECT_EQ((*record)["release"], nullptr);
  EXPECT_EQ((*record)["daily_health"], "RECOVERY REQUIRED");
}

// A run counts as healthy here when several sources agree: the session, the marker, the owner's
// result and the reply of the server. The tag v-1, the process id and the request id r1 tie them
// together, so changing one of them means changing its counterparts.
TEST_F(DaemonStatus, AVerifiedHealthyVllmRunIsNotBusy) {
  Daemon d = make();
  support::FakeHttp server(
      "HTTP/1.1 200 OK\r\n\r\n{\"data\": [{\"id\": \"org/model\", \"runtime_instance\": \"r1\"}]}");
  // The test's own process is certain to be alive, which makes its id usable as the owner of the
  // run.
  const std::int64_t self = ::getpid();
  write_json(home / "torch-session.json",
             {{"active", {{"tag", "v-1"}, {"model", "torch-model"}, {"owner_pid", self}}},
              {"vllm",
               {{"model_id", "org/model"},
                {"url", "http://127.0.0.1:" + std::to_string(server.port())},
                {"request_id", "r1"}}}});
  machine.markers = {{"/tmp/m", {{"pid", self}, {"tag", "v-1"}, {"alive", true}, {"invalid", false}}}};
  // The result is still pending because the run is still serving; its request id is the one in the
  // session.
  machine.owner = {{"state", "busy"},
                   {"result", {{"kind", "run"}, {"status", "pending"}, {"request_id", "r1"}}}};
  auto record = d.status();
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ((*record)["daily_health"], "healthy") << *record;
  EXPECT_EQ((*record)["busy"], false);
  EXPECT_EQ((*record)["active"]["lane"], "torch");
  // One status makes one connection; this is checked before the next status is asked for.
  EXPECT_EQ(server.connections(), 1);

  // The same run while an operation is in flight is busy.
  ASSERT_TRUE(d.journal.append("op-start", {{"op_id", "e1-1"}}).ok());
  auto running = d.status();
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_EQ((*running)["busy"], true);
}

TEST(PinSessionDext, OnlyObjectsChangeTheProfile) {
  ordered_json profile = {{"a", 1}, {"b", 2}};
  // The value of b is replaced in place, 2 becoming 3, and c is added at the end.
  pin_session_dext(profile, {{"dext_pin", {{"b", 3}, {"c", 4}}}});
  EXPECT_EQ(profile.dump(), R"({"a":1,"b":3,"c":4})");
  pin_session_dext(profile, {{"dext_pin", "x"}});
  pin_session_dext(profile, nullptr);
  EXPECT_EQ(profile.dump(), R"({"a":1,"b":3,"c":4})");
  ordered_json not_object = nullptr;
  // Indexing a null ordered_json would turn it into an object, so the profile has to be checked
  // before anything is written to it.
  pin_session_dext(not_object, {{"dext_pin", {{"b", 3}}}});
  EXPECT_TRUE(not_object.is_null());
}

TEST_F(DaemonStatus, MetalOnlyWithAConfiguredRegistryIdFailsBeforeObserving) {
  Daemon d = make({"--metal-only"});
  d.registry_id = 0x10;
  auto record = d.status();
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error(), "Metal-only mode cannot select a PCI device");
  // The conflict is found before any state is compared, so the counter does not move.
  EXPECT_EQ(d.revision, 0u);
}

TEST_F(DaemonStatus, MetalOnlyRecordShowsTheToolsRecoveryWordAndClearsTheSelection) {
  Daemon d = make({"--metal-only", "--knobs",
                   R"({"status": {"health": "recovery-required", "problems": ["Metal server gone"]}})"});
  // Acts as a selection left from an earlier native status, which a Metal-only status must drop.
  // It is separate from registry_id, the configured id, which would be refused in this mode.
  d.selected_registry_id = 0x10;
  auto record = d.status();
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ((*record)["daily_health"], "RECOVERY REQUIRED");
  // The tool's plain text becomes the reason, and an action is added so that the entry has both
  // fields.
  EXPECT_EQ(
      (*record)["problems"],
      ordered_json::parse(
          R"([{"reason": "Metal server gone", "action": "inspect Metal session; use metal start/stop"}])"));
  EXPECT_EQ((*record)["registry_id"], nullptr);
  EXPECT_EQ(keys(*record).back(), "calibration_reservations");
  EXPECT_FALSE(d.selected_registry_id.has_value());
  EXPECT_TRUE(machine.actives.empty()) << "no machine observation in Metal-only mode";
  EXPECT_EQ(d.revision, 1u);
}

TEST_F(DaemonStatus, SwitchingModesRaisesTheRevision) {
  Daemon d = make({"--metal-only"});
  ASSERT_TRUE(d.status().ok());
  ASSERT_TRUE(d.status().ok());
  EXPECT_EQ(d.revision, 1u);
  // The tool's report is kept after the first status, so there is something to forget when the
  // mode changes.
  EXPECT_FALSE(d.metal_cache.empty());
  support::make_daily_home(home);  // the same home, native now
  // The same Daemon is used on purpose: the mode is taken from the home at each status and not
  // fixed when the Daemon is made.
  ASSERT_TRUE(d.status().ok());
  EXPECT_EQ(d.revision, 2u);
  EXPECT_TRUE(d.metal_cache.empty()) << "a native status forgets the Metal report";
}

TEST_F(DaemonStatus, DeviceSelectionValues) {
  Daemon d = make();
  // The board field counts only for values without an expected error. Null means no board
  // selection, only the exact lower-case "board" turns it on, and rejected values appear in the
  // message as JSON, so text keeps its quotes and 1 does not.
  struct Case {
    ordered_json value;
    std::optional<std::string> error;
    bool board;
  } cases[] = {
      {nullptr, std::nullopt, false},
      {"board", std::nullopt, true},
      {"Board", "unknown device_selection \"Board\"", false},
      {1, "unknown device_selection 1", false},
      {ordered_json::array(), "unknown device_selection []", false},
  };
  for (const auto& c : cases) {
    set_config("device_selection", c.value);
    auto board = Daemon::board(home);
    // Checked before either branch, since reading the value or the error needs to know which of
    // the two is there.
    ASSERT_EQ(board.ok(), !c.error) << c.value;
    if (c.error) {
      EXPECT_EQ(board.error(), *c.error);
      // Every normal status without a configured registry id fails alike.
      auto record = d.status();
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error(), *c.error);
    } else {
      EXPECT_EQ(*board, c.board) << c.value;
    }
  }
}

TEST_F(DaemonStatus, UnselectableBoardShowsTheRefusalInsteadOfObserving) {
  Daemon d = make();
  set_config("device_selection", "board");
  auto record = d.status();
  ASSERT_TRUE(record.ok()) << record.error();
  // The registry was asked once and its failure became part of the record, so status itself still
  // succeeds.
  EXPECT_EQ(machine.registry_reads, 1);
  EXPECT_TRUE(machine.actives.empty()) << "no machine observation was made";
  EXPECT_EQ((*record)["daily_health"], "RECOVERY REQUIRED");
  // Each layer puts its own words in front: "registry unreadable" gains the board selection
  // prefix, then the one about the GPU facts. The dext error below carries only the first prefix.
  EXPECT_EQ((*record)["problems"][0]["reason"],
            "selected GPU facts unavailable: board device selection: registry unreadable");
  EXPECT_EQ((*record)["identity"]["dext"]["error"], "board device selection: registry unreadable");
  // The key is appended after calibration_reservations and appears only when the board selection
  // is in force.
  EXPECT_EQ(keys(*record).back(), "device_selection");
  EXPECT_EQ((*record)["device_selection"], "board");
  EXPECT_EQ((*record)["registry_id"], nullptr);

  // A configured registry id never asks for board selection.
  d.registry_id = 0x2a;
  auto selected = d.status();
  ASSERT_TRUE(selected.ok()) << selected.error();
  EXPECT_EQ(machine.registry_reads, 1);
  EXPECT_FALSE(selected->contains("device_selection"));
  EXPECT_EQ((*selected)["registry_id"], "0x000000000000002a");
  // The single entry comes from the second status, as the refused one made no observation.
  ASSERT_EQ(machine.registries.size(), 1u);
  EXPECT_EQ(machine.registries[0], 0x2au);
}

TEST_F(DaemonStatus, SelectedSessionMustBelongToTheSelectedProvider) {
  Daemon d = make();
  d.registry_id = 0x2a;
  // Both ids are set, so status reads the session stored under this device's own directory.
  d.selected_registry_id = 0x2a;
  const fs::path session = home / "devices" / text::hex16(0x2a) / "session.json";
  const std::string mine = "0x000000000000002a";
  // The id at the top of the session must be present and match. An id inside active or
  // last_unloaded must match as well, so one foreign id is enough for a refusal, while a missing
  // active key is accepted.
  struct Case {
    ordered_json session;
    bool refused;
  } cases[] = {
      {{{"active", nullptr}}, true},  // no "registry_id" at all
      {{{"registry_id", mine}, {"active", nullptr}}, false},
      {{{"registry_id", mine}, {"active", {{"registry_id", "0x0000000000000001"}}}}, true},
      {{{"registry_id", mine},
        {"active", nullptr},
        {"last_unloaded", {{"registry_id", "0x0000000000000001"}}}},
       true},
      {{{"registry_id", mine}, {"last_unloaded", {{"registry_id", mine}}}}, false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, and the same Daemon has to judge it afresh.
    write_json(session, c.session);
    auto record = d.status();
    EXPECT_EQ(!record.ok(), c.refused) << c.session;
    if (!record.ok()) {
      EXPECT_EQ(record.error(), "selected daily session belongs to another provider registry ID");
    }
  }
}

TEST_F(DaemonStatus, ReleaseGainsTheReRegistrationNoticeOnlyWhenBothIdsDiffer) {
  Daemon d = make();
  const fs::path evidence = dir / "evidence";
  // Stored as the number 16, which is compared with the text the machine reports.
  write_json(evidence / "recovery.json", {{"registry_id", 16}});
  write_json(home / "session.json",
             {{"active", nullptr},
              {"last_unloaded", {{"evidence", evidence.string()}, {"unload", {{"healthy", true}}}}}});
  // "0x11" is 17 and the evidence says 16, so the device has a new registration since the unload.
  machine.dext["registry_id"] = "0x11";
  auto record = d.status();
  ASSERT_TRUE(record.ok()) << record.error();
  ASSERT_TRUE((*record)["release"].is_object());
  EXPECT_EQ((*record)["release"]["registration_changed"], true);
  const std::string action = (*record)["release"]["operator_action"];
  // Counted in characters, not bytes. Together with the opening words below this pins the notice
  // without repeating it, so a change to its wording is likely to need a new count.
  EXPECT_EQ(text::char_count(action), 251u);
  EXPECT_EQ(action.substr(0, 53), "the eGPU was re-registered since the healthy unload: ");

  machine.dext["registry_id"] = "0x10";
  record = d.status();
  ASSERT_TRUE(record.ok());
  // With the ids equal again the notice disappears: it is worked out at each status and not
  // remembered.
  EXPECT_FALSE((*record)["release"].contains("registration_changed"));
}

TEST(RegistrationChanged, BothIdsMustExistAndDiffer) {
  support::TempDir dir;
  auto observation = [](ordered_json id) {
    facts::Observation o;
    o.dext = {{"registry_id", id}};
    return o;
  };
  // The cases share one evidence directory, and each text replaces the recovery.json of the case
  // before.
  auto unloaded = [&](const std::string& recovery) {
    if (!recovery.empty()) dir.write("ev/recovery.json", recovery);
    return ordered_json{{"evidence", (dir / "ev").string()}};
  };
  // The recorded id must be a JSON integer that is not negative, so -1, 16.0 and "0x10" in quotes
  // count as no id. The current id is text in hex or decimal. If either cannot be read, the answer
  // is false, so damaged evidence never claims a change.
  struct Case {
    std::string recovery;
    ordered_json current;
    bool changed;
  } cases[] = {
      {R"({"registry_id": 16})", "0x11", true},      {R"({"registry_id": 16})", "0x10", false},
      {R"({"registry_id": 16})", "16", false},  // decimal text parses to the same id
      {R"({"registry_id": 16})", nullptr, false},    {R"({"registry_id": 16})", "nonsense", false},
      {R"({"registry_id": -1})", "0x11", false},     {R"({"registry_id": 16.0})", "0x11", false},
      {R"({"registry_id": "0x10"})", "0x11", false}, {"not json", "0x11", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(registration_changed(unloaded(c.recovery), observation(c.current)), c.changed) << c.recovery;
  // An evidence value that is not text, or no unload record at all, is treated like a missing id.
  EXPECT_FALSE(registration_changed({{"evidence", 5}}, observation("0x11")));
  EXPECT_FALSE(registration_changed(nullptr, observation("0x11")));
}

TEST_F(DaemonStatus, FreshRequiresBothExpectationsAndAsksTheMetalToolAnew) {
  Daemon d = make({"--metal-only"});
  // Fills the kept Metal report, which the later steps compare with a newly asked one.
  ASSERT_TRUE(d.status().ok());
  ASSERT_FALSE(d.metal_cache.empty());

  protocol::Request request;
  auto stale = d.fresh(request);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, protocol::ErrorCode::STALE_STATE);
  // The message names the current epoch and revision, which are the two values a retry has to
  // send.
  EXPECT_EQ(stale.error().message, "state is e1760000000-4242 r1: read status and retry");

  request.expected_epoch = d.epoch;
  stale = d.fresh(request);
  ASSERT_FALSE(stale.ok()) << "the revision is required too";
  request.expected_revision = d.revision;
  auto fresh = d.fresh(request);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  // An accepted request gets the full record back, and asking the tool again with an unchanged
  // report does not raise the revision.
  EXPECT_EQ((*fresh)["revision"], 1);

  // The tool's report changes: a plain status still answers from the kept
  // report, the stale-state check asks the tool again and sees the change.
  support::write_knobs(home, R"({"status": {"health": "busy"}})");
  auto cached = d.status();
  ASSERT_TRUE(cached.ok()) << cached.error();
  // The tool already says "busy", so "stopped" shows that the kept report was used.
  EXPECT_EQ((*cached)["daily_health"], "stopped");
  // The request still expects revision 1. The new report raises the counter to 2 during the check,
  // so the request is refused by the very change it uncovered.
  auto changed = d.fresh(request);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message, "state is e1760000000-4242 r2: read status and retry");

  fs::remove(home / "config.json");
  auto broken = d.fresh(request);
  ASSERT_FALSE(broken.ok());
  // Without config.json the status itself fails, so there is no state to compare and the code
  // differs from STALE_STATE.
  EXPECT_EQ(broken.error().code, protocol::ErrorCode::NOT_READY);
}

}  // namespace
