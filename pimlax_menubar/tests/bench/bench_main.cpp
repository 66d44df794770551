// pimlax-store-bench: the real store in a QCoreApplication with recording
// fakes, driven by steps given on the command line.
//
//   pimlax-store-bench --home H [--resources R] [--settings F.ini]
//       [--metal-budget N] [--observer ok|fail:TEXT] [--no-observing]
//       [--manual-ticks] [--trace NAME,...] [--image-home DIR]
//       [--confirm accept|cancel] [--choose-folder PATH] STEP...
//
// Steps: call NAME JSON-ARGS | set NAME JSON | tick [N] | wait MS | idle |
// await FILE LINES | block N SECONDS | gpu-event | dump [NAME...] | ui
// (`await` runs the event loop until FILE holds at least LINES lines: a
// fake's request log shows what the store has sent so far.)
//
// Output, one line each: "CALL name=<json>" when a call returns, "DONE
// name=<json>" when its completion comes, "TRACE name=<json>" at each change
// of a traced property, the dump's JSON object, and "UI [...]" for the
// platform calls so far. A question of the store is answered as
// --confirm says (cancel by default); the folder chooser gives the folder of
// --choose-folder (none by default). Usage errors go to standard error with exit code 2;
// an `idle` that never comes ends the bench with exit code 3.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bench_records.h"
#include "bench_session.h"
#include "client/daemon_client.h"
#include "runtime/environment.h"

namespace {

using nlohmann::json;

const std::set<std::string> stepNames = {"call",  "set",   "tick",      "wait", "idle",
                                         "await", "block", "gpu-event", "dump", "ui"};

// How long `idle` waits before the bench gives up.
constexpr int idleLimitMs = 120000;

struct Options {
  std::optional<std::string> home;
  std::optional<std::string> resources;
  std::optional<std::string> settings;
  std::uint64_t metalBudget = 0;
  std::optional<std::string> observerFailure;
  bool observing = true;
  bool manualTicks = false;
  std::vector<std::string> traced;
  std::optional<std::string> imageHome;
  bool confirm = false;
  std::optional<std::string> folder;
  std::vector<std::string> steps;
};

// The platform calls of the store, recorded in order, answered as the
// options say.
class RecordingUi : public store::StoreUi {
 public:
  explicit RecordingUi(const Options& options) : accept_(options.confirm), folder_(options.folder) {}
  void requestAttention() override { calls.push_back("requestAttention"); }
  bool confirm(const std::string& message, const std::string& informative) override {
    calls.push_back(json::array({"confirm", message, informative}));
    return accept_;
  }
  std::optional<std::string> chooseFolder(const std::string& acceptLabel) override {
    calls.push_back(json::array({"chooseFolder", acceptLabel}));
    return folder_;
  }
  void activate() override { calls.push_back("activate"); }
  void tell(const std::string& title, const std::string& message) override {
    calls.push_back(json::array({"tell", title, message}));
  }
  json calls = json::array();

 private:
  bool accept_;
  std::optional<std::string> folder_;
};

class RecordingObserver : public store::GPUConnectionObserver {};

std::optional<long long> integer(const std::string& text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  int i = 1;
  auto value = [&](const std::string& option) {
    if (i + 1 >= argc) throw BenchUsageError(option + " needs a value");
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    std::string word = argv[i];
    if (!word.starts_with("--")) break;
    if (word == "--home") {
      options.home = value(word);
    } else if (word == "--resources") {
      options.resources = value(word);
    } else if (word == "--settings") {
      options.settings = value(word);
    } else if (word == "--metal-budget") {
      auto size = integer(value(word));
      if (!size || *size < 0) throw BenchUsageError("--metal-budget needs a byte count");
      options.metalBudget = std::uint64_t(*size);
    } else if (word == "--observer") {
      std::string kind = value(word);
      if (kind.starts_with("fail:")) {
        options.observerFailure = kind.substr(5);
      } else if (kind != "ok") {
        throw BenchUsageError("--observer is ok or fail:TEXT");
      }
    } else if (word == "--image-home") {
      options.imageHome = value(word);
    } else if (word == "--confirm") {
      std::string answer = value(word);
      if (answer != "accept" && answer != "cancel") throw BenchUsageError("--confirm is accept or cancel");
      options.confirm = answer == "accept";
    } else if (word == "--choose-folder") {
      options.folder = value(word);
    } else if (word == "--no-observing") {
      options.observing = false;
    } else if (word == "--manual-ticks") {
      options.manualTicks = true;
    } else if (word == "--trace") {
      std::string names = value(word);
      for (std::size_t start = 0; start <= names.size();) {
        std::size_t comma = std::min(names.find(',', start), names.size());
        std::string name = names.substr(start, comma - start);
        if (!bench::propertyNamed(name))
          throw BenchUsageError("--trace: " + name + " is not a published property");
        options.traced.push_back(name);
        start = comma + 1;
      }
    } else {
      throw BenchUsageError("unknown option " + word);
    }
  }
  if (!options.home) throw BenchUsageError("--home is required");
  for (; i < argc; ++i) options.steps.emplace_back(argv[i]);
  return options;
}

// Runs the event loop for `ms` milliseconds.
void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

class Bench {
 public:
  Bench(const Options& options, QSettings& settings) : options_(options), ui_(options) {
    Environment environment = processEnvironment();
    environment["PIMLAX_DAILY_HOME"] = *options.home;
    store::DailyModel::Dependencies deps;
    deps.settings = &settings;
    deps.resources = options.resources;
    deps.ui = &ui_;
    std::uint64_t budget = options.metalBudget;
    deps.metalWorkingSetSize = [budget] { return budget; };
    deps.tickIntervalMs = options.manualTicks ? 0 : 1000;
    deps.environment = std::move(environment);
    std::vector<std::string> traced = options.traced;
    deps.changeHook = [traced](const store::DailyModel& model, store::DailyModel::Property changed) {
      for (const auto& name : traced) {
        if (*bench::propertyNamed(name) == changed) {
          BenchSession::print("TRACE " + name + "=" + bench::property(model, name)->dump());
        }
      }
    };
    auto failure = options.observerFailure;
    auto changed = changed_;
    deps.gpuObserverFactory = [failure, changed](std::function<void()> callback)
        -> std::variant<std::unique_ptr<store::GPUConnectionObserver>, std::string> {
      if (failure) return *failure;
      std::lock_guard lock(changed->mutex);
      changed->callback = std::move(callback);
      return std::make_unique<RecordingObserver>();
    };
    model_ = std::make_unique<store::DailyModel>(std::move(deps), options.observing, options.imageHome);
    session_ = std::make_unique<BenchSession>(*model_);
  }

  ~Bench() {
    // The store's executor stops first: its stop token ends the calls'
    // work and the sleeping jobs of `block`.
    model_.reset();
    session_.reset();
  }

  // Runs every step; the exit code.
  int run() {
    const auto& steps = options_.steps;
    std::size_t i = 0;
    auto next = [&](const char* what) -> std::string {
      if (i >= steps.size()) throw BenchUsageError(std::string(what) + " is missing");
      return steps[i++];
    };
    while (i < steps.size()) {
      std::string step = steps[i++];
      if (step == "call") {
        std::string name = next("call: the method's name");
        json args = parseJSON(next("call: the arguments"), "call " + name);
        const BenchCall* call = BenchCalls::find(name);
        if (!call) throw BenchUsageError("call: no method " + name + " in the table");
        (*call)(*session_, args);
      } else if (step == "set") {
        std::string name = next("set: the property's name");
        bench::set(*model_, name, parseJSON(next("set: the value"), "set " + name));
      } else if (step == "tick") {
        long long count = 1;
        if (i < steps.size()) {
          if (auto n = integer(steps[i])) {
            count = *n;
            ++i;
          }
        }
        for (long long t = 0; t < count; ++t) {
          model_->tick();
          QCoreApplication::processEvents();
        }
      } else if (step == "wait") {
        auto ms = integer(next("wait: milliseconds"));
        if (!ms || *ms < 0) throw BenchUsageError("wait needs milliseconds");
        spin(int(*ms));
      } else if (step == "idle") {
        if (!waitIdle()) {
          std::fprintf(stderr, "pimlax-store-bench: idle: still busy after %d ms\n", idleLimitMs);
          return 3;
        }
      } else if (step == "await") {
        std::string file = next("await: the file");
        auto lines = integer(next("await: lines"));
        if (!lines || *lines < 0) throw BenchUsageError("await FILE LINES");
        if (!awaitLines(file, *lines)) {
          std::fprintf(stderr, "pimlax-store-bench: await: %s has fewer than %lld lines after %d ms\n",
                       file.c_str(), *lines, idleLimitMs);
          return 3;
        }
      } else if (step == "block") {
        auto count = integer(next("block: the number of jobs"));
        auto seconds = integer(next("block: seconds"));
        if (!count || !seconds || *count < 0 || *seconds < 0) throw BenchUsageError("block N SECONDS");
        block(int(*count), std::chrono::seconds(*seconds));
      } else if (step == "gpu-event") {
        gpuEvent();
      } else if (step == "dump") {
        std::vector<std::string> names;
        while (i < steps.size() && !stepNames.contains(steps[i])) names.push_back(steps[i++]);
        BenchSession::print(bench::dump(*model_, names).dump());
      } else if (step == "ui") {
        BenchSession::print("UI " + ui_.calls.dump());
      } else {
        throw BenchUsageError("unknown step " + step);
      }
    }
    return 0;
  }

 private:
  struct Changed {
    std::mutex mutex;
    std::function<void()> callback;
  };

  static json parseJSON(const std::string& text, const std::string& where) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) throw BenchUsageError(where + ": not JSON: " + text);
    return value;
  }

  bool waitIdle() {
    QElapsedTimer clock;
    clock.start();
    while (model_->jobsInFlight() > 0 || model_->changePending() || model_->locating() ||
           session_->pending() > 0) {
      if (clock.elapsed() > idleLimitMs) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (model_->jobsInFlight() > 0 || session_->pending() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  static long long lineCount(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  }

  bool awaitLines(const std::string& file, long long lines) {
    QElapsedTimer clock;
    clock.start();
    while (lineCount(file) < lines) {
      if (clock.elapsed() > idleLimitMs) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // N jobs that sleep on the store's executor until their time is up or the
  // store stops.
  void block(int count, std::chrono::seconds length) {
    for (int n = 0; n < count; ++n) {
      model_->executor().post([length](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, length, [] { return false; });
      });
    }
  }

  // The observer's notice, from a thread of its own as the platform gives it.
  void gpuEvent() {
    std::function<void()> callback;
    {
      std::lock_guard lock(changed_->mutex);
      callback = changed_->callback;
    }
    if (!callback) throw BenchUsageError("gpu-event: the store has no GPU observer");
    std::thread(callback).join();
  }

  const Options& options_;
  RecordingUi ui_;
  std::shared_ptr<Changed> changed_ = std::make_shared<Changed>();
  std::unique_ptr<store::DailyModel> model_;
  std::unique_ptr<BenchSession> session_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // The operations a bench run follows end in a few hundred milliseconds:
  // look every 50 ms rather than every second.
  DaemonClient::capPollForTests(0.05);
  try {
    Options options = parse(argc, argv);
    QTemporaryDir scratch;
    QString settingsPath = options.settings ? QString::fromStdString(*options.settings)
                                            : scratch.filePath(QStringLiteral("settings.ini"));
    QSettings settings(settingsPath, QSettings::IniFormat);
    int code = 0;
    {
      Bench bench(options, settings);
      code = bench.run();
    }
    settings.sync();
    return code;
  } catch (const BenchUsageError& error) {
    std::fprintf(stderr, "pimlax-store-bench: %s\n", error.what());
    return 2;
  }
}
