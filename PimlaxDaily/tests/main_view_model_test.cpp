/*
 * Checks the decisions behind the main window without drawing it: which screen and panel page to
 * show, how tall the panel is, what the toolbar offers and what the load alert says. For routing,
 * a selection string is parsed and then resolved against a RoutingFacts object that refers to the
 * fixture's configurations, GPUs and model rows. The other tests pass plain values to functions in
 * pages and compare the results, mostly through small tables of cases. Texts that depend on the
 * language are read inside a LanguageScope.
 */
#include "pages/main_view_model.h"

#include <gtest/gtest.h>

#include <map>

#include "language_scope.h"

namespace {

// A store with one LLM configuration "c", one ComfyUI configuration "comfy", one GPU and three
// model rows: unregistered, registered Metal, registered external-GPU.
class MainViewRouting : public ::testing::Test {
 protected:
  // The facts keep pointers to the fixture's vectors and a lambda that captures this, so they are
  // valid only while the fixture lives. Rows that a test adds later are seen without setting up
  // the facts again.
  MainViewRouting() {
    GPUDevice gpu;
    gpu.device_id = "pci:1002:7551:0000:03:00.0";
    GPUDevice node;
    node.device_id = "rpc:studio";
    // The rows hold "hip-model" twice, registered first and unregistered second, so that a lookup
    // has to settle which one counts.
    gpus = {gpu, node};
    rows = {row("file:/m/a.gguf", false, false), row("metal-model", true, true),
            row("hip-model", true, false), row("hip-model", false, false)};
    // An unknown name yields nullopt, which is how routing can tell a missing configuration from
    // one that has a model.
    facts.configModel = [this](const std::string& name) -> std::optional<std::string> {
      auto found = configs.find(name);
      if (found == configs.end()) return std::nullopt;
      return found->second;
    };
    facts.isComfy = [](const std::string& name) { return name == "comfy"; };
    facts.gpuCollection = &gpus;
    facts.rows = &rows;
  }

  static ModelRow row(std::string id, bool registered, bool metal) {
    ModelRow made;
    made.id = std::move(id);
    made.registered = registered;
    made.metal = metal;
    return made;
  }

  // The third configuration bears the same text as the library page's selection, to show that the
  // two do not get mixed up.
  std::map<std::string, std::string> configs{{"c", "hip-model"}, {"comfy", "sd"}, {"◆library", "hip-model"}};
  std::vector<GPUDevice> gpus;
  std::vector<ModelRow> rows;
  pages::RoutingFacts facts;
};

TEST_F(MainViewRouting, SelectionsFindTheirPageFirstMatchWinning) {
  using pages::PanelPage;
  struct Case {
    std::string selection;
    PanelPage page;
    std::string argument;
    std::string identity;
  };
  // Only the prefix is cut off, so a GPU id keeps its own colons: "◆gpu:rpc:studio" gives the
  // argument "rpc:studio". The identity remains the full selection text even when no page is
  // found. An image engine needs no entry in the facts, and even an empty name reaches its page.
  const std::vector<Case> cases{
      {"◆config:c", PanelPage::configDetail, "c", "◆config:c"},
      {"◆config:comfy", PanelPage::none, "", "◆config:comfy"},      // an image configuration
      {"◆config:missing", PanelPage::none, "", "◆config:missing"},  // no model for the name
      {"◆config:", PanelPage::none, "", "◆config:"},
      {"◆gpu:pci:1002:7551:0000:03:00.0", PanelPage::gpuPage, "pci:1002:7551:0000:03:00.0",
       "◆gpu:pci:1002:7551:0000:03:00.0"},
      {"◆gpu:rpc:studio", PanelPage::gpuPage, "rpc:studio", "◆gpu:rpc:studio"},  // a node's placeholder
      {"◆gpu:pci:gone", PanelPage::none, "", "◆gpu:pci:gone"},
      {"◆image:i2p", PanelPage::imageEnginePage, "i2p", "◆image:i2p"},
      {"◆image:", PanelPage::imageEnginePage, "", "◆image:"},
      {"◆library", PanelPage::modelLibrary, "", "◆library"},
      {"file:/m/a.gguf", PanelPage::modelDetail, "file:/m/a.gguf", "file:/m/a.gguf"},
      {"metal-model", PanelPage::modelDetail, "metal-model", "metal-model"},
      {"hip-model", PanelPage::modelPage, "hip-model", "hip-model"},  // the first row with the id wins
      {"◆configs", PanelPage::configPanel, "", "◆configs"},
      {"◆models", PanelPage::myModels, "", "◆models"},
      {"absent-model", PanelPage::none, "", "absent-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    const auto selection = pages::Selection::parse(c.selection);
    // The parse result is optional and is dereferenced on the next line, so a failed parse has to
    // end the test here.
    ASSERT_TRUE(selection);
    const pages::PanelChoice choice = pages::panelPage(*selection, facts);
    EXPECT_EQ(choice.page, c.page);
    EXPECT_EQ(choice.argument, c.argument);
    EXPECT_EQ(choice.identity, c.identity);
  }
}

TEST_F(MainViewRouting, ARowNamedLikeAPageNeverTakesThatPage) {
  // These ids equal the texts of two page selections. The typed selections below must still reach
  // the pages instead of the new rows.
  rows.push_back(row("◆configs", false, false));
  rows.push_back(row("◆library", false, false));
  EXPECT_EQ(pages::panelPage(pages::Selection::configs(), facts).page, pages::PanelPage::configPanel);
  EXPECT_EQ(pages::panelPage(pages::Selection::library(), facts).page, pages::PanelPage::modelLibrary);
  // A configuration named like a page is still that configuration.
  EXPECT_EQ(pages::panelPage(pages::Selection::config("◆library"), facts).page,
            pages::PanelPage::configDetail);
  // The dashboard is not a panel page, so the answer is none.
  EXPECT_EQ(pages::panelPage(pages::Selection::dashboard(), facts).page, pages::PanelPage::none);
}

TEST(MainViewScreens, TheRuntimeThenTheImageSwitchDecideTheScreen) {
  using pages::MainScreen;
  struct Case {
    bool runtime, showImages, comfyEnabled;
    MainScreen screen;
  };
  // A missing runtime outranks the other two switches, as the first row shows. After that, images
  // need both showImages and comfyEnabled; if either is off, the dashboard is shown.
  for (const Case& c : std::vector<Case>{{false, true, true, MainScreen::setup},
                                         {true, true, true, MainScreen::images},
                                         {true, true, false, MainScreen::dashboard},
                                         {true, false, true, MainScreen::dashboard}}) {
    SCOPED_TRACE(testing::Message() << c.runtime << c.showImages << c.comfyEnabled);
    EXPECT_EQ(pages::mainScreen(c.runtime, c.showImages, c.comfyEnabled), c.screen);
  }
  EXPECT_TRUE(pages::onDashboard(std::nullopt));
  EXPECT_TRUE(pages::onDashboard(pages::Selection::dashboard()));
  EXPECT_FALSE(pages::onDashboard(pages::Selection::configs()));
  // A model whose id happens to be "dashboard" is still a model selection.
  EXPECT_FALSE(pages::onDashboard(pages::Selection::model("dashboard")));
}

TEST(MainViewPanel, HeightFollowsTheStoredValueWithinTheArea) {
  struct Case {
    double stored, available, shown;
  };
  // The rows fit a ceiling of the available height minus 240 and a floor of 220, with the floor
  // winning. For 900 in 1000 the ceiling is 760. For 480 in 460 it is 220, and in 400 it would be
  // 160, so the floor gives 220. The pair 720 and 719 marks the point where 480 stops fitting.
  for (const Case& c : std::vector<Case>{{480, 400, 220},
                                         {1400, 400, 220},
                                         {100, 400, 220},
                                         {480, 1000, 480},
                                         {900, 1000, 760},
                                         {100, 1000, 220},
                                         {480, 460, 220},
                                         {480, 720, 480},
                                         {480, 719, 479}}) {
    SCOPED_TRACE(testing::Message() << c.stored << " in " << c.available);
    EXPECT_DOUBLE_EQ(pages::panelHeight(c.stored, c.available), c.shown);
  }
}

TEST(MainViewPanel, DragsAreUnlimitedUntilTheirEnd) {
  struct Case {
    double start, dy, during, stored;
  };
  // Dragging up has a negative dy and makes the panel taller: 480 with -100 gives 580. During the
  // drag 80 and 2000 are passed through as they are; the end brings them to 220 and 1400, the
  // limits for the stored value.
  for (const Case& c : std::vector<Case>{
           {480, -100, 580, 580}, {480, 400, 80, 220}, {480, -1520, 2000, 1400}, {220, 0, 220, 220}}) {
    SCOPED_TRACE(testing::Message() << c.start << " by " << c.dy);
    const double during = pages::panelHeightDuringDrag(c.start, c.dy);
    EXPECT_DOUBLE_EQ(during, c.during);
    EXPECT_DOUBLE_EQ(pages::panelHeightAtDragEnd(during), c.stored);
  }
  // The distance counts in both directions together and must reach 10. A move of 6 and -7 is about
  // 9.2 long and does not start a drag, while 8 and 6 is exactly 10 and does.
  EXPECT_FALSE(pages::panelDragStarts(0, 9.9));
  EXPECT_FALSE(pages::panelDragStarts(6, -7));
  EXPECT_TRUE(pages::panelDragStarts(0, -10));
  EXPECT_TRUE(pages::panelDragStarts(8, 6));
}

TEST(MainViewToolbar, ThePickerOnlyWhileImagesAreOffered) {
  const pages::Toolbar with = pages::toolbar(true);
  EXPECT_TRUE(with.picker);
  EXPECT_EQ(with.pickerSegments, (std::vector<std::string>{"ダッシュボード", "画像生成"}));
  EXPECT_EQ(with.pickerWidth, 240);
  const pages::Toolbar without = pages::toolbar(false);
  EXPECT_FALSE(without.picker);
  EXPECT_TRUE(without.pickerSegments.empty());
  using pages::ToolbarAction;
  const std::vector<pages::ToolbarButton> buttons{
      {"square.stack", "構成", ToolbarAction::showConfigs},
      {"books.vertical", "モデルライブラリ", ToolbarAction::showLibrary},
      {"arrow.clockwise", "更新（モデル・構成・GPU）", ToolbarAction::refresh},
      {"gearshape", "設定", ToolbarAction::openSettings},
  };
  // The four buttons and their order do not depend on whether the picker is there.
  EXPECT_EQ(with.buttons, buttons);
  EXPECT_EQ(without.buttons, buttons);
}

TEST(MainViewLoadRequest, TheAlertNamesTheConfigurationAndTheClientVerbatim) {
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> client;
    std::string title, message, load, cancel;
  };
  // The client's text must arrive unchanged: the angle brackets are not escaped, and the "%@"
  // inside "%@ agent" is not taken for a marker to fill. Without a client, the whole first line of
  // the message is left out.
  const std::vector<Case> cases{
      {"ja", "<b>x</b>", "API から構成「c&d」が要求されました",
       "要求元: <b>x</b>\n今の LLM を止めて「c&d」を Load "
       "します。読み込みが終わってから、アプリでもう一度送ってください。",
       "Load して入れ替える", "キャンセル"},
      {"ja", std::nullopt, "API から構成「c&d」が要求されました",
       "今の LLM を止めて「c&d」を Load します。読み込みが終わってから、アプリでもう一度送ってください。",
       "Load して入れ替える", "キャンセル"},
      {"en", "%@ agent", "The API asked for configuration “c&d”",
       "Requested by: %@ agent\nThis stops the current LLM and loads “c&d”. When it has loaded, send again "
       "from "
       "the app.",
       "Load and switch", "Cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language.value_or("-") + " " + c.client.value_or("-"));
    // The scope must exist before the alert is made, because the alert's texts are looked up in
    // the language current at that moment.
    LanguageScope language(c.language);
    const pages::LoadRequestAlert alert = pages::loadRequestAlert({"r", "c&d", c.client});
    EXPECT_EQ(alert.title, c.title);
    EXPECT_EQ(alert.message, c.message);
    EXPECT_EQ(alert.loadButton, c.load);
    EXPECT_EQ(alert.cancelButton, c.cancel);
  }
}

}  // namespace
