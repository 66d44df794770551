// The main window: --select TOKEN shows it for that selection.
#include "page_registry.h"
#include "shell/main_window.h"

namespace {

const page_harness::PageRegistration mainWindow{{
    QStringLiteral("main"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      return new MainWindow(store, ports);
    },
    {QStringLiteral("◆dashboard"), QStringLiteral("◆library"), QStringLiteral("◆configs"),
     QStringLiteral("◆models")},
    true,
}};

}  // namespace
