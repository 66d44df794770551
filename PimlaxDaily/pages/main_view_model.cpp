/*
 * Decides what the main window shows from plain facts: the screen, the page of the panel, the
 * toolbar and the alert for a load request. panelPage goes by the selection's kind and, for a
 * config, GPU or model, first checks that the id still stands for something; otherwise it answers
 * with no page. The functions keep no state, so they can be called again whenever the facts
 * change.
 */
#include "pages/main_view_model.h"

#include <algorithm>

#include "l10n/localized.h"
#include "unicode/shown_names.h"

namespace pages {

namespace {

// The result points into the caller's rows, so it holds only while that vector is unchanged.
const ModelRow* rowWithId(const std::vector<ModelRow>* rows, const std::string& id) {
  if (rows == nullptr) return nullptr;
  auto found = std::find_if(rows->begin(), rows->end(), [&](const ModelRow& row) { return row.id == id; });
  return found == rows->end() ? nullptr : &*found;
}

}  // namespace

// A missing runtime comes before everything else. A wish for the image screen counts only while
// ComfyUI is enabled; otherwise the dashboard shows.
MainScreen mainScreen(bool hasRuntime, bool showImages, bool comfyEnabled) {
  if (!hasRuntime) return MainScreen::setup;
  if (showImages && comfyEnabled) return MainScreen::images;
  return MainScreen::dashboard;
}

bool onDashboard(const std::optional<Selection>& selection) {
  return !selection || selection->kind() == Selection::Kind::dashboard;
}

PanelChoice panelPage(const Selection& selection, const RoutingFacts& facts) {
  const std::string& id = selection.id();
  // The identity goes into every answer, even the one with no page.
  const std::string identity = selection.token();
  switch (selection.kind()) {
    case Selection::Kind::dashboard:
      break;
    case Selection::Kind::config:
      // Either function may be unset. Without configModel no config page opens; without isComfy
      // the config is taken as not being ComfyUI's.
      if (facts.configModel && facts.configModel(id) && !(facts.isComfy && facts.isComfy(id)))
        return {PanelPage::configDetail, id, identity};
      break;
    case Selection::Kind::gpu:
      if (facts.gpuCollection == nullptr) break;
      for (const GPUDevice& device : *facts.gpuCollection)
        if (device.device_id == id) return {PanelPage::gpuPage, id, identity};
      break;
    case Selection::Kind::image:
      return {PanelPage::imageEnginePage, id, identity};
    case Selection::Kind::library:
      return {PanelPage::modelLibrary, {}, identity};
    case Selection::Kind::model:
      if (const ModelRow* row = rowWithId(facts.rows, id)) {
        // Only a registered model that is not a metal one gets the model page; an unregistered or
        // metal row opens the detail page.
        const PanelPage page = !row->registered || row->metal ? PanelPage::modelDetail : PanelPage::modelPage;
        return {page, id, identity};
      }
      break;
    case Selection::Kind::configs:
      return {PanelPage::configPanel, {}, identity};
    case Selection::Kind::models:
      return {PanelPage::myModels, {}, identity};
  }
  return {PanelPage::none, {}, identity};
}

std::string_view pageName(PanelPage page) {
  switch (page) {
    case PanelPage::none:
      return {};
    case PanelPage::configDetail:
      return "ConfigDetail";
    case PanelPage::gpuPage:
      return "GPUPage";
    case PanelPage::imageEnginePage:
      return "ImageEnginePage";
    case PanelPage::modelLibrary:
      return "ModelLibrary";
    case PanelPage::modelDetail:
      return "ModelDetail";
    case PanelPage::modelPage:
      return "ModelPage";
    case PanelPage::configPanel:
      return "ConfigPanel";
    case PanelPage::myModels:
      return "MyModels";
  }
  return {};
}

Toolbar toolbar(bool comfyEnabled) {
  Toolbar bar;
  bar.picker = comfyEnabled;
  // Without ComfyUI there is no choice to make, so the segments stay empty along with the picker
  // flag.
  if (comfyEnabled) bar.pickerSegments = {"ダッシュボード", "画像生成"};
  bar.buttons = {
      {"square.stack", "構成", ToolbarAction::showConfigs},
      {"books.vertical", "モデルライブラリ", ToolbarAction::showLibrary},
      {"arrow.clockwise", "更新（モデル・構成・GPU）", ToolbarAction::refresh},
      {"gearshape", "設定", ToolbarAction::openSettings},
  };
  return bar;
}

LoadRequestAlert loadRequestAlert(const LoadRequest& request) {
  LoadRequestAlert alert;
  // The name and the client come from whoever called the API.
  const std::string name = unicode::shownAsHeld(request.name);
  alert.title = l10n::L("API から構成「%@」が要求されました", name);
  const std::string load = l10n::L(
      "今の LLM を止めて「%@」を Load します。読み込みが終わってから、アプリでもう一度送ってください。",
      name);
  // The client goes on a line of its own above the load text, and is passed through shownAsHeld
  // like the name, since both are outside text.
  alert.message =
      request.client ? l10n::L("要求元: %@", unicode::shownAsHeld(*request.client)) + "\n" + load : load;
  alert.loadButton = l10n::L("Load して入れ替える");
  alert.cancelButton = l10n::L("キャンセル");
  return alert;
}

}  // namespace pages
