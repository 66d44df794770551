/*
 * Lays out a fake host and a home in a temporary directory, starts the service on them and returns
 * from the constructor once it answers. Tests then reach the service through a client process
 * (call) or with raw frames (request). Progress is watched from outside by polling: settled
 * replays the journal file, state_is asks for the status. The destructor lets open operations
 * finish before it stops the lanes, and ends the daemon last, since stopping a lane needs a
 * running service.
 */
#include "support/serving_machine.h"

#include "support/daily_home.h"
#include "support/files.h"
#include "support/unix_socket.h"

#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace support {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Shared by the device, its driver binding and its render node, so that all three describe the
// same GPU.
constexpr std::string_view kAddress = "0000:03:00.0";

// getline drops the newline, so it is put back to keep the form of the real file. If that file
// cannot be read, the result is a lone newline.
std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id + "\n";
}

}  // namespace

// Members are initialised in the order the class declares them: dir before home, daemon_dir before
// socket. Destruction runs in reverse, so the daemon is gone before dir removes the folder.
ServingMachine::ServingMachine(const std::vector<std::string>& home_options, Socket where,
                               const Env& service_env, const std::vector<std::string>& serve_options)
    : home(dir / "home"),
      daemon_dir(where == Socket::home ? dir / "home/daemon" : dir / "root/daemon"),
      socket(daemon_dir / "control.sock") {
  if (where == Socket::home) socket_option_ = {"--socket", socket.string()};
  host.r9700(kAddress);
  host.bind(kAddress, "amdgpu");
  host.render_node(kAddress, "renderD128");
  host.module("amdgpu", "STANDIN0001");
  host.file("proc/sys/kernel/random/boot_id", boot_id());
  fs::create_directories(dir / "tmp");
  // make-home reads the driver's hash from the fake machine.
  make_daily_home(home, home_options);
  knobs(ordered_json::object());
  env = {{"HOME", dir.path().string()},
         {"ZUNOR_ROOT", (dir / "root").string()},
         {"ZUNOR_HOST_ROOT", host.root().string()},
         {"ZUNOR_TMP_ROOT", (dir / "tmp").string()}};
  // Tests of the application keep the stand-in's start line out of the
  // output they decode; the service's workers inherit the switch.
  if (const char* log = std::getenv("PIMLAX_STANDIN_LOG")) env["PIMLAX_STANDIN_LOG"] = log;
  // Works on a copy, so `service_env` reaches the daemon but not the clients that call starts with
  // env. A name in both takes the value from `service_env`.
  Env daemon_env = env;
  for (const auto& [name, value] : service_env) daemon_env[name] = value;
  std::vector<std::string> serve{"serve", "--home", home.string()};
  serve.insert(serve.end(), socket_option_.begin(), socket_option_.end());
  serve.insert(serve.end(), serve_options.begin(), serve_options.end());
  daemon.emplace(serve, daemon_env);
  // A throw here skips ~ServingMachine, but the finished members are still destroyed:
  // ServiceProcess kills the child and TempDir removes the folder.
  if (!daemon->wait_for_socket(socket)) throw std::runtime_error("service did not start: " + daemon->err());
}

namespace {

// Whether an owner the stand-in started under `home` still runs. Most tests
// load nothing, and a stop per lane costs a run of the client and of the
// stand-in each.
bool owner_alive(const fs::path& home) {
  // Files may vanish during the walk; with an error code, that ends the loop instead of throwing
  // out of the destructor that calls this.
  std::error_code ec;
  fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "standin-owners.json") continue;
    // With exceptions off, a parse failure yields a discarded value, which is not an object.
    const auto owners = ordered_json::parse(slurp(it->path()), nullptr, false);
    if (!owners.is_object()) return true;  // unreadable: stop as if one ran
    for (const auto& [lane, pids] : owners.items()) {
      if (!pids.is_array()) continue;
      // Signal 0 delivers nothing and only tests whether the pid can be signalled; one live owner
      // settles the answer.
      for (const auto& pid : pids)
        if (pid.is_number_integer() && ::kill(pid.get<pid_t>(), 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace

// An operation still open could start an owner after the look for one, so settled is asked first.
// If it times out, the lanes are left alone and only the daemon is ended.
ServingMachine::~ServingMachine() {
  // Leave no stand-in owner behind: stop whatever is still loaded.
  if (daemon && daemon->running() && settled(std::chrono::seconds(30)) && owner_alive(home)) {
    for (const char* lane : {"llm", "sd", "torch"}) {
      auto stopped = call("workers.stop", {{"lane", lane}}, {"--wait-seconds", "30"});
      (void)stopped;
    }
  }
  if (daemon && daemon->running()) daemon->kill(SIGTERM);
}

RunResult ServingMachine::call(const std::string& op, const ordered_json& params,
                               const std::vector<std::string>& options) {
  std::vector<std::string> args = {"call", op, params.dump(), "--home", home.string()};
  args.insert(args.end(), socket_option_.begin(), socket_option_.end());
  args.insert(args.end(), options.begin(), options.end());
  // A call that waits for its operation looks again every 50 ms rather than
  // every second: the same answers, without a second's sleep per call.
  Env call_env = env;
  // The reference creates an empty entry when env has no limits, giving "poll=50"; an existing
  // "x=1" becomes "x=1,poll=50".
  std::string& limits = call_env["ZUNOR_TEST_LIMITS"];
  limits = limits.empty() ? "poll=50" : limits + ",poll=50";
  return run_service(args, call_env, {}, std::chrono::seconds(120));
}

RunResult ServingMachine::save_configuration(const std::string& name, const std::string& model,
                                             const ordered_json& config) {
  return call("settings.set",
              {{"target", "configurations"},
               {"action", "save"},
               {"name", name},
               {"model", model},
               {"config", config}},
              {"--by", "operator"});
}

ordered_json ServingMachine::request(const std::string& op, const ordered_json& params, bool current) {
  ordered_json frame = {{"v", 1},
                        {"kind", "request"},
                        {"id", "m" + std::to_string(++next_id_)},
                        {"op", op},
                        {"params", params}};
  // The inner request passes false, or it would recurse without end. It takes its own id: on a
  // fresh machine this frame is m1 and the status request m2, although m2 is sent first.
  if (current) {
    const ordered_json status = request("status", ordered_json::object(), false);
    frame["expected_epoch"] = status["result"]["epoch"];
    frame["expected_revision"] = status["result"]["revision"];
  }
  // Throws when the reply is not JSON, as with the "<no connection>" text of a daemon that has
  // gone.
  return ordered_json::parse(support::exchange(socket, frame.dump() + "\n"));
}

std::vector<ordered_json> ServingMachine::records() const { return json_lines(daemon_dir / "journal.jsonl"); }

std::vector<ordered_json> ServingMachine::records(const std::string& kind) const {
  std::vector<ordered_json> out;
  for (auto& r : records())
    if (r["kind"] == kind) out.push_back(std::move(r));
  return out;
}

// Replays the whole journal on each pass. Starts of a and b followed by the end of a leave b open,
// so the wait goes on; a journal without starts counts as settled.
bool ServingMachine::settled(std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    std::set<std::string> open;
    for (const auto& r : records()) {
      if (r["kind"] == "op-start") open.insert(r["op_id"].get<std::string>());
      // An end record whose op_id is not a string is passed over, since get would throw on it.
      if (r["kind"] == "op-end" && r["op_id"].is_string()) open.erase(r["op_id"].get<std::string>());
    }
    if (open.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool ServingMachine::state_is(const std::string& state, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (request("status", ordered_json::object(), false)["result"]["state"] == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void ServingMachine::owners(const ordered_json& value) const {
  fs::create_directories(daemon_dir);
  std::ofstream(daemon_dir / "owners.json", std::ios::trunc) << value.dump();
}

void ServingMachine::knobs(const ordered_json& value) const {
  // Copied so that the default can be added without touching the caller's value; a lifetime the
  // caller gives is kept.
  ordered_json knobs = value;
  if (!knobs.contains("owner_lifetime")) knobs["owner_lifetime"] = 30;
  write_knobs(home, knobs.dump());
}

ordered_json demo_configuration(const ordered_json& gpu, std::int64_t context_tokens) {
  const ordered_json settings = {{"amd_layers", 0},
                                 {"amd_layers_min", nullptr},
                                 {"amd_layers_max", nullptr},
                                 {"default_max_tokens", 4096},
                                 {"context_tokens", context_tokens},
                                 {"speculative_mode", "off"},
                                 {"draft_device", "metal"},
                                 {"gpu_placement", nullptr}};
  // at throws when `gpu` lacks one of these keys, whereas [] on a const object must not be used
  // with a missing key.
  return {{"kind", "llm"},
          {"settings", settings},
          {"gpus", ordered_json::array({{{"device_id", gpu.at("device_id")},
                                         {"backend", gpu.at("backend")},
                                         {"name", gpu.at("name")}}})}};
}

}  // namespace support
