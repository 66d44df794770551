// The model screens: ModelLibrary, MyModels, ModelPage:<model id>, and the
// component agent-settings (the agent settings section over the store's
// recommendation, copying through the clipboard port).
#include <QVBoxLayout>
#include <QWidget>

#include "agents/agent_settings_section.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "models/model_library.h"
#include "models/model_page.h"
#include "models/my_models.h"
#include "page_registry.h"
#include "store/daily_model.h"

namespace {

// Builds the section from the store's current recommendation and hands it a new one on each change
// the store reports. Copied text goes to the ports, which must outlive the page because the
// callback holds them by reference.
QWidget* makeAgentSettingsPage(page_harness::StoreParts& store, kit::Ports& ports) {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 16, 20, 16);
  auto* section = new agents::AgentSettingsSection(
      store.agentSettings(), [&ports](const std::string& text) { ports.copyToClipboard(kit::qs(text)); },
      page);
  column->addWidget(section);
  // Takes up the spare height, so the section stays at the top of a tall window.
  column->addStretch(1);
  // Captures the bare section pointer, so it may run only while the section exists.
  store.onChanged(section, [&store, section] { section->setRecommendation(store.agentSettings()); });
  page->setMinimumSize(560, 320);
  return page;
}

const page_harness::PageRegistration agentSettingsPage{{
    QStringLiteral("agent-settings"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      return makeAgentSettingsPage(store, ports);
    },
    {QString()},
    false,
    true,
}};

const page_harness::PageRegistration libraryPage{{
    QStringLiteral("ModelLibrary"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      auto* page = new models::ModelLibrary(store, ports);
      // Without --size the page opens at least this large; the layout check resets the minimum to
      // zero and uses the window's size.
      page->setMinimumSize(900, 560);
      return page;
    },
}};

const page_harness::PageRegistration myModelsPage{{
    QStringLiteral("MyModels"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      auto* page = new models::MyModels(store, ports);
      page->setMinimumSize(760, 560);
      return page;
    },
}};

// The argument is the model id, passed on as UTF-8. With the single sample "m", --all-pages
// renders this page once, as ModelPage:m.
const page_harness::PageRegistration modelPage{{
    QStringLiteral("ModelPage"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      auto* page = new models::ModelPage(store, ports, kit::utf8(arg));
      page->setMinimumSize(980, 680);
      return page;
    },
    {QStringLiteral("m")},
}};

}  // namespace
