// The model detail page and its parts:
//   --page plan-facts:<id>      the plan facts of the fixture's plan of that model (nothing without one)
#include <QVBoxLayout>

#include "kit/text.h"
#include "models/plan_facts.h"
#include "page_registry.h"
#include "store/daily_model.h"

namespace {

QWidget* planFactsPage(DailyModel& store, kit::Ports&, const QString& arg) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  const auto found = store.plans().find(kit::utf8(arg));
  if (found != store.plans().end()) column->addWidget(new models::PlanFacts(found->second, page));
  column->addStretch(1);
  page->setMinimumWidth(560);
  return page;
}

const page_harness::PageRegistration planFacts{{
    QStringLiteral("plan-facts"),
    planFactsPage,
    {QStringLiteral("m")},
}};

}  // namespace
