// demo-machine: the fake machine that ./run.sh serves on when this machine has
// no GPU of its own, written from the same description the tests use.
//
//   demo-machine has-gpu    exits 0 when a display device under the host root
//                           is bound to the GPU driver, 1 when none is
//   demo-machine write DIR  writes DIR/host (the fake machine: one R9700 bound
//                           to its driver) and DIR/tmp afresh, the daily home
//                           DIR/daily and the lane owners beside its socket
//                           when they are missing, and the stand-in's knobs
//
// The service then runs with ZUNOR_HOST_ROOT=DIR/host, ZUNOR_TMP_ROOT=DIR/tmp
// and the home DIR/daily, which is also its data root (ZUNOR_ROOT).

#include "observe/facts.h"
#include "platform/durable.h"
#include "platform/host_registry.h"
#include "support/daily_home.h"
#include "support/fake_host.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kAddress = "0000:03:00.0";
constexpr std::string_view kUsage = "usage: demo-machine has-gpu | write DIR";

// Long enough to look at the loading state, short enough not to bore.
constexpr int kLoadSeconds = 5;
constexpr int kCalibrationSeconds = 5;
// A loaded stand-in model outlives a demo session.
constexpr int kOwnerLifetimeSeconds = 3600;

bool has_gpu() {
  auto machine = host_registry::read_machine();
  if (!machine) return false;
  for (const auto& device : machine->devices) {
    const bool display = device.class_code && (*device.class_code >> 16) == 0x03;
    if (display && device.bound_driver == host_registry::driver.module) return true;
  }
  return false;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id + "\n";
}

// Owner-only whatever the umask: the service refuses a daemon folder that
// its group or others may write.
void make_private_directories(const fs::path& dir) {
  if (auto made = durable::make_directories(dir); !made)
    throw std::runtime_error("cannot create " + dir.string() + ": " + made.error().text());
}

// The tests' serving machine: one R9700, bound to amdgpu with its render
// node, the driver loaded with a known hash, and this boot's identity.
void write_host(const fs::path& target) {
  support::FakeHost host;
  host.r9700(kAddress);
  host.bind(kAddress, host_registry::driver.module);
  host.render_node(kAddress, "renderD128");
  host.module(host_registry::driver.module, "STANDIN0001");
  host.file("proc/sys/kernel/random/boot_id", boot_id());
  fs::remove_all(target);
  make_private_directories(target);
  fs::copy(host.root(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The driver node's registry id as the service reads it; a served session
// that records it reads "ready".
std::string driver_registry_id() {
  auto nodes = host_registry::driver_nodes();
  if (!nodes) throw std::runtime_error("registry: " + nodes.error());
  const auto at = nodes->find(host_registry::driver_class);
  if (at == std::string::npos) throw std::runtime_error("the fake machine has no driver node");
  auto id = facts::between(std::string_view(*nodes).substr(at), "IOUserService, id ", ",");
  if (!id) throw std::runtime_error("the driver node has no registry id");
  return *id;
}

void write_file(const fs::path& path, const std::string& text) {
  make_private_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text << "\n";
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void write_machine(const fs::path& dir) {
  write_host(dir / "host");
  ::setenv("ZUNOR_HOST_ROOT", (dir / "host").c_str(), 1);
  fs::remove_all(dir / "tmp");
  make_private_directories(dir / "tmp");

  // make-home takes the driver's hash from the fake machine, which keeps it.
  const fs::path home = dir / "daily";
  if (!fs::exists(home / "config.json")) support::make_daily_home(home);
  const ordered_json knobs = {
      {"owner_lifetime", kOwnerLifetimeSeconds},
      {"serve", {{"delay", kLoadSeconds}, {"driver_registry_id", driver_registry_id()}}},
      {"calibrate", {{"duration", kCalibrationSeconds}}}};
  support::write_knobs(home, knobs.dump(2));

  // Writes that name a lane (a calibration) need its writer: "operator".
  const fs::path owners = home / "daemon/owners.json";
  if (!fs::exists(owners))
    write_file(owners,
               ordered_json{{"llm", {"operator"}}, {"sd", {"operator"}}, {"torch", {"operator"}}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "has-gpu" && argc == 2) return has_gpu() ? 0 : 1;
  if (mode != "write" || argc != 3) {
    std::cerr << kUsage << std::endl;
    return 2;
  }
  try {
    write_machine(fs::absolute(argv[2]));
  } catch (const std::exception& e) {
    std::cerr << "demo-machine: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
