/*
 * Pins down four helpers that operations share: the check for work in flight, the journal append,
 * the rule on who writes a lane and the reading of text parameters. The first two run on the
 * daemon record fixture and steer the outcome through its journal; the others work from a
 * temporary directory or a plain JSON object. Refusals are compared by error code and message, so
 * rewording one fails here.
 */
#include "ops/op.h"

#include "ops/daemon_record_fixture.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

using nlohmann::ordered_json;
using protocol::ErrorCode;

namespace {

using OpDaemonRecord = DaemonRecordTest;

TEST_F(OpDaemonRecord, InFlightOperationRefusesOtherWork) {
  EXPECT_TRUE(op::not_in_flight(shared.daemon).ok());
  // The journal itself carries the in-flight state: an op-start with no op-end counts as running,
  // and the op-end for the same op_id clears it without any other call.
  ASSERT_TRUE(shared.daemon.journal.append("op-start", ordered_json{{"op_id", "a"}}).ok());
  auto busy = op::not_in_flight(shared.daemon);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, ErrorCode::OPERATION_IN_PROGRESS);
  EXPECT_EQ(busy.error().message, "another operation is in progress");
  ASSERT_TRUE(shared.daemon.journal.append("op-end", ordered_json{{"op_id", "a"}}).ok());
  EXPECT_TRUE(op::not_in_flight(shared.daemon).ok());
}

TEST_F(OpDaemonRecord, FailedJournalAppendIsNotReady) {
  // Fails the way write(2) does, with -1 and errno, so the message has to end in the system's text
  // for EIO.
  shared.daemon.journal.set_writer([](int, const void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  auto r = op::append(shared.daemon, "write", ordered_json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::NOT_READY);
  EXPECT_TRUE(r.error().message.ends_with("/journal.jsonl: " + std::string(std::strerror(EIO))))
      << r.error().message;
}

TEST(OpLaneWriter, OwnersFileDecidesWhoWritesALane) {
  support::TempDir dir;
  // A missing, unparseable or nameless owners file refuses even the operator. In ["operator", 3,
  // "codex"] the 3 is skipped, so codex may write and the refusal lists two names, while "Codex"
  // fails because case counts.
  struct Case {
    const char* owners;  // null: no file
    const char* lane;
    std::optional<std::string> by;
    std::optional<std::string> refusal;
  } cases[] = {
      {nullptr, "llm", "operator", "no owner for lane llm in owners.json (operator)"},
      {"not json", "llm", "operator", "no owner for lane llm in owners.json (operator)"},
      {R"({"llm": []})", "llm", "operator", "no owner for lane llm in owners.json (operator)"},
      {R"({"llm": 5})", "llm", "operator", "no owner for lane llm in owners.json (operator)"},
      {R"({"llm": "operator"})", "llm", "operator", std::nullopt},
      {R"({"llm": "operator"})", "llm", "codex",
       R"(lane llm is written by ["operator"]; Some("codex") may only request it)"},
      {R"({"llm": "operator"})", "llm", std::nullopt,
       R"(lane llm is written by ["operator"]; None may only request it)"},
      {R"({"sd": ["operator", 3, "codex"]})", "sd", "codex", std::nullopt},
      {R"({"sd": ["operator", 3, "codex"]})", "sd", "Codex",
       R"(lane sd is written by ["operator", "codex"]; Some("Codex") may only request it)"},
      {R"({"sd": "operator"})", "torch", "operator", "no owner for lane torch in owners.json (operator)"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so a case with null owners really runs without one.
    std::filesystem::remove(dir / "owners.json");
    if (c.owners) dir.write("owners.json", c.owners);
    auto r = op::lane_writer(dir.path(), c.lane, c.by);
    ASSERT_EQ(r.ok(), !c.refusal) << (c.owners ? c.owners : "none") << " " << c.lane;
    if (c.refusal) {
      EXPECT_EQ(r.error().code, ErrorCode::SETTING_UNSUPPORTED);
      EXPECT_EQ(r.error().message, *c.refusal);
    }
  }
}

TEST(OpParams, OnlyStringsCountAsTextParameters) {
  auto params = ordered_json::parse(R"({"by":"codex","model":5,"target":null,"x":{"a":"b"}})");
  EXPECT_EQ(op::text_param(params, "by"), "codex");
  for (auto key : {"model", "target", "x", "absent"})
    EXPECT_EQ(op::text_param(params, key), std::nullopt) << key;
}

}  // namespace
