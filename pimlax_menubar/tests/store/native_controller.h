#pragma once

// A native runtime target whose controller is the real service binary on the
// fake machine: the machine's own service gives way to it on the same socket.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "placement/native_runtime_target.h"
#include "store/controller_start.h"
#include "support/serving_machine.h"

namespace native_controller {

// The processes whose whole command line is `words`.
inline std::vector<pid_t> processesRunning(const std::vector<std::string>& words) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string word; std::getline(file, word, '\0');) argv.push_back(word);
    if (argv == words) found.push_back(pid_t(std::stol(name)));
  }
  return found;
}

// Stops the machine's service and gives `target` a controller of the GPU's
// provider: a copy of the service binary (with its digest) that listens on
// the machine's socket, so that a relay in front of that socket still reaches
// a service once the store has started it. The target's placement and
// context are the caller's. Returns the controller's command line.
inline std::vector<std::string> replaceService(support::ServingMachine& m, NativeRuntimeTarget& target) {
  auto status = m.request("status", nlohmann::ordered_json::object(), false);
  // The provider's entry: the driver's id with the provider's kind in its top byte.
  auto driver =
      std::stoull(status["result"]["identity"]["dext"]["registry_id"].get<std::string>(), nullptr, 16);
  char registry[19];
  std::snprintf(registry, sizeof registry, "0x%016llx", (driver & 0x00FFFFFFFFFFFFFFull) | (1ull << 56));
  m.daemon->kill(SIGTERM);
  target.bundle = PIMLAX_STANDIN_RUNTIME;
  target.controller_home = m.home.string();
  target.controller_binary = (m.dir / "controller").string();
  std::filesystem::copy_file(PIMLAX_SERVICE_BINARY, target.controller_binary);
  std::filesystem::permissions(target.controller_binary, std::filesystem::perms::owner_all);
  int fd = open(target.controller_binary.c_str(), O_RDONLY | O_CLOEXEC);
  target.controller_binary_sha256 = store::controller::sha256Hex(fd).value_or("");
  close(fd);
  target.registry_id = registry;
  target.controller_socket = m.socket.string();
  return {target.controller_binary, "serve",  "--home",   target.controller_home,
          "--registry-id",          registry, "--socket", target.controller_socket};
}

}  // namespace native_controller
