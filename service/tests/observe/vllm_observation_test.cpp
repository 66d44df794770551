/*
 * Checks how classify turns a Torch session, the LLM lane's active entry, an observed owner with
 * its markers, and the current operation into a projection and a verdict. State and problems are
 * passed in and rewritten in place, so cases start from a fresh Verdict that already holds a
 * generic degraded state and one problem. By default the session, markers and owner reply agree on
 * this process's pid, tag t1 and request r1, and cases alter such a detail to reach another
 * outcome. A fake HTTP server plays the model endpoint where its answer or its connection count
 * matters.
 */
#include "observe/vllm_observation.h"

#include "observe/facts.h"
#include "support/fake_servers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

using nlohmann::ordered_json;

namespace {

const std::string kRecovery(status::RECOVERY_PROCEDURE);
// The recorded owner is the test process itself, so the pid in sessions and markers belongs to a
// process that is alive for the whole run.
const std::int64_t self = ::getpid();

// The active entry has the url "old" while the vllm entry has the real one, so a test can tell
// which of the two reaches the projection.
ordered_json torch(const std::string& url = "http://127.0.0.1:1") {
  return {{"active", {{"tag", "t1"}, {"url", "old"}, {"owner_pid", self}}},
          {"vllm", {{"model_id", "m"}, {"url", url}, {"request_id", "r1"}}}};
}

// Both arguments are JSON text, and the text null stands for an owner that gave no answer. Without
// markers the default is one live, valid marker whose pid and tag match torch(), which gets a case
// past the ownership check.
facts::Observation observed(const char* owner, const char* markers = nullptr) {
  facts::Observation o;
  o.owner = ordered_json::parse(owner);
  o.markers =
      markers ? ordered_json::parse(markers)
              : ordered_json{{"/tmp/m", {{"pid", self}, {"tag", "t1"}, {"alive", true}, {"invalid", false}}}};
  return o;
}

const char* busy_run =
    R"({"state": "busy", "result": {"kind": "run", "status": "pending", "request_id": "r1"}})";

// Starting with a state and a problem already set lets a test see whether classify left them
// alone, added to them or cleared them.
struct Verdict {
  std::string state = "degraded";
  std::vector<status::Problem> problems{{"API listener not answering", "pimlax stop, then pimlax serve"}};
};

}  // namespace

TEST(VllmObservation, NoRunLeavesTheVerdictAlone) {
  Verdict v;
  auto session = torch();
  session.erase("vllm");
  EXPECT_FALSE(vllm_observation::selected(session));
  EXPECT_FALSE(
      vllm_observation::classify(session, nullptr, observed(busy_run), nullptr, v.state, v.problems));
  EXPECT_EQ(v.state, "degraded");
  EXPECT_EQ(v.problems.size(), 1u);
  EXPECT_FALSE(vllm_observation::selected(ordered_json()));
}

TEST(VllmObservation, ProjectionCarriesTheVllmModelAndUrl) {
  Verdict v;
  auto projection =
      vllm_observation::classify(torch(), nullptr, observed(busy_run), "serve", v.state, v.problems);
  ASSERT_TRUE(projection);
  // Comparing the dumped text fixes the key order as well as the values: tag, url and owner_pid
  // from the active entry, with the url replaced, then the model.
  EXPECT_EQ(projection->dump(), R"({"tag":"t1","url":"http://127.0.0.1:1","owner_pid":)" +
                                    std::to_string(self) + R"(,"model":"m"})");
}

TEST(VllmObservation, RecoveryCases) {
  struct Case {
    const char* name;
    ordered_json session;
    ordered_json llm_active;
    facts::Observation observation;
    std::string problem;
  } cases[] = {
      {"llm lane also active",
       torch(),
       {{"tag", "x"}},
       observed(busy_run),
       "vLLM and another lane both record an active owner"},
      {"image lane also active",
       [] {
         auto s = torch();
         s["comfy"] = {{"pid", 1}};
         return s;
       }(),
       nullptr, observed(busy_run), "vLLM and another lane both record an active owner"},
      {"owner unreachable", torch(), nullptr, observed("null"),
       "vLLM owner unreachable or retained; inspect Torch session"},
      {"owner retained",
       [] {
         auto s = torch();
         s["last_error"] = {{"recovery_required", true}};
         return s;
       }(),
       nullptr, observed(busy_run), "vLLM owner unreachable or retained; inspect Torch session"},
      {"only guards", torch(), nullptr,
       observed(busy_run, R"({"/g": {"compatibility_guard": true, "pid": 1}})"),
       "vLLM ownership markers do not identify its live owner"},
      {"marker alive missing", torch(), nullptr,
       observed(busy_run, (R"({"/m": {"pid": )" + std::to_string(self) + R"(, "tag": "t1"}})").c_str()),
       "vLLM ownership markers do not identify its live owner"},
      {"marker of another tag", torch(), nullptr,
       observed(busy_run,
                (R"({"/m": {"pid": )" + std::to_string(self) + R"(, "tag": "t2", "alive": true}})").c_str()),
       "vLLM ownership markers do not identify its live owner"},
      {"markers disagree on the pid", torch(), nullptr,
       observed(busy_run, (R"({"/a": {"pid": )" + std::to_string(self) +
                           R"(, "tag": "t1", "alive": true}, "/b": {"pid": 2, "tag": "t1", "alive": true}})")
                              .c_str()),
       "vLLM ownership markers do not identify its live owner"},
      {"invalid marker", torch(), nullptr,
       observed(busy_run, (R"({"/m": {"pid": )" + std::to_string(self) +
                           R"(, "tag": "t1", "alive": true, "invalid": true}})")
                              .c_str()),
       "vLLM ownership markers do not identify its live owner"},
  };
  for (auto& c : cases) {
    Verdict v;
    auto projection =
        vllm_observation::classify(c.session, c.llm_active, c.observation, nullptr, v.state, v.problems);
    ASSERT_TRUE(projection) << c.name;
    EXPECT_EQ(v.state, "RECOVERY REQUIRED") << c.name;
    // The one generic problem plus the one for this case makes two. The count is asserted before
    // back() is compared, so a missing addition is reported as such.
    ASSERT_EQ(v.problems.size(), 2u) << c.name;  // the earlier problem stays
    EXPECT_EQ(v.problems.back(), (status::Problem{c.problem, kRecovery})) << c.name;
  }
}

TEST(VllmObservation, EarlierRecoveryStandsWithoutAnyProbe) {
  // The server is here to count connections; its empty model list would not match the recorded
  // model anyway.
  support::FakeHttp server("HTTP/1.1 200 OK\r\n\r\n{\"data\": []}");
  Verdict v;
  v.state = "RECOVERY REQUIRED";
  auto session = torch("http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(
      vllm_observation::classify(session, {{"tag", "x"}}, observed(busy_run), nullptr, v.state, v.problems));
  // An earlier recovery state does not hide a new conflict: the second active lane still adds its
  // problem, 1 + 1 = 2. Without a conflict the list stays at one.
  EXPECT_EQ(v.problems.size(), 2u);
  // The first call appended to the list, so both members are reset before the second.
  v = Verdict{};
  v.state = "RECOVERY REQUIRED";
  EXPECT_TRUE(vllm_observation::classify(session, nullptr, observed(busy_run), nullptr, v.state, v.problems));
  EXPECT_EQ(v.problems.size(), 1u);
  EXPECT_EQ(server.connections(), 0);
}

TEST(VllmObservation, VerifiedRunDecidesByOperationAndOwner) {
  // With no usable HTTP answer at the default url, the operation and the owner's state decide. A
  // serve reads loading, but an owner that is unloading turns the same serve into stopping, and an
  // exiting owner gives stopping with no operation at all.
  struct Case {
    ordered_json operation;
    const char* owner;
    const char* state;
  } cases[] = {
      {"torch-stop-now", busy_run, "stopping"},
      {"serve", busy_run, "loading"},
      {"serve", R"({"state": "unloading"})", "stopping"},
      {nullptr, R"({"state": "unload-exiting"})", "stopping"},
  };
  for (const auto& c : cases) {
    Verdict v;
    EXPECT_TRUE(
        vllm_observation::classify(torch(), nullptr, observed(c.owner), c.operation, v.state, v.problems));
    EXPECT_EQ(v.state, c.state) << c.operation << c.owner;
    EXPECT_TRUE(v.problems.empty());  // the generic problems are gone
  }
}

TEST(VllmObservation, HealthyOnlyWhenTheExactInstanceAnswers) {
  support::FakeHttp server(
      "HTTP/1.1 200 OK\r\n\r\n{\"data\": [{\"id\": \"m\", \"runtime_instance\": \"r1\"}]}");
  const auto session = torch("http://127.0.0.1:" + std::to_string(server.port()));
  Verdict v;
  EXPECT_TRUE(vllm_observation::classify(session, nullptr, observed(busy_run), nullptr, v.state, v.problems));
  EXPECT_EQ(v.state, "healthy");
  EXPECT_TRUE(v.problems.empty());
  // A single probe is enough for the healthy verdict.
  EXPECT_EQ(server.connections(), 1);

  const status::Problem not_ready{"vLLM run or its exact HTTP instance is not ready",
                                  "inspect the recorded Torch run; use its checked stop"};
  // Each reply differs from busy_run in one field: the request id, the state, then the kind. The
  // server still answers for the right instance, so the owner's reply alone causes the degraded
  // verdict.
  const char* owners[] = {
      R"({"state": "busy", "result": {"kind": "run", "status": "pending", "request_id": "r2"}})",
      R"({"state": "ready", "result": {"kind": "run", "status": "pending", "request_id": "r1"}})",
      R"({"state": "busy", "result": {"kind": "load", "status": "pending", "request_id": "r1"}})",
  };
  for (const char* owner : owners) {
    Verdict d;
    EXPECT_TRUE(vllm_observation::classify(session, nullptr, observed(owner), nullptr, d.state, d.problems));
    EXPECT_EQ(d.state, "degraded") << owner;
    // Comparing the whole list shows that the generic problem is replaced, not kept beside the new
    // one.
    EXPECT_EQ(d.problems, std::vector<status::Problem>{not_ready}) << owner;
  }
  auto with_error = session;
  // A plain text error only degrades the run, unlike the recovery_required object in
  // RecoveryCases.
  with_error["last_error"] = "boom";
  Verdict d;
  EXPECT_TRUE(
      vllm_observation::classify(with_error, nullptr, observed(busy_run), nullptr, d.state, d.problems));
  EXPECT_EQ(d.state, "degraded");
}
