// The configuration screens: the panel ConfigPanel, the editor ConfigDetail:<name> and the
// component config-load-button:<name>, one configuration's Load button as the panel shows it.
#include <QHBoxLayout>
#include <QWidget>

#include "configurations/config_detail.h"
#include "configurations/config_load_button.h"
#include "configurations/config_panel.h"
#include "kit/text.h"
#include "page_registry.h"

namespace {

const page_harness::PageRegistration configPanelPage{{
    QStringLiteral("ConfigPanel"),
    [](store::DailyModel& store, kit::Ports& ports, const QString&) -> QWidget* {
      auto* page = new configurations::ConfigPanel(store, ports);
      page->setMinimumSize(760, 520);
      return page;
    },
}};

const page_harness::PageRegistration configDetailPage{{
    QStringLiteral("ConfigDetail"),
    [](store::DailyModel& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      auto* page = new configurations::ConfigDetail(store, ports, kit::utf8(arg));
      page->setMinimumSize(1100, 820);
      return page;
    },
    {QStringLiteral("a")},
}};

const page_harness::PageRegistration configLoadButtonPage{{
    QStringLiteral("config-load-button"),
    [](store::DailyModel& store, kit::Ports&, const QString& arg) -> QWidget* {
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

}  // namespace
