#pragma once

#include <stop_token>
#include <utility>

#include "runtime/child_process.h"
#include "store/daily_model.h"
#include "store/queued_call.h"
#include "store/store_env.h"

namespace store {

// Background jobs: every part of the store that reads in the background
// includes this one definition.
template <class Work, class Done>
void DailyModel::background(Work work, Done done) {
  assertMainThread();
  ++jobsInFlight_;
  executor_.post([this, work = std::move(work), done = std::move(done)](std::stop_token stop) mutable {
    auto result = work(stop);
    if (stop.stop_requested()) return;
    queuedCall(this, [this, done = std::move(done), result = std::move(result)]() mutable {
      --jobsInFlight_;
      done(std::move(result));
    });
  });
}

namespace store_jobs {

// A tool run's cancel hook that follows the job's stop token.
inline CancelHook cancelHook(const std::stop_token& stop) {
  return [stop] { return stop.stop_requested(); };
}

}  // namespace store_jobs

}  // namespace store
