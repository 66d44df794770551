// The image engines' pages: ImageEnginePage:<id> and the component engine-detail:<id>, an
// EngineDetail in a grouped form with the store's image status (empty without one).
#include <QScrollArea>
#include <QVBoxLayout>

#include "images/engine_detail.h"
#include "images/image_engine_page.h"
#include "kit/form_kit.h"
#include "page_registry.h"
#include "store/daily_model.h"

namespace {

const QStringList engineIds{QStringLiteral("sd"), QStringLiteral("qwen"), QStringLiteral("torch"),
                            QStringLiteral("i2p")};

const page_harness::PageRegistration enginePage{{
    QStringLiteral("ImageEnginePage"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      auto* page = new images::ImageEnginePage(store, ports, arg);
      page->setMinimumSize(1100, 640);
      return page;
    },
    engineIds,
}};

const page_harness::PageRegistration engineDetail{{
    QStringLiteral("engine-detail"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      auto* area = new QScrollArea;
      area->setWidget(kit::form::formColumn({new images::EngineDetail(store, ports, arg)}));
      area->setWidgetResizable(true);
      area->setFrameShape(QFrame::NoFrame);
      area->setMinimumSize(640, 820);
      return area;
    },
    // The image screen's engine tab shows one of the image choices; Image to Prompt has a page only.
    {QStringLiteral("sd"), QStringLiteral("qwen"), QStringLiteral("torch")},
    false,
    true,
}};

}  // namespace
