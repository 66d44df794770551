#pragma once
// An in-process daemon on a stand-in daily home for the op bodies: the
// machine observation is faked (a bound driver and a present GPU, so the
// lane reads "stopped" unless the test changes it), and every request is
// sent with the epoch and revision a status just computed.

#include "observe/facts.h"
#include "ops/handler.h"
#include "state/daemon.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace support {

class OpDaemon {
 public:
  // `home_options` are make-home's.
  explicit OpDaemon(const std::vector<std::string>& home_options = {});

  TempDir dir;
  std::filesystem::path home;
  std::filesystem::path daemon_dir;
  // What the next observation answers.
  facts::Observation observation;
  SharedDaemon shared;

  Daemon& daemon() { return shared.daemon; }
  std::vector<nlohmann::ordered_json> records() { return shared.daemon.journal.records(); }

  // Runs `body` under the daemon mutex. With `current` the request carries
  // the epoch and revision of a fresh status; without, none (a stale one).
  op::Outcome call(op::Body body, const std::string& op, const nlohmann::ordered_json& params,
                   bool current = true);

  // owners.json of the daemon directory.
  void owners(const nlohmann::ordered_json& value);
  // An operation in flight: an "op-start" record with these fields.
  void in_flight(const nlohmann::ordered_json& start);
};

// A daemon opened on `home` the way `serve` opens one, with its socket and
// state under `daemon_dir` (which must exist).
result::Result<Daemon> open_serve_daemon(const std::filesystem::path& support_root,
                                         const std::filesystem::path& home,
                                         const std::filesystem::path& daemon_dir);

}  // namespace support
