#pragma once
// The real service binary serving a stand-in daily home on a fake machine
// with one R9700 bound to its driver, so that the GPU reads "stopped" and
// loads, stops and calibrations really run as worker operations of the
// stand-in runtime. Requests go through `pimlax-service call` or as raw
// frames.

#include "support/fake_host.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

class ServingMachine {
 public:
  // Where the service listens: under the data root (its default), or at
  // `<home>/daemon/control.sock` through `--socket`, where the application
  // looks for the socket of any home but the default one.
  enum class Socket { data_root, home };

  // `home_options` are make-home's; the stand-in's owners live 30 seconds.
  // PIMLAX_STANDIN_LOG of the test process is passed on to the service;
  // `service_env` goes to the service on top of the machine's own (e.g.
  // ZUNOR_TEST_LIMITS); `serve_options` go to `serve` (e.g. the MCP port's).
  explicit ServingMachine(const std::vector<std::string>& home_options = {}, Socket where = Socket::data_root,
                          const Env& service_env = {}, const std::vector<std::string>& serve_options = {});
  ~ServingMachine();

  TempDir dir;
  FakeHost host;
  std::filesystem::path home;
  std::filesystem::path daemon_dir;
  std::filesystem::path socket;
  Env env;
  std::optional<ServiceProcess> daemon;

  // `pimlax-service call OP PARAMS` with further options ("--by", ...); the
  // socket's option is added when the service was started with one.
  RunResult call(const std::string& op,
                 const nlohmann::ordered_json& params = nlohmann::ordered_json::object(),
                 const std::vector<std::string>& options = {});
  // Saves the configuration `name` of `model` through the service by the
  // operator, as the application and the demo save one.
  RunResult save_configuration(const std::string& name, const std::string& model,
                               const nlohmann::ordered_json& config);
  // One raw request frame; with `current`, the epoch and revision of the
  // status read just before.
  nlohmann::ordered_json request(const std::string& op, const nlohmann::ordered_json& params,
                                 bool current = true);
  // The journal's records as the file holds them now.
  std::vector<nlohmann::ordered_json> records() const;
  // The records of one kind.
  std::vector<nlohmann::ordered_json> records(const std::string& kind) const;
  // Waits until the status shows the GPU in `state` (true) or the deadline
  // passes.
  bool state_is(const std::string& state, std::chrono::seconds deadline = std::chrono::seconds(30));
  // Waits until every operation the journal shows started has ended (true)
  // or the deadline passes. A request still on its way is not seen: wait
  // for its op-start first (records("op-start")).
  bool settled(std::chrono::seconds deadline = std::chrono::seconds(60));
  void owners(const nlohmann::ordered_json& value) const;
  void knobs(const nlohmann::ordered_json& value) const;

 private:
  // The `--socket` option and its value, or nothing.
  std::vector<std::string> socket_option_;
  int next_id_ = 0;
};

// The configuration `scripts/demo.sh` saves: a language model with the
// application's first settings (`context_tokens` of context) on `gpu`, its
// "device_id", "backend" and "name".
nlohmann::ordered_json demo_configuration(const nlohmann::ordered_json& gpu,
                                          std::int64_t context_tokens = 32768);

}  // namespace support
