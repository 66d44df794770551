/*
 * Checks how requests are routed, refused and answered, how the journal shows that work is in
 * flight, and how owners.json decides who may write a lane. The HandlerDaemon fixture builds a
 * daemon over a journal in a temporary directory. Its tests either pass a whole request to handle,
 * which must leave the shared mutex free, or call a helper directly on the daemon.
 */
#include "handler.h"

#include "server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <set>
#include <unistd.h>

using nlohmann::ordered_json;
using protocol::ErrorCode;

namespace {

TEST(HandlerRoutes, EveryParsedOpHasOneRouteAndOnlyUnservedOnesAreUnsupported) {
  std::set<std::string_view> seen;
  // Ties the protocol, handler and server views of an operation together: an op added to
  // kOperations without a matching route fails here.
  for (auto op : protocol::kOperations) {
    const handler::Route* r = handler::route(op);
    ASSERT_NE(r, nullptr) << op;
    EXPECT_EQ(r->op, op);
    // insert reports false for a repeat, so this catches an op listed twice.
    EXPECT_TRUE(seen.insert(op).second);
    EXPECT_EQ(r->admission == handler::Class::unsupported, !protocol::served_operation(op)) << op;
    // The read adapters take exactly the ops routed as adapter reads.
    EXPECT_EQ(r->admission == handler::Class::read_adapter, server::adapter_operation(op)) << op;
  }
  // Lookup is exact: neither case nor a trailing blank is forgiven.
  EXPECT_EQ(handler::route("Status"), nullptr);
  EXPECT_EQ(handler::route("status "), nullptr);
}

class HandlerDaemon : public ::testing::Test {
 protected:
  support::TempDir dir;
  // make() uses dir, and members are initialized in the order of declaration, so dir has to stay
  // above this one.
  SharedDaemon shared{make()};

  Daemon make() {
    Daemon d;
    d.daemon_dir = dir.path();
    d.epoch = "e1760000000-4242";
    d.journal = journal::Journal::open_with(dir / "journal.jsonl", true).value();
    return d;
  }
};

TEST_F(HandlerDaemon, OpsWithoutABodyAreRefusedAsUnsupported) {
  for (auto op : {"requests.cancel", "recipes.list"}) {
    protocol::Request request;
    request.kind = "request";
    request.id = "r-1";
    request.op = op;
    ordered_json reply = handler::handle(shared, request);
    // The whole text is compared, which fixes the order of the members as well as their values.
    EXPECT_EQ(reply.dump(),
              R"({"v":1,"kind":"response","id":"r-1","ok":false,"error":{"code":"INVALID_REQUEST","message":"unsupported","retryable":false}})")
        << op;
  }
  // The mutex is given back after each request.
  EXPECT_TRUE(shared.mutex.try_lock());
  // The successful try_lock took the mutex, so it has to be released before the fixture is
  // destroyed.
  shared.mutex.unlock();
}

TEST_F(HandlerDaemon, InFlightOperationRefusesOtherWork) {
  EXPECT_TRUE(handler::not_in_flight(shared.daemon).ok());
  // The journal alone carries the busy state: an op-start blocks other work until an op-end with
  // the same op_id follows.
  ASSERT_TRUE(shared.daemon.journal.append("op-start", ordered_json{{"op_id", "a"}}).ok());
  auto busy = handler::not_in_flight(shared.daemon);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, ErrorCode::OPERATION_IN_PROGRESS);
  EXPECT_EQ(busy.error().message, "another operation is in progress");
  ASSERT_TRUE(shared.daemon.journal.append("op-end", ordered_json{{"op_id", "a"}}).ok());
  EXPECT_TRUE(handler::not_in_flight(shared.daemon).ok());
}

TEST_F(HandlerDaemon, FailedJournalAppendIsNotReady) {
  // Replaces the journal's write with one that fails as a disk error would; the reply must carry
  // the system's text for that errno.
  shared.daemon.journal.set_writer([](int, const void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  auto r = handler::append(shared.daemon, "write", ordered_json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::NOT_READY);
  EXPECT_EQ(r.error().message, std::strerror(EIO));
}

TEST(HandlerLaneWriter, OwnersFileDecidesWhoWritesALane) {
  support::TempDir dir;
  // No file, broken JSON, an empty list and a value of the wrong kind all mean that the lane has
  // no owner, and then even the operator is refused. Entries that are not strings are skipped, so
  // ["operator", 3, "codex"] names two owners. Names are matched by exact case, which is why
  // "Codex" is refused.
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
      {R"({"llm": "operator"})", "llm", std::nullopt, R"(lane llm is written by ["operator"]; None may only request it)"},
      {R"({"sd": ["operator", 3, "codex"]})", "sd", "codex", std::nullopt},
      {R"({"sd": ["operator", 3, "codex"]})", "sd", "Codex",
       R"(lane sd is written by ["operator", "codex"]; Some("Codex") may only request it)"},
      {R"({"sd": "operator"})", "torch", "operator", "no owner for lane torch in owners.json (operator)"},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so a case without a file must not find the one written before
    // it.
    std::filesystem::remove(dir / "owners.json");
    if (c.owners) dir.write("owners.json", c.owners);
    auto r = handler::lane_writer(dir.path(), c.lane, c.by);
    ASSERT_EQ(r.ok(), !c.refusal) << (c.owners ? c.owners : "none") << " " << c.lane;
    if (c.refusal) {
      EXPECT_EQ(r.error().code, ErrorCode::SETTING_UNSUPPORTED);
      EXPECT_EQ(r.error().message, *c.refusal);
    }
  }
}

TEST(HandlerParams, OnlyStringsCountAsTextParameters) {
  auto params = ordered_json::parse(R"({"by":"codex","model":5,"target":null,"x":{"a":"b"}})");
  EXPECT_EQ(handler::text_param(params, "by"), "codex");
  // A number is not turned into text, and a null value reads the same as an absent key.
  for (auto key : {"model", "target", "x", "absent"}) EXPECT_EQ(handler::text_param(params, key), std::nullopt) << key;
}

}  // namespace
