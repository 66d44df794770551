#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_records.h"
#include "store/daily_model.h"

// What a call of the bench works with: the store, the output and the calls'
// own background work.
class BenchSession {
 public:
  explicit BenchSession(store::DailyModel& model) : model_(model) {}

  store::DailyModel& model() { return model_; }

  // One line on standard output, at once.
  static void print(const std::string& line);
  // "CALL name=<json>": what a call gave when it returned.
  static void answer(const std::string& name, const nlohmann::json& value);
  // "DONE name=<json>": what a call's completion gave, when it came.
  static void finished(const std::string& name, const nlohmann::json& value);

  // Runs `work(stop)` on the store's executor (so that the store's stop
  // token ends it) and `done(result)` back on the main thread. `idle` waits
  // for these too.
  template <class Work, class Done>
  void offThread(Work work, Done done) {
    ++pending_;
    model_.executor().post(
        [this, work = std::move(work), done = std::move(done)](std::stop_token stop) mutable {
          auto result = work(stop);
          if (stop.stop_requested()) return;
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [this, done = std::move(done), result = std::move(result)]() mutable {
                --pending_;
                done(std::move(result));
              },
              Qt::QueuedConnection);
        });
  }

  // Completions the bench still waits for (background work of calls, and
  // completions of store methods that the calls count themselves).
  int pending() const { return pending_; }
  void expect() { ++pending_; }
  void arrived() { --pending_; }

 private:
  store::DailyModel& model_;
  int pending_ = 0;
};

// One store method as `call NAME JSON-ARGS` reaches it; `args` is the JSON
// array given.
using BenchCall = std::function<void(BenchSession& session, const nlohmann::json& args)>;

// The table of calls. Each store area registers its own methods from a file
// of its own with a static object of this type, so that no central list
// grows with every area.
class BenchCalls {
 public:
  BenchCalls(std::initializer_list<std::pair<const char*, BenchCall>> calls);
  static const BenchCall* find(const std::string& name);
  static std::vector<std::string> names();
};

// Argument helpers for the calls: each throws BenchUsageError naming the call
// when the argument is missing or of the wrong kind.
namespace bench {
const nlohmann::json& argument(const nlohmann::json& args, std::size_t index, const char* call);
bool hasArgument(const nlohmann::json& args, std::size_t index);
double number(const nlohmann::json& args, std::size_t index, const char* call);
std::string text(const nlohmann::json& args, std::size_t index, const char* call);
bool flag(const nlohmann::json& args, std::size_t index, const char* call);
std::vector<std::string> words(const nlohmann::json& value, const char* call);
// The argument's text, or none when it is absent or null.
std::optional<std::string> optionalText(const nlohmann::json& args, std::size_t index, const char* call);
// A text as JSON, null when there is none.
nlohmann::json textOrNull(const std::optional<std::string>& text);
// A call with one name (a model id, a configuration name) that returns nothing.
BenchCall nameAction(const char* name, void (store::DailyModel::*method)(const std::string&));
}  // namespace bench
