// The application as a person uses it: the real pimlax_menubar on an X display of its own, driven
// by real key events, against the real service on the fake machine with the stand-in runtime (no
// window manager and no tray). What the application did is read where it lands: the service's
// journal, the requests the recording relay saw, the stand-in's log of tool runs, and the display's
// windows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop.h"
#include "recording_relay.h"
#include "support/fake_host.h"
#include "support/serving_machine.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using namespace std::chrono_literals;

bool onPath(const std::string& program) {
  return e2e::run({"sh", "-c", "command -v " + program}, {}).code == 0;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many runs of the stand-in tool the log holds with exactly these words after the script.
long toolRuns(const fs::path& log, const std::string& words) {
  long count = 0;
  std::istringstream text(fileText(log));
  for (std::string line; std::getline(text, line);) {
    const auto brace = line.find('{');
    if (brace == std::string::npos) continue;
    const auto record = nlohmann::json::parse(line.substr(brace), nullptr, false);
    if (!record.is_object() || !record["argv"].is_array()) continue;
    std::string seen;
    for (std::size_t i = 1; i < record["argv"].size(); ++i)
      seen += (i > 1 ? " " : "") + record["argv"][i].get<std::string>();
    count += seen == words;
  }
  return count;
}

// The application on its own display, in front of the real service on the fake machine. With
// `relayed`, the recording relay stands at the socket the application uses and forwards to the
// service's own.
class AppSession {
 public:
  explicit AppSession(bool relayed = false)
      : machine_(
            {}, relayed ? support::ServingMachine::Socket::data_root : support::ServingMachine::Socket::home),
        xserver_(machine_.dir / "xvfb.log"),
        keys_(xserver_.display()) {
    const ordered_json owners = {{"llm", {"operator"}}, {"sd", {"operator"}}, {"torch", {"operator"}}};
    machine_.owners(owners);
    appSocket_ = machine_.home / "daemon" / "control.sock";
    if (relayed) {
      fs::create_directories(appSocket_.parent_path());
      std::ofstream(appSocket_.parent_path() / "owners.json") << owners.dump();
      relay_ = std::make_unique<RecordingRelay>(appSocket_, machine_.socket, machine_.dir / "relay.log");
    }
    fs::create_directories(machine_.dir / "run");
    chmod((machine_.dir / "run").c_str(), 0700);
  }
  ~AppSession() {
    app_.reset();
    relay_.reset();
  }

  support::ServingMachine& machine() { return machine_; }
  const e2e::Keyboard& keys() const { return keys_; }
  RecordingRelay& relay() { return *relay_; }
  fs::path toolLog() const { return machine_.dir / "app-tool.log"; }
  fs::path appLog() const { return machine_.dir / "app.log"; }
  e2e::Process& app() { return *app_; }
  const std::string& display() const { return xserver_.display(); }

  // The environment of every start of the program: the fake machine's folders, its own runtime
  // folder (the one-instance socket), settings folder and HOME.
  e2e::Environment environment() const {
    return {{"DISPLAY", xserver_.display()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HOME", machine_.dir.path().string()},
            {"XDG_RUNTIME_DIR", (machine_.dir / "run").string()},
            {"XDG_CONFIG_HOME", (machine_.dir / "config").string()},
            {"PIMLAX_DAILY_HOME", machine_.home.string()},
            {"ZUNOR_ROOT", (machine_.dir / "root").string()},
            {"ZUNOR_HOST_ROOT", machine_.env.at("ZUNOR_HOST_ROOT")},
            {"ZUNOR_TMP_ROOT", machine_.env.at("ZUNOR_TMP_ROOT")},
            {"PIMLAX_STANDIN_LOG", toolLog().string()},
            {"LANG", "ja_JP.UTF-8"},
            {"PATH", "/usr/bin:/bin"}};
  }

  // Starts the program and waits for its main window; the window's id, or empty.
  std::string start(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv{PIMLAX_MENUBAR};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    app_.emplace(argv, environment(), appLog());
    std::string window;
    e2e::within(20s, [&] {
      const auto found = keys_.windows(app_->pid(), "^zuNOR$");
      if (!found.empty()) window = found.front();
      return !window.empty();
    });
    if (!window.empty()) keys_.focus(window);
    return window;
  }

  // The application's windows now (the main window and whatever menu is open).
  std::size_t windowCount() const { return keys_.windows(app_->pid()).size(); }

  // Presses `keys` and waits up to `limit` for the application's window count to become `count`.
  bool pressUntilWindows(const std::vector<std::string>& keys, std::size_t count,
                         std::chrono::milliseconds limit) {
    if (!keys_.press(keys)) return false;
    return e2e::within(limit, [&] { return windowCount() == count; });
  }

  // The journal's "op-start" records of operation `op` ("serve", "stop").
  std::vector<ordered_json> starts(const std::string& op) {
    std::vector<ordered_json> found;
    for (auto& record : machine_.records("op-start"))
      if (record.value("op", "") == op) found.push_back(std::move(record));
    return found;
  }

  // Restarts the service on the same socket, as a person would after it died.
  void restartService() {
    machine_.daemon.reset();
    std::vector<std::string> serve{"serve", "--home", machine_.home.string()};
    if (machine_.socket == machine_.home / "daemon" / "control.sock")
      serve.insert(serve.end(), {"--socket", machine_.socket.string()});
    machine_.daemon.emplace(serve, machine_.env);
    ASSERT_TRUE(machine_.daemon->wait_for_socket(machine_.socket)) << machine_.daemon->err();
  }

 private:
  support::ServingMachine machine_;
  e2e::XServer xserver_;
  e2e::Keyboard keys_;
  fs::path appSocket_;
  std::unique_ptr<RecordingRelay> relay_;
  std::optional<e2e::Process> app_;
};

class AppOnDisplay : public testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/setup.sh)";
  }
};

// The application's main window comes up on the display and answers its keys: menus open and
// close, and each press is handled at once.
TEST_F(AppOnDisplay, KeyboardAloneWalksTheMenusAndShortcuts) {
  AppSession session;
  ASSERT_FALSE(session.display().empty());
  const std::string window = session.start();
  ASSERT_FALSE(window.empty()) << fileText(session.appLog());
  const std::size_t alone = session.windowCount();

  // Each top-level menu opens from the keyboard and moves to the next with the arrows.
  ASSERT_TRUE(session.pressUntilWindows({"alt+f"}, alone + 1, 2s)) << "File menu did not open";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(session.keys().press({"Right"}));
    EXPECT_TRUE(e2e::within(1s, [&] { return session.windowCount() == alone + 1; }));
  }
  // On "モデル", Right opens the Load submenu beside it; Escape closes one level at a time.
  ASSERT_TRUE(session.pressUntilWindows({"Right"}, alone + 2, 1s)) << "Load submenu did not open";
  ASSERT_TRUE(session.pressUntilWindows({"Escape"}, alone + 1, 1s));
  ASSERT_TRUE(session.pressUntilWindows({"Escape"}, alone, 1s));
  // View's mnemonic switches to it from the open menu; Escape closes whichever is open.
  ASSERT_TRUE(session.pressUntilWindows({"alt+v", "Right"}, alone + 1, 1s));
  ASSERT_TRUE(session.pressUntilWindows({"Escape"}, alone, 1s)) << "Escape did not close the menu";

  // The page shortcuts and refresh leave the window in place and the application answering.
  ASSERT_TRUE(session.keys().press({"ctrl+shift+k", "ctrl+shift+l", "ctrl+shift+i", "ctrl+0", "ctrl+r"}));
  ASSERT_TRUE(session.pressUntilWindows({"alt+v"}, alone + 1, 2s));
  ASSERT_TRUE(session.pressUntilWindows({"Escape"}, alone, 2s));
  EXPECT_TRUE(session.app().running());
  EXPECT_EQ(session.keys().windows(session.app().pid(), "^zuNOR$"), std::vector<std::string>{window});
}

// The service dies by SIGKILL while the application shows a load: every key press is still handled
// within a second, and the application reads the service again once it is back.
TEST_F(AppOnDisplay, ServiceKilledDuringALoad) {
  AppSession session(true);
  const fs::path release = session.machine().dir / "release-load";
  session.machine().knobs({{"serve", {{"hold", release.string()}}}});
  ASSERT_FALSE(session.start().empty()) << fileText(session.appLog());
  // A load the application shows: started on the service, held by the stand-in until released.
  const ordered_json started = session.machine().request("models.serve", {{"model", "demo-7b"}});
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  ASSERT_TRUE(e2e::within(10s, [&] { return !session.starts("serve").empty(); }));
  // The application's next status read sees it (its refresh comes at most five ticks later).
  const long reads = toolRuns(session.toolLog(), "status --json");
  ASSERT_TRUE(e2e::within(15s, [&] { return toolRuns(session.toolLog(), "status --json") > reads + 1; }));

  session.machine().daemon->kill(SIGKILL);
  const std::size_t alone = session.windowCount();
  // Through the app's next refreshes against a dead socket, menus still open and close at once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(session.pressUntilWindows({"alt+f"}, alone + 1, 1s)) << "press " << i << " not handled";
    EXPECT_TRUE(session.pressUntilWindows({"Escape"}, alone, 1s));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(session.app().running());

  session.restartService();
  const std::size_t asked = session.relay().requests().size();
  std::ofstream(release) << "go";
  // Its reads reach the service again, and the load it showed ends there.
  EXPECT_TRUE(e2e::within(8s, [&] { return session.relay().requests().size() > asked; }));
  EXPECT_TRUE(session.machine().settled(std::chrono::seconds(30)));
  EXPECT_TRUE(session.pressUntilWindows({"alt+f"}, alone + 1, 1s));
  EXPECT_TRUE(session.pressUntilWindows({"Escape"}, alone, 1s));
}

// A second start with the image screen's URL hands it to the running instance, which takes the
// input focus; no second window appears.
TEST_F(AppOnDisplay, SecondStartRaisesTheRunningWindow) {
  AppSession session;
  const std::string window = session.start();
  ASSERT_FALSE(window.empty()) << fileText(session.appLog());
  const e2e::Ran second = e2e::run({PIMLAX_MENUBAR, "zunor://image"}, session.environment(), 20s);
  EXPECT_EQ(second.code, 0);
  // The running instance took the message and stays the only one, its window the only main window.
  EXPECT_EQ(session.keys().windows(session.app().pid(), "^zuNOR$"), std::vector<std::string>{window});
  EXPECT_TRUE(session.app().running());
}

// The first start with nothing under the data root: the runtime shipped beside the program makes a
// Mac-GPU-only home, its serve-metal starts the service on that home's socket once, the main window
// comes up, and the next look-ups find the service answering and start no second one.
TEST_F(AppOnDisplay, FirstStartPreparesTheHomeAndStartsItsServiceOnce) {
  support::TempDir dir;
  e2e::XServer xserver(dir / "xvfb.log");
  ASSERT_FALSE(xserver.display().empty());
  const e2e::Keyboard keys(xserver.display());
  // The program with its resources folder beside it, as installed: bin/ and share/pimlax_menubar/.
  fs::create_directories(dir / "app/bin");
  fs::create_directories(dir / "app/share/pimlax_menubar");
  fs::copy_file(PIMLAX_MENUBAR, dir / "app/bin/pimlax_menubar");
  fs::create_directory_symlink(PIMLAX_STANDIN_RUNTIME, dir / "app/share/pimlax_menubar/runtime");
  fs::create_directories(dir / "run");
  chmod((dir / "run").c_str(), 0700);
  const fs::path home = dir / "daily";
  const e2e::Environment environment{{"DISPLAY", xserver.display()},
                                     {"QT_QPA_PLATFORM", "xcb"},
                                     {"HOME", dir.path().string()},
                                     {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                     {"PIMLAX_DAILY_HOME", home.string()},
                                     {"ZUNOR_ROOT", (dir / "root").string()},
                                     {"ZUNOR_SERVICE_BIN", ZUNOR_SERVICE_BIN},
                                     {"PIMLAX_STANDIN_LOG", (dir / "tool.log").string()},
                                     {"LANG", "ja_JP.UTF-8"},
                                     {"PATH", "/usr/bin:/bin"}};
  fs::create_directories(dir / "tmp");
  const fs::path log = dir / "app.log";
  {
    e2e::Process app({(dir / "app/bin/pimlax_menubar").string()}, environment, log);
    ASSERT_TRUE(e2e::within(20s, [&] { return !keys.windows(app.pid(), "^zuNOR$").empty(); }))
        << fileText(log);
    const fs::path socket = home / "daemon" / "control.sock";
    ASSERT_TRUE(e2e::within(20s, [&] {
      return e2e::run({ZUNOR_SERVICE_BIN, "call", "status", "--socket", socket.string()},
                      {{"ZUNOR_ROOT", (dir / "root").string()}})
                 .code == 0;
    })) << fileText(log);
    const auto config = nlohmann::json::parse(fileText(home / "config.json"), nullptr, false);
    EXPECT_EQ(config.value("execution_mode", ""), "metal-only");
    EXPECT_EQ(config.value("bundle", ""), (dir / "app/share/pimlax_menubar/runtime").string());
    // The store's status reads go through the new home's tool.
    EXPECT_TRUE(e2e::within(10s, [&] { return toolRuns(dir / "tool.log", "status --json") > 0; }));

    // Every fifth tick looks the runtime up again; after the next look-up one service still runs.
    std::this_thread::sleep_for(6s);
    const std::string daemonLog = fileText(home / "daemon" / "embedded-daemon.log");
    std::size_t starts = 0;
    for (auto at = daemonLog.find("pimlax-service on"); at != std::string::npos;
         at = daemonLog.find("pimlax-service on", at + 1))
      ++starts;
    EXPECT_EQ(starts, 1u) << daemonLog;
    EXPECT_TRUE(app.running());
  }
}

}  // namespace
