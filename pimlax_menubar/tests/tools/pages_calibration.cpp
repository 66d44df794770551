// The calibration views:
// --page load-progress shows the "load" object of the fixture's status.
#include <string>

#include <nlohmann/json.hpp>

#include "forms/load_progress_view.h"
#include "page_registry.h"
#include "store/daily_model.h"

namespace {

QWidget* loadProgress(DailyModel& store, kit::Ports&, const QString&) {
  const auto& status = store.status();
  if (!status || !status->load)
    throw page_harness::UsageError("load-progress: the fixture's status has no load");
  auto* view = new LoadProgressView(*status->load);
  view->setMinimumWidth(420);
  return view;
}

const page_harness::PageRegistration loadProgressPage{{
    QStringLiteral("load-progress"),
    loadProgress,
    {},
}};

}  // namespace
