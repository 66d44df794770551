// The image screen as the main window shows it while image generation is on.
#include "images/image_screen.h"
#include "page_registry.h"

namespace {

const page_harness::PageRegistration imageScreen{{
    QStringLiteral("ImageScreen"),
    [](DailyModel& store, kit::Ports& ports, const QString&) -> QWidget* {
      auto* screen = new images::ImageScreen(store, ports);
      screen->setMinimumSize(1100, 760);
      return screen;
    },
}};

}  // namespace
