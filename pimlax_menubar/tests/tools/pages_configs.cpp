// The configuration screens: the panel ConfigPanel, the editor ConfigDetail:<name> and the
// component config-load-button:<name>, one configuration's Load button as the panel shows it; and
// the fixture member statusCurrent.
#include <QHBoxLayout>
#include <QSettings>
#include <QVariant>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "configurations/config_detail.h"
#include "configurations/config_load_button.h"
#include "configurations/config_panel.h"
#include "kit/text.h"
#include "page_registry.h"
#include "store/agents_model.h"
#include "store/daily_model.h"
#include "store/status_state.h"
#include "store_test_access.h"

namespace {

// "ConfigPanel:list" shows the panel's list layout, one line per configuration, over any fixture;
// the layout chosen in the settings stays as it was for the pages after it.
const page_harness::PageRegistration configPanelPage{{
    QStringLiteral("ConfigPanel"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      if (!arg.isEmpty() && arg != QLatin1String("list"))
        throw page_harness::UsageError("ConfigPanel: no layout " + arg.toStdString());
      const QString key = QStringLiteral("configLayout");
      const QVariant chosen = store.settings().value(key);
      if (!arg.isEmpty()) store.settings().setValue(key, arg);
      auto* page = new configurations::ConfigPanel(store, ports);
      if (!arg.isEmpty()) {
        if (chosen.isValid())
          store.settings().setValue(key, chosen);
        else
          store.settings().remove(key);
      }
      page->setMinimumSize(760, 520);
      return page;
    },
    {QString(), QStringLiteral("list")},
}};

const page_harness::PageRegistration configDetailPage{{
    QStringLiteral("ConfigDetail"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      auto* page = new configurations::ConfigDetail(store, store, store.agents(), ports, kit::utf8(arg));
      page->setMinimumSize(1100, 820);
      return page;
    },
    {QStringLiteral("a")},
}};

const page_harness::PageRegistration configLoadButtonPage{{
    QStringLiteral("config-load-button"),
    [](page_harness::StoreParts& store, kit::Ports&, const QString& arg) -> QWidget* {
      auto* box = new QWidget;
      auto* row = new QHBoxLayout(box);
      row->addWidget(new configurations::ConfigLoadButton(store, kit::utf8(arg)));
      row->addStretch(1);
      return box;
    },
    {QStringLiteral("a")},
    false,
    true,
}};

// "statusCurrent": true: the fixture's status is the one read in the store's current round, as after
// the service answered, so that the store may start and stop (a page's Load is enabled).
const page_harness::FixtureMemberRegistration configMembers{{
    {"statusCurrent",
     [](const nlohmann::json& value, store::DailyModel& store) {
       if (!value.is_boolean())
         throw page_harness::UsageError("fixture member statusCurrent: not true or false");
       StoreTestAccess(store).setStatusGeneration(
           value.get<bool>() ? std::optional(store.observationGeneration()) : std::nullopt);
     }},
}};

}  // namespace
