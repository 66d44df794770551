#pragma once

#include <QWidget>

#include "placement/placement_plan.h"

class QVBoxLayout;

namespace models {

// The facts of a placement plan the user needs before loading: the Mac memory the load reserves,
// the token limits (or the warning that they are invalid) and the expected speed. Empty for a
// plan that says none of it; the embedding page decides when it is shown.
class PlanFacts : public QWidget {
  Q_OBJECT
 public:
  explicit PlanFacts(const PlacementPlan& plan, QWidget* parent = nullptr);
  // Redraws for another plan, or the same one read again.
  void setPlan(const PlacementPlan& plan);
  // True when the plan gave no row.
  bool isEmpty() const { return empty_; }

 private:
  QVBoxLayout* rows_;
  bool empty_ = true;
};

}  // namespace models
