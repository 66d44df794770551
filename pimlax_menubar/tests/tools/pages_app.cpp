// The application's own pages: the tray menu (--page tray-menu) and the first-run set-up view
// (--page metal-setup).
#include <QMenu>

#include "page_registry.h"
#include "shell/menu_content.h"
#include "shell/metal_setup_view.h"
#include "store/daily_model.h"

namespace {

const page_harness::PageRegistration trayMenu{{
    QStringLiteral("tray-menu"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      auto* menu = new QMenu;
      menu->setObjectName(QStringLiteral("MenuContent"));
      // Quitting would end the harness before its steps; the item is shown, not wired.
      auto fill = [&store, &ports](QMenu* shown) { shell::fillMenuContent(shown, store, ports, {}); };
      fill(menu);
      // Shown, it follows the store as the application's open menu does.
      shell::fillAsShown(menu, store, fill);
      return menu;
    },
}};

const page_harness::PageRegistration metalSetup{{
    QStringLiteral("metal-setup"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      auto* view = new shell::MetalSetupView(store, ports);
      view->resize(900, 640);
      return view;
    },
}};

}  // namespace
