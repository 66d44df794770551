/*
 * Checks how a broker process is retired through its control socket, along with two helpers:
 * waiting for a pid to end and recognising a broker by its command line. Each broker test starts a
 * real child on a temporary state directory, calls the retirement code with its socket, then
 * compares the reported outcome with how the child itself fared. The exit code tells the path
 * taken: 2 after the interrupt, 15 after the later termination request. The last test runs a
 * retirement on a background thread and polls the daemon's journal under its mutex.
 */
#include "workers/retirement.h"

#include "platform/timing.h"
#include "state/daemon.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include <sys/wait.h>

using namespace std::chrono_literals;
using retirement::Clock;

namespace {

// A stand-in broker serving `dir`/state with the given extra options.
struct Broker {
  // Members are built in this order, so the directory must come before the paths derived from it.
  // They are destroyed in reverse, so the process object goes before the directory it serves.
  support::TempDir dir;
  std::filesystem::path state = dir / "state";
  std::filesystem::path socket = state / "control.sock";
  std::unique_ptr<support::ChildProcess> process;

  explicit Broker(std::vector<std::string> options, bool claimed = true) {
    std::filesystem::create_directories(state);
    if (claimed) dir.write("state/warm-reload.claim", "");
    std::vector<std::string> argv{"/usr/bin/python3",
                                  ZUNOR_FIXTURES_DIR "/resident_owner.py",
                                  "serve",
                                  "--state-dir",
                                  state.string(),
                                  "--socket",
                                  socket.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    process = std::make_unique<support::ChildProcess>(argv, "ready");
  }
  // A child ended by a signal gives -1, so the 2 and 15 expected below are real exit codes.
  int exit_code() const { return WIFEXITED(process->status()) ? WEXITSTATUS(process->status()) : -1; }
};

}  // namespace

TEST(RetirementExitWait, GoneLiveAndCapped) {
  // In kill(2) a pid of 0 or below addresses a process group, so such values count as gone.
  EXPECT_TRUE(retirement::exited_until(0, Clock::now() + 10s));
  EXPECT_TRUE(retirement::exited_until(-3, Clock::now() + 10s));

  support::ChildProcess sleeper({"/bin/sleep", "30"});
  auto start = Clock::now();
  EXPECT_FALSE(retirement::exited_until(sleeper.pid(), Clock::now() + 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);

  // Never more than the exit-wait limit (3 s, shortened here), whatever the
  // deadline.
  {
    const timing::ScopedLimit cap(timing::Limit::exit_wait, 500ms);
    start = Clock::now();
    EXPECT_FALSE(retirement::exited_until(sleeper.pid(), Clock::now() + 60s));
    // The ceiling is far below the 60 s deadline, so a wait that ignored the 500 ms cap fails
    // here.
    EXPECT_GE(Clock::now() - start, 490ms);
    EXPECT_LT(Clock::now() - start, 20s);
  }

  support::ChildProcess quick({"/bin/sh", "-c", "sleep 0.3"});
  EXPECT_TRUE(retirement::exited_until(quick.pid(), Clock::now() + 10s));
}

TEST(RetirementBrokerCommand, MatchesOnlyThisStateDirectory) {
  // /s/dir2 shares its prefix with /s/dir, so the directory has to be followed by a space to
  // match, even when it is the last argument.
  struct Case {
    const char* command;
    bool matches;
  } cases[] = {
      {"python3 /b/resident_owner.py serve --state-dir /s/dir --x", true},
      {"/b/pimlax-broker serve --state-dir /s/dir ", true},
      {"python3 /b/resident_owner.py serve --state-dir /s/dir2 --x", false},
      {"python3 /b/resident_owner.py serve --state-dir /s/dir", false},
      {"python3 /b/resident_owner.py status --state-dir /s/dir --x", false},
      {"python3 /b/other.py serve --state-dir /s/dir --x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retirement::broker_command(c.command, "/s/dir"), c.matches) << c.command;
}

TEST(RetirementBroker, InterruptAloneRetiresAWillingBroker) {
  Broker broker({});
  const auto outcome = retirement::retire_broker(broker.socket);
  EXPECT_TRUE(outcome.retired);
  EXPECT_EQ(outcome.pid, broker.process->pid());
  ASSERT_TRUE(broker.process->wait_exit(5s));
  EXPECT_EQ(broker.exit_code(), 2);  // ended by the interrupt, no termination request
}

TEST(RetirementBroker, TerminationFollowsAnIgnoredInterrupt) {
  // Set before the call, because an ignored interrupt costs one whole exit wait before the
  // termination request.
  const timing::ScopedLimit exit_wait(timing::Limit::exit_wait, 1s);  // 3 s in the product
  Broker broker({"--ignore-sigint"});
  const auto outcome = retirement::retire_broker(broker.socket);
  EXPECT_TRUE(outcome.retired);
  EXPECT_EQ(outcome.pid, broker.process->pid());
  ASSERT_TRUE(broker.process->wait_exit(5s));
  EXPECT_EQ(broker.exit_code(), 15);
}

TEST(RetirementBroker, BrokersThatMustStayAreNeverSignalled) {
  // `found` separates two refusals: pid 0 when no broker to retire was identified, the real pid
  // when it was identified and then spared.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool claimed;
    bool found;
  } cases[] = {
      {"no claim marker", {}, false, false},
      {"not unloaded", {"--reply", R"({"state": "ready"})"}, true, false},
      {"has a child", {"--spawn-child"}, true, true},
  };
  for (const auto& c : cases) {
    Broker broker(c.options, c.claimed);
    const auto outcome = retirement::retire_broker(broker.socket);
    EXPECT_FALSE(outcome.retired) << c.name;
    EXPECT_EQ(outcome.pid, c.found ? broker.process->pid() : 0) << c.name;
    // Being alive 300 ms later is the evidence that no signal ended it.
    EXPECT_FALSE(broker.process->wait_exit(300ms)) << c.name;
  }
}

TEST(RetirementBroker, ChildStartedAfterTheInterruptStopsTheEscalation) {
  const timing::ScopedLimit exit_wait(timing::Limit::exit_wait, 1s);  // 3 s in the product
  Broker broker({"--child-on-sigint"});
  const auto outcome = retirement::retire_broker(broker.socket);
  // The interrupt was sent, but the child it brought about makes the broker busy, so it is
  // reported and left running.
  EXPECT_FALSE(outcome.retired);
  EXPECT_EQ(outcome.pid, broker.process->pid());
  EXPECT_FALSE(broker.process->exited());
}

TEST(RetirementThread, JournalsTheRetiredBrokerWithItsSourceTag) {
  const timing::ScopedLimit exit_wait(timing::Limit::exit_wait, 1s);  // 3 s in the product
  Broker broker({"--ignore-sigint"});
  Daemon state;
  state.daemon_dir = broker.dir.path();
  state.journal = journal::Journal::open_with(broker.dir / "journal.jsonl", true).value();
  auto shared = std::make_shared<SharedDaemon>(std::move(state));

  retirement::start_retire_thread(shared, broker.socket.string(), nlohmann::ordered_json{{"tag", "old"}});
  nlohmann::ordered_json record;
  const auto limit = Clock::now() + 30s;
  while (record.is_null() && Clock::now() < limit) {
    {
      std::lock_guard lock(shared->mutex);
      for (const auto& r : shared->daemon.journal.records())
        if (r["kind"] == "broker-retired") record = r;
    }
    // Sleeps outside the lock, so the retire thread can take the mutex and append.
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["source_tag"].dump(), R"({"tag":"old"})");
  EXPECT_EQ(record["pid"], broker.process->pid());
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps insertion order: the retirement's own fields come first, then the three the
  // journal adds.
  EXPECT_EQ(keys, (std::vector<std::string>{"source_tag", "pid", "seq", "at", "kind"}));
  ASSERT_TRUE(broker.process->wait_exit(5s));
  EXPECT_EQ(broker.exit_code(), 15);

  std::ifstream file(broker.dir / "journal.jsonl");
  std::string line;
  // The journal began empty, so the record seen in memory must also be the file's first line.
  std::getline(file, line);
  EXPECT_EQ(nlohmann::ordered_json::parse(line)["kind"], "broker-retired");
}
