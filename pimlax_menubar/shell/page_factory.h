#pragma once

#include "pages/main_view_model.h"
#include "store/store_parts.h"

class QWidget;

namespace kit {
class Ports;
}

namespace shell {

// The page the bottom panel hosts for a choice of the routing; nullptr for the empty panel.
QWidget* makePanelPage(const store::Parts& store, kit::Ports& ports, const pages::PanelChoice& choice);

// What fills the window for each screen (the dashboard under its panel).
QWidget* makeSetupView(const store::Parts& store, kit::Ports& ports);
QWidget* makeImageScreen(const store::Parts& store, kit::Ports& ports);
QWidget* makeDashboardView(const store::Parts& store, kit::Ports& ports);

}  // namespace shell
