// The write ops and the calibration ops on an in-process daemon: their
// admission order, the daemon's own settings writes with their journal
// records, and the cancel request of a running calibration.

#include "ops/write_ops.h"

#include "store/configuration_snapshot.h"

#include "support/op_daemon.h"
#include "support/serving_machine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using protocol::ErrorCode;

namespace {

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> kinds(const std::vector<ordered_json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["kind"]);
  return out;
}

class WriteOps : public ::testing::Test {
 protected:
  support::OpDaemon d;

  void expect_refusal(const op::Outcome& outcome, ErrorCode code, const std::string& message) {
    ASSERT_FALSE(outcome.ok()) << outcome->dump();
    EXPECT_EQ(outcome.error().code, code);
    EXPECT_EQ(outcome.error().message, message);
  }
};

TEST_F(WriteOps, EngineWriteJournalsWriteThenStateAndAnswersTheKey) {
  d.owners({{"llm", {"operator", "codex"}}});
  auto written = d.call(write_ops::write, "settings.set",
                        {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}, {"by", "codex"}});
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(written->dump(), R"({"written":["engine"]})");
  EXPECT_EQ(ordered_json::parse(read(d.home / "settings.json"))["demo-7b"]["engine"], "llama");

  ASSERT_EQ(kinds(d.records()), (std::vector<std::string>{"write", "state"}));
  const auto write = d.records()[0];
  EXPECT_EQ(write.dump().substr(0, write.dump().find(",\"seq\"")),
            R"({"lane":"llm","file":"settings.json","model":"demo-7b","keys":["engine"],"by":"codex")");
  EXPECT_EQ(d.records()[1]["files"], journal::watched_fingerprints(d.home))
      << "the write is not an outside change";
}

// The daemon's own settings writes: the "write" record names the lane, the
// file, the keys and the writer; when the journal refuses it the reply is
// NOT_READY and the file keeps its change, which the next status shows as a
// change made outside the daemon.
TEST(WriteOpsJournal, OwnWritesJournalTheirFieldsAndAFailedAppendKeepsTheChange) {
  struct Case {
    const char* what;
    ordered_json params;
    std::string record;  // the "write" record before "seq"
    fs::path file;
    std::string key;
    ordered_json value;
  } cases[] = {
      {"sd",
       {{"target", "sd"}, {"speed", "fast"}, {"by", "operator"}},
       R"({"lane":"sd","file":"sd-config.json","keys":["speed"],"by":"operator")",
       "sd-config.json",
       "speed",
       "fast"},
      {"engine",
       {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}, {"by", "operator"}},
       R"({"lane":"llm","file":"settings.json","model":"demo-7b","keys":["engine"],"by":"operator")",
       "settings.json",
       "",
       "llama"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::OpDaemon fresh;
    fresh.owners({{"llm", "operator"}, {"sd", "operator"}});
    auto value_of = [&] {
      const auto file = ordered_json::parse(read(fresh.home / c.file));
      return c.key.empty() ? file["demo-7b"]["engine"] : file[c.key];
    };
    auto written = fresh.call(write_ops::write, "settings.set", c.params);
    ASSERT_TRUE(written.ok()) << written.error().message;
    ASSERT_EQ(kinds(fresh.records()), (std::vector<std::string>{"write", "state"}));
    const std::string record = fresh.records()[0].dump();
    EXPECT_EQ(record.substr(0, record.find(",\"seq\"")), c.record);
    EXPECT_EQ(value_of(), c.value);

    support::OpDaemon full;
    full.owners({{"llm", "operator"}, {"sd", "operator"}});
    full.daemon().journal.set_writer([](int, const void*, std::size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    auto refused = full.call(write_ops::write, "settings.set", c.params);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::NOT_READY);
    EXPECT_EQ(refused.error().message,
              (full.daemon_dir / "journal.jsonl").string() + ": No space left on device");
    EXPECT_TRUE(full.records().empty());
    const auto file = ordered_json::parse(read(full.home / c.file));
    EXPECT_EQ(c.key.empty() ? file["demo-7b"]["engine"] : file[c.key], c.value) << "the change stays";
  }
}

TEST_F(WriteOps, LaneWriterIsCheckedBeforeAnyFileIsTouched) {
  d.owners({{"llm", "operator"}, {"sd", "operator"}});
  const std::string sd_before = read(d.home / "sd-config.json");
  struct Case {
    const char* what;
    ordered_json params;
    std::string message;
  } cases[] = {
      {"engine by another client",
       {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "vllm"}, {"by", "codex"}},
       R"(lane llm is written by ["operator"]; Some("codex") may only request it)"},
      {"engine without by",
       {{"target", "engine"}, {"model", "demo-7b"}},
       R"(lane llm is written by ["operator"]; None may only request it)"},
      {"sd by another client",
       {{"target", "sd"}, {"speed", "fast"}, {"by", "codex"}},
       R"(lane sd is written by ["operator"]; Some("codex") may only request it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal(d.call(write_ops::write, "settings.set", c.params), ErrorCode::SETTING_UNSUPPORTED,
                   c.message);
  }
  EXPECT_FALSE(fs::exists(d.home / "settings.json"));
  EXPECT_EQ(read(d.home / "sd-config.json"), sd_before);
  EXPECT_TRUE(d.records().empty());

  fs::remove(d.daemon_dir / "owners.json");
  expect_refusal(d.call(write_ops::write, "settings.set", {{"target", "sd"}, {"by", "operator"}}),
                 ErrorCode::SETTING_UNSUPPORTED, "no owner for lane sd in owners.json (operator)");
}

TEST_F(WriteOps, EngineWithoutModelIsRefusedAfterTheWriterCheck) {
  d.owners({{"llm", "operator"}});
  expect_refusal(d.call(write_ops::write, "settings.set", {{"target", "engine"}, {"by", "operator"}}),
                 ErrorCode::INVALID_REQUEST, "model is required");
  expect_refusal(
      d.call(write_ops::write, "settings.set", {{"target", "engine"}, {"model", 7}, {"by", "operator"}}),
      ErrorCode::INVALID_REQUEST, "model is required");
  EXPECT_TRUE(d.records().empty());
}

TEST_F(WriteOps, CommonAdmissionComesFirst) {
  d.owners({{"llm", "operator"}});
  const ordered_json engine = {{"target", "engine"}, {"model", "demo-7b"}, {"by", "operator"}};
  auto stale = d.call(write_ops::write, "settings.set", engine, false);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, ErrorCode::STALE_STATE);
  EXPECT_EQ(stale.error().message, "state is e1760000000-4242 r1: read status and retry");

  d.in_flight({{"op_id", "e1-1"}, {"lane", "llm"}, {"op", "serve"}});
  for (const char* op : {"settings.set", "components.register", "metal.start", "metal.stop"}) {
    SCOPED_TRACE(op);
    expect_refusal(d.call(write_ops::write, op, engine), ErrorCode::OPERATION_IN_PROGRESS,
                   "another operation is in progress");
  }
  EXPECT_EQ(d.records().size(), 1u) << "nothing journalled";
  EXPECT_FALSE(fs::exists(d.home / "settings.json"));
}

TEST_F(WriteOps, CalibrationRunNeedsACheckedStoppedGpuBeforeAnythingElse) {
  // A lane operation holding op.lock makes the GPU busy.
  const int fd = ::open((d.home / "op.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "serve 1\n", 8), 8);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  d.in_flight({{"op_id", "e1-1"}, {"lane", "llm"}, {"op", "serve"}});
  expect_refusal(d.call(write_ops::calibration_run, "calibration.run", {{"model", "demo-7b"}}),
                 ErrorCode::NOT_READY, "calibration requires a checked-stopped target GPU");
  ::close(fd);

  auto stale = d.call(write_ops::calibration_run, "calibration.run", {{"model", "demo-7b"}}, false);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, ErrorCode::STALE_STATE) << "the stale-state check runs first";
  expect_refusal(d.call(write_ops::calibration_run, "calibration.run", {{"model", "demo-7b"}}),
                 ErrorCode::OPERATION_IN_PROGRESS, "another operation is in progress");
}

class CalibrationCancel : public WriteOps {
 protected:
  fs::path log = d.daemon_dir / "ops/e1-5.log";
  fs::path cancel = d.daemon_dir / "ops/e1-5.cancel";

  void SetUp() override {
    d.owners({{"llm", "operator"}});
    fs::create_directories(log.parent_path());
    d.in_flight({{"op_id", "e1-5"}, {"lane", "llm"}, {"op", "calibration.run"}, {"log", log.string()}});
  }

  size_t cancel_records() {
    size_t n = 0;
    for (const auto& r : d.records()) n += r["kind"] == "cancel-requested";
    return n;
  }
};

TEST_F(CalibrationCancel, TwoRequestsMakeOneFileAndOneRecord) {
  const ordered_json params = {{"operation_id", "e1-5"}, {"by", "operator"}};
  for (int i = 0; i < 2; ++i) {
    auto reply = d.call(write_ops::calibration_cancel, "calibration.cancel", params, false);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->dump(), R"({"operation_id":"e1-5","deferred":true,"cancel_requested":true})");
    ASSERT_TRUE(fs::exists(cancel));
    if (i == 0) {
      EXPECT_EQ(fs::file_size(cancel), 0u);
      EXPECT_EQ(fs::status(cancel).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      // A repeated cancel writes nothing new, not even the file.
      std::ofstream(cancel) << "seen";
    }
  }
  EXPECT_EQ(read(cancel), "seen");
  EXPECT_EQ(cancel_records(), 1u);
  const auto record = d.records().back();
  EXPECT_EQ(record.dump().substr(0, record.dump().find(",\"seq\"")), R"({"op_id":"e1-5","by":"operator")");
}

TEST_F(CalibrationCancel, AFailedAppendRepliesNotReadyAndTheRetryJournalsOnce) {
  const ordered_json params = {{"operation_id", "e1-5"}, {"by", "operator"}};
  d.daemon().journal.set_writer([](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  auto refused = d.call(write_ops::calibration_cancel, "calibration.cancel", params, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::NOT_READY);
  EXPECT_EQ(refused.error().message, (d.daemon_dir / "journal.jsonl").string() + ": No space left on device");
  EXPECT_TRUE(fs::exists(cancel)) << "the run is asked to stop all the same";
  EXPECT_EQ(cancel_records(), 0u);

  d.daemon().journal.set_writer({});
  auto retried = d.call(write_ops::calibration_cancel, "calibration.cancel", params, false);
  ASSERT_TRUE(retried.ok()) << retried.error().message;
  EXPECT_EQ(cancel_records(), 1u);
}

TEST_F(CalibrationCancel, RefusalsLeaveNoFileAndNoRecord) {
  struct Case {
    const char* what;
    ordered_json params;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"no id", {{"by", "operator"}}, ErrorCode::INVALID_REQUEST, "operation_id is required"},
      {"id not text",
       {{"operation_id", 5}, {"by", "operator"}},
       ErrorCode::INVALID_REQUEST,
       "operation_id is required"},
      {"another id",
       {{"operation_id", "e1-4"}, {"by", "operator"}},
       ErrorCode::INVALID_REQUEST,
       "e1-4 is not a running calibration"},
      {"not the writer",
       {{"operation_id", "e1-5"}, {"by", "codex"}},
       ErrorCode::SETTING_UNSUPPORTED,
       R"(lane llm is written by ["operator"]; Some("codex") may only request it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal(d.call(write_ops::calibration_cancel, "calibration.cancel", c.params), c.code, c.message);
  }
  EXPECT_FALSE(fs::exists(cancel));
  EXPECT_EQ(cancel_records(), 0u);
}

TEST_F(CalibrationCancel, OnlyTheRunningCalibrationWithALogCanBeCancelled) {
  d.in_flight({{"op_id", "e1-6"},
               {"lane", "llm"},
               {"op", "serve"},
               {"log", (d.daemon_dir / "ops/e1-6.log").string()}});
  expect_refusal(d.call(write_ops::calibration_cancel, "calibration.cancel", {{"operation_id", "e1-6"}}),
                 ErrorCode::INVALID_REQUEST, "e1-6 is not a running calibration");

  support::OpDaemon other;
  other.owners({{"", "operator"}});
  other.in_flight({{"op_id", "e1-7"}, {"op", "calibration.run"}});
  ASSERT_FALSE(
      other.call(write_ops::calibration_cancel, "calibration.cancel", {{"operation_id", "e1-7"}}).ok());
  // A record without a lane is checked as the lane "" and without a log
  // there is nowhere to put the file.
  expect_refusal(other.call(write_ops::calibration_cancel, "calibration.cancel",
                            {{"operation_id", "e1-7"}, {"by", "operator"}}),
                 ErrorCode::NOT_READY, "e1-7 has no operation log to place a cancel request beside");
}

TEST_F(CalibrationCancel, FileThatCannotBeCreatedLeavesTheJournalUnchanged) {
  fs::remove_all(log.parent_path());
  auto reply = d.call(write_ops::calibration_cancel, "calibration.cancel",
                      {{"operation_id", "e1-5"}, {"by", "operator"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, ErrorCode::NOT_READY);
  EXPECT_EQ(reply.error().message, cancel.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(cancel_records(), 0u);
}

}  // namespace

// ---- through the real binary on a fake machine with one R9700 ----

namespace {

class WriteService : public ::testing::Test {
 protected:
  support::ServingMachine m;
};

TEST_F(WriteService, TwoCancelsOfARunningCalibrationMakeOneFileAndOneRecord) {
  m.owners({{"llm", {"operator"}}});
  // The run waits on `go` before it looks for its cancel file, so that both
  // cancels reach a running calibration.
  const fs::path go = m.home / "go";
  m.knobs({{"calibrate", {{"duration", 60}, {"hold", go.string()}}}});
  auto run = m.request("calibration.run", {{"model", "demo-7b"}, {"by", "operator"}});
  ASSERT_EQ(run["ok"], true) << run;
  const std::string id = run["result"]["operation_id"];
  EXPECT_EQ(run["result"]["op"], "calibration.run");
  const fs::path cancel = m.daemon_dir / "ops" / (id + ".cancel");
  EXPECT_FALSE(fs::exists(cancel));

  auto refused = m.call("calibration.cancel", {{"operation_id", id}}, {"--by", "codex"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_NE(refused.err.find("SETTING_UNSUPPORTED"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(cancel));

  for (int i = 0; i < 2; ++i) {
    auto r = m.call("calibration.cancel", {{"operation_id", id}}, {"--by", "operator"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ordered_json::parse(r.out),
              (ordered_json{{"operation_id", id}, {"deferred", true}, {"cancel_requested", true}}));
  }
  ASSERT_EQ(m.records("cancel-requested").size(), 1u);
  EXPECT_EQ(m.records("cancel-requested")[0]["by"], "operator");

  // The worker sees the file and ends as cancelled.
  std::ofstream(go).close();
  ASSERT_TRUE(m.settled());
  EXPECT_TRUE(fs::exists(cancel));
  EXPECT_EQ(m.records("op-end").back()["rc"], 4);
}

TEST_F(WriteService, SettingsWriteByAClientThatIsNotTheLaneWriterWritesNothing) {
  m.owners({{"llm", "operator"}, {"sd", "operator"}});
  const auto before = m.records().size();
  const std::string sd_before = read(m.home / "sd-config.json");
  for (const ordered_json& params :
       {ordered_json{{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}},
        ordered_json{{"model", "demo-7b"}, {"amd_layers", 40}}}) {
    auto r = m.call("settings.set", params, {"--by", "codex"});
    EXPECT_EQ(r.exit_code, 3) << params;
    EXPECT_NE(
        r.err.find(
            R"("code":"SETTING_UNSUPPORTED","message":"lane llm is written by [\"operator\"]; Some(\"codex\") may only request it")"),
        std::string::npos)
        << r.err;
  }
  auto sd = m.call("settings.set", {{"target", "sd"}, {"speed", "fast"}}, {"--by", "codex"});
  EXPECT_EQ(sd.exit_code, 3);
  EXPECT_NE(sd.err.find("lane sd is written by"), std::string::npos) << sd.err;

  EXPECT_EQ(m.records().size(), before) << "nothing journalled";
  EXPECT_FALSE(fs::exists(m.home / "settings.json"));
  EXPECT_EQ(read(m.home / "sd-config.json"), sd_before);
}

TEST_F(WriteService, WritesByTheLaneWriter) {
  m.owners({{"llm", "operator"}, {"sd", "operator"}});
  auto sd = m.request("settings.set", {{"target", "sd"}, {"speed", "fast"}, {"by", "operator"}});
  ASSERT_EQ(sd["ok"], true) << sd;
  EXPECT_EQ(sd["result"].dump(), R"({"written":["speed"]})");
  EXPECT_EQ(ordered_json::parse(read(m.home / "sd-config.json"))["speed"], "fast");
  auto kinds_now = m.records();
  ASSERT_GE(kinds_now.size(), 2u);
  EXPECT_EQ(kinds_now[kinds_now.size() - 2]["kind"], "write");
  EXPECT_EQ(kinds_now.back()["kind"], "state");

  // A tool write runs the runtime tool as an operation and call follows it.
  auto tool = m.call("settings.set", {{"model", "demo-7b"}, {"amd_layers", 40}}, {"--by", "operator"});
  ASSERT_EQ(tool.exit_code, 0) << tool.err;
  const auto start = m.records("op-start").back();
  EXPECT_EQ(start["op"], "settings.set");
  EXPECT_EQ(start["model"], "demo-7b");
  EXPECT_EQ(start["by"], "operator");
  EXPECT_EQ(m.records("op-end").back()["rc"], 0);
  EXPECT_EQ(ordered_json::parse(read(m.home / "settings.json"))["demo-7b"]["amd_layers"], 40);

  // A refusal of the translation is the request's error.
  auto unknown = m.request("settings.set", {{"target", "Model"}, {"by", "operator"}});
  EXPECT_EQ(unknown["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(unknown["error"]["message"], R"(unknown settings target "Model")");
}

TEST_F(WriteService, AWriteTheRuntimeRefusesKeepsTheOutsideChangeInDoctorsReport) {
  m.owners({{"llm", "operator"}});
  const ordered_json config = {{"settings", {{"context_tokens", 512}}}, {"gpus", ordered_json::array()}};
  auto save = [&](const std::string& name) { return m.save_configuration(name, "demo-7b", config); };
  ASSERT_EQ(save("kept").exit_code, 0);
  auto changed_outside = [&] {
    std::vector<std::string> reasons;
    auto doctor = m.request("doctor", ordered_json::object());
    for (const auto& problem : doctor["result"]["problems"]) reasons.push_back(problem["reason"]);
    return reasons;
  };
  EXPECT_TRUE(changed_outside().empty());

  // Edited by hand into a file the runtime cannot parse; the next save is refused by the runtime.
  const std::string broken = "{\"schema\": 1, \"configurations\": {\"kept\": {}\n";
  std::ofstream(m.home / "configurations.json", std::ios::binary) << broken;
  ASSERT_EQ(changed_outside().size(), 1u);
  EXPECT_NE(save("new").exit_code, 0);
  ASSERT_TRUE(m.settled());
  EXPECT_EQ(m.records("op-end").back()["rc"], 1);
  EXPECT_EQ(read(m.home / "configurations.json"), broken);
  const std::string said =
      read(m.daemon_dir / "ops" / (m.records("op-start").back()["op_id"].get<std::string>() + ".log"));
  EXPECT_NE(said.find((m.home / "configurations.json").string() + ": cannot be parsed"), std::string::npos)
      << said;

  const auto reasons = changed_outside();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].rfind("configurations.json changed outside the daemon (after journal #", 0), 0u)
      << reasons[0];
  // The journal's newest state record is the failed operation's, and it still tells the change.
  EXPECT_EQ(m.records().back()["kind"], "state");
}

// The shared table of names, sent to the real service as saves: a refused name is the request's error
// and never reaches the runtime, an accepted one is saved under exactly that name (joined emoji and
// every script among them). A name equal to a saved one once both are in NFC is refused too.
TEST_F(WriteService, ConfigurationNamesOfTheSharedTableAreSavedOrRefusedWithTheirReason) {
  m.owners({{"llm", "operator"}});
  const ordered_json config = {{"settings", ordered_json::object()}, {"gpus", ordered_json::array()}};
  const auto save = [&](const std::string& name) {
    return m.request("settings.set", {{"target", "configurations"},
                                      {"action", "save"},
                                      {"name", name},
                                      {"model", "demo-7b"},
                                      {"config", config},
                                      {"by", "operator"}});
  };
  std::ifstream file(std::string(ZUNOR_FIXTURES_DIR) + "/configuration_names.json");
  const auto cases = ordered_json::parse(file);
  std::set<std::string> accepted;
  for (const auto& c : cases) {
    const std::string name = c["name"];
    auto answer = save(name);
    if (c["fault"] == "none") {
      EXPECT_EQ(answer["ok"], true) << c.dump() << answer;
      ASSERT_TRUE(m.settled());
      EXPECT_EQ(m.records("op-end").back()["rc"], 0) << c.dump();
      accepted.insert(name);
    } else {
      EXPECT_EQ(answer["error"]["code"], "INVALID_REQUEST") << c.dump() << answer;
      EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind("name: a configuration name ", 0), 0u)
          << answer;
    }
  }
  ASSERT_TRUE(accepted.count("cafe\u0301"));
  auto clash = save("caf\u00e9");
  EXPECT_EQ(clash["error"]["code"], "INVALID_REQUEST") << clash;
  EXPECT_EQ(
      clash["error"]["message"],
      R"(name: "café" is the saved configuration "cafe\u{301}" in another Unicode form; choose another name)");

  const auto store = ordered_json::parse(read(m.home / "configurations.json"));
  std::set<std::string> saved;
  for (const auto& [name, record] : store["configurations"].items()) saved.insert(name);
  EXPECT_EQ(saved, accepted);
}

// A script adds an entry to the configurations by hand (reads the list, writes a whole new file and
// renames it over) at a random moment within half a second of a save's start through the service:
// the service's save never loses the script's entry, nor an entry saved before. One service takes
// every save; the next save starts as soon as the call ends, while the edit drawn for the one before
// may still be on its way.
// Each race is a whole `call` and a tool run (a second and more on a busy host); under a
// sanitizer, where every step is several times slower, fewer races keep the step within its time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kHandEditRaces = 25;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kHandEditRaces = 25;
#else
constexpr int kHandEditRaces = 200;
#endif
#else
constexpr int kHandEditRaces = 200;
#endif

TEST_F(WriteService, EntriesAddedByHandWhileTheServiceSavesAreKept) {
  m.owners({{"llm", "operator"}});
  const fs::path path = m.home / "configurations.json";
  const ordered_json config = {{"settings", {{"context_tokens", 512}}}, {"gpus", ordered_json::array()}};
  ASSERT_EQ(m.save_configuration("first", "demo-7b", config).exit_code, 0);
  const auto saved_names = [&] {
    std::set<std::string> names;
    const auto store = ordered_json::parse(read(path));
    for (const auto& [name, record] : store["configurations"].items()) names.insert(name);
    return names;
  };
  std::mt19937 draw(20);
  std::uniform_int_distribution<int> delay_ms(0, 500);
  std::set<std::string> kept = {"first"};
  std::set<std::string> edit_read;  // what the script read before its rename
  std::string saving;               // the save its edit races, when that one went ahead
  std::optional<std::thread> editor;
  int saves = 0;
  // Waits for the edit, then checks that nothing kept so far is lost.
  const auto edit_done = [&](int before) {
    editor->join();
    const auto seen = saved_names();
    // The script's own read and rename are not atomic: a save whose whole write fell between them is
    // lost by the script, which read the list without it. Only that save may be missing.
    if (!saving.empty() && !edit_read.count(saving) && !seen.count(saving)) kept.erase(saving);
    for (const auto& name : kept) ASSERT_TRUE(seen.count(name)) << name << " lost before save " << before;
  };
  for (int i = 0; i < kHandEditRaces; ++i) {
    // One edit at a time: two scripts racing each other lose entries of their own.
    if (editor) edit_done(i);
    if (HasFatalFailure()) return;
    const std::string hand = "hand-" + std::to_string(i);
    const auto delay = std::chrono::milliseconds(delay_ms(draw));
    editor.emplace([&, hand, delay] {
      std::this_thread::sleep_for(delay);
      auto store = ordered_json::parse(read(path));
      edit_read.clear();
      for (const auto& [name, record] : store["configurations"].items()) edit_read.insert(name);
      store["configurations"][hand] = {{"model", "demo-7b"}, {"settings", ordered_json::object()}};
      const fs::path edit = path.string() + ".edit";
      std::ofstream(edit, std::ios::binary | std::ios::trunc) << store.dump();
      fs::rename(edit, path);
    });
    kept.insert(hand);
    const std::string name = "tool-" + std::to_string(i);
    // A call refused because the edit landed between its status and its request saves nothing.
    saving.clear();
    if (m.save_configuration(name, "demo-7b", config).exit_code == 0) {
      saving = name;
      kept.insert(name);
      ++saves;
    }
  }
  edit_done(kHandEditRaces);
  // Nearly every save went ahead, so the edits met saves all along.
  EXPECT_GT(saves, kHandEditRaces * 3 / 4);
}

// A settings change whose runtime tool does not end (it waits on something that never answers) is
// stopped at the tool's bound: the operation ends with one line naming the tool, and the next
// operation is admitted.
TEST(WriteServiceBound, ASettingsToolThatDoesNotEndIsStoppedWithALineNamingIt) {
  support::ServingMachine m{
      {}, support::ServingMachine::Socket::data_root, {{"ZUNOR_TEST_LIMITS", "tool_run=700"}}};
  m.owners({{"llm", "operator"}});
  const ordered_json config = {{"settings", ordered_json::object()}, {"gpus", ordered_json::array()}};
  // The tool waits for a file nobody makes.
  m.knobs({{"configs", {{"hold", (m.home / "never").string()}}}});
  const auto hung = m.save_configuration("held", "demo-7b", config);
  EXPECT_NE(hung.exit_code, 0);
  const std::string line = "pimlax-service: the runtime tool (";
  const std::string said = hung.out + hung.err;
  ASSERT_NE(said.find(line), std::string::npos) << said;
  EXPECT_NE(said.find(" configs) did not end within 700 ms; it was stopped and the operation ends here\n"),
            std::string::npos)
      << said;
  ASSERT_TRUE(m.settled(std::chrono::seconds(5)));
  EXPECT_TRUE(m.records("op-end").back()["rc"].is_null());
  const std::string log =
      read(m.daemon_dir / "ops" / (m.records("op-start").back()["op_id"].get<std::string>() + ".log"));
  EXPECT_NE(log.find(line), std::string::npos) << log;

  // Nothing is in progress any more: a change the service makes itself goes ahead (the bound is
  // too short for a tool's own run on a busy machine).
  const auto next = m.call("settings.set", {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}},
                           {"--by", "operator"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

TEST(MetalService, MetalStartAndStopRunAsOperationsOfTheLlmLane) {
  support::ServingMachine m{{"--metal-only"},
                            support::ServingMachine::Socket::data_root,
                            {{"ZUNOR_TEST_LIMITS", "metal_report=300"}}};
  m.owners({{"llm", "operator"}, {"sd", "operator"}});
  auto started = m.call("metal.start", {{"model", "metal-demo"}}, {"--by", "operator"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto start = m.records("op-start").back();
  EXPECT_EQ(start["op"], "metal.start");
  EXPECT_EQ(start["lane"], "llm");
  EXPECT_EQ(start["device_ids"], (ordered_json{"metal:builtin"}));
  EXPECT_EQ(start["load_admission_schema"], 1);
  EXPECT_EQ(m.records("op-end").back()["rc"], 0);

  auto refused = m.request("workers.stop", ordered_json::object());
  EXPECT_EQ(refused["error"]["message"], "Metal-only mode uses metal.stop");
  // A status read within the Metal report's short cache (shortened here)
  // may still show the server stopped; once it is observed anew the stop is
  // admitted.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto with_configuration =
      m.request("metal.stop", {{"model", "metal-demo"}, {"configuration", "c1"}, {"by", "operator"}});
  EXPECT_EQ(with_configuration["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(with_configuration["error"]["message"],
            "Metal Stop uses the active instance, not a configuration");
  auto stopped = m.call("metal.stop", {{"model", "metal-demo"}}, {"--by", "operator"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(m.records("op-start").back()["op"], "metal.stop");
  EXPECT_EQ(m.records("op-start").back()["device_ids"], ordered_json::array());
  EXPECT_EQ(m.records("op-end").back()["rc"], 0);
}

// The ids the runtime writes, new ones and those it once wrote as 32 hex digits, pass the service's
// check of a saved configuration's Load.
TEST(MetalService, ConfigurationIdsTheRuntimeWritesPassTheLoadsCheck) {
  support::ServingMachine m{{"--metal-only"}};
  m.owners({{"llm", "operator"}});
  const ordered_json config = {{"settings", {{"engine", "omlx"}}}, {"gpus", ordered_json::array()}};
  auto saved = m.save_configuration("fresh", "metal-demo", config);
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  ordered_json store = ordered_json::parse(read(m.home / "configurations.json"));
  const auto snapshot = configuration_snapshot::configuration_snapshot_from_store(
      store, std::string("fresh"), "metal-demo", store["configurations"]["fresh"]["settings"]);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ((*snapshot)["id"], store["configurations"]["fresh"]["id"]);

  // A configuration saved before, its id in 32 hex digits: refused until the runtime's next write
  // of the file rewrites it as the same id, canonical.
  store["configurations"]["older"] = config;
  store["configurations"]["older"]["model"] = "metal-demo";
  store["configurations"]["older"]["id"] = "0f8e1c2a3b4d4e5f8a9b0c1d2e3f4a5b";
  std::ofstream(m.home / "configurations.json") << store.dump();
  auto refused =
      m.request("metal.start", {{"model", "metal-demo"}, {"configuration", "older"}, {"by", "operator"}});
  EXPECT_EQ(refused["error"]["message"], "configuration id must be a canonical UUID");
  ASSERT_EQ(m.call("settings.set", {{"target", "configurations"}, {"action", "default"}, {"name", "fresh"}},
                   {"--by", "operator"})
                .exit_code,
            0);
  auto started =
      m.call("metal.start", {{"model", "metal-demo"}, {"configuration", "older"}}, {"--by", "operator"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto start = m.records("op-start").back();
  EXPECT_EQ(start["op"], "metal.start");
  EXPECT_EQ(start["configuration"]["id"], "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b") << start;
  EXPECT_EQ(m.records("op-end").back()["rc"], 0);
}

}  // namespace
