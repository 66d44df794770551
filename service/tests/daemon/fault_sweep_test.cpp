// A day of the service stopped at each of its durable writes in turn, the
// way LevelDB's fault-injection test does it: a load, a stop sent during it,
// a calibration and a settings write run once on a fake machine with one
// R9700 and the stand-in runtime, and the files are taken as they stand at
// every point where a write of the service is about to begin and where it
// is written but not yet synced. Each of those is then put back and the
// service started on it again, in process, as `serve` starts: the journals
// must be whole, nothing may read as in flight that is not running, no GPU
// may stay reserved without a running or retained owner, and the next load
// must be admitted.
//
// A stop here is the whole machine stopping: the worker processes and the
// stand-in's owners stop with the service, so the restart finds none of
// them running.

#include "daemon/startup.h"
#include "ops/handler.h"
#include "platform/durable.h"
#include "reservations/projection.h"
#include "store/journal.h"
#include "support/daily_home.h"
#include "support/fake_host.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/op_daemon.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Every file and directory under a root at one moment, with its mode. Sockets
// and FIFOs are left out: nothing listens on them after a stop.
struct Snapshot {
  std::string point;
  struct Entry {
    fs::file_type type;
    fs::perms perms;
    std::string bytes;  // a file's content or a link's target
  };
  std::map<fs::path, Entry> entries;

  static Snapshot take(const fs::path& root, std::string point) {
    Snapshot s{std::move(point), {}};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path relative = it->path().lexically_relative(root);
      std::error_code entry_ec;
      const auto status = it->symlink_status(entry_ec);
      if (entry_ec) continue;  // gone while we looked
      Entry entry{status.type(), status.permissions(), {}};
      if (status.type() == fs::file_type::regular) {
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) continue;
        entry.bytes.assign(std::istreambuf_iterator<char>(in), {});
      } else if (status.type() == fs::file_type::symlink) {
        entry.bytes = fs::read_symlink(it->path(), entry_ec).string();
        if (entry_ec) continue;
      } else if (status.type() != fs::file_type::directory) {
        continue;
      }
      s.entries.emplace(relative, std::move(entry));
    }
    return s;
  }

  // Makes `root` hold exactly what was taken.
  void put_back(const fs::path& root) const {
    for (const auto& child : fs::directory_iterator(root)) fs::remove_all(child.path());
    for (const auto& [relative, entry] : entries) {  // parents sort before their children
      const fs::path path = root / relative;
      if (entry.type == fs::file_type::directory) {
        fs::create_directory(path);
      } else if (entry.type == fs::file_type::symlink) {
        fs::create_symlink(entry.bytes, path);
        continue;
      } else {
        std::ofstream(path, std::ios::binary) << entry.bytes;
      }
      fs::permissions(path, entry.perms);
    }
  }
};

// The disk of the scenario's run: it writes as the real one does and takes
// the files at each point of each durable write.
class Recorder : public durable::Disk {
 public:
  explicit Recorder(fs::path root) : root_(std::move(root)) {}

  void at(durable::Point point, const fs::path& target) override {
    std::lock_guard lock(mutex_);
    const char* when = point == durable::Point::before_write ? "before writing " : "before syncing ";
    snapshots_.push_back(Snapshot::take(root_, when + target.lexically_relative(root_).string()));
  }

  std::vector<Snapshot> taken() {
    std::lock_guard lock(mutex_);
    return snapshots_;
  }

 private:
  fs::path root_;
  std::mutex mutex_;
  std::vector<Snapshot> snapshots_;
  durable::ScopedDisk installed_{*this};
};

// The fake machine of the service tests with one R9700 bound to its driver,
// a stand-in daily home, and the service's roots under one directory.
struct Machine {
  support::TempDir state_parent;
  support::FakeHost host;
  fs::path state = state_parent / "state";
  fs::path home = state / "home";
  fs::path root = state / "root";
  fs::path daemon_dir = root / "daemon";
  std::optional<support::ScopedEnv> env;
  DaemonHandle handle;
  int next_id = 0;

  Machine() {
    host.r9700("0000:03:00.0");
    host.bind("0000:03:00.0", "amdgpu");
    host.render_node("0000:03:00.0", "renderD128");
    host.module("amdgpu", "STANDIN0001");
    std::string boot;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
    host.file("proc/sys/kernel/random/boot_id", boot + "\n");
    fs::create_directories(state / "tmp");
    fs::create_directories(daemon_dir);
    env.emplace(
        std::initializer_list<support::ScopedEnv::Value>{{"HOME", state.string()},
                                                         {"ZUNOR_ROOT", root.string()},
                                                         {"ZUNOR_TMP_ROOT", (state / "tmp").string()}});
    support::make_daily_home(home);
  }

  ~Machine() { stop_service(); }

  // Starts the service on the files as they are.
  void start_service() {
    auto opened = support::open_serve_daemon(root, home, daemon_dir);
    if (!opened) throw std::runtime_error(opened.error());
    auto resumed = startup::resume(std::move(opened).value());
    if (!resumed) throw std::runtime_error(resumed.error());
    handle = std::move(resumed).value();
  }

  // Waits for the service's own work to end, then lets it go.
  void stop_service() {
    if (!handle) return;
    settled(std::chrono::seconds(30));
    handle.reset();
  }

  ordered_json request(const std::string& op, const ordered_json& params, bool current = true) {
    protocol::Request request;
    request.kind = "request";
    request.id = "s" + std::to_string(++next_id);
    request.op = op;
    request.params = params;
    if (current) {
      const auto status = request_status();
      request.expected_epoch = status["epoch"].get<std::string>();
      request.expected_revision = status["revision"].get<std::uint64_t>();
    }
    return handler::handle(*handle, request);
  }
  ordered_json request_status() { return request("status", ordered_json::object(), false)["result"]; }

  // A mutating request, read again on a stale state: a worker may take its
  // lock between the status and the request.
  ordered_json mutate(const std::string& op, const ordered_json& params) {
    ordered_json reply;
    for (int attempt = 0; attempt < 20; ++attempt) {
      reply = request(op, params);
      if (reply["ok"] == true || reply["error"]["code"] != "STALE_STATE") break;
    }
    return reply;
  }

  std::optional<ordered_json> in_flight() {
    std::lock_guard lock(handle->mutex);
    return handle->daemon.journal.in_flight();
  }
  std::vector<ordered_json> records() {
    std::lock_guard lock(handle->mutex);
    return handle->daemon.journal.records();
  }

  // Waits until no operation is in flight; a completion holds the daemon
  // mutex for all of its work, so none is left half done either.
  bool settled(std::chrono::seconds limit = std::chrono::seconds(2)) {
    const auto until = Clock::now() + limit;
    while (in_flight()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits until `count` operations have been started and all have ended.
  bool ended(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = Clock::now() + limit;
    for (;;) {
      std::size_t starts = 0;
      for (const auto& r : records()) starts += r["kind"] == "op-start";
      if (starts >= count && !in_flight()) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void knobs(const ordered_json& value) const { support::write_knobs(home, value.dump()); }
};

// Every line of a JSON-lines journal complete and an object, "seq" counting
// from 1 in order; empty when so, else what is wrong.
std::string whole(const fs::path& path) {
  const std::string text = support::slurp(path);
  if (!text.empty() && text.back() != '\n') return path.filename().string() + ": a torn last line";
  std::size_t start = 0;
  std::uint64_t seq = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const auto record = ordered_json::parse(text.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!record.is_object())
      return path.filename().string() + ": a broken line after seq " + std::to_string(seq);
    if (record.value("seq", ordered_json()) != ++seq)
      return path.filename().string() + ": seq " + record.value("seq", ordered_json()).dump() + " where " +
             std::to_string(seq) + " belongs";
  }
  return "";
}

}  // namespace

TEST(FaultSweep, EveryStopAtADurableWriteRestartsWhole) {
  Machine m;
  const fs::path reservation_journal = m.home / "daemon/calibration-journal.jsonl";
  std::vector<Snapshot> points;
  {
    Recorder recorder(m.state);
    m.start_service();
    support::write_json(m.daemon_dir / "owners.json", {{"llm", {"operator"}}});
    const auto dext = m.request_status()["identity"]["dext"]["registry_id"];
    m.knobs({{"owner_lifetime", 20},
             {"serve", {{"delay", 0.3}, {"driver_registry_id", dext}}},
             {"calibrate", {{"duration", 0}}}});

    // A load, and a stop sent while it runs, carried out after it.
    const auto served = m.mutate("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
    ASSERT_EQ(served["ok"], true) << served;
    const auto deferred = m.mutate("workers.stop", {{"by", "operator"}});
    ASSERT_EQ(deferred["ok"], true) << deferred;
    ASSERT_EQ(deferred["result"]["deferred"], true) << deferred;
    ASSERT_TRUE(m.ended(2));
    // A calibration, then a settings write.
    const auto calibrated = m.mutate("calibration.run", {{"model", "demo-7b"}, {"by", "operator"}});
    ASSERT_EQ(calibrated["ok"], true) << calibrated;
    ASSERT_TRUE(m.ended(3));
    const auto written =
        m.mutate("settings.set",
                 {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}, {"by", "operator"}});
    ASSERT_EQ(written["ok"], true) << written;
    m.stop_service();
    points = recorder.taken();
    for (std::size_t i = 0; i < points.size(); ++i) points[i].point += " (point " + std::to_string(i) + ")";
  }
  ASSERT_GE(points.size(), 30u);

  // After any stop the lane needs, each restart loads from a copy of the
  // bundle without the native launcher and with an interpreter that refuses
  // at once: the admission is what is checked, and no owner outlives it.
  support::TempDir quick;
  fs::copy(support::runtime_dir() / "native-hip", quick / "native-hip", fs::copy_options::recursive);
  fs::remove(quick / "native-hip/bin/pimlax-launch");
  const fs::path refusing = quick.write("refuse", "#!/bin/sh\nexit 3\n", 0755);
  const auto quick_loads = [&] {
    auto config = ordered_json::parse(support::slurp(m.home / "config.json"));
    config["bundle"] = quick.path().string();
    config["python"] = refusing.string();
    fixture::write_json(m.home / "config.json", config);
  };

  std::size_t tried = 0;
  std::size_t stopped_first = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point.point);
    point.put_back(m.state);
    // The machine went down with its owners, and its /tmp, where they kept
    // their GPU markers, does not outlive a restart.
    fs::remove_all(m.state / "tmp");
    fs::create_directories(m.state / "tmp");
    m.start_service();

    // Whole as the restart left them, and only what runs may read as in
    // flight: here nothing runs.
    EXPECT_EQ(whole(m.daemon_dir / "journal.jsonl"), "");
    EXPECT_EQ(whole(reservation_journal), "");
    EXPECT_TRUE(m.settled()) << "still in flight: " << m.in_flight().value_or(nullptr).dump();
    const auto status = m.request_status();
    EXPECT_EQ(status["busy"], false) << status;
    // A reservation is held only by a running calibration or a retained
    // owner: the model its lane still has loaded.
    for (const auto& held : calibration_reservation::status(m.home)) {
      const auto session = ordered_json::parse(support::slurp(m.home / "session.json"), nullptr, false);
      const auto tag =
          session.is_object() && session["active"].is_object() ? session["active"]["tag"] : ordered_json();
      EXPECT_TRUE(held["state"] == "retained" && !tag.is_null() && held["active_tag"] == tag)
          << held << " with session " << session;
    }

    // The next load is admitted. A model the lane had loaded lost its owner
    // with the machine, which the status reads as a recovery to make: a
    // checked stop comes first then.
    std::size_t starts = 0;
    for (const auto& r : m.records()) starts += r["kind"] == "op-start";
    if (status["state"] != "stopped") {
      ++stopped_first;
      const auto stop = m.mutate("workers.stop", {{"by", "operator"}});
      EXPECT_EQ(stop["ok"], true) << stop << " on " << status;
      EXPECT_TRUE(m.ended(++starts));
    }
    quick_loads();
    const auto load = m.mutate("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
    EXPECT_EQ(load["ok"], true) << load;
    EXPECT_TRUE(m.ended(++starts));
    m.stop_service();

    // And whole after the work of the restarted service.
    EXPECT_EQ(whole(m.daemon_dir / "journal.jsonl"), "");
    EXPECT_EQ(whole(reservation_journal), "");
    ++tried;
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "fault sweep: " << tried << " stop points tried (" << stopped_first
            << " needed a stop before the load)" << std::endl;
  EXPECT_EQ(tried, points.size());
}
