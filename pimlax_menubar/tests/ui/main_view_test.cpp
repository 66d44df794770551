/*
 * Drives a MainView over a prepared test store and checks what the view shows and what it writes
 * back. A test changes the store, lets it settle, then reads the view's screen, panel and page, or
 * the calls recorded by the ports. Input goes the other way: clicks, keys and drags on the widgets
 * end up as a selection, a stored panel height or a recorded call. Closing the panel takes two
 * stages, since its last step waits in the fixture until runSteps lets it go. The store has to
 * settle after a change before the view is read.
 */
#include <QApplication>
#include <QtTest>

#include "configs/settings_objects.h"

#include "kit/bottom_panel.h"
#include "kit/motion.h"
#include "kit/segmented_picker.h"
#include "kit/symbol_button.h"
#include "qt_test_registry.h"
#include "shell/dashboard_area.h"
#include "shell/main_toolbar.h"
#include "shell/main_view.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

// Lets the optional string be a column type in loadRequestAlert_data and be fetched again in the
// test. It has to stand at global scope, ahead of that use.
Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

// Added by open() to the wanted area height, so that the dashboard area itself gets exactly that
// height. panelHeightFollowsTheRule compares the two and fails if the toolbar's real height
// differs.
constexpr int toolbarHeight = 46;

// A store that knows one LLM configuration "c" (of model "hip"), one ComfyUI configuration, one GPU
// and three models, with a runtime runner so the dashboard shows; and a view over it whose delayed
// steps wait in a list until the test runs them.
struct ViewFixture {
  // The order of these members matters: the view works on the store and the ports, so it is
  // declared after them and destroyed before them.
  TestStore store;
  RecordingPorts ports;
  std::unique_ptr<shell::MainView> view;
  std::vector<std::function<void()>> steps;

  // Fills the store before a view exists and settles once at the end, so open() starts from
  // published state.
  ViewFixture() {
    // A runner that cannot start: an action that reaches the runtime fails at once.
    StoreTestAccess(*store).setCli(
        DailyCLI{"/nonexistent/python3", "/nonexistent/pimlax_daily.py", "/nonexistent", false});
    // The ComfyUI configuration goes in through the ConfigStore, while the LLM ones are set below
    // as pairs of name and model. "c2" is there so that a test can move from one configuration
    // page to another.
    ConfigStore configs;
    configs.configurations.emplace(
        "img", Configuration("img", "sd", Configuration::Kind::comfyui, placeholder(), {}));
    StoreTestAccess(*store).setConfigs(configs);
    StoreTestAccess(*store).setNewConfigs({{"c", "hip"}, {"c2", "hip"}});
    GPUDevice gpu;
    // The routing rows repeat this id after "◆gpu:", so a change here has to be made there too.
    gpu.device_id = "pci:1002:7551:0000:03:00.0";
    gpu.backend = "hip";
    StoreTestAccess(*store).setGpus({gpu});
    // One row for each way a model is routed: unregistered and registered Metal both lead to
    // ModelDetail, registered without Metal leads to ModelPage.
    StoreTestAccess(*store).setRows(
        {row("file:/m/a.gguf", false, false), row("mlx", true, true), row("hip", true, false)});
    store.settle();
  }

  // Builds a model row whose title equals its id. The two flags decide which page the model gets.
  static ModelRow row(std::string id, bool registered, bool metal) {
    ModelRow made;
    made.id = std::move(id);
    made.title = made.id;
    made.registered = registered;
    made.metal = metal;
    return made;
  }

  // Makes the view, sized so that its dashboard area is areaHeight high, and shows it. A selection
  // made before this call is already in the store when the view is built.
  shell::MainView& open(int areaHeight = 1000) {
    view = std::make_unique<shell::MainView>(*store, ports);
    // Takes the place of a real timer: the step is kept for runSteps. On a delay other than 300 ms
    // QCOMPARE fails the test and returns from this lambda, so the step is not kept either.
    view->setScheduler([this](int ms, std::function<void()> step) {
      QCOMPARE(ms, 300);
      steps.push_back(std::move(step));
    });
    // Drops the view's own least size, which could otherwise stop the resize below from reaching a
    // small height such as 446.
    view->setMinimumSize(0, 0);
    view->resize(1200, toolbarHeight + areaHeight);
    view->show();
    store.settle();
    return *view;
  }

  // A token as the page harness takes it; nothing for none.
  void select(const std::optional<std::string>& token) {
    // A token that does not parse fails the test here, but QVERIFY2 returns from this helper alone
    // and the calling test runs on.
    const auto selection = token ? pages::Selection::parse(*token) : std::nullopt;
    QVERIFY2(selection || !token, token.value_or("").c_str());
    store->setSelection(selection);
    store.settle();
  }

  // Runs the waiting steps as if their delay had passed. The list is moved out first, so a step
  // that schedules another adds to a fresh list and does not disturb the loop; the new one waits
  // for the next call.
  void runSteps() {
    auto due = std::move(steps);
    steps.clear();
    for (auto& step : due) step();
    store.settle();
  }

  // The object name of the page in the panel. Without a page it is a null string, which compares
  // equal to the empty text used in the data tables.
  QString pageName() const {
    QWidget* page = view->page();
    return page == nullptr ? QString() : page->objectName();
  }
};

}  // namespace

// Qt Test runs the private slots, once per row where a slot has a partner ending in _data. Each
// test builds its own ViewFixture, so no selection, setting or recorded call passes from one to
// the next.
class MainViewTest : public QObject {
  Q_OBJECT
 private slots:
  // The tests read heights and positions straight after a change, without waiting for a movement
  // to end.
  void initTestCase() { kit::setMotionEnabled(false); }

  // A true panel with an empty page means that the selection opens the panel but has no page to
  // put in it. Only the dashboard and no selection at all leave the panel out.
  void routesTheSelection_data() {
    QTest::addColumn<QString>("selection");  // "nil" for none
    QTest::addColumn<bool>("panel");
    QTest::addColumn<QString>("page");  // empty for an empty panel
    QTest::newRow("an LLM configuration") << "◆config:c" << true << "ConfigDetail:c";
    // The store does know this configuration; it is its ComfyUI kind that leaves the panel empty,
    // unlike the unknown one in the next row.
    QTest::newRow("a ComfyUI configuration") << "◆config:img" << true << "";
    QTest::newRow("an unknown configuration") << "◆config:nope" << true << "";
    QTest::newRow("a GPU") << "◆gpu:pci:1002:7551:0000:03:00.0" << true
                           << "GPUPage:pci:1002:7551:0000:03:00.0";
    QTest::newRow("an unknown GPU") << "◆gpu:pci:gone" << true << "";
    QTest::newRow("an image engine") << "◆image:i2p" << true << "ImageEnginePage:i2p";
    QTest::newRow("the library") << "◆library" << true << "ModelLibrary";
    QTest::newRow("an unregistered model") << "file:/m/a.gguf" << true << "ModelDetail:file:/m/a.gguf";
    QTest::newRow("a registered Metal model") << "mlx" << true << "ModelDetail:mlx";
    QTest::newRow("a registered model") << "hip" << true << "ModelPage:hip";
    QTest::newRow("the configurations") << "◆configs" << true << "ConfigPanel";
    QTest::newRow("my models") << "◆models" << true << "MyModels";
    QTest::newRow("an unknown model") << "nope" << true << "";
    QTest::newRow("the dashboard") << "◆dashboard" << false << "";
    QTest::newRow("nothing") << "nil" << false << "";
  }
  // The selection is made before the view, so this checks the first build and not a later change.
  // The last comparison holds for every row: the dashboard stays in place under an open panel.
  void routesTheSelection() {
    QFETCH(QString, selection);
    QFETCH(bool, panel);
    QFETCH(QString, page);
    ViewFixture f;
    f.select(selection == "nil" ? std::nullopt : std::optional<std::string>(selection.toStdString()));
    shell::MainView& view = f.open();
    QCOMPARE(view.screen(), pages::MainScreen::dashboard);
    QCOMPARE(view.panel() != nullptr, panel);
    QCOMPARE(f.pageName(), page);
    QCOMPARE(view.dashboardArea()->dashboard()->objectName(), QStringLiteral("DashboardView"));
  }

  // Compares pages by pointer to tell a kept page from one rebuilt under the same name.
  void pagesAreMadeAnewOnlyForANewIdentity() {
    ViewFixture f;
    f.select("◆config:c");
    f.open();
    // A QPointer turns null when its widget is destroyed, which lets the test see below that the
    // old page is really gone.
    QPointer<QWidget> first = f.view->page();
    kit::BottomPanel* panel = f.view->panel();
    // A change that leaves the choice alone keeps the page and its state.
    StoreTestAccess(*f.store).setOutput("something else");
    // Setting equal rows, and below removing the GPUs, changes the store without touching the
    // chosen configuration.
    StoreTestAccess(*f.store).setRows(f.store->rows());
    StoreTestAccess(*f.store).setGpus({});
    f.store.settle();
    QCOMPARE(f.view->page(), first.data());
    // Another configuration is another page in the same panel.
    f.select("◆config:c2");
    QCOMPARE(f.pageName(), QStringLiteral("ConfigDetail:c2"));
    QCOMPARE(f.view->panel(), panel);
    QApplication::processEvents();
    // A widget released with deleteLater dies when its DeferredDelete event is delivered.
    // processEvents called outside an event loop leaves such events waiting, so they are sent
    // explicitly.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    // The same model id whose row became registered changes pages too.
    f.select("file:/m/a.gguf");
    QCOMPARE(f.pageName(), QStringLiteral("ModelDetail:file:/m/a.gguf"));
    // The selection stays the same text; only the row's registered flag differs. The page must
    // therefore depend on the row's state as well as on the id.
    StoreTestAccess(*f.store).setRows({ViewFixture::row("file:/m/a.gguf", true, false)});
    f.store.settle();
    QCOMPARE(f.pageName(), QStringLiteral("ModelPage:file:/m/a.gguf"));
  }

  // The rows show the order of precedence: a missing runtime wins over the image switch, and the
  // image switch counts only while ComfyUI is enabled.
  void screensFollowTheRuntimeAndImageSwitch_data() {
    QTest::addColumn<bool>("runtime");
    QTest::addColumn<bool>("showImages");
    QTest::addColumn<bool>("comfyEnabled");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("homeUnreadable");
    QTest::newRow("no runtime") << false << true << true << "MetalSetupView" << false;
    // Its settings file is there but cannot be read: the dashboard says why, no set-up is offered.
    QTest::newRow("no runtime, an unreadable home") << false << false << true << "dashboardArea" << true;
    QTest::newRow("images") << true << true << true << "ImageScreen" << false;
    QTest::newRow("images not offered") << true << true << false << "dashboardArea" << false;
    QTest::newRow("dashboard") << true << false << true << "dashboardArea" << false;
  }
  // Starts from a working dashboard with an open panel and then changes the store, so the view has
  // to switch screens while it is showing.
  void screensFollowTheRuntimeAndImageSwitch() {
    QFETCH(bool, runtime);
    QFETCH(bool, showImages);
    QFETCH(bool, comfyEnabled);
    QFETCH(QString, shown);
    QFETCH(bool, homeUnreadable);
    ViewFixture f;
    f.select("◆configs");
    shell::MainView& view = f.open();
    QVERIFY(view.panel() != nullptr);
    // Changed after the view is made: the unpublished runner is read at the next change.
    if (!runtime) StoreTestAccess(*f.store).setCli(std::nullopt);
    StoreTestAccess(*f.store).setHomeUnreadable(homeUnreadable);
    f.store->setComfyEnabled(comfyEnabled);
    f.store->setShowImages(showImages);
    f.store.settle();
    QWidget* body = view.findChild<QWidget*>(QStringLiteral("body"));
    QWidget* visible = nullptr;
    // Only the direct children of the body are the screens. A search through all levels would also
    // find the visible widgets inside the shown screen.
    for (QWidget* child : body->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (child->isVisible()) visible = child;
    QVERIFY(visible != nullptr);
    QCOMPARE(visible->objectName(), shown);
    QCOMPARE(view.toolbar()->isVisible(), true);
  }

  // In an area 1000 high the panel is held between 220 and 760. In one 400 high, both stored
  // heights come out at 220, so the lower limit wins when there is little room.
  void panelHeightFollowsTheRule_data() {
    QTest::addColumn<int>("area");
    QTest::addColumn<QVariant>("stored");  // none: the default
    QTest::addColumn<int>("shown");
    QTest::newRow("400 high, 480 stored") << 400 << QVariant(480.0) << 220;
    QTest::newRow("400 high, 1400 stored") << 400 << QVariant(1400.0) << 220;
    QTest::newRow("1000 high, 480 stored") << 1000 << QVariant(480.0) << 480;
    QTest::newRow("1000 high, 900 stored") << 1000 << QVariant(900.0) << 760;
    QTest::newRow("1000 high, 100 stored") << 1000 << QVariant(100.0) << 220;
    QTest::newRow("1000 high, nothing stored") << 1000 << QVariant() << 480;
    // Settings kept as INI text come back as strings, so "600" has to count as 600. Text that is
    // no number falls back to the default of 480.
    QTest::newRow("1000 high, the INI text of a number") << 1000 << QVariant(QStringLiteral("600")) << 600;
    QTest::newRow("1000 high, not a number") << 1000 << QVariant(QStringLiteral("tall")) << 480;
  }
  void panelHeightFollowsTheRule() {
    QFETCH(int, area);
    QFETCH(QVariant, stored);
    QFETCH(int, shown);
    ViewFixture f;
    // The key is left out altogether for the row that expects the default, and is written before
    // the view is made.
    if (stored.isValid()) f.store.settings().setValue("panelHeight", stored);
    f.select("◆library");
    f.open(area);
    QCOMPARE(f.view->dashboardArea()->height(), area);
    QCOMPARE(f.view->panel()->height(), shown);
    // QRect::bottom() is top plus height minus one, so a panel flush with the lower edge of an
    // area 400 high has its bottom at 399.
    QCOMPARE(f.view->panel()->geometry().bottom(), area - 1);
  }

  // The drag starts from 480 and moving up makes the panel higher: -100 gives 580, while 400 gives
  // 80, which is raised to 220. For -1520 the sum is 2000: the panel shows 760, the most this area
  // allows, but 1400 is stored, so the stored limit does not depend on the area. A move of 9 is
  // too short to count.
  void dragsStoreTheHeight_data() {
    QTest::addColumn<int>("dy");
    QTest::addColumn<int>("shownDuring");
    QTest::addColumn<double>("stored");
    QTest::newRow("up by 100") << -100 << 580 << 580.0;
    QTest::newRow("down by 400") << 400 << 220 << 220.0;
    QTest::newRow("up past the area") << -1520 << 760 << 1400.0;
    QTest::newRow("under 10 points") << -9 << 480 << 480.0;
  }
  void dragsStoreTheHeight() {
    QFETCH(int, dy);
    QFETCH(int, shownDuring);
    QFETCH(double, stored);
    ViewFixture f;
    f.store.settings().setValue("panelHeight", 480.0);
    f.select("◆configs");
    f.open(1000);
    QWidget* bar = f.view->panel()->handleBar();
    const QPoint press(bar->width() / 2, bar->height() / 2);
    const QPointF global = bar->mapToGlobal(QPointF(press));
    QTest::mousePress(bar, Qt::LeftButton, {}, press);
    // Built by hand so that only the global position moves while the local one stays at the press
    // point. The bar travels with the panel it resizes, so the expected heights come out only if
    // the drag is measured globally.
    QMouseEvent move(QEvent::MouseMove, QPointF(press), global + QPointF(0, dy), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(bar, &move);
    QCOMPARE(f.view->panel()->height(), shownDuring);
    // The release lands on the bar where it now is, less far up than the -1520 move went. The 1400
    // of that row must therefore come from the move.
    QTest::mouseRelease(bar, Qt::LeftButton, {}, press);
    QCOMPARE(f.store.settings().value("panelHeight").toDouble(), stored);
    QCOMPARE(f.view->storedPanelHeight(), stored);
  }

  // The last two rows choose another page while the panel is on its way out, and still expect to
  // end on the dashboard.
  void closingReturnsToTheDashboard_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("meanwhile");  // selected while closing; empty for nothing
    QTest::newRow("Escape") << "escape"
                            << "";
    QTest::newRow("close button") << "button"
                                  << "";
    QTest::newRow("click on the dashboard") << "click"
                                            << "";
    QTest::newRow("Escape, then another page") << "escape"
                                               << "◆config:c";
    QTest::newRow("click, then the library") << "click"
                                             << "◆library";
  }
  // Follows one close through both stages: the panel leaves at once, and the selection changes
  // only when the delayed step runs.
  void closingReturnsToTheDashboard() {
    QFETCH(QString, how);
    QFETCH(QString, meanwhile);
    ViewFixture f;
    f.select("◆configs");
    shell::MainView& view = f.open(1000);
    // Key handling that depends on the active window, as shortcuts do, needs the window active
    // before Escape is sent.
    QApplication::setActiveWindow(&view);
    QVERIFY(QTest::qWaitForWindowActive(&view));
    const int shown = view.panel()->height();
    if (how == "escape")
      QTest::keyClick(&view, Qt::Key_Escape);
    else if (how == "button")
      QTest::mouseClick(view.panel()->closeButton(), Qt::LeftButton);
    else
      QTest::mouseClick(view.dashboardArea()->dashboard(), Qt::LeftButton, {}, QPoint(40, 40));
    QVERIFY(view.closing());
    QCOMPARE(f.steps.size(), std::size_t{1});
    // Out of sight below the bottom edge, the selection untouched for now.
    QCOMPARE(view.panel()->y(), view.dashboardArea()->height() - shown + shown + 24);
    QCOMPARE(f.store->selection(), std::optional(pages::Selection::configs()));
    // Closing again while closing schedules nothing more.
    view.closePanel();
    QCOMPARE(f.steps.size(), std::size_t{1});
    if (!meanwhile.isEmpty()) {
      // A selection made now must not bring the panel back into sight, and the step below replaces
      // it with the dashboard.
      f.select(meanwhile.toStdString());
      QVERIFY(view.panel()->y() >= view.dashboardArea()->height());
    }
    f.runSteps();
    QCOMPARE(f.store->selection(), std::optional(pages::Selection::dashboard()));
    QVERIFY(!view.closing());
    QVERIFY(view.panel() == nullptr);
  }

  // With no panel open, both a click and a direct closePanel() must leave no step behind. A stray
  // step would later set the selection to the dashboard.
  void clicksOnTheDashboardAloneChangeNothing() {
    ViewFixture f;
    shell::MainView& view = f.open();
    QVERIFY(view.panel() == nullptr);
    QTest::mouseClick(view.dashboardArea()->dashboard(), Qt::LeftButton, {}, QPoint(40, 40));
    view.closePanel();
    QVERIFY(f.steps.empty());
    QVERIFY(!view.closing());
    // A click on the panel itself is not a click on the dashboard.
    f.select("◆configs");
    QTest::mouseClick(view.panel(), Qt::LeftButton, {}, QPoint(40, 100));
    QVERIFY(f.steps.empty());
  }

  // The index is the button's place in the toolbar, so a new or moved button changes these rows.
  // The empty selection of the refresh row is never compared, as the test returns before that.
  void toolbarButtons_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("help");
    QTest::addColumn<QString>("selection");
    QTest::addColumn<QString>("call");
    QTest::newRow("configurations") << 0 << "square.stack"
                                    << "構成"
                                    << "◆configs"
                                    << "";
    QTest::newRow("library") << 1 << "books.vertical"
                             << "モデルライブラリ"
                             << "◆library"
                             << "";
    QTest::newRow("refresh") << 2 << "arrow.clockwise"
                             << "更新（モデル・構成・GPU）"
                             << ""
                             << "";
    QTest::newRow("settings") << 3 << "gearshape"
                              << "設定"
                              << "◆dashboard"
                              << "SETTINGS ";
  }
  void toolbarButtons() {
    QFETCH(int, index);
    QFETCH(QString, symbol);
    QFETCH(QString, help);
    QFETCH(QString, selection);
    QFETCH(QString, call);
    ViewFixture f;
    f.store->setShowImages(true);  // the image screen: the buttons still only select
    f.store.settle();
    shell::MainView& view = f.open();
    QCOMPARE(view.screen(), pages::MainScreen::images);
    kit::SymbolButton* button = view.toolbar()->buttons().at(static_cast<std::size_t>(index));
    QCOMPARE(button->property("symbol").toString(), symbol);
    QCOMPARE(button->toolTip(), help);
    if (symbol == "arrow.clockwise") return;  // its store calls are the harness's to record
    QTest::mouseClick(button, Qt::LeftButton);
    f.store.settle();
    QCOMPARE(f.store->selection(), pages::Selection::parse(selection.toStdString()));
    QVERIFY(f.store->showImages());  // the buttons never switch screens
    // With no recorded call the join gives an empty text, so the first two rows also prove that
    // those buttons ask nothing of the ports.
    QCOMPARE(f.ports.calls.join("\n"), call);
  }

  // Checks both directions: a click on a segment changes the store, and a change in the store
  // moves the picker. Switching ComfyUI off hides the picker and switching it on shows it again.
  void pickerOnlyWhileImagesAreOffered() {
    ViewFixture f;
    shell::MainView& view = f.open();
    kit::SegmentedPicker* picker = view.toolbar()->picker();
    QVERIFY(picker->isVisible());
    QCOMPARE(picker->width(), 240);
    QCOMPARE(picker->segment(0)->text(), QStringLiteral("ダッシュボード"));
    QCOMPARE(picker->segment(1)->text(), QStringLiteral("画像生成"));
    QCOMPARE(picker->current(), 0);
    QTest::mouseClick(picker->segment(1), Qt::LeftButton);
    f.store.settle();
    QVERIFY(f.store->showImages());
    QCOMPARE(view.screen(), pages::MainScreen::images);
    f.store->setShowImages(false);
    f.store.settle();
    QCOMPARE(picker->current(), 0);
    f.store->setComfyEnabled(false);
    f.store.settle();
    QVERIFY(!picker->isVisible());
    f.store->setComfyEnabled(true);
    f.store.settle();
    QVERIFY(picker->isVisible());
  }

  // The client's name contains markup and the expected message repeats it unchanged. An answer is
  // the index of a button: 0 loads, 1 cancels.
  void loadRequestAlert_data() {
    QTest::addColumn<std::optional<std::string>>("client");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("message");
    const QString load =
        "今の LLM を止めて「c」を Load します。読み込みが終わってから、アプリでもう一度送ってください。";
    QTest::newRow("load, with a client")
        << std::optional<std::string>("<b>x</b>") << 0 << "要求元: <b>x</b>\n" + load;
    QTest::newRow("cancel, with a client")
        << std::optional<std::string>("<b>x</b>") << 1 << "要求元: <b>x</b>\n" + load;
    QTest::newRow("load, no client") << std::optional<std::string>() << 0 << load;
  }
  void loadRequestAlert() {
    QFETCH(std::optional<std::string>, client);
    QFETCH(int, answer);
    QFETCH(QString, message);
    ViewFixture f;
    shell::MainView& view = f.open();
    // Queued before the request is set, so it is ready when the dialog asks for it.
    f.ports.answers.push_back(answer);
    f.store->setLoadRequest(LoadRequest{"r", "c", client});
    f.store.settle();
    // One recorded line holds the title, the message and the button labels, so a change in any of
    // these texts fails here.
    QCOMPARE(f.ports.calls, QStringList{"DIALOG API から構成「c」が要求されました | " + message +
                                        " | Load して入れ替える, キャンセル"});
    QCOMPARE(f.ports.lastButtons.at(0).role, kit::DialogButton::Role::Default);
    QCOMPARE(f.ports.lastButtons.at(1).role, kit::DialogButton::Role::Cancel);
    QCOMPARE(f.ports.lastDialogParent, view.window());
    // Both answers have to clear the request; one left in the store would raise the dialog again.
    QVERIFY(!f.store->loadRequest());
    // Answered once: the cleared request asks nothing more.
    f.store.settle();
    QCOMPARE(f.ports.calls.size(), 1);
  }

  // Here the request is older than the view, so no change announces it: the view has to look for
  // one when it is made.
  void loadRequestPresentWhenTheViewIsMade() {
    ViewFixture f;
    f.store->setLoadRequest(LoadRequest{"r", "c", std::nullopt});
    f.store.settle();
    f.open();
    QCOMPARE(f.ports.calls.size(), 1);
    QVERIFY(!f.store->loadRequest());
  }
};

// The .moc included after this holds the meta-object code for the Q_OBJECT class above. It is
// needed because the class is defined in a .cpp and not in a header.
ZUNOR_QT_TEST(MainViewTest);
#include "main_view_test.moc"
