/*
 * Shows a plan's facts as a column of labels, which setPlan() throws away and builds anew each
 * time.
 */
#include "models/plan_facts.h"

#include <QVBoxLayout>

#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/text.h"
#include "pages/plan_facts.h"

namespace models {

PlanFacts::PlanFacts(const PlacementPlan& plan, QWidget* parent)
    : QWidget(parent), rows_(new QVBoxLayout(this)) {
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(6);
  setPlan(plan);
}

void PlanFacts::setPlan(const PlacementPlan& plan) {
  // takeAt() returns null once the layout is empty, which ends the loop. Deleting an item does not
  // delete its widget, so both go; otherwise old rows would stay on screen.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto rows = pages::planFactRows(plan);
  empty_ = rows.empty();
  for (const auto& row : rows) {
    if (row.warning) {
      auto* warning = new kit::form::WarningLabel(kit::FontRole::body, this);
      warning->setText(kit::qs(row.value));
      rows_->addWidget(warning);
    } else {
      rows_->addWidget(new kit::LeadingLabeledContent(kit::qs(row.label), kit::qs(row.value), this));
    }
  }
}

}  // namespace models
