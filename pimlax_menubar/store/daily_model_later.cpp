#include "store/daily_model.h"

// Entry points whose work lands with the store's later parts: they keep their
// final signatures and do nothing yet.

void DailyModel::loadGPUs(bool, double) {}
void DailyModel::reloadModels(bool, double) {}
void DailyModel::loadPlan(const std::string&, bool, bool, double, std::function<void()>) {}
void DailyModel::reconcileNativeSelection(bool) {}
bool DailyModel::configOnline(const std::string&) const { return false; }
bool DailyModel::configRunning(const std::string&) const { return false; }
