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
#include "store/daily_model.h"

namespace shell {

// The pages themselves come with their own screens; until then each is a named stand-in.
QWidget* makePanelPage(store::DailyModel& store, kit::Ports& ports, const pages::PanelChoice& choice) {
  if (choice.page == pages::PanelPage::none) return nullptr;
  if (choice.page == pages::PanelPage::imageEnginePage)
    return new images::ImageEnginePage(store, ports, kit::qs(choice.argument));
  if (choice.page == pages::PanelPage::modelLibrary) return new models::ModelLibrary(store, ports);
  if (choice.page == pages::PanelPage::myModels) return new models::MyModels(store, ports);
  if (choice.page == pages::PanelPage::modelPage) return new models::ModelPage(store, ports, choice.argument);
  if (choice.page == pages::PanelPage::configPanel) return new configurations::ConfigPanel(store, ports);
  if (choice.page == pages::PanelPage::configDetail)
    return new configurations::ConfigDetail(store, store, store, ports, choice.argument);
  if (choice.page == pages::PanelPage::gpuPage)
    return new dashboard::GPUPage(store, store, ports, choice.argument);
  if (choice.page == pages::PanelPage::modelDetail)
    return new models::ModelDetail(store, ports, choice.argument);
  return new Placeholder(kit::qs(pages::pageName(choice.page)), kit::qs(choice.argument));
}

QWidget* makeSetupView(store::DailyModel& store, kit::Ports& ports) {
  return new MetalSetupView(store, ports);
}

QWidget* makeImageScreen(store::DailyModel& store, kit::Ports& ports) {
  return new images::ImageScreen(store, ports);
}

QWidget* makeDashboardView(store::DailyModel& store, kit::Ports& ports) {
  return new dashboard::DashboardView(store, store, ports);
}

}  // namespace shell
