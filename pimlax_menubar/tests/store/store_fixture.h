#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTimer>

#include <functional>
#include <memory>

#include "store/daily_model.h"
#include "temp_dir.h"

// A temporary folder with the store's user defaults in an INI file.
struct StoreFolder {
  TempDir dir;
  std::unique_ptr<QSettings> settings =
      std::make_unique<QSettings>(QString::fromStdString(dir / "settings.ini"), QSettings::IniFormat);

  DailyModel::Dependencies dependencies(Environment environment = {}) const {
    DailyModel::Dependencies deps;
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
