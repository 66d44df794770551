// Screens that update in place over the real store filled from the page harness's fixtures: what
// the user is doing (an open combo list, a press, focus and typed text, a scroll position) lives
// through published changes, and a change a page does not show makes no widget on it.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "bench_records.h"
#include "configurations/config_detail.h"
#include "configurations/config_name_title.h"
#include "configurations/config_panel.h"
#include "dashboard/dashboard_view.h"
#include "dashboard/gpu_card.h"
#include "dashboard/gpu_page.h"
#include "dashboard/work_bar.h"
#include "harness_run.h"
#include "images/image_engine_page.h"
#include "images/image_screen.h"
#include "kit/image_form.h"
#include "kit/motion.h"
#include "kit/row_list.h"
#include "models/model_library.h"
#include "models/my_models.h"
#include "qt_test_registry.h"
#include "ui_fixtures.h"

namespace {

using nlohmann::json;

const std::string radeon = "pci:1002:7551:03";

// A store whose actions are only written down, filled from a fixture's published members.
std::unique_ptr<TestStore> fixtureStore(const json& fixture) {
  auto store = std::make_unique<TestStore>(
      [](DailyModel::Dependencies& d) { d.actionHook = [](const std::string&, const json&) {}; });
  for (const auto& name : bench::publishedNames())
    if (fixture.contains(name)) bench::set(**store, name, fixture[name]);
  store->settle();
  return store;
}

json loadingFixture() { return harness_run::readFixture(QStringLiteral("dash_loading")); }

// The load in progress with the image status, its message and the unlisted files of the image
// screens' fixture.
json imageFixture() {
  json fixture = loadingFixture();
  const json images = harness_run::readFixture(QStringLiteral("images"));
  for (const char* name : {"image", "imageMessage", "unregistered"}) fixture[name] = images[name];
  return fixture;
}

// The fixture's status with the load at `percent`: a status refresh during a load.
json loadingStatus(int percent) {
  json status = loadingFixture()["status"];
  status["load"]["percent"] = percent;
  return status;
}

json modelRows(int count) {
  json rows = json::array();
  for (int i = 0; i < count; ++i)
    rows.push_back({{"id", "model-" + std::to_string(1000 + i)},
                    {"title", "Model " + std::to_string(i)},
                    {"subtitle", "GGUF"},
                    {"registered", true},
                    {"supported", true}});
  return rows;
}

json savedConfigurations(int count) {
  json list = json::object();
  for (int i = 0; i < count; ++i)
    list["config-" + std::to_string(100 + i)] = {
        {"model", "m"},
        {"settings", {{"default_max_tokens", 4096}, {"amd_layers", 30}}},
        {"gpus", {{{"device_id", radeon}, {"backend", "hip"}, {"name", "R9700"}}}}};
  return {{"schema", 1}, {"configurations", list}};
}

// The status during the load with `modelGiB` of the model and 1 GiB of KV read on the external GPU.
json loadingStatusWithMemory(double modelGiB) {
  json status = loadingStatus(40);
  status["amd_vram"] = {
      {"model_bytes", modelGiB * 1073741824.0}, {"kv_bytes", 1073741824.0}, {"total_bytes", 34359738368.0}};
  return status;
}

json gpusWithOneMore() {
  json gpus = loadingFixture()["gpus"];
  gpus.push_back({{"backend", "hip"},
                  {"connection_epoch", "1"},
                  {"device_id", "pci:1002:7551:09"},
                  {"memory_bytes", 17179869184LL},
                  {"memory_kind", "VRAM"},
                  {"name", "R9700 B"},
                  {"support", "supported"},
                  {"transport", "pcie"}});
  return gpus;
}

dashboard::GPUCardButton* cardOf(QWidget* view, const std::string& deviceId) {
  for (auto* card : view->findChildren<dashboard::GPUCardButton*>())
    if (card->card().device.device_id == deviceId) return card;
  return nullptr;
}

// What the dashboard's cards and bars draw, by widget: the values they were last given.
std::map<QObject*, QString> paintedValues(QWidget* view) {
  std::map<QObject*, QString> values;
  for (auto* card : view->findChildren<dashboard::GPUCardButton*>())
    values[card] = card->property("paint").toString() + card->toolTip();
  for (auto* bar : view->findChildren<dashboard::WorkBar*>()) {
    values[bar] = bar->property("paint").toString() + bar->toolTip();
    for (auto* eject : bar->findChildren<dashboard::EjectCapsule*>())
      values[bar] += eject->isEnabled() ? QStringLiteral(" eject") : QStringLiteral(" no eject");
  }
  return values;
}

// Counts the paints of the dashboard's cards and bars.
class PaintCounter : public QObject {
 public:
  PaintCounter() { qApp->installEventFilter(this); }
  ~PaintCounter() override { qApp->removeEventFilter(this); }
  std::set<QObject*> painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint &&
        (qobject_cast<dashboard::GPUCardButton*>(watched) || qobject_cast<dashboard::WorkBar*>(watched)))
      painted.insert(watched);
    return false;
  }
};

// "card ID" or "bar ID", as the cases name them.
QStringList namesOf(const std::set<QObject*>& widgets) {
  QStringList names;
  for (QObject* widget : widgets) {
    if (auto* card = qobject_cast<dashboard::GPUCardButton*>(widget))
      names << "card " + QString::fromStdString(card->card().device.device_id);
    if (auto* bar = qobject_cast<dashboard::WorkBar*>(widget))
      names << "bar " + QString::fromStdString(bar->work().id);
  }
  names.sort();
  return names;
}

std::set<QObject*> widgetsUnder(QWidget* page) {
  std::set<QObject*> all;
  for (auto* widget : page->findChildren<QWidget*>()) all.insert(widget);
  return all;
}

}  // namespace

class InPlaceTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { kit::setMotionEnabled(false); }

  void comboListStaysOpenOnTheGPUPage() {
    auto store = fixtureStore(loadingFixture());
    RecordingPorts ports;
    dashboard::GPUPage page(**store, ports, radeon);
    page.resize(900, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto* picker = page.findChild<QComboBox*>(QStringLiteral("modelPicker"));
    QVERIFY(picker);
    const int offered = picker->count();
    picker->showPopup();
    QVERIFY(picker->view()->isVisible());
    json rows = loadingFixture()["rows"];
    for (int i = 1; i <= 10; ++i) {
      bench::set(**store, "status", loadingStatus(40 + i));
      // Half of them register another model too: the open list grows in place.
      if (i % 2 == 0) {
        rows.push_back({{"id", "added-" + std::to_string(i)}, {"title", "Added"}, {"registered", true}});
        bench::set(**store, "rows", rows);
      }
      store->settle();
      QVERIFY2(picker->view()->isVisible(), qPrintable(QStringLiteral("closed after change %1").arg(i)));
      QCOMPARE(page.findChild<QComboBox*>(QStringLiteral("modelPicker")), picker);
    }
    QCOMPARE(picker->count(), offered + 5);
    picker->hidePopup();
    store->settle();
  }

  void aPressOnADashboardCardEndsAsItsClick_data() {
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("value");  // JSON
    QTest::addColumn<bool>("cardChanges");
    QTest::addRow("a refresh it does not show")
        << "status" << QString::fromStdString(loadingStatus(55).dump()) << false;
    QTest::addRow("the card's own figures")
        << "status" << QString::fromStdString(loadingStatusWithMemory(3).dump()) << true;
    QTest::addRow("another GPU comes") << "gpus" << QString::fromStdString(gpusWithOneMore().dump()) << false;
  }
  void aPressOnADashboardCardEndsAsItsClick() {
    QFETCH(QString, property);
    QFETCH(QString, value);
    QFETCH(bool, cardChanges);
    auto store = fixtureStore(loadingFixture());
    RecordingPorts ports;
    dashboard::DashboardView view(**store, ports);
    view.resize(1100, 760);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    store->settle();
    dashboard::GPUCardButton* card = cardOf(&view, radeon);
    QVERIFY(card);
    QPointer<dashboard::GPUCardButton> pressed = card;
    const QString before = card->property("paint").toString();
    QTest::mousePress(card, Qt::LeftButton, {}, card->rect().center());
    bench::set(**store, property.toStdString(), json::parse(value.toStdString()));
    store->settle();
    QVERIFY2(pressed, "the card went from under the press");
    // The new values are on the card under the press already, not held back until the release.
    QCOMPARE(card->property("paint").toString() != before, cardChanges);
    QTest::mouseRelease(card, Qt::LeftButton, {}, card->rect().center());
    store->settle();
    QCOMPARE((*store)->selection(), std::optional<std::string>("◆gpu:" + radeon));
  }

  // The dashboard's cards and bars take new values on the widgets they have: a change makes no widget,
  // sets what it changed and paints only the cards and bars whose values changed.
  void dashboardSetsNewValuesInPlace_data() {
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("value");        // JSON
    QTest::addColumn<QStringList>("changed");  // the cards (device ids) and bars (workload ids) that change
    QTest::addRow("the load reads more memory")
        << "status" << QString::fromStdString(loadingStatusWithMemory(3).dump())
        << QStringList{"card " + QString::fromStdString(radeon), "bar m"};
    QTest::addRow("an image action runs: Eject is disabled") << "imageAction"
                                                             << "\"sd\"" << QStringList{"bar m"};
  }
  void dashboardSetsNewValuesInPlace() {
    QFETCH(QString, property);
    QFETCH(QString, value);
    QFETCH(QStringList, changed);
    json fixture = loadingFixture();
    fixture["status"] = loadingStatusWithMemory(2);
    auto store = fixtureStore(fixture);
    RecordingPorts ports;
    dashboard::DashboardView view(**store, ports);
    view.resize(1100, 760);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    store->settle();
    QCoreApplication::processEvents();
    const auto before = widgetsUnder(&view);
    const auto values = paintedValues(&view);
    changed.sort();
    PaintCounter paints;
    bench::set(**store, property.toStdString(), json::parse(value.toStdString()));
    store->settle();
    QCoreApplication::processEvents();
    QCOMPARE(widgetsUnder(&view), before);
    std::set<QObject*> setAnew;
    for (const auto& [widget, was] : paintedValues(&view))
      if (values.at(widget) != was) setAnew.insert(widget);
    QCOMPARE(namesOf(setAnew).join(", "), changed.join(", "));
    QCOMPARE(namesOf(paints.painted).join(", "), changed.join(", "));
  }

  void typedNameSurvivesAChange() {
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(2);
    auto store = fixtureStore(fixture);
    RecordingPorts ports;
    configurations::ConfigDetail page(**store, ports, "config-100");
    page.resize(1000, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    store->settle();
    auto* title = page.findChild<configurations::ConfigNameTitle*>();
    QVERIFY(title);
    QTest::mouseDClick(title, Qt::LeftButton);
    QPointer<configurations::ConfigNamePopover> popover = title->popover();
    QVERIFY(popover);
    QLineEdit* field = popover->field();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "renamed");
    field->setCursorPosition(3);
    bench::set(**store, "status", loadingStatus(70));
    bench::set(**store, "output", "unrelated");
    store->settle();
    QVERIFY(popover);
    QCOMPARE(field->text(), QStringLiteral("renamed"));
    QCOMPARE(field->cursorPosition(), 3);
    QCOMPARE(QApplication::focusWidget(), field);
  }

  void myModelsKeepTheirScrollWhenAModelComesBelow() {
    json fixture = loadingFixture();
    fixture["rows"] = modelRows(60);
    auto store = fixtureStore(fixture);
    RecordingPorts ports;
    models::MyModels page(**store, ports);
    page.resize(800, 400);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    store->settle();
    QScrollBar* bar = page.list()->verticalScrollBar();
    QVERIFY(bar->maximum() > 300);
    bar->setValue(300);
    kit::RowListModel* rows = page.list()->rowModel();
    const QPersistentModelIndex first = rows->index(rows->rowOf(QStringLiteral("model-1000")));
    QVERIFY(first.isValid());
    QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
    bench::set(**store, "rows", modelRows(61));
    store->settle();
    QCOMPARE(bar->value(), 300);
    // One row came; no row was redrawn or made again.
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(reset.count(), 0);
    QVERIFY(first.isValid());
    QCOMPARE(rows->row(first.row()).key, QStringLiteral("model-1000"));
    QVERIFY(rows->rowOf(QStringLiteral("model-1060")) > first.row());
  }

  // A row's button pressed, the row's values changed by the store, then released: the same button
  // takes the click.
  void aPressOnARowButtonSurvivesItsRowsChange() {
    json fixture = loadingFixture();
    fixture["rows"] = modelRows(3);
    auto store = fixtureStore(fixture);
    RecordingPorts ports;
    models::MyModels page(**store, ports);
    page.resize(800, 400);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTRY_VERIFY(page.list()->viewport()->findChild<QWidget*>(QStringLiteral("model-1001")));
    QPointer<QPushButton> details = page.list()
                                        ->viewport()
                                        ->findChild<QWidget*>(QStringLiteral("model-1001"))
                                        ->findChild<QPushButton*>(QStringLiteral("details"));
    QVERIFY(details);
    QTest::mousePress(details, Qt::LeftButton, {}, details->rect().center());
    json rows = modelRows(3);
    rows[1]["title"] = "Model 1, renamed";
    rows[1]["added"] = true;
    bench::set(**store, "rows", rows);
    store->settle();
    QVERIFY2(details, "the button went from under the press");
    QVERIFY(details->isDown());
    QTest::mouseRelease(details, Qt::LeftButton, {}, details->rect().center());
    QCOMPARE((*store)->selection(), std::optional<std::string>("model-1001"));
  }

  void configurationPanelKeepsItsScrollWhenALoadReorders() {
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(40);
    fixture["recentConfigs"] = json::array({"config-100"});
    auto store = fixtureStore(fixture);
    RecordingPorts ports;
    configurations::ConfigPanel panel(**store, ports);
    panel.resize(700, 400);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    store->settle();
    QScrollBar* bar = panel.list()->verticalScrollBar();
    QVERIFY(bar->maximum() > 200);
    bar->setValue(200);
    QSignalSpy moved(panel.list()->rowModel(), &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(panel.list()->rowModel(), &QAbstractItemModel::modelReset);
    // A Load puts its configuration first among the recent ones.
    bench::set(**store, "recentConfigs", json::array({"config-130", "config-100"}));
    store->settle();
    QCOMPARE(panel.list()->rowModel()->row(0).key, QStringLiteral("config-130"));
    QCOMPARE(moved.count(), 1);
    QCOMPARE(reset.count(), 0);
    QCOMPARE(bar->value(), 200);
  }

  // A notice shows in the very turn of the change it explains, not a turn later.
  void configNoticeShowsWithItsChange() {
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(2);
    auto store = fixtureStore(fixture);
    RecordingPorts ports;
    configurations::ConfigDetail page(**store, ports, "config-100");
    page.resize(1000, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    store->settle();
    const auto missingShown = [&page] {
      for (auto* warning : page.findChildren<kit::form::WarningLabel*>())
        if (warning->isVisibleTo(&page) && warning->text().contains(QStringLiteral("R9700"))) return true;
      return false;
    };
    QVERIFY(!missingShown());
    bool shownInTurn = false;
    // Connected after the page: runs right after it in the same emission.
    connect(&**store, &DailyModel::changed, &page, [&] { shownInTurn = missingShown(); });
    bench::set(**store, "gpus", json::array());  // the configuration's GPU goes away
    store->settle();
    QVERIFY(shownInTurn);
  }

  // A port being typed on the image screen keeps its text, its cursor and the focus.
  void typedPortSurvivesAChange() {
    auto store = fixtureStore(imageFixture());
    RecordingPorts ports;
    images::ImageScreen page(**store, ports);
    page.resize(1000, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    store->settle();
    auto* field = page.findChild<QLineEdit*>(QStringLiteral("port"));
    QVERIFY(field);
    QPointer<QLineEdit> alive = field;
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "81");
    bench::set(**store, "status", loadingStatus(71));
    bench::set(**store, "imageMessage", "⚠︎ changed");
    store->settle();
    QVERIFY(alive);
    QCOMPARE(field->text(), QStringLiteral("81"));
    QCOMPARE(field->cursorPosition(), 2);
    QCOMPARE(QApplication::focusWidget(), field);
  }

  void aChangeAPageDoesNotShowMakesNoWidget_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("value");  // JSON
    for (const char* page : {"dashboard", "gpu", "myModels", "library", "configs"}) {
      QTest::addRow("%s, apiError", page) << page << "apiError"
                                          << "\"unreachable\"";
      QTest::addRow("%s, output", page) << page << "output"
                                        << "\"text\"";
    }
    // The load moves on: the lists show nothing of it.
    const QString moved = QString::fromStdString(loadingStatus(63).dump());
    for (const char* page : {"myModels", "library", "configs"})
      QTest::addRow("%s, load percent", page) << page << "status" << moved;
    // The image pages and the configuration editor: what they do not show, and a load moving on
    // (the editor's progress bar moves in place).
    for (const char* page : {"imageScreen", "imageEngine", "configDetail"}) {
      QTest::addRow("%s, apiError", page) << page << "apiError"
                                          << "\"unreachable\"";
      QTest::addRow("%s, load percent", page) << page << "status" << moved;
    }
    QTest::addRow("configDetail, output") << "configDetail"
                                          << "output"
                                          << "\"text\"";
    QTest::addRow("imageEngine, image message") << "imageEngine"
                                                << "imageMessage"
                                                << "\"⚠︎ another\"";
  }
  void aChangeAPageDoesNotShowMakesNoWidget() {
    QFETCH(QString, page);
    QFETCH(QString, property);
    QFETCH(QString, value);
    json fixture = page.startsWith(QStringLiteral("image")) ? imageFixture() : loadingFixture();
    fixture["configs"] = savedConfigurations(3);
    auto store = fixtureStore(fixture);
    RecordingPorts ports;
    const std::map<QString, std::function<QWidget*()>> pages{
        {"imageScreen", [&] { return new images::ImageScreen(**store, ports); }},
        {"imageEngine", [&] { return new images::ImageEnginePage(**store, ports, QStringLiteral("sd")); }},
        {"configDetail", [&] { return new configurations::ConfigDetail(**store, ports, "config-100"); }},
        {"dashboard", [&] { return new dashboard::DashboardView(**store, ports); }},
        {"gpu", [&] { return new dashboard::GPUPage(**store, ports, radeon); }},
        {"myModels", [&] { return new models::MyModels(**store, ports); }},
        {"library", [&] { return new models::ModelLibrary(**store, ports); }},
        {"configs", [&] { return new configurations::ConfigPanel(**store, ports); }},
    };
    std::unique_ptr<QWidget> shown(pages.at(page)());
    shown->resize(1000, 700);
    shown->show();
    QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
    store->settle();
    const auto before = widgetsUnder(shown.get());
    bench::set(**store, property.toStdString(), json::parse(value.toStdString()));
    store->settle();
    QCOMPARE(widgetsUnder(shown.get()), before);
  }
};

ZUNOR_QT_TEST(InPlaceTest);
#include "in_place_test.moc"
