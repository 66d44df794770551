#pragma once

#include "pages/main_view_model.h"

class DailyModel;
class QWidget;

namespace kit {
class Ports;
}

namespace shell {

// The page the bottom panel hosts for a choice of the routing; nullptr for the empty panel.
QWidget* makePanelPage(DailyModel& store, kit::Ports& ports, const pages::PanelChoice& choice);

// What fills the window for each screen (the dashboard under its panel).
QWidget* makeSetupView(DailyModel& store, kit::Ports& ports);
QWidget* makeImageScreen(DailyModel& store, kit::Ports& ports);
QWidget* makeDashboardView(DailyModel& store, kit::Ports& ports);

}  // namespace shell
