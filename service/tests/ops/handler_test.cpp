/*
 * Checks request handling in three steps: the route table against the protocol's operation list, a
 * refusal on a bare daemon record, and a real worker script that ends while the disk is full. The
 * handler and the worker's end share one daemon record behind a mutex. handle takes that mutex
 * itself, so the tests hold it only in short scopes and never across a request.
 */
#include "ops/handler.h"

#include "ops/daemon_record_fixture.h"

#include "commands/lifecycle.h"
#include "server/server.h"
#include "store/journal.h"
#include "support/daily_home.h"
#include "support/faulty_disk.h"
#include "support/files.h"
#include "support/op_daemon.h"
#include "support/temp_dir.h"
#include "workers/worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace fs = std::filesystem;

using nlohmann::ordered_json;
using protocol::ErrorCode;

namespace {

TEST(HandlerRoutes, EveryParsedOpHasOneRouteAndOnlyUnservedOnesAreUnsupported) {
  std::set<std::string_view> seen;
  for (auto op : protocol::kOperations) {
    const handler::Route* r = handler::route(op);
    ASSERT_NE(r, nullptr) << op;
    EXPECT_EQ(r->op, op);
    // insert reports false for a value already present, so this also proves that the operation
    // list has no duplicates.
    EXPECT_TRUE(seen.insert(op).second);
    EXPECT_EQ(r->admission == op::Class::unsupported, !protocol::served_operation(op)) << op;
    EXPECT_EQ(r->body == &handler::unsupported, !protocol::served_operation(op)) << op;
    // The read adapters take exactly the ops routed as adapter reads.
    EXPECT_EQ(r->admission == op::Class::read_adapter, server::adapter_operation(op)) << op;
  }
  // Lookup is exact: neither a capital letter nor a trailing blank is forgiven.
  EXPECT_EQ(handler::route("Status"), nullptr);
  EXPECT_EQ(handler::route("status "), nullptr);
}

using HandlerDaemon = DaemonRecordTest;

TEST_F(HandlerDaemon, OpsWithoutABodyAreRefusedAsUnsupported) {
  for (auto op : {"requests.cancel", "recipes.list"}) {
    protocol::Request request;
    request.kind = "request";
    request.id = "r-1";
    request.op = op;
    ordered_json reply = handler::handle(shared, request);
    EXPECT_EQ(
        reply.dump(),
        R"({"v":1,"kind":"response","id":"r-1","ok":false,"error":{"code":"INVALID_REQUEST","message":"unsupported","retryable":false}})")
        << op;
  }
  // The mutex is given back after each request.
  EXPECT_TRUE(shared.mutex.try_lock());
  // The successful try_lock left this test as the owner, and a mutex must not be destroyed while
  // locked.
  shared.mutex.unlock();
}

}  // namespace

// A full disk when an operation ends: its end and what follows are kept, in
// order, the operation reads ended at once, and once space is back the next
// request writes them with the worker's real exit code.
TEST(HandlerKeptRecords, AnOperationEndedOnAFullDiskIsWrittenByTheNextRequest) {
  support::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path daemon_dir = dir / "daemon";
  support::make_daily_home(home);
  fs::create_directories(daemon_dir);
  auto opened = support::open_serve_daemon(dir.path(), home, daemon_dir);
  ASSERT_TRUE(opened) << opened.error();
  auto handle = std::make_shared<SharedDaemon>(std::move(opened).value());
  const fs::path journal_file = daemon_dir / "journal.jsonl";

  const fs::path go = dir / "go";
  // The script waits for the go file, so the test decides when the worker ends. Exit code 7 cannot
  // be confused with success or with a common failure code of 1.
  const fs::path tool =
      dir.write("bundle/native-hip/bin/tool",
                "#!/bin/sh\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\nexit 7\n", 0755);
  std::string op_id;
  {
    std::lock_guard lock(handle->mutex);
    auto reply =
        worker::run_with_configuration(handle, handle->daemon, *lifecycle::lane("llm"), "settings.set",
                                       std::nullopt, "operator", {tool.string()}, std::nullopt, std::nullopt);
    ASSERT_TRUE(reply) << reply.error().message;
    op_id = (*reply)["operation_id"];
  }
  auto status = [&] {
    protocol::Request request;
    request.kind = "request";
    request.id = "r-1";
    request.op = "status";
    return handler::handle(*handle, request);
  };
  auto on_disk = [&] { return support::json_lines(journal_file); };
  const auto before = on_disk();

  std::optional<support::FaultyDisk> disk;
  // The disk fails only from here on, after the operation's start has reached the journal. With a
  // limit of 0, no further write succeeds.
  disk.emplace().writes_stop_after(0, ENOSPC);
  testing::internal::CaptureStderr();
  std::ofstream(go) << "";
  bool ended = false;
  // Waits at most about 10 seconds, 1000 turns of 10 ms. The lock is released before each sleep so
  // that whoever records the worker's end can take it.
  for (int i = 0; i < 1000 && !ended; ++i) {
    {
      std::lock_guard lock(handle->mutex);
      ended = !handle->daemon.journal.in_flight();
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended) << "the operation still reads in flight";
  // Still full: a request cannot write them, and nothing is lost.
  (void)status();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("\"op-end\" record kept to write later: " + journal_file.string() +
                      ": No space left on device"),
            std::string::npos)
      << said;
  EXPECT_EQ(on_disk(), before);

  disk.reset();
  const auto reply = status();
  EXPECT_EQ(reply["ok"], true) << reply;
  const auto after = on_disk();
  ASSERT_GE(after.size(), before.size() + 2);
  // The old size is the index of the first new record: with 3 records before, the end is at index
  // 3 and the state at index 4.
  const auto& end = after[before.size()];
  EXPECT_EQ(end["kind"], "op-end");
  EXPECT_EQ(end["op_id"], op_id);
  EXPECT_EQ(end["rc"], 7);
  EXPECT_EQ(after[before.size() + 1]["kind"], "state");
  // Sequence numbers start at 1 and follow the file order, so a gap, a repeat or a swap among the
  // kept records would show here.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i]["seq"], i + 1) << after[i];
  std::lock_guard lock(handle->mutex);
  EXPECT_EQ(handle->daemon.journal.records().size(), after.size());
}
