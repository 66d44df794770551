/*
 * Gives these entry points fixed results: perform reports a failure, the two configuration queries
 * answer false, and the rest return at once.
 */
#include "store/daily_model.h"

// Entry points whose work lands with the store's later parts: they keep their
// final signatures and do nothing yet.

CommandResult DailyModel::perform(const DailyCLI&, const std::vector<std::string>&,
                                  const std::optional<NativeRuntimeTarget>&, double, const Environment&,
                                  const std::stop_token&) {
  // The non-zero code makes a caller that tests for 0 take its failure path.
  return {-1, "not available yet"};
}

// The completion callback is dropped without being called, so a caller must not wait for it.
void DailyModel::runSequence(std::vector<std::vector<std::string>>, std::optional<NativeRuntimeTarget>,
                             std::optional<std::string>, std::function<void()>) {}

void DailyModel::runDaemon(std::string, std::vector<std::pair<std::string, nlohmann::json>>,
                           std::function<void(bool)>) {}

void DailyModel::loadGPUs(bool, double) {}
void DailyModel::reloadModels(bool, double) {}
void DailyModel::loadPlan(const std::string&, bool, bool, double, std::function<void()>) {}
void DailyModel::loadImage(double) {}
void DailyModel::loadComfy(std::vector<std::string>, double) {}
void DailyModel::reconcileNativeSelection(bool) {}
// False whatever the name, including one that is not configured.
bool DailyModel::configOnline(const std::string&) const { return false; }
bool DailyModel::configRunning(const std::string&) const { return false; }
