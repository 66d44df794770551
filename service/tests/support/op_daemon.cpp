/*
 * Builds a daemon inside the test process, with a faked machine observation, and runs op bodies on
 * it directly. make() runs among the member initialisers; the constructor body then creates the
 * daily home and sets the observation the daemon will be given. call() takes the mutex once for
 * both the status and the op that relies on it.
 */
#include "support/op_daemon.h"

#include "daemon/startup.h"
#include "store/journal.h"
#include "support/daily_home.h"

#include <fstream>
#include <mutex>
#include <stdexcept>

namespace support {

namespace {

Daemon make(const TempDir& dir, facts::Observation& observation) {
  Daemon d;
  d.home = dir / "home";
  d.daemon_dir = dir / "daemon";
  d.python = "/usr/bin/python3";
  d.epoch = "e1760000000-4242";
  auto opened = journal::Journal::open_with(dir / "daemon/journal.jsonl", true);
  if (!opened) throw std::runtime_error(opened.error());
  d.journal = std::move(opened).value();
  // Captured by reference, so a test's change to `observation` shows in the next call. It is
  // declared before `shared` in OpDaemon and so outlives the daemon that refers to it.
  d.observe = [&observation](const nlohmann::ordered_json&, const nlohmann::ordered_json&,
                             std::optional<std::uint64_t>) { return observation; };
  d.live_registry = [] {
    return result::Result<std::string>(result::fail("no device registry in this test"));
  };
  return d;
}

}  // namespace

OpDaemon::OpDaemon(const std::vector<std::string>& home_options)
    : home(dir / "home"), daemon_dir(dir / "daemon"), shared(make(dir, observation)) {
  make_daily_home(home, home_options);
  observation.dext = {
      {"active", true}, {"version", 1}, {"cdhash", "abc"}, {"registry_id", "0x10"}, {"ok", true}};
  observation.gpu = {{"name", "GPU"}, {"pci", "1002:7551"}, {"link", "PCIe Gen4 x16"}, {"thunderbolt", true}};
}

op::Outcome OpDaemon::call(op::Body body, const std::string& op, const nlohmann::ordered_json& params,
                           bool current) {
  protocol::Request request;
  request.id = "t";
  request.op = op;
  request.params = params;
  locking::Lock lock(shared.mutex);
  if (current) {
    // A status the client just read; a failure shows in the op's own reply.
    (void)shared.daemon.status();
    // Read after status() and under the same lock, so no other holder of the mutex can move the
    // revision before the body starts.
    request.expected_epoch = shared.daemon.epoch;
    request.expected_revision = shared.daemon.revision;
  }
  op::Call c{shared.daemon, lock, request, &shared};
  return body(c);
}

void OpDaemon::owners(const nlohmann::ordered_json& value) {
  std::filesystem::create_directories(daemon_dir);
  std::ofstream(daemon_dir / "owners.json", std::ios::trunc) << value.dump();
}

void OpDaemon::in_flight(const nlohmann::ordered_json& start) {
  // Goes straight to the journal without taking the mutex, so no other thread may be using the
  // daemon meanwhile.
  auto appended = shared.daemon.journal.append("op-start", start);
  if (!appended) throw std::runtime_error(appended.error());
}

result::Result<Daemon> open_serve_daemon(const std::filesystem::path& support_root,
                                         const std::filesystem::path& home,
                                         const std::filesystem::path& daemon_dir) {
  startup::Resolved where{.support_root = support_root,
                          .home = home,
                          .registry_id = std::nullopt,
                          .socket = daemon_dir / "control.sock",
                          .socket_given = true,
                          .daemon_dir = daemon_dir};
  // The result is passed on as it is, so a failed open reaches the test as a value, where make()
  // turns a journal that fails to open into an exception.
  return startup::open_daemon(where, {"serve"});
}

}  // namespace support
