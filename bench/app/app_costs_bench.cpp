// What it costs to leave the application running, measured on an Xvfb display of its own against
// the real service on the fake machine with the stand-in runtime:
//   - the real program left idle with its one-second refresh: CPU share (its own threads, and with
//     the tool runs it waited for) and resident memory after start and after the idle window;
//   - the time from its exec to its main window on the screen, and to the first frame on the screen
//     that shows a status (its window read every 5 ms);
//   - in this process, the same store and main window: its one-second tick left running (CPU of its
//     threads and of the tool runs, the change signals and the paints they cause), one refresh split
//     into the exchange (the tool runs and the service) and the application's own work, and
//     resident memory over a loop of published refreshes, in thirds, and again with Qt's pixmap
//     cache held small; then language switches with the settings window open (resident memory,
//     anonymous and mapped from files, and the heap's live blocks after each round of three);
//   - the split editor's response to one drag on a four-GPU, 80-layer placement.
// The first frame with a status is measured twice: on the demo's home (the stand-in's home with the
// demo's one saved configuration), and with the home filled to the scale given on the command line
// (registered models, files in the home's model folder, configurations and GPUs, their names in the given
// script); everything after it runs at that scale.
//
//   app_costs_bench [--idle-seconds N] [--refreshes N] [--starts N] [--models N] [--files N]
//                   [--configs N] [--gpus N] [--script latin|ja|zh|ar|emoji] [--switch-rounds N]
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QPixmapCache>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/pimlax_app.h"
#include "desktop.h"
#include "even_split.h"
#include "placement/layer_gauge.h"
#include "placement/multi_gpu_split_view.h"
#include "placement/settings_binding.h"
#include "shell/main_window.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/status_state.h"
#include "store_test_access.h"
#include "support/daily_home.h"
#include "support/serving_machine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Clock ticks of CPU a process used: its own threads, and with the children it waited for.
struct CpuTicks {
  long long own = 0;
  long long withChildren = 0;
};

CpuTicks cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime is the 14th field of the line.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 15) return {};
  const long long utime = std::stoll(fields[11]), stime = std::stoll(fields[12]);
  const long long cutime = std::stoll(fields[13]), cstime = std::stoll(fields[14]);
  return {utime + stime, utime + stime + cutime + cstime};
}

// Resident memory in MB.
double residentMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// One field of /proc/PID/status in MB ("RssAnon:", "RssFile:").
double statusMB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return -1;
}

// The published properties' names, by their bit in `DailyModel::Changes`.
constexpr const char* publishedNames[] = {
#define BENCH_PROPERTY_NAME(key, name, Name, Type, state) key,
    STORE_PUBLISHED_PROPERTIES(BENCH_PROPERTY_NAME)
#undef BENCH_PROPERTY_NAME
};

// CPU of the children this process waited for, in ms.
double childrenCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Lines in the stand-in's log: one per tool run.
long toolRunCount(const std::string& log) {
  std::ifstream in(log);
  long count = 0;
  for (std::string text; std::getline(in, text);) ++count;
  return count;
}

double processCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Runs the event loop until `done` holds or `limit` passes. It sleeps between events (the store's
// results arrive as queued calls and wake it; a slow timer looks at `done` besides), so that its own
// CPU does not count as the application's.
bool spinUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  QTimer wake;
  wake.start(20);
  while (!done()) {
    if (Clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Runs the event loop for `span`, with nothing of this program's own waking it.
void idleFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

void line(const char* what, const std::string& measured, const char* goal) {
  std::printf("%-58s %-26s %s\n", what, measured.c_str(), goal);
}

std::string fixed(double value, const char* unit, int digits = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", digits, value, unit);
  return text;
}

struct Scale {
  int models = 500;
  int files = 500;
  int configs = 50;
  int gpus = 8;
  std::string script = "ja";
};

// A long name in the chosen script, distinct for each `i`; no spaces, so that it also serves as a
// model's id on a command line.
std::string scriptName(const std::string& script, const std::string& kind, int i) {
  std::string stem;
  if (script == "ja") stem = "日本語の長いモデル名・量子化済み";
  if (script == "zh") stem = "中文长模型名称量化版本";
  if (script == "ar") stem = "نموذج_لغوي_عربي_طويل_الاسم";
  if (script == "emoji") stem = "🦙🚀✨_model_🌸🔥";
  if (stem.empty()) stem = "a-long-latin-model-name-quantised";
  return kind + "-" + std::to_string(i) + "-" + stem + "-" + stem;
}

void writeJson(const std::filesystem::path& path, const nlohmann::json& value) {
  std::ofstream(path) << value.dump(2) << "\n";
}

// Fills the stand-in's home to `scale`: its registered models, the files of its model folder, its
// configurations and the GPUs it reports.
void fillHome(const std::filesystem::path& home, const Scale& scale) {
  nlohmann::json models = nlohmann::json::object();
  for (int i = 0; i < scale.models; ++i) models[scriptName(scale.script, "m", i)] = {{"backend", "hip"}};
  writeJson(home / "models.json", {{"schema", 1}, {"models", models}});
  std::filesystem::create_directories(home / "models");
  for (int i = 0; i < scale.files; ++i)
    std::ofstream(home / "models" / (scriptName(scale.script, "f", i) + ".gguf"));
  nlohmann::json gpus = nlohmann::json::array();
  for (int i = 0; i < scale.gpus; ++i)
    gpus.push_back({{"backend", "hip"},
                    {"connection_epoch", "1"},
                    {"device_id", "pci:1002:7551:0" + std::to_string(i)},
                    {"memory_bytes", 34359738368LL},
                    {"memory_kind", "VRAM"},
                    {"name", "R9700 #" + std::to_string(i)},
                    {"support", "supported"}});
  writeJson(home / "gpus.json", gpus);
  nlohmann::json configurations = nlohmann::json::object();
  for (int i = 0; i < scale.configs; ++i)
    configurations[scriptName(scale.script, "c", i)] = {
        {"model", scriptName(scale.script, "m", i % std::max(1, scale.models))},
        {"settings", {{"default_max_tokens", 4096}}},
        {"gpus", nlohmann::json::array({gpus[i % scale.gpus]})}};
  writeJson(home / "configurations.json", {{"configurations", configurations}});
}

// The demo's home as `scripts/demo.sh` leaves it on a fresh start: the stand-in's home with its one
// saved configuration, demo-7b on the machine's first GPU, saved through the service as the demo
// saves it. False when the save was refused.
bool makeDemoHome(support::ServingMachine& machine) {
  std::string command = "env";
  for (const auto& [name, value] : machine.env) command += " " + name + "='" + value + "'";
  command += " PIMLAX_DAILY_HOME='" + machine.home.string() + "' python3 -B '" +
             (support::runtime_dir() / "native-hip/pimlax_daily.py").string() + "' gpus --json 2>/dev/null";
  std::string output;
  if (FILE* tool = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, tool)) > 0;) output.append(buffer, got);
    ::pclose(tool);
  }
  std::string last;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);)
    if (!text.empty()) last = text;
  const nlohmann::json listing = nlohmann::json::parse(last, nullptr, false);
  if (!listing.is_object() || !listing.contains("devices")) return false;
  for (const auto& gpu : listing["devices"]) {
    if (gpu.value("backend", "") != "hip") continue;
    const std::string name = "demo-7b on " + gpu.value("name", "");
    return machine.save_configuration(name, "demo-7b", support::demo_configuration(gpu)).exit_code == 0;
  }
  return false;
}

// The program's environment on the display: a home of its own for its settings and runtime files.
e2e::Environment programEnvironment(support::ServingMachine& machine, const std::string& display) {
  const std::filesystem::path dir = machine.dir.path();
  std::filesystem::create_directories(dir / "run-app");
  // Qt takes a runtime folder only when it is the user's alone; else it falls back to a shared one,
  // where another instance of the program would take this one's start.
  std::filesystem::permissions(dir / "run-app", std::filesystem::perms::owner_all);
  return {{"DISPLAY", display},
          {"QT_QPA_PLATFORM", "xcb"},
          {"HOME", dir.string()},
          {"XDG_RUNTIME_DIR", (dir / "run-app").string()},
          {"XDG_CONFIG_HOME", (dir / "config-app").string()},
          {"PIMLAX_DAILY_HOME", machine.home.string()},
          {"ZUNOR_ROOT", (dir / "root").string()},
          {"ZUNOR_HOST_ROOT", machine.env.at("ZUNOR_HOST_ROOT")},
          {"ZUNOR_TMP_ROOT", machine.env.at("ZUNOR_TMP_ROOT")},
          {"PIMLAX_STANDIN_LOG", (dir / "app-tool.log").string()},
          {"LANG", "ja_JP.UTF-8"},
          {"PATH", "/usr/bin:/bin"}};
}

// The display as this bench watches it, over a connection of its own: windows as they are mapped
// and the pixels of one. It waits for the server's map notices rather than asking again and again
// (or starting a tool for each look), so that watching takes nothing from the program's processors
// until the window is there, and then one request per look.
class DisplayWatch {
 public:
  explicit DisplayWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    pidAtom_ = atom("_NET_WM_PID");
    nameAtom_ = atom("_NET_WM_NAME");
    utf8Atom_ = atom("UTF8_STRING");
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
  }
  ~DisplayWatch() { xcb_disconnect(c_); }
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

  // Map notices of earlier windows are not this start's.
  void forgetNotices() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
  }

  // The viewable top-level window of process `pid` named "zuNOR" (the main window), waited for
  // until `limit`.
  std::optional<xcb_window_t> mainWindow(pid_t pid, std::chrono::milliseconds limit) {
    if (xcb_connection_has_error(c_) != 0) return std::nullopt;
    if (auto shown = amongChildren(pid)) return shown;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd wait{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&wait, 1,
             static_cast<int>(std::max<long long>(
                 1, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count())));
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        std::optional<xcb_window_t> mapped;
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY)
          mapped = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
        std::free(event);
        if (mapped && isMainWindowOf(*mapped, pid)) return mapped;
      }
      if (xcb_connection_has_error(c_) != 0) return std::nullopt;
    }
    return std::nullopt;
  }

  // The pixels of `area` of `window` (its whole self when `area` is null) as the screen shows them.
  QImage pixels(xcb_window_t window, QRect area = {}) {
    if (area.isNull()) {
      Reply<xcb_get_geometry_reply_t> geometry(
          xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr), &std::free);
      if (!geometry) return {};
      area = QRect(0, 0, geometry->width, geometry->height);
    }
    Reply<xcb_get_image_reply_t> image(
        xcb_get_image_reply(
            c_,
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(area.x()),
                          static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
                          static_cast<std::uint16_t>(area.height()), ~0U),
            nullptr),
        &std::free);
    // A window of depth 24 or 32 comes as four bytes a pixel, blue first: as QImage's RGB32.
    if (!image || xcb_get_image_data_length(image.get()) != area.width() * area.height() * 4) return {};
    return QImage(xcb_get_image_data(image.get()), area.width(), area.height(), area.width() * 4,
                  QImage::Format_RGB32)
        .copy();
  }

 private:
  template <class T>
  using Reply = std::unique_ptr<T, decltype(&std::free)>;

  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
                              nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  bool isMainWindowOf(xcb_window_t window, pid_t pid) {
    const auto shownCookie = xcb_get_window_attributes(c_, window);
    const auto ownerCookie = xcb_get_property(c_, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1);
    const auto nameCookie = xcb_get_property(c_, 0, window, nameAtom_, utf8Atom_, 0, 64);
    Reply<xcb_get_window_attributes_reply_t> shown(xcb_get_window_attributes_reply(c_, shownCookie, nullptr),
                                                   &std::free);
    Reply<xcb_get_property_reply_t> owner(xcb_get_property_reply(c_, ownerCookie, nullptr), &std::free);
    Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(c_, nameCookie, nullptr), &std::free);
    if (!shown || shown->map_state != XCB_MAP_STATE_VIEWABLE || !owner || !name ||
        xcb_get_property_value_length(owner.get()) != 4 ||
        *static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get())) !=
            static_cast<std::uint32_t>(pid))
      return false;
    return std::string(static_cast<const char*>(xcb_get_property_value(name.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(name.get()))) == "zuNOR";
  }

  std::optional<xcb_window_t> amongChildren(pid_t pid) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr),
                                       &std::free);
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
      if (isMainWindowOf(children[i], pid)) return children[i];
    return std::nullopt;
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t pidAtom_ = XCB_ATOM_NONE, nameAtom_ = XCB_ATOM_NONE, utf8Atom_ = XCB_ATOM_NONE;
};

// The program started on the display and left until its start-up reads have come to rest; its main
// window's frame then.
QImage restingFrame(support::ServingMachine& machine, const std::string& display) {
  DisplayWatch watch(display);
  e2e::Process app({PIMLAX_MENUBAR}, programEnvironment(machine, display), machine.dir.path() / "app.log");
  const std::optional<xcb_window_t> window = watch.mainWindow(app.pid(), 30s);
  if (!window) return {};
  // The first status may be held back by the stand-in for this frame: the other reads (the GPU
  // list among them) follow it after the start-up's wait of 5 s, and are given as long again.
  std::this_thread::sleep_for(10s);
  return watch.pixels(*window);
}

// Exec to the first frame on the screen that shows a status, `starts` times.
//
// A frame shows a status when it is drawn as the program draws a status: the pixels in which the
// resting frame with a status differs from the resting frame whose status is held back by the
// stand-in are the status's; the first frame of a start in which most of them are drawn as in the
// frame with a status is that start's first frame with one. Only the box around those pixels is
// read, every 5 ms, from the moment the window is mapped.
struct FirstFrames {
  std::vector<double> window;
  std::vector<double> status;
};
FirstFrames firstStatusFrames(support::ServingMachine& machine, const std::string& display, int starts) {
  FirstFrames times;
  const std::filesystem::path knobs = machine.home / "standin-knobs.json";
  std::string kept;
  {
    std::ifstream in(knobs);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  nlohmann::json held = nlohmann::json::parse(kept.empty() ? "{}" : kept, nullptr, false);
  if (!held.is_object()) held = nlohmann::json::object();
  held["pimlax_daily status"] = {{"hold", (machine.dir.path() / "never").string()}};
  std::ofstream(knobs, std::ios::trunc) << held.dump();
  const QImage without = restingFrame(machine, display);
  std::ofstream(knobs, std::ios::trunc) << kept;
  const QImage with = restingFrame(machine, display);
  if (with.isNull() || without.isNull() || with.size() != without.size()) return times;

  std::vector<QPoint> statusPixels;
  QRect box;
  for (int y = 0; y < with.height(); ++y)
    for (int x = 0; x < with.width(); ++x)
      if (with.pixel(x, y) != without.pixel(x, y)) {
        statusPixels.emplace_back(x, y);
        box |= QRect(x, y, 1, 1);
      }
  if (statusPixels.empty()) return times;

  DisplayWatch watch(display);
  for (int i = 0; i < starts; ++i) {
    watch.forgetNotices();
    const auto start = Clock::now();
    e2e::Process app({PIMLAX_MENUBAR}, programEnvironment(machine, display), machine.dir.path() / "app.log");
    const std::optional<xcb_window_t> window = watch.mainWindow(app.pid(), 30s);
    times.window.push_back(window ? msSince(start) : -1);
    double shown = -1;
    for (auto next = Clock::now(); window && Clock::now() - start < 30s; next += 5ms) {
      const double at = msSince(start);
      const QImage frame = watch.pixels(*window, box);
      if (frame.size() == box.size()) {
        std::size_t same = 0;
        for (const QPoint& p : statusPixels)
          if (frame.pixel(p - box.topLeft()) == with.pixel(p)) ++same;
        if (same * 2 > statusPixels.size()) {
          shown = at;
          break;
        }
      }
      std::this_thread::sleep_until(next + 5ms);
    }
    times.status.push_back(shown);
    // Its start-up reads come to rest before it ends, as a user's would.
    std::this_thread::sleep_for(3s);
  }
  return times;
}

// The real program on the display, left idle.
void measureProgram(support::ServingMachine& machine, const std::string& display, int idleSeconds) {
  const std::filesystem::path dir = machine.dir.path();
  DisplayWatch watch(display);
  const auto start = Clock::now();
  e2e::Process app({PIMLAX_MENUBAR}, programEnvironment(machine, display), dir / "app.log");
  const bool shown = watch.mainWindow(app.pid(), 30s).has_value();
  const double toWindow = msSince(start);
  // Its start-up reads (models, GPUs, plans) come to rest before the idle window opens.
  std::this_thread::sleep_for(5s);
  const double startRss = residentMB(app.pid());
  const CpuTicks before = cpuTicks(app.pid());
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double seconds = msSince(idleStart) / 1e3;
  const CpuTicks after = cpuTicks(app.pid());
  const double idleRss = residentMB(app.pid());
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double own = 100.0 * static_cast<double>(after.own - before.own) / hz / seconds;
  const double all = 100.0 * static_cast<double>(after.withChildren - before.withChildren) / hz / seconds;

  std::printf("The program (pimlax_menubar on Xvfb %s, the real service, the stand-in runtime)\n",
              display.c_str());
  line("start to main window on the screen", shown ? fixed(toWindow, "ms", 0) : "not shown", "");
  char window[64];
  std::snprintf(window, sizeof window, "idle CPU over %.0f s, the app's own threads", seconds);
  line(window, fixed(own, "% of a core", 2), "goal: below 0.5 %");
  line("  with the tool runs it started and waited for", fixed(all, "% of a core", 2), "");
  line("resident memory after start", fixed(startRss, "MB"), "goal: below 80 MB");
  line("resident memory after the idle window", fixed(idleRss, "MB"), "goal: no growth");
}

app::PimlaxApp::Options inProcessOptions(support::ServingMachine& machine, QSettings& settings,
                                         const QTemporaryDir& scratch) {
  app::PimlaxApp::Options options;
  options.store.settings = &settings;
  options.store.tickIntervalMs = 0;  // refreshes only where this bench asks for them
  options.store.environment = Environment{{"PIMLAX_DAILY_HOME", machine.home.string()},
                                          {"PIMLAX_STANDIN_LOG", scratch.filePath("tool.log").toStdString()},
                                          {"HOME", machine.dir.path().string()},
                                          {"PATH", "/usr/bin:/bin"}};
  options.quit = [] {};
  return options;
}

// Counts paints, and those made once the store holds a status.
struct PaintWatch : QObject {
  const store::DailyModel* store = nullptr;
  int paintsWithStatus = 0;
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    if (event->type() == QEvent::Paint && store && store->status()) ++paintsWithStatus;
    return false;
  }
};

std::string listed(const std::vector<double>& times) {
  std::string text;
  for (double t : times) {
    char one[32];
    std::snprintf(one, sizeof one, t < 0 ? "none" : "%.0f", t);
    text += (text.empty() ? "" : ", ") + std::string(one);
  }
  return text + " ms";
}

// The store and the main window in this process, on the same display.
void measureInProcess(support::ServingMachine& machine, int refreshes, int idleSeconds, int switchRounds) {
  QTemporaryDir scratch;
  QSettings settings(scratch.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
  // Paints of the main window, counted from the moment a status is published.
  PaintWatch watch;

  const auto start = Clock::now();
  app::PimlaxApp pimlax(inProcessOptions(machine, settings, scratch));
  watch.store = &pimlax.store();
  // On the application: widgets made anew by a rebuild are counted too.
  qApp->installEventFilter(&watch);
  pimlax.mainWindow().show();
  const bool painted = spinUntil(60s, [&] { return watch.paintsWithStatus > 0; });
  const double toDashboard = msSince(start);
  spinUntil(30s, [&] { return pimlax.store().jobsInFlight() == 0; });

  // One refresh: the wall time until its result is published and painted, and this process's CPU
  // in it (the application's own work); the rest is the exchange with the tool and the service.
  std::vector<double> walls, owns;
  for (int i = 0; i < 10; ++i) {
    const double cpu = processCpuMs();
    const auto begin = Clock::now();
    pimlax.store().refresh(30);
    spinUntil(30s, [&] { return pimlax.store().jobsInFlight() == 0; });
    pimlax.mainWindow().repaint();
    walls.push_back(msSince(begin));
    owns.push_back(processCpuMs() - cpu);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(owns.begin(), owns.end());
  const double wall = walls[walls.size() / 2], own = owns[owns.size() / 2];

  // The store's one-second tick left running (driven here at the timer's pace): where an idle
  // minute's work goes. The tool runs it waits for count as children; the change signals and the
  // paints they cause are the application's own.
  {
    std::map<std::string, int> changedProperties;
    int signalCount = 0;
    const auto connection = QObject::connect(
        &pimlax.store(), &store::DailyModel::changed, [&](store::DailyModel::Changes changes) {
          ++signalCount;
          for (int p = 0; p < static_cast<int>(std::size(publishedNames)); ++p)
            if (changes.contains(static_cast<store::DailyModel::Property>(p)))
              ++changedProperties[publishedNames[p]];
        });
    const long toolRunsBefore = toolRunCount(scratch.filePath("tool.log").toStdString());
    const int paintsBefore = watch.paints;
    const double cpuBefore = processCpuMs();
    const double childrenBefore = childrenCpuMs();
    const auto begin = Clock::now();
    QTimer ticker;
    ticker.setInterval(1000);
    QObject::connect(&ticker, &QTimer::timeout, &pimlax.store(), [&] { pimlax.store().tick(); });
    ticker.start();
    idleFor(std::chrono::seconds(idleSeconds));
    ticker.stop();
    spinUntil(5s, [&] { return pimlax.store().jobsInFlight() == 0; });
    const double seconds = msSince(begin) / 1e3;
    QObject::disconnect(connection);
    std::printf("\nThe same store ticking once a second for %.0f s, in this process\n", seconds);
    line("  CPU of this process (its threads)",
         fixed((processCpuMs() - cpuBefore) / seconds / 10.0, "% of a core", 2), "");
    line("  CPU of the tool runs it waited for",
         fixed((childrenCpuMs() - childrenBefore) / seconds / 10.0, "% of a core", 2), "");
    line("  tool runs per minute",
         fixed(60.0 *
                   static_cast<double>(toolRunCount(scratch.filePath("tool.log").toStdString()) -
                                       toolRunsBefore) /
                   seconds,
               "", 1),
         "");
    line("  change signals per minute", fixed(60.0 * signalCount / seconds, "", 1), "");
    line("  widget paints per minute", fixed(60.0 * (watch.paints - paintsBefore) / seconds, "", 1), "");
    std::string which;
    for (const auto& [name, count] : changedProperties) which += name + " " + std::to_string(count) + ", ";
    line("  properties in them (count)", which.empty() ? "none" : which.substr(0, which.size() - 2), "");
  }

  // Refreshes as the store publishes them, compressed: each a new status and its repaint.
  const std::optional<DailyStatus> read = pimlax.store().status();
  DailyStatus other = read.value_or(DailyStatus{});
  other.model = other.model ? std::nullopt : std::optional<std::string>("demo-7b");
  const pid_t self = getpid();
  auto loop = [&](int count) {
    for (int i = 0; i < count; ++i) {
      StoreTestAccess(pimlax.store()).setStatus(i % 2 ? read : std::optional<DailyStatus>(other));
      StoreTestAccess(pimlax.store()).setStatusRevision(pimlax.store().statusRevision() + 1);
      QCoreApplication::processEvents();
      // What the running application's event loop does between events: objects let go with
      // deleteLater() are deleted (processEvents() alone, outside exec(), keeps them).
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      pimlax.mainWindow().repaint();
    }
  };
  loop(200);
  const double warm = residentMB(self);
  const auto loopStart = Clock::now();
  // In thirds: memory that keeps growing from third to third is held for good; growth that stops
  // is the allocator's and the caches' warm-up.
  auto inThirds = [&] {
    std::vector<double> thirds;
    for (int third = 0; third < 3; ++third) {
      loop(refreshes / 3);
      thirds.push_back(residentMB(self));
    }
    return thirds;
  };
  const std::vector<double> thirds = inThirds();
  const double perPublish = msSince(loopStart) / (refreshes / 3 * 3);
  const double after = thirds.back();
  // Freed memory the allocator still holds goes back to the system here.
  malloc_trim(0);
  const double trimmed = residentMB(self);
  // Again with Qt's pixmap cache (10 MB by default, filled by the style's renderings) held to 64 KB:
  // what grows then is not the cache's.
  QPixmapCache::setCacheLimit(64);
  QPixmapCache::clear();
  malloc_trim(0);
  const double small = residentMB(self);
  const std::vector<double> smallThirds = inThirds();

  std::printf("\nThe same store and main window in this process (same display and service)\n");
  line("start to the first dashboard painted with a status",
       painted ? fixed(toDashboard, "ms", 0) : "not painted", "");
  line("one refresh, start to published and painted (median of 10)", fixed(wall, "ms"), "");
  line("  the application's own work (CPU of its threads)", fixed(own, "ms"), "");
  line("  the exchange (tool runs and the service; the rest)", fixed(wall - own, "ms"), "");
  char loopText[96];
  std::snprintf(loopText, sizeof loopText, "resident memory before / after %d published refreshes",
                refreshes);
  line(loopText, fixed(warm, "MB") + " / " + fixed(after, "MB"), "goal: no growth");
  line("  after each third of them",
       fixed(thirds[0], "MB") + " / " + fixed(thirds[1], "MB") + " / " + fixed(thirds[2], "MB"), "");
  line("  after giving freed memory back (malloc_trim)", fixed(trimmed, "MB"), "");
  line("  the same with a 64 KB pixmap cache: before, each third",
       fixed(small, "MB") + " / " + fixed(smallThirds[0], "MB") + " / " + fixed(smallThirds[1], "MB") +
           " / " + fixed(smallThirds[2], "MB"),
       "");
  line("  one published refresh with its repaint", fixed(perPublish, "ms", 2), "");

  // Language switches as the settings window's picker makes them, that window open: each makes the
  // three windows anew and reads the plans, the status and the models again. Something a switch
  // kept would show as live heap that grows from one round of the three languages to the next.
  QPixmapCache::setCacheLimit(10240);
  pimlax.showSettings();
  auto settle = [&] {
    spinUntil(30s, [&] { return pimlax.store().jobsInFlight() == 0; });
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    pimlax.mainWindow().repaint();
  };
  // The heap's blocks in use (every arena) and those the allocator mapped on their own.
  auto liveHeapMB = [] {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
  };
  struct Memory {
    double resident, anonymous, fromFiles, live;
  };
  auto memory = [&] {
    return Memory{residentMB(self), statusMB(self, "RssAnon:"), statusMB(self, "RssFile:"), liveHeapMB()};
  };
  settle();
  const Memory beforeSwitches = memory();
  const char* const languages[] = {"en", "zh", "ja"};
  std::vector<Memory> rounds;
  std::vector<double> switchMs;
  for (int round = 0; round < switchRounds; ++round) {
    for (const char* language : languages) {
      const auto begin = Clock::now();
      pimlax.setLanguage(QString::fromLatin1(language));
      settle();
      switchMs.push_back(msSince(begin));
    }
    rounds.push_back(memory());
  }
  malloc_trim(0);
  const double switchesTrimmed = residentMB(self);
  std::sort(switchMs.begin(), switchMs.end());
  auto each = [&](double Memory::*field) {
    std::string text;
    for (const Memory& m : rounds) text += (text.empty() ? "" : " / ") + fixed(m.*field, "MB");
    return text;
  };
  std::printf("\nLanguage switches (en, zh, ja in turn; the settings window open), in this process\n");
  line("resident memory before the switches", fixed(beforeSwitches.resident, "MB"), "");
  line("  of it anonymous / mapped from files / the heap's live blocks",
       fixed(beforeSwitches.anonymous, "MB") + " / " + fixed(beforeSwitches.fromFiles, "MB") + " / " +
           fixed(beforeSwitches.live, "MB"),
       "");
  line("  after each round of three switches", each(&Memory::resident), "");
  line("  anonymous", each(&Memory::anonymous), "");
  line("  mapped from files (fonts of the other scripts)", each(&Memory::fromFiles), "");
  line("  the heap's live blocks", each(&Memory::live), "goal: flat after the first round");
  line("  after giving freed memory back (malloc_trim)", fixed(switchesTrimmed, "MB"), "");
  line("  one switch, until settled and painted (median)", fixed(switchMs[switchMs.size() / 2], "ms", 0), "");
}

// One drag on the first GPU's gauge: the press, one move, the release, until the editor has
// written the split, rebuilt what it shows and painted it.
void measureDrag() {
  const PlacementPlan plan = bench::planOver(4, 80, 0.3);
  placement::SettingsValue binding(bench::evenSplit(plan));
  placement::MultiGPUSplitView view(plan, binding);
  view.resize(900, 900);
  view.show();
  spinUntil(2s, [&] { return view.isVisible(); });
  QCoreApplication::processEvents();
  const auto gauges = view.findChildren<placement::LayerGauge*>();
  if (gauges.empty()) {
    std::printf("split editor: no gauge shown\n");
    return;
  }
  std::vector<double> times;
  for (int i = 0; i < 21; ++i) {
    placement::LayerGauge* gauge = view.findChildren<placement::LayerGauge*>().front();
    const double width = gauge->barWidth();
    const QPointF from(width * (i % 2 ? 0.2 : 0.3), gauge->height() / 2.0);
    const QPointF to(width * (i % 2 ? 0.3 : 0.2), gauge->height() / 2.0);
    const auto begin = Clock::now();
    QMouseEvent press(QEvent::MouseButtonPress, from, gauge->mapToGlobal(from), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(gauge, &press);
    QMouseEvent move(QEvent::MouseMove, to, gauge->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(gauge, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, gauge->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(gauge, &release);
    QCoreApplication::processEvents();
    view.repaint();
    times.push_back(msSince(begin));
  }
  std::sort(times.begin(), times.end());
  std::printf("\nThe split editor (four GPUs, 80 layers), on the same display\n");
  line("one drag on a gauge to the editor repainted (median)", fixed(times[times.size() / 2], "ms", 2),
       "goal: within 16 ms");
  line("  the slowest of 21", fixed(times.back(), "ms", 2), "");
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 60;
  int refreshes = 3600;
  int switchRounds = 6;
  int starts = 3;
  Scale scale;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--refreshes") == 0) refreshes = std::max(3, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--switch-rounds") == 0) switchRounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--starts") == 0) starts = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--models") == 0) scale.models = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--files") == 0) scale.files = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--configs") == 0) scale.configs = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--gpus") == 0) scale.gpus = std::clamp(std::atoi(argv[i + 1]), 1, 9);
    if (std::strcmp(argv[i], "--script") == 0) scale.script = argv[i + 1];
  }
  e2e::XServer xserver(std::filesystem::temp_directory_path() / "app_costs_bench-xvfb.log");
  if (xserver.display().empty()) {
    std::fprintf(stderr, "app_costs_bench: Xvfb did not start\n");
    return 1;
  }
  support::ServingMachine machine({}, support::ServingMachine::Socket::home);
  machine.owners({{"llm", {"operator"}}, {"sd", {"operator"}}, {"torch", {"operator"}}});

  setenv("DISPLAY", xserver.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication application(argc, argv);
  if (!makeDemoHome(machine)) {
    std::fprintf(stderr, "app_costs_bench: the demo's configuration could not be saved\n");
    return 1;
  }
  const FirstFrames small = firstStatusFrames(machine, xserver.display(), starts);
  fillHome(machine.home, scale);
  const FirstFrames scaled = firstStatusFrames(machine, xserver.display(), starts);
  std::printf("The program from exec to the first frame on the screen with a status (each start anew)\n");
  line("  the demo's home", listed(small.status), "goal: within 500 ms");
  line("    its window on the screen", listed(small.window), "");
  char scaleText[160];
  std::snprintf(scaleText, sizeof scaleText, "  %d models, %d files, %d configurations, %d GPUs, %s",
                scale.models, scale.files, scale.configs, scale.gpus, scale.script.c_str());
  line(scaleText, listed(scaled.status), "goal: within 800 ms");
  line("    its window on the screen", listed(scaled.window), "");
  std::printf("\n");

  measureProgram(machine, xserver.display(), idleSeconds);
  measureInProcess(machine, refreshes, idleSeconds, switchRounds);
  measureDrag();
  return 0;
}
