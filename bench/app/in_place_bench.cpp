// What one store change costs the screens that update in place, in this process under the
// offscreen platform, with the real store set from JSON as the page harness's fixtures are:
//   - one change of one model's state with 500 registered and 100 external models, My models shown;
//   - one keystroke in the model library's search with 500 files;
//   - one status refresh during a load with the dashboard shown and four GPUs: widgets made and ms,
//     for a refresh that changes nothing shown and for one that reads more weights;
//   - resident memory over published refreshes with the dashboard shown and painted, Qt's pixmap
//     cache at its default size: after the first 100, after 1,000 and at the end.
//
//   - the whole application (store, main window with its menus, tray menu) at a scale given on the
//     command line, names in the given script or the stress fixture's (emoji, long Japanese, long
//     underscored Latin): the first and a later opening of the tray menu and of the Model menu; per
//     kind of store change (status ready <-> loading, a load's percent, one GPU's memory, recent
//     configurations reordered, a row changed, configurations edited) with each main page shown,
//     the 50th and 95th percentile, the largest and the widget paints a change, the event queue
//     drained after each; a 12 px resize step on each main page; keys typed into a configuration's
//     rename field and the library's search in the names' script; a key typed in the library's
//     search; resident memory.
//
//   - with --menus 100,1000,...: the tray and Model menus' first, later and after-a-new-list
//     openings at each count of configurations; with --reads 100,1000,...: the configurations' read
//     after one edit, the whole list parsed and only what changed, in wall and processor time.
//
//   in_place_bench [--refreshes N] [--models N] [--files N] [--configs N] [--gpus N]
//                  [--menus COUNTS] [--reads COUNTS]
//                  [--names latin|ja|zh|ar|emoji|stress] [--stress-fixture PATH]
//                  [--kind all|WORDS] [--page all|WORDS] [--changes N] [--only-app] [--cpu]
//   (--cpu: the interface thread's processor time instead of the wall's.)
//   (--kind and --page keep the kinds and pages whose name holds WORDS, e.g. --kind GPU; the
//   resize steps and the typed keys are the kinds "a 12 px resize step" and "keys typed in a field".)
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_bench_parts.h"
#include "bench_records.h"
#include "configs/config_store.h"
#include "configurations/config_name_title.h"
#include "dashboard/dashboard_view.h"
#include "kit/motion.h"
#include "kit/ports.h"
#include "kit/text_field.h"
#include "models/model_library.h"
#include "models/my_models.h"
#include "shell/main_window.h"
#include "shell/menu_content.h"
#include "shell/tray_menu.h"
#include "store/configs_state.h"
#include "store/daily_model.h"
#include "store/models_model.h"
#include "store/settings_model.h"
#include "store_test_access.h"

namespace {

using bench::drain;
using bench::QuietPorts;
using bench::residentKiB;
using nlohmann::json;

struct Bench {
  QTemporaryDir dir;
  QSettings settings{dir.filePath("defaults.ini"), QSettings::IniFormat};
  std::unique_ptr<store::DailyModel> store;
  QuietPorts ports;

  Bench() {
    store::DailyModel::Dependencies d;
    d.settings = &settings;
    d.tickIntervalMs = 0;
    d.environment = Environment{};
    d.actionHook = [](const std::string&, const json&) {};
    d.watchHome = false;
    store = std::make_unique<store::DailyModel>(std::move(d), false);
  }
  void set(const std::string& name, const json& value) { bench::set(*store, name, value); }
  // Every queued change reaches the views, then what they deferred in turn (queued rebuilds,
  // zero-interval timers, layouts) and the paints they asked for: the event queue is drained.
  void settle() { drain(); }
};

// Widgets under `top` that were not there before.
int madeSince(const std::set<QObject*>& before, QWidget* top) {
  int made = 0;
  for (auto* w : top->findChildren<QWidget*>()) made += before.count(w) ? 0 : 1;
  return made;
}

std::set<QObject*> widgets(QWidget* top) {
  std::set<QObject*> all;
  for (auto* w : top->findChildren<QWidget*>()) all.insert(w);
  return all;
}

json registeredRows(int count, int runningAt) {
  json rows = json::array();
  for (int i = 0; i < count; ++i)
    rows.push_back({{"id", "model-" + std::to_string(i)},
                    {"title", "Model " + std::to_string(i)},
                    {"subtitle", "GGUF · 7B"},
                    {"registered", true},
                    {"supported", true},
                    {"added", i == runningAt}});
  return rows;
}

json libraryRows(int count) {
  json rows = json::array();
  for (int i = 0; i < count; ++i) {
    const std::string path =
        "/models/" + std::string(i % 2 ? "a" : "b") + "/file-" + std::to_string(i) + ".gguf";
    rows.push_back({{"id", "file:" + path},
                    {"title", "file-" + std::to_string(i)},
                    {"subtitle", "GGUF"},
                    {"supported", i % 7 != 0},
                    {"source", i % 2 ? "FolderA" : "FolderB"},
                    {"path", path}});
  }
  return rows;
}

json gpu(int i) {
  return {{"backend", "hip"},
          {"connection_epoch", "1"},
          {"device_id", "pci:1002:7551:0" + std::to_string(i)},
          {"memory_bytes", 34359738368LL},
          {"memory_kind", "VRAM"},
          {"name", "R9700 #" + std::to_string(i)},
          {"support", "supported"}};
}

// A refresh during a load: the percent moves and, from the second refresh on, the weights read so far
// on the external GPU (a figure on its card and on the model's bar).
json loadingStatus(int percent, double readGiB = 0) {
  json status = {{"health", "loading"},
                 {"execution_mode", "native"},
                 {"backend", "hip"},
                 {"problems", json::array()},
                 {"load", {{"model", "model-1"}, {"stage", "weights"}, {"percent", percent}}},
                 {"egpu", {{"pci", "1002:7551:00"}}},
                 {"owner", {{"state", "loading"}}}};
  if (readGiB > 0)
    status["amd_vram"] = {
        {"model_bytes", readGiB * 1073741824.0}, {"kv_bytes", 536870912.0}, {"total_bytes", 34359738368.0}};
  return status;
}

// Counts paint events by widget class name.
class PaintCounter : public QObject {
 public:
  PaintCounter() { qApp->installEventFilter(this); }
  ~PaintCounter() override { qApp->removeEventFilter(this); }
  std::map<std::string, int> painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++painted[watched->metaObject()->className()];
    return false;
  }
};

std::string paintedText(const std::map<std::string, int>& painted) {
  std::string text;
  for (const auto& [name, count] : painted)
    if (name.starts_with("dashboard::"))
      text += (text.empty() ? "" : ", ") + name.substr(11) + " " + std::to_string(count);
  return text.empty() ? "none" : text;
}

// Lets the paints the change asked for land: the platform delivers them on its own short timer.
void paintsLand(int ms = 50) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The interface thread's processor time rather than the wall's (--cpu): on a shared machine the
// wall time holds the other processes' turns.
bool cpuTime = false;

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double timed(const std::function<void()>& work) {
  if (cpuTime) {
    const double start = threadCpuMs();
    work();
    return threadCpuMs() - start;
  }
  QElapsedTimer clock;
  clock.start();
  work();
  return double(clock.nsecsElapsed()) / 1e6;
}

struct Scale {
  int models = 500;
  int files = 500;
  int configs = 0;  // 0: a tenth of the models
  int gpus = 8;
  int changes = 100;
  std::string script = "ja";  // latin, ja, zh, ar, emoji or stress (the stress fixture's names)
  std::string kind = "all";
  std::string page = "all";
  std::string stressFixture;
  int configCount() const { return configs > 0 ? configs : std::max(1, models / 10); }
};

// The stress fixture's names (its GPUs', models', nodes' and configurations'), read once: emoji,
// long Japanese, long underscored Latin.
const std::vector<std::string>& stressNames(const Scale& scale) {
  static std::vector<std::string> names;
  if (!names.empty()) return names;
  std::ifstream in(scale.stressFixture);
  const json fixture = json::parse(in, nullptr, false);
  if (fixture.is_discarded()) {
    std::fprintf(stderr, "in_place_bench: cannot read the stress fixture %s\n", scale.stressFixture.c_str());
    std::exit(2);
  }
  for (const auto& gpu : fixture.value("gpus", json::array())) names.push_back(gpu.value("name", ""));
  for (const auto& row : fixture.value("rows", json::array())) names.push_back(row.value("title", ""));
  for (const auto& node : fixture.value("nodeStates", json::array())) names.push_back(node.value("name", ""));
  std::erase_if(names, [](const std::string& name) { return name.empty(); });
  return names;
}

// A long name in the chosen script, distinct for each `i`.
std::string scriptName(const Scale& scale, const std::string& kind, int i) {
  if (scale.script == "stress") {
    const auto& names = stressNames(scale);
    return names[size_t(i) % names.size()] + " " + kind + "-" + std::to_string(i);
  }
  std::string stem;
  if (scale.script == "ja") stem = "日本語の長いモデル名・量子化済み";
  if (scale.script == "zh") stem = "中文长模型名称量化版本";
  if (scale.script == "ar") stem = "نموذج لغوي عربي طويل الاسم";
  if (scale.script == "emoji") stem = "🦙🚀✨ model 🌸🔥";
  if (stem.empty()) stem = "a long latin model name, quantised";
  return kind + "-" + std::to_string(i) + " " + stem + " " + stem;
}

json scaleGpu(const Scale& scale, int i, long long memory = 34359738368LL) {
  json g = gpu(i);
  g["name"] = scriptName(scale, "g", i);
  g["memory_bytes"] = memory;
  return g;
}

json scaleGpus(const Scale& scale, int changedAt = -1, int step = 0) {
  json gpus = json::array();
  for (int i = 0; i < scale.gpus; ++i)
    gpus.push_back(scaleGpu(scale, i, 34359738368LL - (i == changedAt ? (step % 7 + 1) * 268435456LL : 0)));
  return gpus;
}

json scaleRows(const Scale& scale, int changedAt, int step = 0) {
  json rows = json::array();
  for (int i = 0; i < scale.models; ++i)
    rows.push_back({{"id", "model-" + std::to_string(i)},
                    {"title", scriptName(scale, "m", i)},
                    {"subtitle", i == changedAt && step % 2 ? "GGUF · 7B · Q8" : "GGUF · 7B"},
                    {"registered", true},
                    {"supported", true},
                    {"added", i == changedAt && step % 2 == 0}});
  for (int i = 0; i < scale.files; ++i) {
    const std::string path = "/models/" + std::to_string(i % 5) + "/" + scriptName(scale, "f", i) + ".gguf";
    rows.push_back({{"id", "file:" + path},
                    {"title", scriptName(scale, "f", i)},
                    {"subtitle", "GGUF"},
                    {"supported", i % 7 != 0},
                    {"source", "Folder" + std::to_string(i % 5)},
                    {"path", path}});
  }
  return rows;
}

json gpuRef(const Scale& scale, int i) {
  return {{"device_id", "pci:1002:7551:0" + std::to_string(i % scale.gpus)},
          {"backend", "hip"},
          {"name", scriptName(scale, "g", i % scale.gpus)}};
}

// The configurations, `edited` with another token limit (-1: none).
json scaleConfigs(const Scale& scale, int edited = -1, int step = 0) {
  json configurations = json::object();
  for (int i = 0; i < scale.configCount(); ++i) {
    configurations[scriptName(scale, "c", i)] = {
        {"model", "model-" + std::to_string(i % std::max(1, scale.models))},
        {"settings", {{"default_max_tokens", i == edited ? 4096 + 256 * (step % 8 + 1) : 4096}}},
        {"gpus", json::array({gpuRef(scale, i)})}};
  }
  return {{"schema", 1}, {"configurations", configurations}};
}

// The first configuration loaded and ready, its model running.
json readyStatus(const Scale& scale) {
  return {{"health", "healthy"},
          {"execution_mode", "native"},
          {"backend", "hip"},
          {"problems", json::array()},
          {"model", "model-0"},
          {"api", "http://127.0.0.1:8080"},
          {"owner", {{"state", "ready"}, {"pid", 4242}}},
          {"amd_vram",
           {{"model_bytes", 4294967296.0}, {"kv_bytes", 536870912.0}, {"total_bytes", 34359738368.0}}},
          {"loaded_configuration",
           {{"name", scriptName(scale, "c", 0)},
            {"model", "model-0"},
            {"gpus", json::array({gpuRef(scale, 0)})}}}};
}

// The stress fixture's plan, for the model of the configuration a configuration's page shows.
json shownPlan(const Scale& scale);

json recentConfigs(const Scale& scale, int step) {
  json recent = json::array();
  const int count = std::min(3, scale.configCount());
  for (int k = 0; k < count; ++k) recent.push_back(scriptName(scale, "c", (step + k) % scale.configCount()));
  return recent;
}

json shownPlan(const Scale& scale) {
  std::ifstream in(scale.stressFixture);
  const json fixture = json::parse(in, nullptr, false);
  if (fixture.is_discarded() || !fixture.contains("plans") || !fixture["plans"].contains("m")) {
    std::fprintf(stderr, "in_place_bench: the stress fixture %s has no plan\n", scale.stressFixture.c_str());
    std::exit(2);
  }
  const std::string model = "model-" + std::to_string(2 % std::max(1, scale.models));
  json plan = fixture["plans"]["m"];
  plan["model"] = model;
  return {{model, plan}};
}

void printFigures(const std::string& what, std::vector<double> ms, const std::string& tail = {}) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  std::printf("  %-40s p50 %6.2f  p95 %6.2f  max %6.2f ms%s\n", what.c_str(), at(0.5), at(0.95), ms.back(),
              tail.c_str());
}

// A kind of store change: the properties it publishes and their values at its `step`. The values
// are made before the change is timed, and those the application reads off the interface thread
// are read then too.
using Values = std::vector<std::pair<const char*, json>>;
struct Change {
  const char* name;
  std::function<Values(const Scale&, int step)> value;
};

// The configuration a configuration's page shows.
constexpr int shownConfig = 2;

std::vector<Change> changes() {
  return {
      // Every load starts and ends with one.
      {"ready <-> loading",
       [](const Scale& scale, int step) {
         return Values{{"status", step % 2 ? loadingStatus(5, 1) : readyStatus(scale)}};
       }},
      // As the one-second tick publishes it during a load.
      {"a load's percent",
       [](const Scale&, int step) {
         return Values{{"status", loadingStatus(step % 100, 2 + double(step % 50) / 10)}};
       }},
      // The third GPU: the stress fixture names it with emoji.
      {"one GPU's memory",
       [](const Scale& scale, int step) {
         return Values{{"gpus", scaleGpus(scale, std::min(2, scale.gpus - 1), step)}};
       }},
      {"recent configurations reordered",
       [](const Scale& scale, int step) {
         return Values{{"recentConfigs", recentConfigs(scale, step + 1)}};
       }},
      {"a row changed",
       [](const Scale& scale, int step) {
         return Values{{"rows", scaleRows(scale, scale.models / 2, step)}};
       }},
      // One the configuration's page does not show.
      {"configurations edited",
       [](const Scale& scale, int step) {
         return Values{{"configs", scaleConfigs(scale, 1, step)}};
       }},
      // The one a configuration's page shows.
      {"the configuration shown edited",
       [](const Scale& scale, int step) {
         return Values{
             {"configs", scaleConfigs(scale, std::min(shownConfig, scale.configCount() - 1), step)}};
       }},
      // Everything read again, as a refresh of the service's and the tool's reports gives it: the
      // status, the GPUs, the rows, the configurations and the recent ones, each changed a little.
      {"a full re-read",
       [](const Scale& scale, int step) {
         return Values{{"status", step % 2 ? loadingStatus(5, 1) : readyStatus(scale)},
                       {"gpus", scaleGpus(scale, std::min(2, scale.gpus - 1), step)},
                       {"rows", scaleRows(scale, scale.models / 2, step)},
                       {"configs", scaleConfigs(scale, 1, step)},
                       {"recentConfigs", recentConfigs(scale, step + 1)}};
       }},
  };
}

bool chosen(const std::string& wanted, const std::string& name) {
  if (wanted == "all") return true;
  return name.find(wanted) != std::string::npos;
}

// The whole application over one store: its main window (menus included) and the tray menu. The
// menus' first openings are timed first (what a name costs to measure is paid once per process);
// then each kind of store change with each main page shown, timed until every view has followed it
// and painted; then keys typed in the library's search.
void wholeApplication(const Scale& scale) {
  Bench b;
  // A located runner, or the main window shows the runtime's set-up in place of its pages. The
  // bench's action hook keeps it from ever being run.
  StoreTestAccess(*b.store).setCli(
      DailyCLI{"/nonexistent/python3", "/nonexistent/pimlax_daily.py", "/nonexistent/home"});
  b.set("gpus", scaleGpus(scale));
  b.set("rows", scaleRows(scale, -1));
  b.set("configs", scaleConfigs(scale));
  b.set("recentConfigs", recentConfigs(scale, 0));
  b.set("status", readyStatus(scale));
  // The shown configuration's model has a plan, as once the runtime was asked: its page then shows
  // the plan's facts, the settings read against it and the agent entry.
  b.set("plans", shownPlan(scale));
  b.settle();
  const long startKiB = residentKiB();
  MainWindow window(*b.store, b.ports);
  TrayMenu tray(*b.store, b.ports, {});
  window.resize(1280, 820);
  window.show();
  for (int turn = 0; turn < 100 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++turn)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  b.settle();
  if (window.findChildren<dashboard::DashboardView*>().empty()) {
    std::fprintf(stderr, "in_place_bench: the main window shows no dashboard\n");
    return;
  }
  std::printf("whole application, %d models, %d files, %d configurations, %d GPUs, names: %s\n", scale.models,
              scale.files, scale.configCount(), scale.gpus, scale.script.c_str());
  const long shownKiB = residentKiB();

  // The menus as they first open in the running program: after the start, once the application has
  // been idle a moment (it prepares their first opening then).
  paintsLand(1500);
  b.settle();
  // The menus as they open: the first opening pays for measuring every name.
  auto opening = [&](QMenu* menu) {
    const double ms = timed([&] {
      menu->popup(QPoint(10, 10));
      b.settle();
    });
    menu->hide();
    b.settle();
    return ms;
  };
  QMenu* modelMenu = window.findChild<QMenu*>(QStringLiteral("modelMenu"));
  const double trayFirst = opening(tray.menu());
  const double trayLater = opening(tray.menu());
  const double modelFirst = modelMenu ? opening(modelMenu) : 0;
  const double modelLater = modelMenu ? opening(modelMenu) : 0;
  std::printf("  tray menu opening: first %.2f ms, then %.2f ms; Model menu: first %.2f ms, then %.2f ms\n",
              trayFirst, trayLater, modelFirst, modelLater);

  // The image screen is the main window's other screen: shown over whichever page was selected.
  const std::vector<std::pair<const char*, std::string>> pages{
      {"dashboard", "◆dashboard"},
      {"configurations", "◆configs"},
      {"a configuration", "◆config:" + scriptName(scale, "c", shownConfig)},
      {"model library", "◆library"},
      {"my models", "◆models"},
      {"a model page", "model-1"},
      // Its configurations untouched by "configurations edited", which edits model-1's.
      {"another model's page", "model-2"},
      {"image screen", "◆dashboard"}};
  // The application keeps what its last read of the configurations parsed, for the next read.
  ConfigReadMemo configMemo;
  ConfigStore::make(scaleConfigs(scale).dump(), configMemo);
  for (const Change& change : changes()) {
    if (!chosen(scale.kind, change.name)) continue;
    std::printf(" %s:\n", change.name);
    std::vector<double> decodeMs;
    for (const auto& [name, selection] : pages) {
      if (!chosen(scale.page, name)) continue;
      b.set("selection", selection);
      b.set("showImages", std::string(name) == "image screen");
      b.settle();
      // The panel slides in (or out, back to the dashboard): a change timed during the slide would
      // count its frames.
      paintsLand(kit::transitionMs + 100);
      std::vector<double> ms;
      int paints = 0;
      {
        PaintCounter counter;
        for (int i = 0; i < scale.changes; ++i) {
          const Values values = change.value(scale, i);
          // The application reads the configurations, the model rows and the GPUs off the
          // interface thread: what the configurations' read costs is timed on its own, the others'
          // not at all, and what the interface thread does with them here. The status is read on
          // the interface thread, and is read in the timed part.
          std::vector<std::function<void()>> writes;
          for (const auto& [property, value] : values)
            if (std::strcmp(property, "configs") == 0) {
              const std::string text = value.dump();
              std::optional<ConfigStore> configs;
              decodeMs.push_back(timed([&] { configs = ConfigStore::make(text, configMemo); }));
              writes.push_back([&b, read = std::make_shared<ConfigStore>(std::move(*configs))] {
                StoreTestAccess(*b.store).setConfigs(std::move(*read));
              });
            } else if (std::strcmp(property, "rows") == 0 || std::strcmp(property, "gpus") == 0) {
              writes.push_back(bench::decoded(*b.store, property, value));
            } else {
              writes.push_back([&b, property, &value] { b.set(property, value); });
            }
          ms.push_back(timed([&] {
            for (const auto& write : writes) write();
            b.settle();
          }));
        }
        for (const auto& [kind, count] : counter.painted) paints += count;
      }
      char tail[64];
      std::snprintf(tail, sizeof tail, "  %5.1f paints", double(paints) / scale.changes);
      printFigures(name, ms, tail);
    }
    printFigures("the tool's list read (off the interface)", decodeMs);
  }
  // Back where every kind started.
  b.set("showImages", false);
  b.set("status", readyStatus(scale));
  b.set("gpus", scaleGpus(scale));
  b.set("rows", scaleRows(scale, -1));
  b.set("configs", scaleConfigs(scale));
  b.settle();

  // The window dragged narrower by 12 px at a time down to its smallest width and back, as a
  // user's drag of its edge delivers it, on each main page.
  if (chosen(scale.kind, "a 12 px resize step")) {
    std::printf(" a 12 px resize step:\n");
    const QSize start = window.size();
    const int least = std::max(window.minimumSizeHint().width(), window.minimumWidth());
    for (const auto& [name, selection] : pages) {
      if (!chosen(scale.page, name)) continue;
      b.set("selection", selection);
      b.set("showImages", std::string(name) == "image screen");
      b.settle();
      paintsLand(kit::transitionMs + 100);
      std::vector<double> ms;
      int paints = 0;
      // Pages first touched (a step that fills fresh memory) and what stays resident after the pass.
      const auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
      };
      const long faultsBefore = faults();
      const long kibBefore = residentKiB();
      {
        PaintCounter counter;
        std::vector<int> widths;
        for (int w = start.width() - 12; w >= least; w -= 12) widths.push_back(w);
        // And back up to where it started.
        for (size_t k = widths.size(); k-- > 0;) widths.push_back(widths[k] + 12);
        for (const int w : widths)
          ms.push_back(timed([&] {
            window.resize(w, start.height());
            b.settle();
          }));
        for (const auto& [kind, count] : counter.painted) paints += count;
        char tail[128];
        std::snprintf(tail, sizeof tail, "  %5.1f paints  %5.0f faults  %+5.1f MB",
                      double(paints) / double(widths.size()),
                      double(faults() - faultsBefore) / double(widths.size()),
                      double(residentKiB() - kibBefore) / 1024);
        printFigures(name, ms, tail);
      }
    }
    window.resize(start);
    b.set("showImages", false);
    b.settle();
  }

  // Keys typed one at a time into the application's text fields, each until the event queue is
  // empty: the configuration's rename field holding its name, then the library's search, both in
  // the names' script (emoji, Japanese, Arabic). Twenty keys of the name's own characters typed at
  // its end and twenty deletions.
  if (chosen(scale.kind, "keys typed in a field")) {
    std::printf(" keys typed in a field:\n");
    auto typeInto = [&](auto* field, const QString& typed) {
      std::vector<double> keys;
      field->setFocus();
      field->setCursorPosition(int(field->text().size()));
      std::vector<QString> points;
      for (qsizetype at = 0; at < typed.size() && points.size() < 20;) {
        const qsizetype width = typed.at(at).isHighSurrogate() && at + 1 < typed.size() ? 2 : 1;
        points.push_back(typed.mid(at, width));
        at += width;
      }
      auto press = [&](int key, const QString& text) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QApplication::sendEvent(field, &down);
        QApplication::sendEvent(field, &up);
      };
      for (const QString& point : points)
        keys.push_back(timed([&] {
          press(Qt::Key_unknown, point);
          b.settle();
        }));
      for (size_t k = 0; k < points.size(); ++k)
        keys.push_back(timed([&] {
          press(Qt::Key_Backspace, QString());
          b.settle();
        }));
      return keys;
    };
    const QString shownName = QString::fromStdString(scriptName(scale, "c", shownConfig));
    if (chosen(scale.page, "a configuration")) {
      b.set("selection", "◆config:" + scriptName(scale, "c", shownConfig));
      b.settle();
      paintsLand(kit::transitionMs + 100);
      auto titles = window.findChildren<configurations::ConfigNameTitle*>();
      configurations::ConfigNameTitle* title = nullptr;
      for (auto* t : titles)
        if (t->isVisible()) title = t;
      if (title != nullptr) {
        emit title->doubleClicked();
        b.settle();
      }
      kit::TextField* field = title && title->popover() ? title->popover()->field() : nullptr;
      if (field == nullptr) {
        std::fprintf(stderr, "in_place_bench: the configuration's page opened no rename field\n");
      } else {
        // The name's own characters, after its number.
        printFigures("the configuration's rename field",
                     typeInto(field, shownName.mid(shownName.indexOf(' '))));
        title->closePopover();
        b.settle();
      }
    }
    if (chosen(scale.page, "model library")) {
      b.set("selection", "◆library");
      b.settle();
      paintsLand(kit::transitionMs + 100);
      if (auto* search = window.findChild<QLineEdit*>(QStringLiteral("search"))) {
        // A file's name from its start, as one looks it up.
        printFigures("the library's search field",
                     typeInto(search, QString::fromStdString(scriptName(scale, "f", 1))));
        search->clear();
        b.settle();
      }
    }
  }

  if (chosen(scale.page, "model library")) {
    b.set("selection", "◆library");
    b.settle();
    auto* search = window.findChild<QLineEdit*>(QStringLiteral("search"));
    std::vector<double> keys;
    for (int round = 0; search != nullptr && round < 4; ++round) {
      search->setFocus();
      for (const QString& typed :
           {QStringLiteral("f-1"), QString::fromStdString(scriptName(scale, "", 1).substr(3, 6))}) {
        for (QChar c : typed) {
          keys.push_back(timed([&] {
            search->insert(QString(c));  // as a typed key: one textChanged
            b.settle();
          }));
        }
        for (qsizetype k = 0; k < typed.size(); ++k) {
          keys.push_back(timed([&] {
            search->backspace();
            b.settle();
          }));
        }
      }
    }
    printFigures("a key in the library's search", keys);
  }
  std::printf("  resident memory: %.1f MB before the window, %.1f MB shown, %.1f MB at the end\n",
              double(startKiB) / 1024, double(shownKiB) / 1024, double(residentKiB()) / 1024);
}

// The tray and Model menus at each count of configurations, in an application of its own for each:
// the first opening (after a moment idle, as a user finds them), a later one, and one right after a
// new list of configurations arrived (one of them edited, read as the application reads it).
void menusAtScale(Scale scale, const std::vector<int>& counts) {
  std::printf("menus, %d models, %d files, names: %s (ms)\n", scale.models, scale.files,
              scale.script.c_str());
  std::printf("  %7s  %9s %9s %11s  %9s %9s %11s\n", "configs", "tray 1st", "later", "new list", "Model 1st",
              "later", "new list");
  for (const int count : counts) {
    scale.configs = count;
    Bench b;
    StoreTestAccess(*b.store).setCli(
        DailyCLI{"/nonexistent/python3", "/nonexistent/pimlax_daily.py", "/nonexistent/home"});
    b.set("gpus", scaleGpus(scale));
    b.set("rows", scaleRows(scale, -1));
    ConfigReadMemo memo;
    StoreTestAccess(*b.store).setConfigs(*ConfigStore::make(scaleConfigs(scale).dump(), memo));
    b.set("recentConfigs", recentConfigs(scale, 0));
    b.set("status", readyStatus(scale));
    b.settle();
    MainWindow window(*b.store, b.ports);
    TrayMenu tray(*b.store, b.ports, {});
    window.resize(1280, 820);
    window.show();
    for (int turn = 0; turn < 100 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++turn)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    b.settle();
    paintsLand(1500);
    b.settle();
    auto opening = [&](QMenu* menu) {
      const double ms = timed([&] {
        menu->popup(QPoint(10, 10));
        b.settle();
      });
      menu->hide();
      b.settle();
      return ms;
    };
    auto newList = [&](int step) {
      std::optional<ConfigStore> read = ConfigStore::make(scaleConfigs(scale, 1, step).dump(), memo);
      StoreTestAccess(*b.store).setConfigs(std::move(*read));
      b.settle();
    };
    QMenu* modelMenu = window.findChild<QMenu*>(QStringLiteral("modelMenu"));
    const double trayFirst = opening(tray.menu());
    const double trayLater = opening(tray.menu());
    const double modelFirst = opening(modelMenu);
    const double modelLater = opening(modelMenu);
    newList(1);
    const double trayNew = opening(tray.menu());
    newList(2);
    const double modelNew = opening(modelMenu);
    std::printf("  %7d  %9.2f %9.2f %11.2f  %9.2f %9.2f %11.2f\n", count, trayFirst, trayLater, trayNew,
                modelFirst, modelLater, modelNew);
    std::fflush(stdout);
  }
}

// The configurations' read off the interface thread after one configuration was edited, at each
// count: the whole list parsed, and only what changed (the last read kept). Wall and processor
// time of the reading thread, the median of `runs`.
void readsAtScale(const Scale& base, const std::vector<int>& counts, int runs) {
  std::printf("the configurations' read after one edit, names: %s (ms, median of %d)\n", base.script.c_str(),
              runs);
  std::printf("  %7s  %10s %10s  %10s %10s  %7s\n", "configs", "whole wall", "whole CPU", "kept wall",
              "kept CPU", "parsed");
  for (const int count : counts) {
    Scale scale = base;
    scale.configs = count;
    ConfigReadMemo memo;
    ConfigStore::make(scaleConfigs(scale).dump(), memo);
    std::vector<double> wholeWall, wholeCpu, keptWall, keptCpu;
    for (int run = 0; run < runs; ++run) {
      const std::string text = scaleConfigs(scale, 1 + run % std::max(1, count - 1), run).dump();
      const auto both = [](std::vector<double>& wall, std::vector<double>& cpu,
                           const std::function<void()>& work) {
        QElapsedTimer clock;
        const double cpuStart = threadCpuMs();
        clock.start();
        work();
        wall.push_back(double(clock.nsecsElapsed()) / 1e6);
        cpu.push_back(threadCpuMs() - cpuStart);
      };
      both(wholeWall, wholeCpu, [&] { ConfigStore::make(text); });
      both(keptWall, keptCpu, [&] { ConfigStore::make(text, memo); });
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("  %7d  %10.2f %10.2f  %10.2f %10.2f  %7zu\n", count, median(wholeWall), median(wholeCpu),
                median(keptWall), median(keptCpu), memo.lastParsed());
    std::fflush(stdout);
  }
}

std::vector<int> countsOf(const char* list) {
  std::vector<int> counts;
  for (const QString& part : QString::fromLatin1(list).split(QLatin1Char(','), Qt::SkipEmptyParts))
    counts.push_back(std::max(1, part.toInt()));
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The offscreen platform makes the window's buffer anew in the heap at each size, where the
  // application on X11 draws into shared memory it keeps: the allocator's trimming of its heap's
  // free top would fault those pages in again at each step of a resize (24 a step on every
  // settled page), a cost the application does not pay. Kept, as the page harness keeps them.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  int refreshes = 10000;
  Scale scale;
  scale.stressFixture = ZUNOR_STRESS_FIXTURE;
  bool onlyApp = false;
  std::vector<int> menuCounts, readCounts;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (std::strcmp(argv[i], "--only-app") == 0) onlyApp = true;
    if (std::strcmp(argv[i], "--cpu") == 0) cpuTime = true;
    if (!value) continue;
    if (std::strcmp(argv[i], "--refreshes") == 0) refreshes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--models") == 0) scale.models = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--files") == 0) scale.files = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--configs") == 0) scale.configs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--gpus") == 0) scale.gpus = std::clamp(std::atoi(argv[i + 1]), 1, 9);
    if (std::strcmp(argv[i], "--changes") == 0) scale.changes = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--script") == 0 || std::strcmp(argv[i], "--names") == 0)
      scale.script = argv[i + 1];
    if (std::strcmp(argv[i], "--kind") == 0) scale.kind = argv[i + 1];
    if (std::strcmp(argv[i], "--page") == 0) scale.page = argv[i + 1];
    if (std::strcmp(argv[i], "--stress-fixture") == 0) scale.stressFixture = argv[i + 1];
    if (std::strcmp(argv[i], "--menus") == 0) menuCounts = countsOf(argv[i + 1]);
    if (std::strcmp(argv[i], "--reads") == 0) readCounts = countsOf(argv[i + 1]);
  }
  QApplication app(argc, argv);
  if (!readCounts.empty()) readsAtScale(scale, readCounts, 9);
  if (!menuCounts.empty()) menusAtScale(scale, menuCounts);
  if (!readCounts.empty() || !menuCounts.empty()) return 0;
  wholeApplication(scale);
  if (onlyApp) return 0;

  {
    Bench b;
    b.set("rows", registeredRows(500, -1));
    json apis = json::array();
    for (int a = 0; a < 10; ++a) {
      json models = json::array();
      for (int m = 0; m < 10; ++m) models.push_back("served-" + std::to_string(m));
      apis.push_back({{"name", "api" + std::to_string(a)},
                      {"address", "127.0.0.1:" + std::to_string(9000 + a)},
                      {"models", models}});
    }
    b.set("externalAPIs", apis);
    b.settle();
    // The same change with no page: what the store itself takes to read and publish the rows.
    const double store = timed([&] {
      b.set("rows", registeredRows(500, 499));
      b.settle();
    });
    b.set("rows", registeredRows(500, -1));
    b.settle();
    models::MyModels page(b.store->modelsModel(), b.ports);
    page.resize(1000, 700);
    const double first = timed([&] {
      page.show();
      b.settle();
    });
    const auto before = widgets(&page);
    const double one = timed([&] {
      b.set("rows", registeredRows(500, 250));  // one model becomes unverified
      b.settle();
    });
    std::printf(
        "my models, 500 registered + 100 external: first show %.1f ms; one model's change %.2f ms (the store "
        "alone %.2f ms), %d widgets made\n",
        first, one, store, madeSince(before, &page));
  }

  {
    Bench b;
    b.set("rows", libraryRows(500));
    b.settle();
    models::ModelLibrary page(b.store->modelsModel(), b.ports);
    page.resize(1000, 700);
    page.show();
    b.settle();
    auto* search = page.findChild<QLineEdit*>(QStringLiteral("search"));
    search->setFocus();
    double total = 0, worst = 0;
    const char* typed = "file-1";
    for (const char* c = typed; *c; ++c) {
      const double ms = timed([&] {
        search->insert(QString(QChar(*c)));  // as a typed key: one textChanged
        b.settle();
      });
      total += ms;
      worst = std::max(worst, ms);
    }
    const double back = timed([&] {
      search->backspace();
      b.settle();
    });
    std::printf(
        "model library, 500 files: one keystroke in the search %.2f ms on average, %.2f ms at most; one "
        "deletion %.2f ms\n",
        total / double(std::strlen(typed)), worst, back);
  }

  {
    Bench b;
    b.set("gpus", json::array({gpu(0), gpu(1), gpu(2), gpu(3)}));
    b.set("rows", registeredRows(3, -1));
    b.set("status", loadingStatus(40, 2));
    b.settle();
    dashboard::DashboardView view(*b.store, b.store->settingsModel(), b.ports);
    view.resize(1100, 760);
    view.show();
    // Painted as on a screen: the window is exposed before anything is counted.
    for (int turn = 0; turn < 100 && !(view.windowHandle() && view.windowHandle()->isExposed()); ++turn)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    b.settle();
    auto before = widgets(&view);
    std::map<std::string, int> paintedSame;
    paintsLand();
    double same = 0;
    {
      PaintCounter paints;
      same = timed([&] {
        b.set("status", loadingStatus(41, 2));
        b.set("output", "read");
        b.settle();
      });
      paintsLand();
      paintedSame = paints.painted;
    }
    const int madeSame = madeSince(before, &view);
    before = widgets(&view);
    std::map<std::string, int> paintedMoved;
    double moved = 0;
    {
      PaintCounter paints;
      moved = timed([&] {
        b.set("status", loadingStatus(42, 2.5));
        b.settle();
      });
      paintsLand();
      paintedMoved = paints.painted;
    }
    std::printf(
        "dashboard, four GPUs, during a load (ms of the change until the views are done, paints after): a "
        "refresh that changes nothing shown %.2f ms, %d widgets made, painted: %s; one that reads more "
        "weights %.2f ms, %d widgets made, painted: %s\n",
        same, madeSame, paintedText(paintedSame).c_str(), moved, madeSince(before, &view),
        paintedText(paintedMoved).c_str());

    // Each refresh moves the load on and is painted, as the one-second tick does while a model loads.
    long after100 = 0, after1000 = 0;
    const long start = residentKiB();
    for (int i = 0; i < refreshes; ++i) {
      b.set("status", loadingStatus(i % 100, 2 + double(i % 50) / 10));
      b.settle();
      view.repaint();
      if (i + 1 == 100) after100 = residentKiB();
      if (i + 1 == 1000) after1000 = residentKiB();
    }
    std::printf(
        "resident memory over %d published refreshes, dashboard painted, default pixmap cache: "
        "%.1f MB at start, %.1f MB after 100, %.1f MB after 1,000, %.1f MB at the end\n",
        refreshes, double(start) / 1024, double(after100) / 1024, double(after1000) / 1024,
        double(residentKiB()) / 1024);
  }
  return 0;
}
