#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "store/queued_call.h"

namespace store {
class AgentsStore;
}  // namespace store

namespace agents {

// Blocking work of the agent screens on the store's executor. The result
// comes back through a queued call on this object, so a result that arrives
// after its screen is gone is dropped; a job that finds the store stopping
// publishes nothing.
class AgentJobs : public QObject {
 public:
  explicit AgentJobs(store::AgentsStore& model, QObject* parent = nullptr);
  ~AgentJobs() override;

  template <class Work, class Done>
  void post(Work work, Done done) {
    auto guard = guard_;
    auto counted = inFlightToken();
    postJob([guard, counted, work = std::move(work), done = std::move(done)](std::stop_token stop) mutable {
      auto result = work(stop);
      if (stop.stop_requested()) return;
      std::lock_guard lock(guard->mutex);
      if (!guard->target) return;
      store::queuedCall(guard->target, [counted, done = std::move(done),
                                        result = std::move(result)]() mutable { done(std::move(result)); });
    });
  }

  // Results of all agent screens not applied yet (the page harness waits).
  static int inFlight();

 private:
  struct Guard {
    std::mutex mutex;
    QObject* target = nullptr;
  };
  // Counts a job from its posting until its result is applied or dropped.
  static std::shared_ptr<void> inFlightToken();
  void postJob(std::function<void(std::stop_token)> job);

  store::AgentsStore& model_;
  std::shared_ptr<Guard> guard_;
};

}  // namespace agents
