#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/model_row.h"
#include "loading/load_request.h"
#include "look/panel_height.h"
#include "pages/selection.h"
#include "placement/gpu_device.h"

// What the main window decides: which screen fills it, which page its bottom panel hosts, how high
// that panel stands, which toolbar items it offers and what the load-request alert says.
namespace pages {

// The whole window: no runtime yet, the image screen, or the dashboard (with or without a panel).
enum class MainScreen { setup, images, dashboard };

MainScreen mainScreen(bool hasRuntime, bool showImages, bool comfyEnabled);

// True for no selection and for the dashboard: no panel at all.
bool onDashboard(const std::optional<Selection>& selection);

enum class PanelPage {
  none,  // an empty panel
  configDetail,
  gpuPage,
  imageEnginePage,
  modelLibrary,
  modelDetail,
  modelPage,
  configPanel,
  myModels,
};

// The page a selection hosts. A page is made anew whenever `identity` (or the page) changes.
struct PanelChoice {
  PanelPage page = PanelPage::none;
  std::string argument;  // the configuration name, device id, engine id or model id
  std::string identity;
  friend bool operator==(const PanelChoice&, const PanelChoice&) = default;
};

// The store's answers the routing reads.
struct RoutingFacts {
  std::function<std::optional<std::string>(const std::string&)> configModel;
  std::function<bool(const std::string&)> isComfy;
  const std::vector<GPUDevice>* gpuCollection = nullptr;
  const std::vector<ModelRow>* rows = nullptr;
};

// The page of a selection that is not on the dashboard: an item the store does not know gives the
// empty panel.
PanelChoice panelPage(const Selection& selection, const RoutingFacts& facts);

// The page's name, as placeholders and the page harness call it ("ConfigDetail"); empty for none.
std::string_view pageName(PanelPage page);

enum class ToolbarAction { showConfigs, showLibrary, refresh, openSettings };

struct ToolbarButton {
  std::string symbol;
  std::string help;  // a text key
  ToolbarAction action;
  friend bool operator==(const ToolbarButton&, const ToolbarButton&) = default;
};

struct Toolbar {
  bool picker = false;                      // the dashboard / image-generation switch
  std::vector<std::string> pickerSegments;  // text keys, false first
  int pickerWidth = 240;
  std::vector<ToolbarButton> buttons;  // in order, at the trailing end
};

Toolbar toolbar(bool comfyEnabled);

// The alert for a configuration an API client asked to load, in the language shown now.
struct LoadRequestAlert {
  std::string title;
  std::string message;
  std::string loadButton;    // the default button
  std::string cancelButton;  // Escape
};

LoadRequestAlert loadRequestAlert(const LoadRequest& request);

}  // namespace pages
