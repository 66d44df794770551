// The model detail page and its parts:
//   --page ModelDetail:<id>     the detail page of that model, as the main window shows it
//   --page model-actions:<id>   the action row of that model's detail page
//   --page plan-facts:<id>      the plan facts of the fixture's plan of that model (nothing without one)
#include <QVBoxLayout>

#include "kit/text.h"
#include "models/model_actions.h"
#include "models/model_detail.h"
#include "models/plan_facts.h"
#include "page_registry.h"
#include "store/daily_model.h"
#include "store/models_state.h"

namespace {

QWidget* planFactsPage(page_harness::StoreParts& store, kit::Ports&, const QString& arg) {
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
    false,
    true,
}};

const page_harness::PageRegistration modelActions{{
    QStringLiteral("model-actions"),
    [](page_harness::StoreParts& store, kit::Ports&, const QString& arg) -> QWidget* {
      // A frame around the row: without a row in the fixture it has no button and no size.
      auto* page = new QWidget;
      auto* column = new QVBoxLayout(page);
      column->addWidget(new models::ModelActionRow(store, kit::utf8(arg), page));
      page->setMinimumSize(320, 48);
      return page;
    },
    {QStringLiteral("m")},
    false,
    true,
}};

const page_harness::PageRegistration modelDetail{{
    QStringLiteral("ModelDetail"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      auto* page = new models::ModelDetail(store, ports, kit::utf8(arg));
      page->setMinimumSize(1100, 760);
      return page;
    },
    {QStringLiteral("m")},
}};

}  // namespace
