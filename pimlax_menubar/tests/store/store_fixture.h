#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>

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
// limit only counts when a test fails: it is wide for a loaded machine.
inline bool spinUntil(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}
