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

// What the tool's "configs --json" lists: one configuration `name` of a bundled model on the R9700
// that the tool's "gpus --json" reports, with its id, so that a Load of it sends no save first.
void saveConfiguration(const fs::path& home, const std::string& name) {
  const ordered_json saved = {
      {"schema", 1},
      {"configurations",
       {{name,
         {{"id", "6f1c2a1e-5b7d-4c1e-9a43-0d2f8e7b6a10"},
          {"model", "demo-7b"},
          {"kind", "llm"},
          {"settings", {{"default_max_tokens", 4096}}},
          {"gpus", {{{"device_id", "pci:1002:7551:03"}, {"backend", "hip"}, {"name", "R9700"}}}}}}}}};
  std::ofstream(home / "configurations.json") << saved.dump();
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
    e2e::Environment all = baseEnvironment();
    for (const auto& [name, value] : extra_) all[name] = value;
    return all;
  }
  // Further variables of every start, such as the demo's.
  void setVariable(const std::string& name, const std::string& value) { extra_[name] = value; }

 private:
  e2e::Environment baseEnvironment() const {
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
  e2e::Environment extra_;

 public:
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
    mainWindow_ = window;
    return window;
  }

  // The application's open menus: its mapped windows but the main window.
  std::vector<std::string> menus() const {
    std::vector<std::string> open = keys_.windows(app_->pid());
    std::erase(open, mainWindow_);
    return open;
  }

  // Opens the "モデル" menu, the third of the menu bar, by keyboard: File by its mnemonic, then Right
  // twice. Each key waits for the next menu's own window, so that on a slow machine no key lands in
  // a menu it was not meant for. False, with every menu closed, when a step did not come.
  bool openModelMenu() {
    // With no window manager, the focus does not come back to the main window when a dialog or
    // alert above it closes: the keys would reach no window.
    if (keys_.focused() != mainWindow_) {
      keys_.focus(mainWindow_);
      e2e::within(2s, [&] { return keys_.focused() == mainWindow_; });
    }
    std::vector<std::string> open;
    auto step = [&](const std::string& key) {
      const std::vector<std::string> before = open;
      if (!keys_.press({key})) return false;
      return e2e::within(3s, [&] {
        open = menus();
        return open.size() == 1 && open != before;
      });
    };
    if (step("alt+f") && step("Right") && step("Right")) return true;
    closeMenus();
    return false;
  }

  // Escape until no menu is open.
  void closeMenus() {
    e2e::within(3s, [&] { return menus().empty() || (keys_.press({"Escape"}) && menus().empty()); });
  }

  // What happened so far, for a failure's message: the service's journal, one record a line, the
  // requests the relay saw, the tool's runs and the application's log.
  std::string journal() const {
    std::string text;
    for (const auto& record : machine_.records()) text += record.dump() + "\n";
    if (relay_)
      for (const auto& request : relay_->requests()) text += "request " + request.dump() + "\n";
    std::istringstream runs(fileText(toolLog()));
    for (std::string line; std::getline(runs, line);) {
      const auto argv = line.find("\"argv\"");
      if (argv != std::string::npos)
        text += "tool " + line.substr(argv, line.find(']', argv) - argv + 1) + "\n";
    }
    return text + fileText(appLog());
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
  std::string mainWindow_;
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

// A configuration saved on the fake machine's GPU, loaded from the main window's "モデル" menu by
// keyboard: the service serves it for the operator, and Eject from the same menu stops it again
// through the stop that names the status it was chosen on.
TEST_F(AppOnDisplay, ModelMenuLoadsASavedConfigurationAndEjectsIt) {
  AppSession session(true);
  // Loads record the driver that the service sees on the GPU, as a real owner does; with another
  // the service would take the loaded model for one of an earlier GPU generation.
  const ordered_json status = session.machine().request("status", ordered_json::object(), false);
  session.machine().knobs(
      {{"serve", {{"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}});
  const std::string name = "日常";
  saveConfiguration(session.machine().home, name);
  // No image features: the Load submenu holds the configuration alone, so that Return on its first
  // live item can only be this Load.
  fs::create_directories(session.machine().dir / "config/zuNOR");
  std::ofstream(session.machine().dir / "config/zuNOR/zuNOR.ini") << "[General]\ncomfyEnabled=false\n";
  ASSERT_FALSE(session.start().empty()) << fileText(session.appLog());
  const std::size_t alone = session.windowCount();

  // The first live item of "モデル" is the Load submenu. Until the application has read the
  // configurations and the GPUs its item is not offered, and Return leaves the menus open: they are
  // closed and opened again. A Load taken before the model list is read goes nowhere (its plan is not
  // asked for: the model is not known yet) and says so in an alert, which is closed; it is chosen
  // again.
  auto chosen = [&] {
    e2e::within(3s, [&] {
      return session.windowCount() <= alone || (session.keys().press({"Escape"}) && e2e::within(500ms, [&] {
                                                  return session.windowCount() <= alone;
                                                }));
    });
    if (!session.openModelMenu()) return false;
    // The Load's own requests: the configuration applied, then served. A loaded machine can take
    // seconds to reach them (the plan is read first), so the wait ends early only on the alert.
    auto loadAsked = [&] {
      for (const auto& request : session.relay().requests())
        if (request["op"] == "models.serve" ||
            (request["op"] == "settings.set" &&
             request.value("params", nlohmann::json::object()).value("action", "") == "apply"))
          return true;
      return false;
    };
    if (session.pressUntilWindows({"Right"}, alone + 2, 3s) &&
        session.pressUntilWindows({"Return"}, alone, 1s)) {
      e2e::within(15s, [&] { return loadAsked() || session.windowCount() > alone; });
      return loadAsked();
    }
    session.closeMenus();
    return false;
  };
  // Mostly after the model list is read, so that the Load goes on at the first choice.
  e2e::within(30s, [&] { return toolRuns(session.toolLog(), "models") > 0; });
  ASSERT_TRUE(e2e::within(40s, chosen)) << "the Load submenu offered no configuration\n" << session.journal();

  // The serve: asked by the operator for this configuration, started, its worker spawned, ended, and
  // the model ready on the service.
  std::optional<ordered_json> serve;
  ASSERT_TRUE(e2e::within(30s, [&] {
    const auto found = session.starts("serve");
    if (!found.empty()) serve = found.front();
    return serve.has_value();
  })) << session.journal();
  EXPECT_EQ(serve->value("by", ""), "operator") << serve->dump();
  const auto opId = (*serve)["op_id"];
  auto recorded = [&](const std::string& kind) {
    const auto found = session.machine().records(kind);
    return std::any_of(found.begin(), found.end(), [&](const ordered_json& r) { return r["op_id"] == opId; });
  };
  EXPECT_TRUE(e2e::within(30s, [&] { return recorded("op-pid") && recorded("op-end"); }))
      << session.journal();
  EXPECT_TRUE(session.machine().state_is("ready", 10s)) << session.journal();
  const auto requests = session.relay().requests();
  const auto asked = std::find_if(requests.begin(), requests.end(),
                                  [](const nlohmann::json& r) { return r["op"] == "models.serve"; });
  ASSERT_NE(asked, requests.end());
  EXPECT_EQ((*asked)["params"].value("configuration", ""), name);
  EXPECT_EQ((*asked)["params"].value("model", ""), "demo-7b");
  EXPECT_EQ((*asked)["params"].value("by", ""), "operator");

  // Eject, the item below Load once the application has read the status that shows the model
  // serving; before that Down lands on the refresh below it, and the menu is opened again.
  auto stopAsked = [&] {
    for (const auto& request : session.relay().requests())
      if (request["op"] == "workers.stop") return true;
    return false;
  };
  auto ejected = [&] {
    if (!session.openModelMenu()) return false;
    if (!session.pressUntilWindows({"Down", "Return"}, alone, 2s)) session.closeMenus();
    return e2e::within(2s, stopAsked);
  };
  ASSERT_TRUE(e2e::within(30s, ejected)) << "Eject sent no stop\n" << session.journal();
  for (const auto& request : session.relay().requests()) {
    if (request["op"] != "workers.stop") continue;
    EXPECT_EQ(request["params"].value("by", ""), "operator") << request.dump();
  }
  EXPECT_TRUE(e2e::within(30s, [&] { return !session.starts("stop").empty(); })) << session.journal();
  EXPECT_TRUE(session.machine().settled(std::chrono::seconds(30)));
  EXPECT_TRUE(session.machine().state_is("stopped", 10s)) << session.journal();
  EXPECT_TRUE(session.app().running());
}

// The application's own first-run set-up stored another home earlier; started in the demo's
// environment (both spellings of the daily home, as scripts/demo.sh exports them) it uses the
// demo's home and reaches the demo's service, and its window shows no set-up or conflict.
TEST_F(AppOnDisplay, StoredHomeOfAnEarlierSetUpGivesWayToTheDemosEnvironment) {
  AppSession session(true);
  const fs::path stored = session.machine().dir / "Library/Application Support/zuNOR/daily";
  fs::create_directories(session.machine().dir / "config/zuNOR");
  std::ofstream(session.machine().dir / "config/zuNOR/zuNOR.ini")
      << "[General]\ndailyHome=" << stored.string() << "\n";
  session.setVariable("ZUNOR_DAILY_HOME", session.machine().home.string());
  ASSERT_FALSE(session.start().empty()) << fileText(session.appLog());
  // Its reads reach the demo's service through the socket of the demo's home.
  EXPECT_TRUE(e2e::within(15s, [&] { return !session.relay().requests().empty(); })) << session.journal();
  EXPECT_TRUE(e2e::within(10s, [&] { return toolRuns(session.toolLog(), "status --json") > 0; }))
      << session.journal();
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(session.app().running());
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

// A second start while a modal dialog is open (an API's load request asks whether to load): the
// dialog, not the window it blocks, comes up and takes the keys. On a display without a window
// manager a main window raised over it would hide it and swallow every click.
TEST_F(AppOnDisplay, SecondStartRaisesTheOpenDialog) {
  AppSession session;
  const std::string name = "日常";
  saveConfiguration(session.machine().home, name);
  const std::string window = session.start();
  ASSERT_FALSE(window.empty()) << fileText(session.appLog());
  // Each request is looked at once, at the next tick, and asked only when the configuration's GPU is
  // connected: one looked at before the application has read its configurations and GPUs is passed
  // over. So a new request comes every second, as from a client asking again, until one is asked.
  int requests = 0;
  auto request = [&] {
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    const fs::path file = session.machine().home / "load-request.json";
    std::ofstream(file.string() + ".new") << ordered_json{
        {"schema", 1},
        {"id", "second-start-" + std::to_string(++requests)},
        {"configuration", name},
        {"requested_at", now.count()}}.dump();
    // Whole or not at all: the application reads it at any moment.
    fs::rename(file.string() + ".new", file);
  };
  std::string dialog;
  ASSERT_TRUE(e2e::within(40s, [&] {
    request();
    return e2e::within(1s, [&] {
      const auto found = session.keys().windows(session.app().pid(), "構成「" + name + "」");
      if (!found.empty()) dialog = found.front();
      return !dialog.empty();
    });
  })) << session.journal();
  // The focus is off the dialog, on the window it blocks.
  ASSERT_TRUE(session.keys().focus(window));
  ASSERT_TRUE(e2e::within(5s, [&] { return session.keys().focused() == window; }));

  const e2e::Ran second = e2e::run({PIMLAX_MENUBAR}, session.environment(), 20s);
  EXPECT_EQ(second.code, 0);
  // The dialog has the focus and lies above the main window.
  EXPECT_TRUE(e2e::within(5s, [&] { return session.keys().focused() == dialog; }))
      << "focus on " << session.keys().focused() << ", dialog " << dialog << ", window " << window;
  const std::vector<std::string> stacked = session.keys().stacking();
  const auto at = [&](const std::string& id) { return std::find(stacked.begin(), stacked.end(), id); };
  EXPECT_TRUE(at(dialog) != stacked.end() && at(window) < at(dialog))
      << "dialog " << dialog << " under window " << window;
  // Its keys reach it: Escape answers it, and the main window alone is left, with no load asked.
  // A key sent while the window manager-less display still hands the activation over can be
  // dropped on a busy host, so Escape is pressed again, as a person would, until the dialog goes.
  EXPECT_TRUE(e2e::within(15s, [&] { return session.pressUntilWindows({"Escape"}, 1, 2s); }))
      << "the dialog did not take Escape";
  EXPECT_EQ(session.keys().windows(session.app().pid()), std::vector<std::string>{window});
  EXPECT_TRUE(session.starts("serve").empty()) << session.journal();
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
