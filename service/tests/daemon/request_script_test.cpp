// A fixed script of requests against the real binary serving a stand-in home
// on the fake machine, compared line by line with a kept transcript: every
// reply and every journal record, with times, epochs, process ids, ports,
// random codes and temporary paths replaced by placeholders. It holds the
// service's observable behaviour still while its code is moved around.
//
// ZUNOR_UPDATE_GOLDEN=1 rewrites the transcript from the service as it is.

#include "support/control_server.h"
#include "support/daily_home.h"
#include "support/files.h"
#include "support/service_process.h"
#include "support/serving_machine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// One JSON object to a line. The test at the end reads this file to compare, or rewrites it in the
// update mode, so a run and its expectation have the same form.
const fs::path kExpected = fs::path(ZUNOR_FIXTURES_DIR) / "request-script/expected.jsonl";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would be found at every position, so the loop below would never end. It can
  // come from a literal whose source read back empty, such as the boot id.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Turns run-dependent values into placeholders. Values that only identify
// something (epochs, process ids, owner tags, ports, file fingerprints) are
// numbered in order of first appearance, so that the transcript still shows
// which ones are the same: an op id in a reply and in its journal records, a
// file that changed or did not.
class Normaliser {
 public:
  // Literal texts (temporary paths, the boot id, the pairing code) and
  // their placeholders; longer texts are replaced first.
  void literal(std::string text, std::string placeholder) {
    literals_.emplace_back(std::move(text), std::move(placeholder));
    // One path may lie inside another: with "/a" replaced first, "/a/b" would no longer be found
    // and would leave a mixed text. The sort is repeated at each addition because the pairing code
    // is added in the middle of the test; a literal affects only what is normalised after it.
    std::sort(literals_.begin(), literals_.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  // Walks the value depth first and decides by the key under which a value stands, then by its
  // text. Object keys themselves are copied as they are. The walk also hands out the placeholder
  // numbers, so they depend on the members' order, which ordered_json keeps as inserted.
  ordered_json operator()(const ordered_json& value, const std::string& key = {}) {
    if (value.is_object()) {
      ordered_json out = ordered_json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        // A "files" object maps a file to its fingerprint, so the keys say nothing about the kind
        // of value and the general rule below would miss it. Equal fingerprints get the same
        // "<fp:n>", which shows a file as unchanged between two entries; a value that is no string
        // stays.
        if (it.key() == "files" && it.value().is_object()) {
          ordered_json files = ordered_json::object();
          for (auto f = it.value().begin(); f != it.value().end(); ++f)
            files[f.key()] = f.value().is_string() ? ordered_json(numbered("fp", f.value())) : f.value();
          out[it.key()] = std::move(files);
        } else {
          out[it.key()] = (*this)(it.value(), it.key());
        }
      }
      return out;
    }
    if (value.is_array()) {
      ordered_json out = ordered_json::array();
      // The elements take the array's own key, so a list under "pid" is numbered element by
      // element as a single pid would be.
      for (const auto& v : value) out.push_back((*this)(v, key));
      return out;
    }
    // A null passes through all three key rules, so the transcript still tells a moment or an id
    // that is not set from one that is.
    if (is_time(key) && (value.is_number() || value.is_string())) return "<time>";
    if (kRevisions.count(key) && value.is_number()) return "<revision>";
    if (kNumbered.count(key) && !value.is_null() && !value.is_boolean()) return numbered(key, value);
    if (value.is_string()) return text(value.get<std::string>());
    return value;
  }

  std::string text(std::string s) {
    // Literals go before patterns: a known temporary directory becomes its own placeholder before
    // the general /tmp pattern can take a part of it.
    for (const auto& [from, to] : literals_) s = replace_all(s, from, to);
    for (const auto& [pattern, kind] : kPatterns) s = substitute(s, pattern, kind);
    return s;
  }

 private:
  // Keys whose value is a moment (besides every "..._at").
  inline static const std::set<std::string> kTimes = {"at", "start_time"};
  // Keys whose value identifies something that differs from run to run.
  inline static const std::set<std::string> kNumbered = {"pid", "owner_pid", "token"};
  // A revision counts the changes status reads happened to observe, and so
  // depends on how often the GPU was looked at during an operation.
  inline static const std::set<std::string> kRevisions = {"revision", "expected_revision"};
  // Texts that differ from run to run wherever they stand; where the
  // pattern has a group, only the group is replaced.
  inline static const std::vector<std::pair<std::regex, std::string>> kPatterns = {
      {std::regex(R"(e\d{9,}-\d+)"), "epoch"},
      {std::regex(R"(\b(?:llm|sd|torch|metal)-[0-9a-f]{12}\b)"), "tag"},
      {std::regex(R"(/tmp/pmx-[A-Za-z0-9_]+)"), "pmx"},
      {std::regex(R"(127\.0\.0\.1:(\d+))"), "port"},
      {std::regex(R"(owner (\d+))"), "pid"},
      {std::regex(R"(state is \S+ (r\d+): read status)"), "revision"},
      {std::regex(R"("(?:expected_)?revision":(\d+))"), "revision"},
      {std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:?\d\d)?)"), "time"},
  };

  std::vector<std::pair<std::string, std::string>> literals_;
  // For each kind, the raw text and the number it was given. It lasts as long as the normaliser,
  // so a number means the same value in all entries of one transcript. Kinds count apart: one
  // process under "pid" and under "owner_pid" has two unrelated numbers.
  std::map<std::string, std::map<std::string, int>> seen_;

  static bool is_time(const std::string& key) {
    // The size check asks for at least one character before "_at", so "started_at" is a time and a
    // bare "_at" is not.
    return kTimes.count(key) || (key.size() > 3 && key.ends_with("_at"));
  }

  std::string numbered(const std::string& kind, const ordered_json& value) {
    // These two get no number, since how many different ones turn up depends on the run's timing
    // and would shift the numbers from run to run.
    if (kind == "time" || kind == "revision") return "<" + kind + ">";
    auto& ids = seen_[kind];
    // A string is taken without its quotes, so the number 812 under "pid" and the text "owner 812"
    // in a message become the same "<pid:n>".
    const std::string raw = value.is_string() ? value.get<std::string>() : value.dump();
    // The size is read before the insertion, and emplace leaves a known text's entry alone: A, B,
    // A give 1, 2, 1.
    const auto it = ids.emplace(raw, static_cast<int>(ids.size()) + 1).first;
    return "<" + kind + ":" + std::to_string(it->second) + ">";
  }

  std::string substitute(const std::string& s, const std::regex& pattern, const std::string& kind) {
    std::string out;
    std::size_t last = 0;
    for (std::sregex_iterator it(s.begin(), s.end(), pattern), end; it != end; ++it) {
      const std::size_t group = it->size() > 1 && (*it)[1].matched ? 1 : 0;
      const auto at = static_cast<std::size_t>(it->position(group));
      out.append(s, last, at - last);
      out += numbered(kind, it->str(group));
      last = at + static_cast<std::size_t>(it->length(group));
    }
    out.append(s, last);
    return out;
  }
};

// One HTTP exchange with the MCP endpoint; the whole response.
std::string http(int port, std::string_view bytes) {
  // The response is whatever arrives until the peer closes, an error occurs or 30 seconds pass
  // without a byte; Content-Length is not used to find the end. A failed connection returns a
  // plain text, which then shows up in the transcript as a difference.
  const int fd = support::connect_tcp(port);
  if (fd < 0) return "connect failed";
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A send may take only part of the bytes, so the rest is offered
    // again.
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  std::string response;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    response.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return response;
}

class RequestScript : public ::testing::Test {
 protected:
  support::ServingMachine m;
  int port = support::free_tcp_port();
  // One normaliser serves the whole test, replies and journal alike; a second one would begin its
  // numbers anew and lose the link between them.
  Normaliser normalise;
  std::vector<std::string> transcript;
  // Counts the frames built by send(), from "s1". The status probes use a fixed id, so they do not
  // shift the ids in the transcript.
  int next_id = 0;

  void SetUp() override {
    // The same home served again with the MCP endpoint on.
    m.daemon->kill(SIGTERM);
    // Replaces the process object in place with one started on the same home and environment, now
    // with a port for MCP.
    m.daemon.emplace(
        std::vector<std::string>{"serve", "--home", m.home.string(), "--mcp-http-port", std::to_string(port)},
        m.env);
    // Both the MCP line and the socket are awaited, as the script uses the two of them. A fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_TRUE(
        m.daemon->wait_for_stderr("read-only MCP on http://127.0.0.1:" + std::to_string(port) + "/mcp\n"))
        << m.daemon->err();
    ASSERT_TRUE(m.daemon->wait_for_socket(m.socket)) << m.daemon->err();
    normalise.literal(m.dir.path().string(), "<dir>");
    normalise.literal(m.host.root().string(), "<host>");
    normalise.literal(support::runtime_dir().string(), "<runtime>");
    normalise.literal(ZUNOR_SOURCE_DIR, "<source>");
    std::string boot = support::slurp("/proc/sys/kernel/random/boot_id");
    // The kernel ends the id with a newline, which does not follow it where the service writes it
    // inside a longer text; with it the literal would not be found there.
    if (!boot.empty() && boot.back() == '\n') boot.pop_back();
    normalise.literal(boot, "<boot>");
  }

  void note(const std::string& step, ordered_json entry) {
    ordered_json line = {{"step", step}};
    for (auto it = entry.begin(); it != entry.end(); ++it) line[it.key()] = it.value();
    // Entries are normalised when they are noted, so a literal must be known by then, and the
    // numbers follow the order of the notes. dump() without indentation keeps an entry on one
    // line.
    transcript.push_back(normalise(line).dump());
  }

  // Reads the state without noting it. It throws instead of asserting because gtest's fatal
  // assertions need a function that returns void; gtest reports the exception as a failure of the
  // test.
  ordered_json status() {
    const ordered_json frame = {
        {"v", 1}, {"kind", "request"}, {"id", "probe"}, {"op", "status"}, {"params", ordered_json::object()}};
    const auto reply = ordered_json::parse(support::exchange(m.socket, frame.dump() + "\n"), nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true)
      throw std::runtime_error("status: " + reply.dump());
    return reply["result"];
  }

  // Sends one frame (with the state just read when `current`) and notes it
  // with its reply.
  ordered_json send(const std::string& step, const std::string& op,
                    const ordered_json& params = ordered_json::object(), bool current = false) {
    ordered_json frame = {{"v", 1},
                          {"kind", "request"},
                          {"id", "s" + std::to_string(++next_id)},
                          {"op", op},
                          {"params", params}};
    // The state is read directly before the frame goes out, so that a refusal noted for such a
    // step is not about a stale epoch or revision.
    if (current) {
      const auto now = status();
      frame["expected_epoch"] = now["epoch"];
      frame["expected_revision"] = now["revision"];
    }
    return raw(step, frame.dump() + "\n");
  }

  ordered_json raw(const std::string& step, const std::string& bytes) {
    const std::string reply = support::exchange(m.socket, bytes);
    const auto parsed = ordered_json::parse(reply, nullptr, false);
    // The request is kept as the raw text sent, so the key rules do not see its members; the text
    // patterns replace the epoch and the expected revision in it. A reply that is no JSON is kept
    // as a string rather than dropped.
    note(step, {{"request", bytes}, {"reply", parsed.is_discarded() ? ordered_json(reply) : parsed}});
    return parsed;
  }

  // `pimlax-service call`: its exit code and both streams.
  void call(const std::string& step, const std::string& op, const ordered_json& params,
            const std::vector<std::string>& options = {}) {
    const auto r = m.call(op, params, options);
    const auto out = ordered_json::parse(r.out, nullptr, false);
    note(step, {{"call", op},
                {"params", params},
                {"options", options},
                {"exit", r.exit_code},
                {"out", out.is_discarded() ? ordered_json(r.out) : out},
                {"err", r.err}});
  }

  void wait_settled(const std::string& state) {
    // The first wait may be satisfied between a load's end and a stop deferred to run after it.
    // The wait for the state bridges that gap, and the last wait covers the operation that led to
    // the state.
    ASSERT_TRUE(m.settled(30s));
    ASSERT_TRUE(m.state_is(state, 30s)) << status();
    // A finished operation's "state" record follows its "op-end".
    ASSERT_TRUE(m.settled(30s));
  }

  void loads_take(double delay) {
    // The registry id comes from the running service, so that a load records the driver now
    // present and its model can read "ready". The service must therefore answer status before this
    // is called.
    m.knobs(
        {{"serve", {{"delay", delay}, {"driver_registry_id", status()["identity"]["dext"]["registry_id"]}}},
         {"calibrate", {{"duration", 1}}}});
  }

  std::string mcp(const std::string& path, const std::string& headers, const std::string& body) {
    // `headers` is pasted in as it is, so each header in it must end with its own line break.
    return http(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  void note_http(const std::string& step, const std::string& request, const std::string& response) {
    // Without a blank line the whole response counts as the head and the body is empty, so
    // "connect failed" is noted as a head.
    const auto at = response.find("\r\n\r\n");
    const std::string head = response.substr(0, at);
    const std::string body = at == std::string::npos ? "" : response.substr(at + 4);
    const auto parsed = ordered_json::parse(body, nullptr, false);
    // The body's length follows the lengths of the values normalised below.
    static const std::regex length(R"(\r\nContent-Length: (\d+))");
    std::smatch m_length;
    std::string shown = head;
    // The header is checked against the real body first and hidden afterwards: a port of 4 or 5
    // digits in the body changes the length, yet a wrong length still fails the test.
    if (std::regex_search(head, m_length, length)) {
      EXPECT_EQ(m_length[1].str(), std::to_string(body.size())) << step;
      shown = std::regex_replace(head, length, "\r\nContent-Length: <length>");
    }
    note(step,
         {{"http", request}, {"head", shown}, {"body", parsed.is_discarded() ? ordered_json(body) : parsed}});
  }
};

// The order of the steps is part of what is compared. A step added in the middle shifts the later
// "s" ids and perhaps placeholder numbers, so the transcript has to be rewritten with it.
TEST_F(RequestScript, RepliesAndJournalMatchTheKeptTranscript) {
  m.owners({{"llm", {"operator"}}, {"sd", "operator"}});
  loads_take(1);

  // Reads on a stopped GPU.
  send("status", "status");
  send("doctor", "doctor");
  send("models.list", "models.list");
  send("calibration.status", "calibration.status");
  send("models.plan", "models.plan", {{"model", "demo-7b"}, {"context_tokens", 4096}});
  send("settings.get", "settings.get");
  send("metal.status", "metal.status");
  send("components.list", "components.list");
  send("calibration.show", "calibration.show", {{"model", "demo-7b"}});
  send("operations.get unknown", "operations.get", {{"operation_id", "nope"}});
  send("mcp.pairings.list", "mcp.pairings.list");

  // Refusals.
  send("unknown op", "models.bogus");
  send("unsupported op", "recipes.list");
  send("bad params", "models.plan", {{"bogus", 1}});
  send("stale state", "settings.set", {{"target", "sd"}, {"speed", "fast"}, {"by", "operator"}});
  // Sent with the current state and differing from the step before in `by`: the sd lane was given
  // to "operator" above, so the writer is what stands out here.
  send("not the lane writer", "settings.set", {{"target", "sd"}, {"speed", "fast"}, {"by", "codex"}}, true);
  send("unknown settings target", "settings.set", {{"target", "Model"}, {"by", "operator"}}, true);
  send("serve unknown model", "models.serve", {{"model", "no-such-model"}, {"by", "operator"}}, true);
  send("cancel of nothing", "calibration.cancel", {{"operation_id", "nope"}, {"by", "operator"}});
  // These go through raw() because send() can build only a proper envelope. Each spoils one thing
  // in an otherwise complete frame.
  raw("envelope version 2", R"({"v":2,"kind":"request","id":"x1","op":"status","params":{}})"
                            "\n");
  raw("envelope wrong kind", R"({"v":1,"kind":"response","id":"x2","op":"status","params":{}})"
                             "\n");
  raw("envelope bad id", R"({"v":1,"kind":"request","id":"a b","op":"status","params":{}})"
                         "\n");
  raw("envelope unknown key", R"({"v":1,"kind":"request","id":"x3","op":"status","params":{},"extra":1})"
                              "\n");
  raw("envelope params not a map", R"({"v":1,"kind":"request","id":"x4","op":"status","params":[]})"
                                   "\n");
  raw("not json", "status please\n");
  raw("empty frame", "\n");
  send("diagnostics.reserve by nobody designated", "diagnostics.reserve", {{"by", "operator"}}, true);
  send("components.register without a checkout", "components.register",
       {{"kind", "comfyui"}, {"path", "/nowhere"}, {"by", "operator"}}, true);
  send("metal.start on a native home", "metal.start", {{"model", "demo-7b"}, {"by", "operator"}}, true);
  send("mcp.pairings.revoke of nobody", "mcp.pairings.revoke", {{"agent_id", "nobody"}});
  call("call status", "status", ordered_json::object());
  call("wrong registry id", "workers.stop", ordered_json::object(), {"--registry-id", "0x1234"});

  // Writes by the lane's writer.
  send("settings.set sd", "settings.set", {{"target", "sd"}, {"speed", "fast"}, {"by", "operator"}}, true);
  send("settings.set engine", "settings.set",
       {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}, {"by", "operator"}}, true);
  const auto tool_write = send("settings.set by the tool", "settings.set",
                               {{"model", "demo-7b"}, {"amd_layers", 40}, {"by", "operator"}}, true);
  // The write runs as an operation; its record is asked for only after it has ended, or the
  // transcript would depend on how far it had come.
  wait_settled("stopped");
  send("operations.get of the tool write", "operations.get",
       {{"operation_id", tool_write["result"]["operation_id"]}});
  send("settings.get after writes", "settings.get", {{"model", "demo-7b"}});

  // A load followed to ready; a second load is refused while it runs.
  const auto serve = send("models.serve", "models.serve", {{"model", "demo-7b"}, {"by", "operator"}}, true);
  // The steps below need the operation id from this result, so there is no point in going on
  // without it.
  ASSERT_EQ(serve["ok"], true) << serve;
  send("second models.serve", "models.serve", {{"model", "demo-7b"}, {"by", "operator"}}, true);
  wait_settled("ready");
  send("status when ready", "status");
  send("operations.get of the load", "operations.get", {{"operation_id", serve["result"]["operation_id"]}});
  send("models.serve when ready", "models.serve", {{"model", "demo-7b"}, {"by", "operator"}}, true);
  send("calibration.run when ready", "calibration.run", {{"model", "demo-7b"}, {"by", "operator"}}, true);
  const auto stop = send("workers.stop", "workers.stop", ordered_json::object(), true);
  wait_settled("stopped");
  send("operations.get of the stop", "operations.get", {{"operation_id", stop["result"]["operation_id"]}});

  // A stop sent during a load runs after it.
  loads_take(2);
  send("models.serve again", "models.serve", {{"model", "demo-7b"}, {"by", "operator"}}, true);
  // The stop must arrive while the load runs. Waiting for "loading" makes sure it has begun, and
  // the delay of 2 leaves room for both stops.
  ASSERT_TRUE(m.state_is("loading", 30s));
  send("deferred workers.stop", "workers.stop", ordered_json::object(), true);
  send("workers.stop repeated", "workers.stop", ordered_json::object(), true);
  wait_settled("stopped");
  send("status after the deferred stop", "status");

  // A calibration and its status.
  const auto run =
      send("calibration.run", "calibration.run", {{"model", "demo-7b"}, {"by", "operator"}}, true);
  ASSERT_EQ(run["ok"], true) << run;
  wait_settled("stopped");
  send("calibration.status after the run", "calibration.status");
  send("calibration.show after the run", "calibration.show", {{"model", "demo-7b"}});
  send("calibration.cancel of the ended run", "calibration.cancel",
       {{"operation_id", run["result"]["operation_id"]}, {"by", "operator"}}, true);
  send("doctor at the end", "doctor");

  // The read-only MCP endpoint.
  const std::string code_frame = R"({"v":1,"kind":"request","id":"p1","op":"mcp.pairing.code","params":{}})"
                                 "\n";
  // Exchanged directly instead of through send(), which would note the reply at once: the code
  // must first be read from it and made a literal, or this run's random code would stand in the
  // transcript.
  const auto code = ordered_json::parse(support::exchange(m.socket, code_frame), nullptr, false);
  ASSERT_TRUE(code.is_object() && code["result"]["code"].is_string()) << code;
  normalise.literal(code["result"]["code"], "<pairing-code>");
  note("mcp.pairing.code", {{"request", code_frame}, {"reply", code}});
  const std::string json = "Content-Type: application/json\r\n";
  const std::string pair_body =
      ordered_json({{"agent_id", "script"}, {"code", code["result"]["code"]}}).dump();
  const auto paired = mcp("/pair", json, pair_body);
  note_http("mcp pair", "POST /pair", paired);
  // The same body once more, which records how a code already used is answered.
  note_http("mcp pair again", "POST /pair", mcp("/pair", json, pair_body));
  const auto token_body = ordered_json::parse(paired.substr(paired.find("\r\n\r\n") + 4), nullptr, false);
  const std::string token = token_body.is_object() ? token_body.value("token", "") : "";
  // The token goes into the headers only, and note_http() is given the message rather than the
  // bytes sent, so it does not reach the transcript this way; in the pairing reply the key "token"
  // gets it a number.
  const std::string rpc_headers =
      "Authorization: Bearer " + token + "\r\n" + json +
      "Accept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  for (const auto& [step, message] : std::vector<std::pair<std::string, ordered_json>>{
           {"mcp initialize",
            {{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "initialize"},
             {"params",
              {{"protocolVersion", "2025-06-18"},
               {"capabilities", ordered_json::object()},
               {"clientInfo", {{"name", "script"}, {"version", "1"}}}}}}},
           {"mcp tools/list", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}},
           {"mcp status tool",
            {{"jsonrpc", "2.0"},
             {"id", 3},
             {"method", "tools/call"},
             {"params", {{"name", "pimlax_get_status"}}}}},
           {"mcp operation tool",
            {{"jsonrpc", "2.0"},
             {"id", 4},
             {"method", "tools/call"},
             {"params", {{"name", "pimlax_get_operation"}, {"arguments", {{"operation_id", "nope"}}}}}}},
           {"mcp unknown method", {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/bogus"}}},
       })
    note_http(step, message.dump(), mcp("/mcp", rpc_headers, message.dump()));
  note_http("mcp without token", "POST /mcp", mcp("/mcp", json + "Accept: application/json\r\n", "{}"));
  send("mcp.pairings.list after pairing", "mcp.pairings.list");
  send("mcp.pairings.revoke", "mcp.pairings.revoke", {{"agent_id", "script"}});
  // The same headers as before the revocation, so the token's standing is what has changed since
  // the earlier tools/list.
  note_http("mcp with a revoked token", "tools/list",
            mcp("/mcp", rpc_headers, R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})"));

  // The journal comes last, when the replies have already given the ids their numbers; an
  // operation in a record therefore carries the number its reply had.
  for (const auto& record : m.records())
    transcript.push_back(normalise(ordered_json{{"journal", record}}).dump());

  std::string actual;
  for (const auto& line : transcript) actual += line + "\n";
  if (const char* update = std::getenv("ZUNOR_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    fs::create_directories(kExpected.parent_path());
    std::ofstream(kExpected, std::ios::trunc) << actual;
    // GTEST_SKIP leaves the test here, so a run that rewrote the transcript shows as skipped and
    // not as a passed comparison.
    GTEST_SKIP() << "rewrote " << kExpected;
  }
  std::istringstream expected_lines(support::slurp(kExpected));
  std::vector<std::string> expected;
  for (std::string line; std::getline(expected_lines, line);) expected.push_back(line);
  // Without this check a missing or empty transcript would give one failure for each line instead
  // of one that says what to do.
  ASSERT_FALSE(expected.empty()) << kExpected << " is missing; run with ZUNOR_UPDATE_GOLDEN=1";
  if (expected != transcript) {
    const fs::path written = fs::path(::testing::TempDir()) / "request-script-actual.jsonl";
    std::ofstream(written, std::ios::trunc) << actual;
    ADD_FAILURE() << "the transcript differs from " << kExpected << "; this run's is in " << written;
  }
  // Runs to the longer of the two, with "(nothing)" for the side that has ended, so missing and
  // surplus lines both show. EXPECT lets it go on past the first difference; i + 1 is the line as
  // an editor counts it.
  for (std::size_t i = 0; i < std::max(expected.size(), transcript.size()); ++i) {
    const std::string want = i < expected.size() ? expected[i] : "(nothing)";
    const std::string got = i < transcript.size() ? transcript[i] : "(nothing)";
    EXPECT_EQ(got, want) << "line " << i + 1 << " of " << kExpected;
  }
}

}  // namespace
