/*
 * Turns a routing choice or a screen into a new widget, handing it the stores it works with and
 * the ports. makePanelPage() tests the choice against one page after another, and a page with no
 * branch of its own ends as a Placeholder. The widgets are made without passing a parent, so the
 * caller has to place them in a parent or delete them.
 */
#include "shell/page_factory.h"

#include "configurations/config_detail.h"
#include "configurations/config_panel.h"
#include "dashboard/dashboard_view.h"
#include "dashboard/gpu_page.h"
#include "images/image_engine_page.h"
#include "images/image_screen.h"
#include "kit/text.h"
#include "models/model_detail.h"
#include "models/model_library.h"
#include "models/model_page.h"
#include "models/my_models.h"
#include "shell/metal_setup_view.h"
#include "shell/placeholder.h"

namespace shell {

// The pages themselves come with their own screens; until then each is a named stand-in.
QWidget* makePanelPage(const store::Parts& store, kit::Ports& ports, const pages::PanelChoice& choice) {
  // Tested before the rest: otherwise the empty choice would fall through to the placeholder and
  // the panel would show a page.
  if (choice.page == pages::PanelPage::none) return nullptr;
  if (choice.page == pages::PanelPage::imageEnginePage)
    return new images::ImageEnginePage(store.image, ports, kit::qs(choice.argument));
  if (choice.page == pages::PanelPage::modelLibrary) return new models::ModelLibrary(store.models, ports);
  if (choice.page == pages::PanelPage::myModels) return new models::MyModels(store.models, ports);
  if (choice.page == pages::PanelPage::modelPage)
    return new models::ModelPage(store.models, ports, choice.argument);
  if (choice.page == pages::PanelPage::configPanel)
    return new configurations::ConfigPanel(store.configs, ports);
  if (choice.page == pages::PanelPage::configDetail)
    return new configurations::ConfigDetail(store.configs, store.models, store.agents, ports,
                                            choice.argument);
  if (choice.page == pages::PanelPage::gpuPage)
    return new dashboard::GPUPage(store.status, store.settings, ports, choice.argument);
  if (choice.page == pages::PanelPage::modelDetail)
    return new models::ModelDetail(store.models, ports, choice.argument);
  // A new page needs its branch above this line. Until it has one, its name and argument are shown
  // here.
  return new Placeholder(kit::qs(pages::pageName(choice.page)), kit::qs(choice.argument));
}

// The view keeps references to the shell store and the ports, so both must outlive it.
QWidget* makeSetupView(const store::Parts& store, kit::Ports& ports) {
  return new MetalSetupView(store.shell, ports);
}

QWidget* makeImageScreen(const store::Parts& store, kit::Ports& ports) {
  return new images::ImageScreen(store.image, ports);
}

QWidget* makeDashboardView(const store::Parts& store, kit::Ports& ports) {
  return new dashboard::DashboardView(store.status, store.settings, ports);
}

}  // namespace shell
