#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTimer>

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "store/daily_model.h"
#include "store/status_state.h"
#include "temp_dir.h"

// A temporary folder with the store's user defaults in an INI file.
struct StoreFolder {
  TempDir dir;
  std::unique_ptr<QSettings> settings =
      std::make_unique<QSettings>(QString::fromStdString(dir / "settings.ini"), QSettings::IniFormat);

  store::DailyModel::Dependencies dependencies(Environment environment = {}) const {
    store::DailyModel::Dependencies deps;
    deps.settings = settings.get();
    deps.tickIntervalMs = 0;
    deps.environment = std::move(environment);
    return deps;
  }

  // Writes the defaults, then reads them back as a new start would.
  void reopen() {
    settings->sync();
    settings =
        std::make_unique<QSettings>(QString::fromStdString(dir / "settings.ini"), QSettings::IniFormat);
  }
};

// Runs the event loop until `done` holds or about `limitMs` passed. The
// limit only counts when a test fails: it is wide for a loaded machine and
// for the sanitizers' builds, where the service and every run are slower.
inline bool spinUntil(const std::function<bool()>& done, int limitMs = 60000) {
  QElapsedTimer clock;
  clock.start();
  // The loop sleeps until an event comes; the tick wakes it to look at `done`
  // again, so waiting costs no CPU that the service and the runs need.
  QTimer tick;
  tick.start(5);
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// What the store's last status observation left, for a failure's message: a
// reading that failed leaves its error and keeps the older generation.
inline std::string observation(const store::DailyModel& model) {
  auto generation = model.statusGeneration();
  return "status error: " + model.statusError().value_or("none") +
         "; service error: " + model.serviceError().value_or("none") + "; status generation " +
         (generation ? std::to_string(*generation) : "none") + " of " +
         std::to_string(model.observationGeneration());
}

// Waits until `settled` holds with the status read without an error since the
// last change the store observed (and, where a service runs, with the service
// answering). The application's timer reads the status again every few
// seconds; a test's store has no timer, so a reading that failed on a loaded
// machine is taken again here, a few times, each failure printed.
inline bool settledOnACurrentStatus(store::DailyModel& model, bool serviceRuns,
                                    const std::function<bool()>& settled) {
  auto current = [&] {
    return !model.statusError() && (!serviceRuns || !model.serviceError()) &&
           model.statusGeneration() == model.observationGeneration();
  };
  for (int reading = 0; reading < 3; ++reading) {
    if (!spinUntil(settled)) return false;
    if (current()) return true;
    std::cerr << "reading the status again after " << observation(model) << "\n";
    model.refresh(30);
  }
  return spinUntil(settled) && current();
}
