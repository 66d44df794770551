#include "store/daily_model.h"

// Entry points whose work lands with the store's later parts: they keep their
// final signatures and do nothing yet.

void DailyModel::newConfig(const std::string&, const std::optional<GPUDevice>&) {}
