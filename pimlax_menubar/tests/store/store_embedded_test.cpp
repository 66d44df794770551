// The embedded service's life under the store, and the store's end while it
// waits on a service, a tool or a ComfyUI server that does not answer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "client/daemon_client.h"
#include "standin_home.h"
#include "store/image_model.h"
#include "store/image_state.h"
#include "store/models_state.h"
#include "store/shell_model.h"
#include "store/status_state.h"
#include "store_test_access.h"
#include "support/scoped_env.h"
#include "support/unix_socket.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

// A server that takes connections and never answers. Ending it closes them,
// which ends any wait on it.
class SilentServer {
 public:
  explicit SilentServer(int listener) : listener_(listener) {
    EXPECT_GE(listener_, 0);
    accepter_ = std::thread([this] {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        accepted_.push_back(fd);
      }
    });
  }
  static SilentServer unix(const fs::path& socket) {
    fs::create_directories(socket.parent_path());
    return SilentServer(support::listen_unix(socket, 8));
  }
  static SilentServer tcp() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
      close(fd);
      return SilentServer(-1);
    }
    return SilentServer(fd);
  }
  SilentServer(SilentServer&& other) = delete;
  ~SilentServer() { end(); }

  int port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  void end() {
    if (ended_.exchange(true)) return;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lock(mutex_);
    for (const int fd : accepted_) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }

 private:
  int listener_;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread accepter_;
};

// Every process whose command line names `folder`, as the stand-ins started
// for a test name its folder; ended when a test ends, pass or fail.
std::vector<pid_t> processesNaming(const std::string& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    const std::string cmdline = readFile(entry.path() / "cmdline");
    if (cmdline.find(folder) != std::string::npos) found.push_back(pid);
  }
  return found;
}

void endProcessesNaming(const std::string& folder) {
  for (const pid_t pid : processesNaming(folder)) kill(pid, SIGKILL);
}

// Whether the process has ended (gone, or a zombie its owner has not reaped).
bool ended(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Runs `release` when `finish()` has not come within 5 s, so that a wait the
// store does not end fails the test instead of holding it up.
class Release {
 public:
  explicit Release(std::function<void()> release) : release_(std::move(release)) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) {
        released_ = true;
        release_();
      }
    });
  }
  ~Release() { finish(); }
  // Whether the release was needed.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return released_;
  }

 private:
  std::function<void()> release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;
};

const char* const sleepingTool =
    "import pathlib, time\n"
    "pathlib.Path(__file__).with_name('started').write_text('')\n"
    "time.sleep(30)\n";

// The runtime inside an application (a copy of the stand-in), whose service
// launcher records and waits: no service binary is on the path. What a test
// started there ends with it.
struct EmbeddedApp {
  support::ScopedEnv noService{{"ZUNOR_SERVICE_BIN", std::nullopt}, {"PATH", "/usr/bin:/bin"}};
  StoreFolder folder;
  std::string resources = folder.dir / "app/share/pimlax_menubar";
  std::string runtime = resources + "/runtime";
  std::unique_ptr<store::DailyModel> model;

  EmbeddedApp() {
    fs::create_directories(runtime);
    for (const char* entry : {"STAGE.json", "serve-metal", "python", "native-hip"})
      fs::copy(fs::path(PIMLAX_STANDIN_RUNTIME) / entry, fs::path(runtime) / entry,
               fs::copy_options::recursive);
  }
  ~EmbeddedApp() {
    model.reset();
    endProcessesNaming(folder.dir.path());
  }

  // A Mac-GPU home bound to the runtime.
  std::string boundHome(const std::string& name) const {
    folder.dir.write(name + "/config.json",
                     json{{"schema", 1}, {"execution_mode", "metal-only"}, {"bundle", runtime}}.dump());
    return folder.dir / name;
  }
  void start(const std::string& home) {
    auto deps = folder.dependencies({{"PIMLAX_DAILY_HOME", home},
                                     {"PIMLAX_STANDIN_LOG", folder.dir / "tool.log"},
                                     {"PATH", "/usr/bin:/bin"}});
    deps.resources = resources;
    model = std::make_unique<store::DailyModel>(deps, false);
  }
  bool settled() const { return !model->locating() && model->jobsInFlight() == 0; }
  // The service launches recorded in a home's log.
  long launches(const std::string& home) const {
    const std::string log = readFile(home + "/daemon/embedded-daemon.log");
    long count = 0;
    for (auto at = log.find("serve-metal: "); at != std::string::npos; at = log.find("serve-metal: ", at + 1))
      ++count;
    return count;
  }
};

TEST(EmbeddedService, ALocateWhileOneRunsLaunchesNoSecondServiceAndQuitEndsTheOne) {
  EmbeddedApp t;
  auto& model = t.model;
  const std::string first = t.boundHome("h1");
  const std::string second = t.folder.dir / "h2";
  // The start-up locate waits on a service that does not answer.
  SilentServer silent = SilentServer::unix(first + "/daemon/control.sock");
  t.start(first);
  model->locate();
  ASSERT_TRUE(spinUntil([&] { return silent.connections() > 0; }));
  std::optional<std::optional<std::string>> done;
  model->shell().initMetalHome(second, t.runtime,
                               [&](std::optional<std::string> error) { done = std::move(error); });
  // The new home is made and switched to; its locate waits for the running one.
  ASSERT_TRUE(spinUntil([&] {
    const auto home = model->environment().find("PIMLAX_DAILY_HOME");
    return home != model->environment().end() && home->second == second;
  }));
  silent.end();
  ASSERT_TRUE(spinUntil([&] { return done && !model->locating() && model->jobsInFlight() == 0; }));
  EXPECT_EQ(*done, std::nullopt);
  EXPECT_EQ(t.launches(first) + t.launches(second), 1) << "one service at a time";
  ASSERT_TRUE(model->embeddedDaemon());
  const pid_t kept = model->embeddedDaemon()->pid();
  EXPECT_FALSE(ended(kept));

  // The application's end asks it to stop.
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QCoreApplication::exec();
  EXPECT_TRUE(spinUntil([&] { return ended(kept); }));
}

TEST(EmbeddedService, AStoreThatGoesEndsTheServiceItStarted) {
  EmbeddedApp t;
  auto& model = t.model;
  t.start(t.boundHome("h"));
  model->locate();
  ASSERT_TRUE(spinUntil([&] { return t.settled(); }));
  ASSERT_TRUE(model->embeddedDaemon());
  const pid_t started = model->embeddedDaemon()->pid();
  model.reset();
  EXPECT_TRUE(spinUntil([&] { return ended(started); }));
}

// The service the application starts ends at once (a garbage line in the
// middle of its journal): the application shows what it said, not only that
// nothing answers on its socket.
TEST(EmbeddedService, AServiceThatDoesNotStartShowsWhy) {
  EmbeddedApp t;
  support::ScopedEnv service{{"ZUNOR_SERVICE_BIN", PIMLAX_SERVICE_BINARY},
                             {"ZUNOR_ROOT", t.folder.dir / "root"}};
  const std::string home = t.boundHome("h");
  const std::string journal =
      t.folder.dir.write("h/daemon/journal.jsonl", "{\"kind\":\"write\"}\nnot a record\n{}\n");
  t.start(home);
  t.model->locate();
  ASSERT_TRUE(spinUntil([&] { return t.settled(); }));
  ASSERT_TRUE(t.model->embeddedDaemon());
  const std::string expected =
      "zuNOR daemon unreachable: the service did not start: " + journal + ": corrupt record 2";
  ASSERT_TRUE(spinUntil(
      [&] {
        if (t.settled() && t.model->serviceError() != expected) t.model->refresh(30);
        return t.settled() && t.model->serviceError() == expected;
      },
      20000))
      << t.model->serviceError().value_or("(none)");
}

// The store ends within about a second whatever it waits on: the start-up's
// init-metal, a Metal set-up's init-metal, a plan read from a silent service
// and a ComfyUI queue probe of a silent server.
TEST(StoreEnd, EndsAtOnceWhateverTheStoreWaitsOn) {
  struct Case {
    const char* name;
    // Starts the wait; gives whether it has begun.
    std::function<std::function<bool()>(EmbeddedApp&)> begin;
  };
  std::unique_ptr<SilentServer> silent;
  const std::vector<Case> cases = {
      {"the start-up's init-metal",
       [&](EmbeddedApp& t) -> std::function<bool()> {
         t.folder.dir.write("app/share/pimlax_menubar/runtime/native-hip/pimlax_daily.py", sleepingTool);
         t.start(t.folder.dir / "new-home");
         t.model->locate();
         return [&t] { return fs::exists(t.runtime + "/native-hip/started"); };
       }},
      {"a Metal set-up's init-metal",
       [&](EmbeddedApp& t) -> std::function<bool()> {
         const std::string bundle = t.folder.dir.write("bundle/native-hip/pimlax_daily.py", sleepingTool);
         t.start(t.folder.dir / "none");
         t.model->shell().initMetalHome(t.folder.dir / "new-home", t.folder.dir / "bundle", [](auto) {});
         return [bundle] { return fs::exists(fs::path(bundle).parent_path() / "started"); };
       }},
      {"a plan read",
       [&](EmbeddedApp& t) -> std::function<bool()> {
         const std::string home = t.folder.dir / "h";
         makeStandInHome(home);
         fs::create_directories(home + "/daemon");
         silent = std::make_unique<SilentServer>(support::listen_unix(home + "/daemon/control.sock", 8));
         t.start(home);
         t.model->locate();
         if (!spinUntil([&t] { return t.settled() && t.model->cli(); })) return [] { return false; };
         ModelRow row;
         row.id = "m";
         row.registered = true;
         StoreTestAccess(*t.model).setRows({row});
         t.model->loadPlan("m", true, false, DaemonClient::now() + 60);
         return [&] { return silent->connections() > 0; };
       }},
      {"a queue probe",
       [&](EmbeddedApp& t) -> std::function<bool()> {
         silent.reset(new SilentServer(SilentServer::tcp()));
         t.start(t.folder.dir / "none");
         ComfyStatus comfy;
         comfy.port = silent->port();
         StoreTestAccess(*t.model).setComfy(comfy);
         t.model->imageModel().afterQueues("Load", [] {});
         return [&] { return silent->connections() > 0; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddedApp t;
    const auto begun = c.begin(t);
    EXPECT_TRUE(spinUntil(begun));
    {
      const std::string folder = t.folder.dir.path();
      Release release([&] {
        if (silent) silent->end();
        endProcessesNaming(folder);
      });
      t.model.reset();
      EXPECT_FALSE(release.finish()) << "the store waited on";
    }
    silent.reset();
  }
}

}  // namespace
