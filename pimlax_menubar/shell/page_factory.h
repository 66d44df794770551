#pragma once

#include "pages/main_view_model.h"

class QWidget;

namespace store {
class DailyModel;
}  // namespace store

namespace kit {
class Ports;
}

namespace shell {

// The page the bottom panel hosts for a choice of the routing; nullptr for the empty panel.
QWidget* makePanelPage(store::DailyModel& store, kit::Ports& ports, const pages::PanelChoice& choice);

// What fills the window for each screen (the dashboard under its panel).
QWidget* makeSetupView(store::DailyModel& store, kit::Ports& ports);
QWidget* makeImageScreen(store::DailyModel& store, kit::Ports& ports);
QWidget* makeDashboardView(store::DailyModel& store, kit::Ports& ports);

}  // namespace shell
