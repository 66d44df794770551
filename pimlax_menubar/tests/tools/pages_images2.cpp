// The image screen as the main window shows it while image generation is on; the argument, when
// given, is the tab it opens on ("use" or "nodes"), as the user defaults keep it.
#include <QSettings>

#include "images/image_screen.h"
#include "page_registry.h"
#include "store/daily_model.h"

namespace {

const page_harness::PageRegistration imageScreen{{
    QStringLiteral("ImageScreen"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& tab) -> QWidget* {
      // Only this screen opens on the tab: the stored one is put back for the pages after it.
      const QString key = QStringLiteral("imagePage");
      const QVariant stored = store.settings().value(key);
      if (!tab.isEmpty()) store.settings().setValue(key, tab);
      auto* screen = new images::ImageScreen(store, ports);
      if (stored.isValid())
        store.settings().setValue(key, stored);
      else
        store.settings().remove(key);
      screen->setMinimumSize(1100, 760);
      return screen;
    },
    {QString(), QStringLiteral("use"), QStringLiteral("nodes")},
}};

}  // namespace
