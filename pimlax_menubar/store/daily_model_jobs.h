#pragma once

// The background-job helper of the image, settings and ComfyUI files: `work`
// runs on the store's executor with its stop token, `done` gets the result
// back on the main thread, in the order results are posted. A stopped store
// drops the result.

#include "runtime/run_cli.h"
#include "store/daily_model.h"

template <class Work, class Done>
void DailyModel::job(Work work, Done done) {
  assertMainThread();
  ++jobsInFlight_;
  executor_.post([this, work = std::move(work), done = std::move(done)](std::stop_token stop) mutable {
    auto result = work(stop);
    if (stop.stop_requested()) return;
    QMetaObject::invokeMethod(
        this,
        [this, done = std::move(done), result = std::move(result)]() mutable {
          --jobsInFlight_;
          done(std::move(result));
        },
        Qt::QueuedConnection);
  });
}

namespace store_jobs {

inline CancelHook cancelHook(const std::stop_token& stop) {
  return [stop] { return stop.stop_requested(); };
}

}  // namespace store_jobs
