// What the settings window's lists cost as they grow, in this process under the offscreen platform,
// with the real store: for each list (the model folders, the external APIs, a network node's model
// cache, the clients' connection texts) and each count of entries, the pane opened as the window
// holds it (made, laid out and painted, the event queue drained) and then one change of its list
// (a folder switched off, an API's model renamed, a cached model's size, one variable changed), in
// ms of wall time and of the interface thread's processor time (on a busy machine the wall time
// holds the waits for a core), and the resident memory the open pane added.
//
//   settings_lists_bench [--counts 100,1000,10000] [--lists folders,apis,nodes,clients] [--runs N]
//   (each time is the median of N runs, 3 by default. The memory is the first run's: later runs
//   reuse what the earlier ones freed, so read it from one list and one count per process.)
//
// Under callgrind (`valgrind --tool=callgrind --collect-atstart=no`) only the opening and the change
// are counted, each dumped on its own ("open", "change"): instruction counts steady on a busy machine.
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Valgrind's client requests where its headers are installed; elsewhere the bench runs without them.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name)
#endif
#include <nlohmann/json.hpp>

#include "app_bench_parts.h"
#include "bench_records.h"
#include "nodes/node_state.h"
#include "settings/app_settings_view.h"
#include "settings/clients_pane.h"
#include "settings/external_apis_pane.h"
#include "settings/folders_pane.h"
#include "settings/node_section.h"
#include "store/agents_model.h"
#include "store/daily_model.h"
#include "store/settings_model.h"

namespace {

using nlohmann::json;

std::string numbered(const char* stem, int i) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05d", i);
  return std::string(stem) + digits;
}

json folders(int count, int off) {
  json list = json::array();
  for (int i = 0; i < count; ++i)
    list.push_back(
        {{"name", numbered("folder-", i)},
         {"path", "/home/someone/models/shelf-" + std::to_string(i % 10) + "/" + numbered("folder-", i)},
         {"enabled", i != off},
         {"exists", i % 7 != 0},
         {"preset", i < 3}});
  return list;
}

json apis(int count, int renamed) {
  json list = json::array();
  for (int i = 0; i < count; ++i)
    list.push_back(
        {{"name", numbered("api-", i)},
         {"address", "192.0.2." + std::to_string(i % 250 + 1) + ":" + std::to_string(8000 + i % 1000)},
         {"models", {i == renamed ? "renamed-model" : numbered("model-", i)}}});
  return list;
}

json clients(int count, int changed) {
  json env = json::object();
  for (int i = 0; i < count; ++i)
    env[numbered("ZUNOR_VARIABLE_", i)] = i == changed ? "changed" : "http://127.0.0.1:8080/v1";
  return {
      {"base_url", "http://127.0.0.1:8080/v1"},
      {"env", env},
      {"hermes", {{"file", "~/.hermes/config.yaml"}, {"yaml", "providers:\n  pimlax:\n"}}},
      {"model", "zunor"},
      {"note", ""},
      {"opencode", {{"provider", {{"pimlax", {{"options", {{"baseURL", "http://127.0.0.1:8080/v1"}}}}}}}}},
      {"port", 8080}};
}

NodeState node(int count, int grown) {
  json models = json::array();
  for (int i = 0; i < count; ++i)
    models.push_back({{"model", numbered("cached-model-", i)},
                      {"files", 2},
                      {"bytes", (i == grown ? 2.0 : 1.0) * 1073741824.0 * (1 + i % 9)}});
  json value = {{"name", "studio"},
                {"address", "192.0.2.6:50052"},
                {"state", "ok"},
                {"gpus", 1},
                {"cache", {{"bytes", 1e12}, {"models", models}}}};
  auto decoded = NodeState::decode(value);
  if (!decoded) {
    std::fprintf(stderr, "settings_lists_bench: the node does not decode\n");
    std::exit(2);
  }
  return *decoded;
}

struct Figures {
  double openMs = 0;
  double changeMs = 0;
  double openCpuMs = 0;
  double changeCpuMs = 0;
  double addedMB = 0;
};

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

// The processor time this thread has used, in ms.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// One run: a store holding `count` entries of the list, the pane opened, then one change of it.
Figures run(const std::string& list, int count) {
  QTemporaryDir dir;
  QSettings defaults(dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
  store::DailyModel::Dependencies d;
  d.settings = &defaults;
  d.tickIntervalMs = 0;
  d.environment = Environment{};
  d.actionHook = [](const std::string&, const json&) {};
  d.watchHome = false;
  store::DailyModel model(std::move(d), false);
  bench::QuietPorts ports;

  // The list is in the store before the pane opens; the change is read before its timer, as the
  // application reads the lists off the interface thread.
  std::function<QWidget*()> open;
  std::function<void()> change;
  NodeState first;
  NodeState changed;
  settings::NodeSection* section = nullptr;
  if (list == "folders") {
    bench::set(model, "folders", folders(count, -1));
    change = bench::decoded(model, "folders", folders(count, count / 2));
    open = [&] { return new settings::FoldersPane(model.settingsModel(), ports); };
  } else if (list == "apis") {
    bench::set(model, "externalAPIs", apis(count, -1));
    change = bench::decoded(model, "externalAPIs", apis(count, count / 2));
    open = [&] { return new settings::ExternalAPIsPane(model.settingsModel(), ports); };
  } else if (list == "clients") {
    bench::set(model, "clients", clients(count, -1));
    change = bench::decoded(model, "clients", clients(count, count / 2));
    open = [&] { return new settings::ClientsPane(model.agents(), ports); };
  } else {
    first = node(count, -1);
    changed = node(count, count / 2);
    open = [&]() -> QWidget* {
      section = new settings::NodeSection(model.settingsModel(), ports, first);
      return section;
    };
    change = [&] { section->setNode(changed); };
  }
  bench::drain();
  const long before = bench::residentKiB();
  QElapsedTimer timer;
  timer.start();
  double cpu = threadCpuMs();
  CALLGRIND_TOGGLE_COLLECT;
  // As the settings window holds a pane: in a scroll area, at the window's least size.
  std::unique_ptr<QWidget> window(settings::settingsPane(open()));
  window->resize(680, 560);
  window->show();
  bench::drain();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT("open");
  Figures out;
  out.openMs = msSince(timer);
  out.openCpuMs = threadCpuMs() - cpu;
  out.addedMB = double(bench::residentKiB() - before) / 1024;
  timer.restart();
  cpu = threadCpuMs();
  CALLGRIND_TOGGLE_COLLECT;
  change();
  bench::drain();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT("change");
  out.changeMs = msSince(timer);
  out.changeCpuMs = threadCpuMs() - cpu;
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::vector<std::string> lists{"folders", "apis", "nodes", "clients"};
  std::vector<int> counts{100, 1000, 10000};
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lists" && i + 1 < argc) {
      lists = split(argv[++i]);
    } else if (arg == "--counts" && i + 1 < argc) {
      counts.clear();
      for (const auto& count : split(argv[++i])) counts.push_back(std::stoi(count));
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: settings_lists_bench [--counts N,N,...] [--lists L,L,...] [--runs N]\n");
      return 2;
    }
  }
  QApplication app(argc, argv);
  std::printf("settings window lists, median of %d runs; goal: open and change within 16 ms at 10,000\n",
              runs);
  std::printf("%-8s %8s %10s %10s %10s %10s %12s\n", "list", "entries", "open ms", "change ms", "open cpu",
              "change cpu", "memory MB");
  for (const auto& list : lists) {
    for (const int count : counts) {
      std::vector<double> opens;
      std::vector<double> changes;
      std::vector<double> openCpus;
      std::vector<double> changeCpus;
      double firstMB = 0;
      for (int r = 0; r < runs; ++r) {
        const Figures figures = run(list, count);
        if (r == 0) firstMB = figures.addedMB;
        opens.push_back(figures.openMs);
        changes.push_back(figures.changeMs);
        openCpus.push_back(figures.openCpuMs);
        changeCpus.push_back(figures.changeCpuMs);
      }
      std::printf("%-8s %8d %10.1f %10.1f %10.1f %10.1f %12.1f\n", list.c_str(), count, median(opens),
                  median(changes), median(openCpus), median(changeCpus), firstMB);
      std::fflush(stdout);
    }
  }
  return 0;
}
