#include "ops/handler.h"

#include "server/server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using nlohmann::ordered_json;
using protocol::ErrorCode;

namespace {

TEST(HandlerRoutes, EveryParsedOpHasOneRouteAndOnlyUnservedOnesAreUnsupported) {
  std::set<std::string_view> seen;
  for (auto op : protocol::kOperations) {
    const handler::Route* r = handler::route(op);
    ASSERT_NE(r, nullptr) << op;
    EXPECT_EQ(r->op, op);
    EXPECT_TRUE(seen.insert(op).second);
    EXPECT_EQ(r->admission == op::Class::unsupported, !protocol::served_operation(op)) << op;
    EXPECT_EQ(r->body == &handler::unsupported, !protocol::served_operation(op)) << op;
    // The read adapters take exactly the ops routed as adapter reads.
    EXPECT_EQ(r->admission == op::Class::read_adapter, server::adapter_operation(op)) << op;
  }
  EXPECT_EQ(handler::route("Status"), nullptr);
  EXPECT_EQ(handler::route("status "), nullptr);
}

class HandlerDaemon : public ::testing::Test {
 protected:
  support::TempDir dir;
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
    EXPECT_EQ(
        reply.dump(),
        R"({"v":1,"kind":"response","id":"r-1","ok":false,"error":{"code":"INVALID_REQUEST","message":"unsupported","retryable":false}})")
        << op;
  }
  // The mutex is given back after each request.
  EXPECT_TRUE(shared.mutex.try_lock());
  shared.mutex.unlock();
}

}  // namespace
