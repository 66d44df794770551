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
//
// The same day is then run again with the reservation store failing at each
// of its writes in turn, without a stop: the disk full from that write of
// the reservation journal on, or the reservation lock taken by another
// holder right after it and kept past the return's wait. Once the disk has
// room or the lock is let go, the next request must leave the same sound
// state as a restart would, without one.

#include "daemon/startup.h"
#include "ops/handler.h"
#include "platform/durable.h"
#include "platform/timing.h"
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

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

// The reservation store's faults for one run of the day, from the `nth`
// write of the reservation journal on (0: from the start): with `full`,
// every write of that journal fails for want of space; with `busy`, another
// holder takes the reservation lock as soon as the service gives it up after
// that write, and keeps it. Both last until `clear`. With `none` the writes
// are only counted.
class ReservationFaults : public durable::Disk {
 public:
  enum class Fault { none, full, busy };

  ReservationFaults(const Machine& m, Fault fault, int nth)
      : journal_(m.home / "daemon/calibration-journal.jsonl"),
        lock_(m.home / "daemon/calibration.lock"),
        fault_(fault),
        nth_(nth) {
    if (fault_ == Fault::busy && nth_ == 0) take_lock();
  }
  ~ReservationFaults() override { clear(); }

  void at(durable::Point point, const fs::path& target) override {
    refusing_ = false;
    if (point != durable::Point::before_write || target.filename() != journal_.filename()) return;
    const int n = ++writes_;
    if (fault_ == Fault::full && n >= nth_ && !cleared_) refusing_ = true;
    if (fault_ == Fault::busy && n == nth_) take_lock();
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (refusing_) {
      errno = ENOSPC;
      return -1;
    }
    return Disk::write(fd, data, size);
  }

  // The disk has room again; the other holder lets the lock go.
  void clear() {
    {
      std::lock_guard lock(mutex_);
      cleared_ = true;
    }
    released_.notify_all();
    if (holder_.joinable()) holder_.join();
  }
  int writes() const { return writes_; }

 private:
  // The other holder: waits for the lock, then keeps it until cleared.
  void take_lock() {
    holder_ = std::thread([this] {
      fs::create_directories(lock_.parent_path());
      const int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return;
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return cleared_.load(); });
      ::close(fd);
    });
  }

  fs::path journal_;
  fs::path lock_;
  Fault fault_;
  int nth_;
  std::atomic<int> writes_{0};
  std::atomic<bool> cleared_{false};
  // Set between the start of a refused write and the write itself, on the
  // writing thread.
  inline static thread_local bool refusing_ = false;
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread holder_;
  durable::ScopedDisk installed_{*this};
};

// The day of the sweep on a started service: a load, a stop sent while it
// runs (carried out after it), a calibration, then a settings write. With
// `strict` every step must be accepted as on a sound machine; otherwise a
// step that a fault refuses is passed over.
void run_day(Machine& m, bool strict) {
  support::write_json(m.daemon_dir / "owners.json", {{"llm", {"operator"}}});
  const auto dext = m.request_status()["identity"]["dext"]["registry_id"];
  m.knobs({{"owner_lifetime", 20},
           {"serve", {{"delay", 0.3}, {"driver_registry_id", dext}}},
           {"calibrate", {{"duration", 0}}}});
  const auto step = [&](const std::string& op, const ordered_json& params) {
    const auto reply = m.mutate(op, params);
    if (strict) {
      EXPECT_EQ(reply["ok"], true) << op << ": " << reply;
    }
    return reply;
  };
  step("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
  const auto deferred = step("workers.stop", {{"by", "operator"}});
  if (strict) {
    EXPECT_EQ(deferred["result"]["deferred"], true) << deferred;
  }
  // Between the load's end and its deferred stop's start nothing is in flight: on a sound machine
  // wait for both to have run, or the calibration may find the GPU still serving.
  EXPECT_TRUE(strict ? m.ended(2) : m.settled(std::chrono::seconds(30)));
  step("calibration.run", {{"model", "demo-7b"}, {"by", "operator"}});
  EXPECT_TRUE(m.settled(std::chrono::seconds(30)));
  step("settings.set", {{"target", "engine"}, {"model", "demo-7b"}, {"engine", "llama"}, {"by", "operator"}});
  if (strict) {
    std::size_t starts = 0;
    for (const auto& r : m.records()) starts += r["kind"] == "op-start";
    EXPECT_EQ(starts, 3u) << "a load, its deferred stop and a calibration";
  }
}

// Loads from a copy of the bundle without the native launcher and with an
// interpreter that refuses at once: the admission is what is checked, and no
// owner outlives it.
class QuickLoads {
 public:
  QuickLoads() {
    fs::copy(support::runtime_dir() / "native-hip", dir_ / "native-hip", fs::copy_options::recursive);
    fs::remove(dir_ / "native-hip/bin/pimlax-launch");
    refusing_ = dir_.write("refuse", "#!/bin/sh\nexit 3\n", 0755);
  }
  void use(const Machine& m) const {
    auto config = ordered_json::parse(support::slurp(m.home / "config.json"));
    config["bundle"] = dir_.path().string();
    config["python"] = refusing_.string();
    fixture::write_json(m.home / "config.json", config);
  }

 private:
  support::TempDir dir_;
  fs::path refusing_;
};

// The running service's state is sound: the journals whole, nothing in
// flight that does not run (here nothing runs), a reservation held only by a
// running calibration or a retained owner, the model the lane still has
// loaded; and the next load is admitted, after a checked stop when a model
// lost its owner. Returns whether that stop was needed.
bool expect_sound_then_load(Machine& m, const QuickLoads& quick) {
  const fs::path reservation_journal = m.home / "daemon/calibration-journal.jsonl";
  EXPECT_EQ(whole(m.daemon_dir / "journal.jsonl"), "");
  EXPECT_EQ(whole(reservation_journal), "");
  EXPECT_TRUE(m.settled()) << "still in flight: " << m.in_flight().value_or(nullptr).dump();
  const auto status = m.request_status();
  EXPECT_EQ(status["busy"], false) << status;
  for (const auto& held : calibration_reservation::status(m.home)) {
    const auto session = ordered_json::parse(support::slurp(m.home / "session.json"), nullptr, false);
    const auto tag =
        session.is_object() && session["active"].is_object() ? session["active"]["tag"] : ordered_json();
    EXPECT_TRUE(held["state"] == "retained" && !tag.is_null() && held["active_tag"] == tag)
        << held << " with session " << session;
  }

  std::size_t starts = 0;
  for (const auto& r : m.records()) starts += r["kind"] == "op-start";
  const bool stopped_first = status["state"] != "stopped";
  if (stopped_first) {
    const auto stop = m.mutate("workers.stop", {{"by", "operator"}});
    EXPECT_EQ(stop["ok"], true) << stop << " on " << status;
    EXPECT_TRUE(m.ended(++starts));
  }
  quick.use(m);
  const auto load = m.mutate("models.serve", {{"model", "demo-7b"}, {"by", "operator"}});
  EXPECT_EQ(load["ok"], true) << load;
  EXPECT_TRUE(m.ended(++starts));
  return stopped_first;
}

}  // namespace

TEST(FaultSweep, EveryStopAtADurableWriteRestartsWhole) {
  Machine m;
  const fs::path reservation_journal = m.home / "daemon/calibration-journal.jsonl";
  std::vector<Snapshot> points;
  {
    Recorder recorder(m.state);
    m.start_service();
    run_day(m, true);
    ASSERT_FALSE(::testing::Test::HasFailure());
    m.stop_service();
    points = recorder.taken();
    for (std::size_t i = 0; i < points.size(); ++i) points[i].point += " (point " + std::to_string(i) + ")";
  }
  ASSERT_GE(points.size(), 30u);

  const QuickLoads quick;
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
    stopped_first += expect_sound_then_load(m, quick);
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

namespace {

// Runs the day once for each write of the reservation journal (and, with
// `busy`, once before the first) with `fault` from that write on, clears the
// fault, and checks that the running service is sound and loads again.
// Returns how many runs held a GPU until the fault cleared.
std::size_t sweep_reservation_faults(ReservationFaults::Fault fault) {
  int writes = 0;
  {
    Machine m;
    ReservationFaults counter(m, ReservationFaults::Fault::none, 0);
    m.start_service();
    run_day(m, true);
    m.stop_service();
    writes = counter.writes();
  }
  EXPECT_GE(writes, 3) << "the controller, the reservation and its return";

  const QuickLoads quick;
  int tried = 0;
  std::size_t held_until_cleared = 0;
  const int first = fault == ReservationFaults::Fault::busy ? 0 : 1;
  for (int nth = first; nth <= writes; ++nth) {
    SCOPED_TRACE("from reservation write " + std::to_string(nth));
    Machine m;
    // The return's wait for a busy lock, shortened: it is past in any case.
    timing::ScopedLimit wait(timing::Limit::return_wait, std::chrono::milliseconds(50));
    {
      ReservationFaults faults(m, fault, nth);
      m.start_service();
      run_day(m, false);
      // Until the fault clears, a GPU whose return could not be written
      // stays held.
      for (const auto& held : calibration_reservation::status(m.home)) {
        EXPECT_EQ(held["state"], "running") << held;
        ++held_until_cleared;
      }
    }
    expect_sound_then_load(m, quick);
    m.stop_service();
    EXPECT_EQ(whole(m.daemon_dir / "journal.jsonl"), "");
    EXPECT_EQ(whole(m.home / "daemon/calibration-journal.jsonl"), "");
    ++tried;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(tried, writes - first + 1);
  std::cout << "fault sweep: " << tried << " reservation faults tried (" << held_until_cleared
            << " held a GPU until the fault cleared)" << std::endl;
  return held_until_cleared;
}

}  // namespace

TEST(FaultSweep, AFullDiskAtEachReservationWriteIsSettledWithoutARestart) {
  EXPECT_GE(sweep_reservation_faults(ReservationFaults::Fault::full), 1u)
      << "a return the full disk refused is among them";
}

TEST(FaultSweep, ALockHeldAfterEachReservationWriteIsSettledWithoutARestart) {
  EXPECT_GE(sweep_reservation_faults(ReservationFaults::Fault::busy), 1u)
      << "a return the busy lock held back is among them";
}
