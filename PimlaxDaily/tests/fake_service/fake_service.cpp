// pimlax-fake-service --socket S --script F.json --log L.jsonl
//
// A control socket that answers from a script, for the replies the real
// service never gives on the fake machine: silence, refusals of an older
// service and exact sequences of retryable errors. It speaks the service's
// envelope, one request and one reply per connection, and appends every
// request to the log as one line {"op": ..., "params": ...}.
//
// Script (every member optional):
//   {"status": {"epoch": "e", "revision": 1, "registry_id": "0x...",
//               "selection_rebind_allowed": true},
//    "silent": false,
//    "ops": {"OP": {"answers": [ANSWER, ...], "default": ANSWER,
//                   "mutating": true, "op_end": {"rc": 0, "log_tail": "..."}}}}
// ANSWER: {"result": {...}} or {"error": {"code": "...", "message": "..."}}
//   or {"silent": true}, with optional "delay" (seconds) and "repeat" (how
//   many requests it answers, default 1). Queued answers go first, then the
//   default. Without either, "status" answers the script's status, a
//   mutating op (the service's own ones, or "mutating": true) answers a new
//   "operation_id" whose "operations.get" gives its "op_end", and any other
//   op is refused as the service refuses an op it does not know.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The service's worker ops: each answers an operation id to follow.
const std::set<std::string> kServiceMutatingOps = {"models.serve",        "workers.stop", "settings.set",
                                                   "components.register", "metal.start",  "metal.stop",
                                                   "calibration.run"};

struct Answer {
  json body;  // {"result": ...} / {"error": ...} / {"silent": true}
  double delay = 0;
  long remaining = 1;
};

struct OpScript {
  std::deque<Answer> queue;
  std::optional<Answer> fallback;
  bool mutating = false;
  json opEnd = {{"rc", 0}, {"log_tail", ""}};
};

class Service {
 public:
  Service(json script, std::string logPath) : logPath_(std::move(logPath)) {
    if (script.contains("status") && script["status"].is_object()) status_ = script["status"];
    silent_ = script.value("silent", false);
    if (script.contains("ops") && script["ops"].is_object()) {
      for (const auto& [op, entry] : script["ops"].items()) {
        OpScript s;
        s.mutating = kServiceMutatingOps.count(op) > 0;
        if (entry.contains("answers") && entry["answers"].is_array()) {
          for (const auto& a : entry["answers"]) s.queue.push_back(answerOf(a));
        }
        if (entry.contains("default")) s.fallback = answerOf(entry["default"]);
        if (entry.contains("mutating")) s.mutating = entry["mutating"].get<bool>();
        if (entry.contains("op_end") && entry["op_end"].is_object()) s.opEnd = entry["op_end"];
        ops_[op] = std::move(s);
      }
    }
  }

  // The reply line for one request line, or nothing when it stays silent.
  std::optional<std::string> handle(const std::string& line) {
    const json request = json::parse(line, nullptr, false);
    const std::string id = request.is_object() && request.contains("id") && request["id"].is_string()
                               ? request["id"].get<std::string>()
                               : std::string("invalid");
    const std::string op = request.is_object() && request.contains("op") && request["op"].is_string()
                               ? request["op"].get<std::string>()
                               : std::string();
    const json params = request.is_object() && request.contains("params") ? request["params"] : json();
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      std::ofstream(logPath_, std::ios::app) << json{{"op", op}, {"params", params}}.dump() << "\n";
      if (silent_) return std::nullopt;
      answer = next(op, params);
    }
    if (answer.delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(answer.delay));
    if (answer.body.value("silent", false)) return std::nullopt;
    json reply = {{"v", 1}, {"kind", "response"}, {"id", id}};
    if (answer.body.contains("error")) {
      const json& e = answer.body["error"];
      reply["ok"] = false;
      reply["error"] = {{"code", e.value("code", "INVALID_REQUEST")},
                        {"message", e.value("message", "")},
                        {"retryable", e.value("retryable", false)}};
    } else {
      reply["ok"] = true;
      reply["result"] = answer.body.contains("result") ? answer.body["result"] : json::object();
    }
    return reply.dump() + "\n";
  }

 private:
  // Checked when the script is read, so that a bad answer stops the start.
  static Answer answerOf(const json& a) {
    if (!a.is_object() || (a.contains("error") && !a["error"].is_object()))
      throw json::other_error::create(501, "an answer is an object with an optional error object", &a);
    Answer answer;
    answer.body = a;
    answer.delay = a.value("delay", 0.0);
    answer.remaining = a.value("repeat", 1L);
    return answer;
  }

  static Answer result(json value) { return Answer{{{"result", std::move(value)}}, 0, 1}; }

  // Called under the lock.
  Answer next(const std::string& op, const json& params) {
    auto it = ops_.find(op);
    OpScript* script = it == ops_.end() ? nullptr : &it->second;
    if (script && !script->queue.empty()) {
      Answer answer = script->queue.front();
      if (--script->queue.front().remaining <= 0) script->queue.pop_front();
      return answer;
    }
    if (script && script->fallback) return *script->fallback;
    if (op == "status") return result(status_);
    if (op == "operations.get") {
      const std::string wanted = params.is_object() ? params.value("operation_id", "") : "";
      const auto started = operations_.find(wanted);
      if (started == operations_.end()) {
        return Answer{{{"error", {{"code", "INVALID_REQUEST"}, {"message", "unknown operation id"}}}}, 0, 1};
      }
      json end = started->second.second;
      const json record = {{"kind", "op-end"},
                           {"operation_id", wanted},
                           {"op", started->second.first},
                           {"rc", end.value("rc", json(0))}};
      return result({{"operation_id", wanted},
                     {"records", json::array({{{"kind", "op-start"}, {"operation_id", wanted}}, record})},
                     {"log_tail", end.value("log_tail", "")}});
    }
    if (script && script->mutating) {
      const std::string id = "op-" + std::to_string(++operationCount_);
      operations_[id] = {op, script->opEnd};
      return result({{"operation_id", id}});
    }
    if (kServiceMutatingOps.count(op)) {
      const std::string id = "op-" + std::to_string(++operationCount_);
      operations_[id] = {op, json{{"rc", 0}, {"log_tail", ""}}};
      return result({{"operation_id", id}});
    }
    return Answer{{{"error", {{"code", "INVALID_REQUEST"}, {"message", "unknown kind, id or op"}}}}, 0, 1};
  }

  std::string logPath_;
  json status_ = {{"epoch", "fake-epoch"}, {"revision", 1}, {"registry_id", nullptr}};
  bool silent_ = false;
  std::map<std::string, OpScript> ops_;
  std::map<std::string, std::pair<std::string, json>> operations_;
  long operationCount_ = 0;
  std::mutex mutex_;
};

void serveConnection(Service& service, int fd) {
  std::string line;
  char buffer[65536];
  while (line.find('\n') == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // A client that went away before its frame was whole sent no request.
  const auto end = line.find('\n');
  if (end == std::string::npos) {
    close(fd);
    return;
  }
  line.resize(end);
  const auto reply = service.handle(line);
  if (!reply) {
    // Silent: the connection stays open, unanswered, until the client gives up.
    char rest[256];
    while (read(fd, rest, sizeof rest) > 0) {
    }
    close(fd);
    return;
  }
  std::size_t sent = 0;
  while (sent < reply->size()) {
    const ssize_t n = send(fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  close(fd);
}

int usage() {
  std::cerr << "usage: pimlax-fake-service --socket S --script F.json --log L.jsonl\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, scriptPath, logPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--socket")
      socketPath = argv[i + 1];
    else if (flag == "--script")
      scriptPath = argv[i + 1];
    else if (flag == "--log")
      logPath = argv[i + 1];
    else
      return usage();
  }
  if (argc % 2 == 0 || socketPath.empty() || scriptPath.empty() || logPath.empty()) return usage();

  std::ifstream in(scriptPath);
  const json script = json::parse(in, nullptr, false);
  if (!script.is_object()) {
    std::cerr << "pimlax-fake-service: " << scriptPath << " is not a JSON object\n";
    return 2;
  }
  std::optional<Service> built;
  try {
    built.emplace(script, logPath);
  } catch (const json::exception& e) {
    std::cerr << "pimlax-fake-service: " << scriptPath << ": " << e.what() << "\n";
    return 2;
  }
  Service& service = *built;

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Bound and listening under a name of its own, then renamed into place: whoever sees the socket's
  // file can connect at once (a bound socket refuses connections until it listens).
  const std::string boundPath = socketPath + ".new";
  if (boundPath.size() >= sizeof address.sun_path) {
    std::cerr << "pimlax-fake-service: socket path too long\n";
    return 2;
  }
  std::strncpy(address.sun_path, boundPath.c_str(), sizeof address.sun_path - 1);
  unlink(boundPath.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 || rename(boundPath.c_str(), socketPath.c_str()) != 0) {
    std::cerr << "pimlax-fake-service: " << socketPath << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    std::thread(serveConnection, std::ref(service), fd).detach();
  }
}
