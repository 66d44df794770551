#pragma once

#include <functional>
#include <string>

#include "pages/dashboard_records.h"

namespace dashboard {

// What the diagram's clicks call; the three last ones are optional and show
// their controls only when set.
struct DiagramActions {
  std::function<void(const std::string& id)> select;
  std::function<void(const pages::DashboardWorkload& work)> eject;
  std::function<void()> addNode;
  std::function<void()> toggleCollapse;
  std::function<void(const std::string& deviceId)> toggleGPU;
};

}  // namespace dashboard
