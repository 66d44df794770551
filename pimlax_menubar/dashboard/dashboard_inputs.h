#pragma once

#include "pages/dashboard_figures.h"

namespace store {
class StatusStore;
}  // namespace store

namespace dashboard {

// The figures' inputs from the store's published state and queries, read on
// the main thread. The queries hold the store by reference: use the inputs
// only while the store lives, and read them anew on every change.
pages::DashboardInputs readInputs(const store::StatusStore& store);

}  // namespace dashboard
