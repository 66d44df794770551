// Screens that update in place over the real store filled from the page harness's fixtures: what
// the user is doing (an open combo list, a press, focus and typed text, a scroll position) lives
// through published changes, and a change a page does not show makes no widget on it.
#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <type_traits>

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
#include "kit/form_kit.h"
#include "kit/motion.h"
#include "kit/row_list.h"
#include "kit/text_field.h"
#include "models/model_library.h"
#include "models/my_models.h"
#include "qt_test_registry.h"
#include "settings/comfy_nodes_section.h"
#include "settings/external_apis_pane.h"
#include "settings/node_section.h"
#include "shell/main_window.h"
#include "store/agents_model.h"
#include "store/configs_state.h"
#include "store/image_model.h"
#include "store/image_state.h"
#include "store/models_model.h"
#include "store/settings_model.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace {

using nlohmann::json;

const std::string radeon = "pci:1002:7551:03";

// A store whose actions are only written down, filled from a fixture's published members.
std::unique_ptr<TestStore> fixtureStore(const json& fixture) {
  auto store = std::make_unique<TestStore>([](store::DailyModel::Dependencies& d) {
    d.actionHook = [](const std::string&, const json&) {};
    d.watchHome = false;
  });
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
      names << "bar " + QString::fromStdString(bar->work().id.token());
  }
  names.sort();
  return names;
}

std::set<QObject*> widgetsUnder(QWidget* page) {
  std::set<QObject*> all;
  for (auto* widget : page->findChildren<QWidget*>()) all.insert(widget);
  return all;
}

// The load in progress at `percent` (as many seconds in) with configuration "config-101" loaded on the
// external GPU: the status's title and the model's memory in its sections change at every refresh,
// their rows stay.
json loadingOnTheGPU(int percent) {
  json status = loadingStatus(percent);
  status["load"]["elapsed_s"] = percent;
  status["amd_vram"] = {
      {"model_bytes", percent * 268435456.0}, {"kv_bytes", 1073741824.0}, {"total_bytes", 34359738368.0}};
  status["api"] = "http://127.0.0.1:8080";
  status["model"] = "m";
  status["loaded_configuration"] = {
      {"name", "config-101"},
      {"model", "m"},
      {"gpus", {{{"device_id", radeon}, {"backend", "hip"}, {"name", "R9700"}}}}};
  return status;
}

// The GPU page's state column over the loading fixture, three configurations on the GPU.
json gpuStateFixture() {
  json fixture = loadingFixture();
  fixture["configs"] = savedConfigurations(3);
  fixture["status"] = loadingOnTheGPU(40);
  return fixture;
}

// A page made over the store: it takes the store once for each part it holds (one, two or three, the
// third the agents' object), the settings', the models' and the image parts as their objects.
template <class Page, class... Args>
Page makePage(store::DailyModel& store, RecordingPorts& ports, Args&&... args) {
  if constexpr (std::is_constructible_v<Page, store::DailyModel&, RecordingPorts&, Args...>)
    return Page(store, ports, std::forward<Args>(args)...);
  else if constexpr (std::is_constructible_v<Page, store::SettingsModel&, RecordingPorts&, Args...>)
    return Page(store.settingsModel(), ports, std::forward<Args>(args)...);
  else if constexpr (std::is_constructible_v<Page, store::ModelsModel&, RecordingPorts&, Args...>)
    return Page(store.modelsModel(), ports, std::forward<Args>(args)...);
  else if constexpr (std::is_constructible_v<Page, store::ImageModel&, RecordingPorts&, Args...>)
    return Page(store.imageModel(), ports, std::forward<Args>(args)...);
  else if constexpr (std::is_constructible_v<Page, store::DailyModel&, store::DailyModel&, RecordingPorts&,
                                             Args...>)
    return Page(store, store, ports, std::forward<Args>(args)...);
  else if constexpr (std::is_constructible_v<Page, store::DailyModel&, store::SettingsModel&, RecordingPorts&,
                                             Args...>)
    return Page(store, store.settingsModel(), ports, std::forward<Args>(args)...);
  else
    return Page(store, store.modelsModel(), store.agents(), ports, std::forward<Args>(args)...);
}

// A page over a fixture's store, shown at the given size.
template <class Page>
struct ShownPage {
  template <class... Args>
  ShownPage(const json& fixture, QSize size, Args&&... args)
      : store(fixtureStore(fixture)), page(makePage<Page>(**store, ports, std::forward<Args>(args)...)) {
    page.resize(size);
    page.show();
  }
  // The page on screen with the store's changes delivered.
  bool exposed() {
    const bool shown = QTest::qWaitForWindowExposed(&page);
    store->settle();
    return shown;
  }
  std::unique_ptr<TestStore> store;
  RecordingPorts ports;
  Page page;
};

// Every label's text on a page, to tell that a change was shown at all.
// The texts shown: the labels', and those each long list draws in its rows.
QStringList labelTexts(QWidget* page) {
  QStringList texts;
  for (auto* label : page->findChildren<QLabel*>()) texts << label->text();
  for (auto* list : page->findChildren<kit::RowListView*>())
    for (const auto& row : list->rowModel()->rows())
      for (const QString& text : {row.title, row.subtitle, row.mark, row.detail})
        if (!text.isEmpty()) texts << text;
  return texts;
}

// The configuration rows of the GPU page from top to bottom, by name.
QStringList configurationRows(QWidget* page) {
  std::vector<std::pair<int, QString>> rows;
  for (auto* button : page->findChildren<QPushButton*>())
    if (button->objectName().startsWith(QStringLiteral("config:")))
      rows.emplace_back(button->mapTo(page, QPoint()).y(), button->objectName().mid(7));
  std::sort(rows.begin(), rows.end());
  QStringList names;
  for (const auto& row : rows) names << row.second;
  return names;
}

// A node "lab" with one GPU offered over the network and a cache of one model.
json labNode(const std::string& state, double cachedBytes) {
  return {{"name", "lab"},
          {"address", "192.0.2.5:50052"},
          {"state", state},
          {"gpus", 1},
          {"cache",
           {{"bytes", cachedBytes}, {"models", {{{"model", "m1"}, {"files", 2}, {"bytes", cachedBytes}}}}}}};
}

// ComfyUI with the given installs, a minimum version of 0.3.0 and an SD bundle.
json comfyInstalls(const json& installs, bool dedicatedOnly) {
  json comfy{{"installs", installs},
             {"min_version", "0.3.0"},
             {"sd_bundle", "/sd"},
             {"server", {{"url", "http://127.0.0.1:8188"}, {"running", false}, {"port", 8188}}}};
  if (dedicatedOnly) comfy["takeover"] = "dedicated-only";
  return comfy;
}

json comfyInstall(const std::string& name, const std::string& folder, const std::string& version) {
  return {
      {"name", name}, {"custom_nodes", folder}, {"node", "none"}, {"version", version}, {"dedicated", false}};
}

}  // namespace

class InPlaceTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { kit::setMotionEnabled(false); }

  void comboListStaysOpenOnTheGPUPage() {
    auto store = fixtureStore(loadingFixture());
    RecordingPorts ports;
    dashboard::GPUPage page(**store, (*store)->settingsModel(), ports, radeon);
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
    ShownPage<dashboard::DashboardView> shownPage(loadingFixture(), {1100, 760});
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& view = shownPage.page;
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
    QCOMPARE((*store)->selection(), std::optional(pages::Selection::gpu(radeon)));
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
    ShownPage<dashboard::DashboardView> shownPage(fixture, {1100, 760});
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& view = shownPage.page;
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

  // Out of sight (the main window closed to the menu bar) the dashboard follows no change; shown
  // again, it carries the store's latest values before its first paint.
  void aHiddenDashboardCatchesUpWhenShown() {
    json fixture = loadingFixture();
    fixture["status"] = loadingStatusWithMemory(2);
    ShownPage<dashboard::DashboardView> shownPage(fixture, {1100, 760});
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& view = shownPage.page;
    const auto values = paintedValues(&view);
    view.hide();
    bench::set(**store, "status", loadingStatusWithMemory(3));
    bench::set(**store, "gpus", gpusWithOneMore());
    store->settle();
    QCOMPARE(paintedValues(&view), values);
    QVERIFY(!cardOf(&view, "pci:1002:7551:09"));
    // What each card and bar carries as it is first painted.
    struct FirstPaints : QObject {
      std::map<QObject*, QString> seen;
      bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen.count(watched) &&
            (qobject_cast<dashboard::GPUCardButton*>(watched) || qobject_cast<dashboard::WorkBar*>(watched)))
          seen[watched] = watched->property("paint").toString();
        return false;
      }
    } firstPaints;
    qApp->installEventFilter(&firstPaints);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    store->settle();
    QCoreApplication::processEvents();
    qApp->removeEventFilter(&firstPaints);
    QVERIFY(cardOf(&view, "pci:1002:7551:09"));
    const auto now = paintedValues(&view);
    QVERIFY(now.at(cardOf(&view, radeon)) != values.at(cardOf(&view, radeon)));
    QVERIFY(!firstPaints.seen.empty());
    for (const auto& [widget, painted] : firstPaints.seen)
      QCOMPARE(painted, widget->property("paint").toString());
  }

  // The configuration cards follow the store on the widgets they have: a change that only relabels
  // their Load buttons draws no card again, one to what a card shows draws that card, and a renamed
  // configuration's card comes with buttons of its own.
  void configurationCardsFollowTheStoreInPlace_data() {
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("value");       // JSON
    QTest::addColumn<QStringList>("drawn");   // the cards announced to be drawn again
    QTest::addColumn<QStringList>("keptOf");  // the cards whose buttons are the same widgets
    json ready = loadingOnTheGPU(40);
    ready["health"] = "healthy";
    ready.erase("load");
    ready["owner"] = {{"state", "ready"}, {"pid", 4242}};
    const QStringList all{"config-100", "config-101", "config-102"};
    QTest::addRow("the load ends: its Load buttons alone change")
        << "status" << QString::fromStdString(ready.dump()) << QStringList{} << all;
    json rows = loadingFixture()["rows"];
    rows[0]["title"] = "M, renamed";
    QTest::addRow("their model's title changes")
        << "rows" << QString::fromStdString(rows.dump()) << all << all;
    json renamed = savedConfigurations(3);
    renamed["configurations"]["config-101b"] = renamed["configurations"]["config-101"];
    renamed["configurations"].erase("config-101");
    // The others keep their buttons; their names are cut among the new set of names (a name next
    // to theirs came or went), so they are drawn again.
    QTest::addRow("one is renamed") << "configs" << QString::fromStdString(renamed.dump())
                                    << QStringList{"config-100", "config-102"}
                                    << QStringList{"config-100", "config-102"};
  }
  void configurationCardsFollowTheStoreInPlace() {
    QFETCH(QString, property);
    QFETCH(QString, value);
    QFETCH(QStringList, drawn);
    QFETCH(QStringList, keptOf);
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(3);
    ShownPage<configurations::ConfigPanel> shownPage(fixture, {1000, 600});
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& panel = shownPage.page;
    kit::RowListModel* rows = panel.list()->rowModel();
    const auto loadButton = [&panel](const QString& name) -> QPushButton* {
      auto* strip = panel.list()->viewport()->findChild<QWidget*>(name);
      return strip ? strip->findChild<QPushButton*>(QStringLiteral("load")) : nullptr;
    };
    QTRY_VERIFY(loadButton(QStringLiteral("config-102")));
    std::map<QString, QPointer<QPushButton>> before;
    for (const QString name : {"config-100", "config-101", "config-102"}) before[name] = loadButton(name);
    QStringList announced;
    connect(rows, &QAbstractItemModel::dataChanged, &panel,
            [&](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
              if (roles == QList<int>{kit::RowListModel::buttonsRole}) return;
              for (int at = from.row(); at <= to.row(); ++at) announced << rows->row(at).key;
            });
    bench::set(**store, property.toStdString(), json::parse(value.toStdString()));
    store->settle();
    QCoreApplication::processEvents();
    announced.sort();
    QCOMPARE(announced, drawn);
    for (const auto& [name, button] : before)
      QCOMPARE(bool(button) && loadButton(name) == button, keptOf.contains(name));
    // Every button in sight shows its row's words.
    for (int at = 0; at < rows->rowCount(); ++at) {
      const kit::ListRow& row = rows->row(at);
      QPushButton* button = loadButton(row.key);
      QVERIFY2(button, qPrintable(row.key));
      QCOMPARE(button->text(), row.buttons.at(0).text);
      QCOMPARE(button->isEnabled(), row.buttons.at(0).enabled);
    }
    if (property == QLatin1String("status"))
      QCOMPARE(rows->row(rows->rowOf(QStringLiteral("config-101"))).buttons.at(0).text,
               QStringLiteral("稼働中"));
  }

  void typedNameSurvivesAChange() {
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(2);
    ShownPage<configurations::ConfigDetail> shownPage(fixture, {1000, 700}, "config-100");
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
    auto* title = page.findChild<configurations::ConfigNameTitle*>();
    QVERIFY(title);
    QTest::mouseDClick(title, Qt::LeftButton);
    QPointer<configurations::ConfigNamePopover> popover = title->popover();
    QVERIFY(popover);
    kit::TextField* field = popover->field();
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
    ShownPage<models::MyModels> shownPage(fixture, {800, 400});
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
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

  // A re-read of the models that changes a few of them sets those rows where they stand; one that
  // changes many, or the order, goes through the whole list. Either way each row shows its model's
  // new values, and what the platform shows is what a fresh paint shows.
  void myModelsRowsTakeTheirNewValues_data() {
    QTest::addColumn<QList<int>>("retitled");  // the models whose title changes
    QTest::addColumn<bool>("swapped");         // the first two models trade places
    QTest::addColumn<int>("announced");        // rows announced changed, at most
    QTest::newRow("one model") << QList<int>{3} << false << 1;
    QTest::newRow("two models") << QList<int>{0, 40} << false << 2;
    QList<int> many;
    for (int i = 0; i < 20; ++i) many << i;
    QTest::newRow("twenty models") << many << false << 20;
    QTest::newRow("the order") << QList<int>{} << true << 60;
  }
  void myModelsRowsTakeTheirNewValues() {
    QFETCH(QList<int>, retitled);
    QFETCH(bool, swapped);
    QFETCH(int, announced);
    json fixture = loadingFixture();
    fixture["rows"] = modelRows(60);
    ShownPage<models::MyModels> shownPage(fixture, {800, 400});
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
    kit::RowListModel* rows = page.list()->rowModel();
    QTRY_VERIFY(page.list()->viewport()->findChild<QWidget*>(QStringLiteral("model-1003")));
    QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
    json wanted = modelRows(60);
    for (const int at : retitled) wanted[size_t(at)]["title"] = "Renamed " + std::to_string(at);
    if (swapped) std::swap(wanted[0], wanted[1]);
    bench::set(**store, "rows", wanted);
    for (int turn = 0; turn < 5; ++turn) {
      store->settle();
      QCoreApplication::processEvents();
    }
    QCOMPARE(inserted.count() + removed.count(), 0);
    QVERIFY2(changed.count() <= announced, qPrintable(QString::number(changed.count())));
    for (std::size_t at = 0; at < wanted.size(); ++at) {
      const int place = rows->rowOf(QString::fromStdString(wanted[at]["id"]));
      QCOMPARE(place, int(at) + 1);
      QCOMPARE(rows->row(place).title, QString::fromStdString(wanted[at]["title"]));
    }
    const QImage onScreen =
        page.screen()->grabWindow(page.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(onScreen, page.grab().toImage().convertToFormat(QImage::Format_RGB32));
  }

  // Whatever the store changes, My models shows the rows a page made afresh from the store shows:
  // a row's values (past a row the list leaves out, and the second of a repeated id), the running
  // or loading model without a row changed, ids moved, rows added, removed, come into or gone from
  // the list, and several writes read at once.
  void myModelsShowWhatAFreshPageShows() {
    const auto row = [](const std::string& id, const std::string& title, bool metal = false) {
      return json{{"id", id}, {"title", title}, {"subtitle", "GGUF"}, {"registered", true}, {"metal", metal}};
    };
    json base = json::array({row("a", "A"),
                             {{"id", "file:/x"}, {"title", "loose"}, {"source", "F"}},
                             row("b", "B"),
                             row("m", "Mac", true),
                             row("c", "C"),
                             row("b", "B again"),
                             row("d", "D")});
    for (int i = 0; i < 24; ++i) base.push_back(row("f" + std::to_string(i), "Filler " + std::to_string(i)));
    const json ready = {{"health", "healthy"}, {"model", "a"}, {"owner", {{"state", "ready"}}}};
    const auto edited = [&base](const std::function<void(json&)>& edit) {
      json rows = base;
      edit(rows);
      return rows;
    };
    using Write = std::pair<std::string, json>;
    struct Case {
      const char* name;
      std::vector<std::vector<Write>> reads;  // the writes the page reads at once, read after read
    };
    json loadingC = ready;
    loadingC["health"] = "loading";
    loadingC["owner"]["state"] = "loading";
    loadingC["load"] = {{"model", "c"}, {"stage", "weights"}, {"percent", 40}};
    const json dRenamed = edited([](json& r) { r[6]["title"] = "D, renamed"; });
    json bothRenamed = dRenamed;
    bothRenamed[0]["title"] = "A, renamed";
    json manyRetitled = base;
    for (std::size_t at = 7; at < 27; ++at) manyRetitled[at]["title"] = "Retitled " + std::to_string(at);
    const std::vector<Case> cases{
        {"a title past a row left out", {{{"rows", edited([](json& r) { r[6]["title"] = "D, renamed"; })}}}},
        {"unverified, then on the Mac GPU",
         {{{"rows", edited([](json& r) { r[4]["added"] = true; })}},
          {{"rows", edited([](json& r) { r[4]["metal"] = true; })}}}},
        {"the running model, no row changed",
         {{{"status",
            [&] {
              json s = ready;
              s["model"] = "c";
              return s;
            }()}}}},
        {"ready to loading and back", {{{"status", loadingC}}, {{"status", ready}}}},
        {"the Mac GPU's model loading, then none",
         {{{"metalState", "loading"}}, {{"metalModel", nullptr}, {"metalState", "idle"}}}},
        {"the status gone", {{{"status", nullptr}}}},
        {"two ids swapped", {{{"rows", edited([](json& r) { std::swap(r[2], r[4]); })}}}},
        {"an id renamed in place", {{{"rows", edited([](json& r) { r[4]["id"] = "c2"; })}}}},
        {"a row added", {{{"rows", edited([&row](json& r) { r.insert(r.begin() + 3, row("e", "E")); })}}}},
        {"a row removed", {{{"rows", edited([](json& r) { r.erase(r.begin() + 2); })}}}},
        {"a row into the list", {{{"rows", edited([](json& r) { r[1]["registered"] = true; })}}}},
        {"a row out of the list", {{{"rows", edited([](json& r) { r[2]["registered"] = false; })}}}},
        {"the second of a repeated id",
         {{{"rows", edited([](json& r) { r[5]["title"] = "B, the other"; })}}}},
        {"a row and the running model read at once",
         {{{"rows", edited([](json& r) { r[0]["title"] = "A, renamed"; })}, {"status", loadingC}}}},
        // The second write keeps the first's row: the page must take both, not the last write's alone.
        {"two rows' writes read at once", {{{"rows", dRenamed}, {"rows", bothRenamed}}}},
        {"many rows", {{{"rows", manyRetitled}}}},
    };
    for (const Case& change : cases) {
      json fixture = loadingFixture();
      fixture["rows"] = base;
      fixture["status"] = ready;
      fixture["metalState"] = "ready";
      fixture["metalModel"] = "m";
      auto store = fixtureStore(fixture);
      RecordingPorts ports;
      models::MyModels page((*store)->modelsModel(), ports);
      for (const auto& writes : change.reads) {
        for (const auto& [property, value] : writes) bench::set(**store, property, value);
        store->settle();
        models::MyModels fresh((*store)->modelsModel(), ports);
        const std::vector<kit::ListRow> shown = page.list()->rowModel()->rows();
        const std::vector<kit::ListRow> wanted = fresh.list()->rowModel()->rows();
        QVERIFY2(shown.size() == wanted.size(), change.name);
        for (std::size_t at = 0; at < shown.size(); ++at)
          QVERIFY2(shown[at] == wanted[at],
                   qPrintable(QStringLiteral("%1: row %2 shows %3 %4 %5, a fresh page %6 %7 %8")
                                  .arg(QString::fromUtf8(change.name))
                                  .arg(at)
                                  .arg(shown[at].key, shown[at].title, shown[at].symbol)
                                  .arg(wanted[at].key, wanted[at].title, wanted[at].symbol)));
      }
    }
  }

  // A row's button pressed, the row's values changed by the store, then released: the same button
  // takes the click.
  void aPressOnARowButtonSurvivesItsRowsChange() {
    json fixture = loadingFixture();
    fixture["rows"] = modelRows(3);
    auto store = fixtureStore(fixture);
    RecordingPorts ports;
    models::MyModels page((*store)->modelsModel(), ports);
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
    QCOMPARE((*store)->selection(), std::optional(pages::Selection::model("model-1001")));
  }

  void configurationPanelKeepsItsScrollWhenALoadReorders() {
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(40);
    fixture["recentConfigs"] = json::array({"config-100"});
    ShownPage<configurations::ConfigPanel> shownPage(fixture, {700, 400});
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& panel = shownPage.page;
    QScrollBar* bar = panel.list()->verticalScrollBar();
    QVERIFY(bar->maximum() > 200);
    bar->setValue(200);
    // The pointer is elsewhere: the cards take the new order at once.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&panel, &leave);
    QSignalSpy inserted(panel.list()->rowModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(panel.list()->rowModel(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(panel.list()->rowModel(), &QAbstractItemModel::modelReset);
    // A Load puts its configuration first among the recent ones.
    bench::set(**store, "recentConfigs", json::array({"config-130", "config-100"}));
    store->settle();
    QCOMPARE(panel.list()->rowModel()->row(0).key, QStringLiteral("config-130"));
    QCOMPARE(inserted.count() + removed.count() + reset.count(), 0);
    QCOMPARE(bar->value(), 200);
  }

  // Recent configurations reordered shift the first cards by a place: each card in sight then
  // shows its own configuration's name, model and Load button where it now stands, and what the
  // platform shows is what a fresh paint shows.
  void reorderedCardsShowTheirOwnConfiguration() {
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(6);
    fixture["recentConfigs"] = json::array({"config-101", "config-102", "config-103"});
    ShownPage<configurations::ConfigPanel> shownPage(fixture, {1000, 600});
    QVERIFY(shownPage.exposed());
    auto& store = *shownPage.store;
    auto& panel = shownPage.page;
    kit::RowListModel* rows = panel.list()->rowModel();
    const auto strip = [&panel](const QString& name) {
      return panel.list()->viewport()->findChild<QWidget*>(name);
    };
    QTRY_VERIFY(strip(QStringLiteral("config-105")));
    QCOMPARE(rows->row(0).key, QStringLiteral("config-101"));
    // The pointer is elsewhere: the cards take the new order at once.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&panel, &leave);
    const kit::ListRow before = rows->row(rows->rowOf(QStringLiteral("config-104")));
    QVERIFY(rows->rowOf(QStringLiteral("config-104")) > 2);
    bench::set(*store, "recentConfigs", json::array({"config-102", "config-103", "config-104"}));
    // What the platform shows, as painted change after change, against the panel painted afresh.
    for (int turn = 0; turn < 5; ++turn) {
      store.settle();
      QCoreApplication::processEvents();
    }
    const QImage onScreen =
        panel.screen()->grabWindow(panel.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(onScreen, panel.grab().toImage().convertToFormat(QImage::Format_RGB32));
    QCOMPARE(rows->row(0).key, QStringLiteral("config-102"));
    const kit::ListRow& moved = rows->row(2);
    QCOMPARE(moved.key, QStringLiteral("config-104"));
    QCOMPARE(moved.title, before.title);
    QCOMPARE(moved.subtitle, before.subtitle);
    QCOMPARE(moved.detail, before.detail);
    for (int at = 0; at < rows->rowCount(); ++at) {
      const QString name = rows->row(at).key;
      QWidget* buttons = strip(name);
      QVERIFY2(buttons, qPrintable(name));
      QVERIFY2(panel.list()->visualRect(rows->index(at)).contains(buttons->geometry()), qPrintable(name));
      auto* load = buttons->findChild<QPushButton*>(QStringLiteral("load"));
      QCOMPARE(load->text(), rows->row(at).buttons.at(0).text);
      QCOMPARE(load->isEnabled(), rows->row(at).buttons.at(0).enabled);
    }
    // A press on a card's Load names the card it sits on: the strip carries its row's key.
    QCOMPARE(strip(QStringLiteral("config-104"))->objectName(), QStringLiteral("config-104"));
  }

  // A Load reorders the cards only once the pointer has left them: the second click of a double
  // click lands on the card the first one did.
  void configurationCardsKeepTheirPlacesUnderThePointer() {
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(4);
    fixture["recentConfigs"] = json::array({"config-100"});
    ShownPage<configurations::ConfigPanel> shownPage(fixture, {700, 400});
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& panel = shownPage.page;
    const auto keys = [&panel] {
      QStringList shown;
      for (int at = 0; at < panel.list()->rowModel()->rowCount(); ++at)
        shown << panel.list()->rowModel()->row(at).key;
      return shown;
    };
    const QStringList before = keys();
    QCOMPARE(before.first(), QStringLiteral("config-100"));
    const QPointF inside(20, 20);
    QEnterEvent enter(inside, inside, panel.mapToGlobal(inside));
    QApplication::sendEvent(&panel, &enter);
    bench::set(**store, "recentConfigs", json::array({"config-102", "config-100"}));
    store->settle();
    QCOMPARE(keys(), before);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&panel, &leave);
    store->settle();
    QCOMPARE(keys().mid(0, 2), (QStringList{"config-102", "config-100"}));
  }

  // Each model ID of an external API is text the pointer selects, besides its copy button: a press on
  // the drawn ID opens it whole in a read-only field, selected for a copy, however its room cuts it;
  // the drawn ID comes back when the field loses the focus.
  void externalModelIDsAreSelectableText() {
    json fixture = loadingFixture();
    const QString longID =
        QStringLiteral("ai-gpu/") + QString(120, QLatin1Char('q')) + QStringLiteral("-end");
    fixture["externalAPIs"] = json::array({{{"name", "ai-gpu"},
                                            {"address", "192.168.1.20:8080"},
                                            {"models", {"llama", longID.mid(7).toStdString()}}}});
    ShownPage<settings::ExternalAPIsPane> shownPage(fixture, {700, 600});
    QVERIFY(shownPage.exposed());
    auto* list = shownPage.page.findChild<kit::RowListView*>();
    QVERIFY(list != nullptr);
    const int at = list->rowModel()->rowOf(QStringLiteral("model:") + longID);
    QVERIFY(at >= 0);
    const kit::ListRow& row = list->rowModel()->row(at);
    auto* delegate = static_cast<kit::RowDelegate*>(list->itemDelegate());
    const QRect title = delegate->titleRect(list->visualRect(list->rowModel()->index(at)), row);
    QVERIFY(title.width() > 0);
    QVERIFY(list->openTitle() == nullptr);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, title.center());
    QLineEdit* field = list->openTitle();
    QVERIFY(field != nullptr);
    QVERIFY(field->isReadOnly());
    QCOMPARE(field->selectedText(), longID);
    QVERIFY(field->hasFocus());
    // Inside the list's room, over the drawn title.
    QVERIFY(list->viewport()->rect().contains(field->geometry()));
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), longID);
    // Away: the field goes, the ID is drawn again.
    list->setFocus();
    QVERIFY(QTest::qWaitFor([&] { return list->openTitle() == nullptr; }, 5000));
  }

  // A notice shows in the very turn of the change it explains, not a turn later.
  void configNoticeShowsWithItsChange() {
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(2);
    ShownPage<configurations::ConfigDetail> shownPage(fixture, {1000, 700}, "config-100");
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
    const auto missingShown = [&page] {
      for (auto* warning : page.findChildren<kit::form::WarningLabel*>())
        if (warning->isVisibleTo(&page) && warning->text().contains(QStringLiteral("R9700"))) return true;
      return false;
    };
    QVERIFY(!missingShown());
    bool shownInTurn = false;
    // Connected after the page: runs right after it in the same emission.
    connect(&**store, &store::DailyModel::changed, &page, [&] { shownInTurn = missingShown(); });
    bench::set(**store, "gpus", json::array());  // the configuration's GPU goes away
    store->settle();
    QVERIFY(shownInTurn);
  }

  // An edit of the configuration shown (another Context) is shown by the widgets already there:
  // the agent entry's prompt is written again, nothing is made.
  void editingTheConfigurationShownMakesNoWidget() {
    json fixture = loadingFixture();
    fixture["configs"] = savedConfigurations(2);
    // The model's plan: the page then reads its settings and shows the agent entry.
    fixture["plans"] = harness_run::readFixture(QStringLiteral("config_load"))["plans"];
    ShownPage<configurations::ConfigDetail> shownPage(fixture, {1000, 700}, "config-100");
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
    // Held weakly: a widget made again may take the address of the one it replaced.
    QPointer<QPlainTextEdit> prompt = page.findChild<QPlainTextEdit*>(QStringLiteral("prompt"));
    QVERIFY(prompt);
    QVERIFY(prompt->isVisibleTo(&page));
    const QString before = prompt->toPlainText();
    const auto widgets = widgetsUnder(&page);
    for (int tokens : {16384, 8192}) {
      json edited = savedConfigurations(2);
      edited["configurations"]["config-100"]["settings"]["context_tokens"] = tokens;
      bench::set(**store, "configs", edited);
      store->settle();
      QVERIFY(prompt);
      // Nothing is made again; what is new can only be a note the new Context brings to a GPU's row
      // of the split (its costs at that Context unknown).
      const auto now = widgetsUnder(&page);
      QVERIFY(std::includes(now.begin(), now.end(), widgets.begin(), widgets.end()));
      for (QObject* made : now)
        QVERIFY(widgets.contains(made) ||
                (qobject_cast<QLabel*>(made) && made->parent()->inherits("placement::SplitRowBody")));
      QVERIFY(prompt->toPlainText() != before);
      QVERIFY(prompt->toPlainText().contains(QString::number(tokens)));
    }
  }

  // A port being typed on the image screen keeps its text, its cursor and the focus.
  void typedPortSurvivesAChange() {
    ShownPage<images::ImageScreen> shownPage(imageFixture(), {1000, 700});
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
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

  // The state column takes each refresh of a load on the widgets it has: focus on a configuration's
  // row or on Doctor and a selected text stay, and no widget is made or removed.
  void gpuStateColumnKeepsItsWidgets_data() {
    QTest::addColumn<QString>("focused");
    QTest::newRow("a configuration's row") << "config:config-101";
    QTest::newRow("Doctor") << "doctor";
  }
  void gpuStateColumnKeepsItsWidgets() {
    QFETCH(QString, focused);
    ShownPage<dashboard::GPUPage> shownPage(gpuStateFixture(), {1000, 700}, radeon);
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
    QPointer<QPushButton> button = page.findChild<QPushButton*>(focused);
    QVERIFY(button);
    button->setFocus();
    QCOMPARE(QApplication::focusWidget(), button.data());
    // The caption's address and a status detail that a refresh does not change, selected.
    QLabel* caption = nullptr;
    QLabel* detail = nullptr;
    for (auto* label : page.findChildren<QLabel*>()) {
      if (label->text().contains(QStringLiteral("pci:1002:7551:03 · hip"))) caption = label;
      if (label->text() == QStringLiteral("loading") &&
          label->parentWidget()->objectName() == QStringLiteral("StatusSectionsView"))
        detail = label;
    }
    QVERIFY(caption && detail);
    caption->setSelection(0, 8);
    detail->setSelection(0, 4);
    const auto widgets = widgetsUnder(&page);
    QStringList shown = labelTexts(&page);
    for (int percent = 41; percent <= 45; ++percent) {
      bench::set(**store, "status", loadingOnTheGPU(percent));
      store->settle();
      const QString step = QStringLiteral("after the refresh at %1%").arg(percent);
      QVERIFY2(labelTexts(&page) != shown, qPrintable(step + ": nothing changed on screen"));
      shown = labelTexts(&page);
      QVERIFY2(widgetsUnder(&page) == widgets, qPrintable(step + ": widgets were made or removed"));
      QVERIFY2(button && QApplication::focusWidget() == button, qPrintable(step + ": the focus moved"));
      QCOMPARE(caption->selectedText(), caption->text().left(8));
      QCOMPARE(detail->selectedText(), QStringLiteral("load"));
    }
    // The loaded configuration's state is the title of the last refresh, the details its memory.
    QVERIFY2(!shown.filter(QStringLiteral("weights・45秒")).isEmpty(), qPrintable(shown.join(" | ")));
    QVERIFY2(!shown.filter(QStringLiteral("モデル 11.25 GiB")).isEmpty(), qPrintable(shown.join(" | ")));
  }

  // A configuration that comes or goes adds or removes its row alone; one whose model changed keeps
  // its row and shows the new model.
  void gpuPageConfigurationRowsFollowTheStore_data() {
    QTest::addColumn<QString>("configs");  // JSON: the configurations' store
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("came");  // the row made, if any
    QTest::addColumn<int>("removed");   // widgets removed: a row's button, its two labels, its divider
    json comesFirst = savedConfigurations(3);
    comesFirst["configurations"]["config-099"] = comesFirst["configurations"]["config-100"];
    json comesLast = savedConfigurations(3);
    comesLast["configurations"]["config-150"] = comesLast["configurations"]["config-100"];
    json goes = savedConfigurations(3);
    goes["configurations"].erase("config-101");
    json goesFirst = savedConfigurations(3);
    goesFirst["configurations"].erase("config-100");
    json modelChanged = savedConfigurations(3);
    modelChanged["configurations"]["config-101"]["model"] = "another-model";
    QTest::newRow("one comes first") << QString::fromStdString(comesFirst.dump())
                                     << QStringList{"config-099", "config-100", "config-101", "config-102"}
                                     << "config-099" << 0;
    QTest::newRow("one comes last") << QString::fromStdString(comesLast.dump())
                                    << QStringList{"config-100", "config-101", "config-102", "config-150"}
                                    << "config-150" << 0;
    QTest::newRow("one goes") << QString::fromStdString(goes.dump())
                              << QStringList{"config-100", "config-102"} << QString() << 4;
    QTest::newRow("the first goes") << QString::fromStdString(goesFirst.dump())
                                    << QStringList{"config-101", "config-102"} << QString() << 4;
    QTest::newRow("one's model changes")
        << QString::fromStdString(modelChanged.dump())
        << QStringList{"config-100", "config-101", "config-102"} << QString() << 0;
  }
  void gpuPageConfigurationRowsFollowTheStore() {
    QFETCH(QString, configs);
    QFETCH(QStringList, rows);
    QFETCH(QString, came);
    QFETCH(int, removed);
    ShownPage<dashboard::GPUPage> shownPage(gpuStateFixture(), {1000, 700}, radeon);
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
    QCOMPARE(configurationRows(&page), (QStringList{"config-100", "config-101", "config-102"}));
    const auto before = widgetsUnder(&page);
    bench::set(**store, "configs", json::parse(configs.toStdString()));
    store->settle();
    QCoreApplication::processEvents();
    QCOMPARE(configurationRows(&page), rows);
    const auto after = widgetsUnder(&page);
    std::set<QObject*> made;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::inserter(made, made.end()));
    std::set<QObject*> gone;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(gone, gone.end()));
    QCOMPARE(int(gone.size()), removed);
    if (came.isEmpty()) {
      QCOMPARE(int(made.size()), 0);
    } else {
      // The new row's button with its two labels, and the divider above or below it.
      auto* row = page.findChild<QPushButton*>("config:" + came);
      QVERIFY(row);
      QCOMPARE(int(made.size()), 4);
      for (QObject* widget : made)
        QVERIFY(widget == row || widget->parent() == row || widget->inherits("kit::Divider"));
    }
    // Each row shows its configuration's model; a changed one the new model.
    const json stored = json::parse(configs.toStdString())["configurations"];
    for (const QString& name : rows) {
      auto* row = page.findChild<QPushButton*>("config:" + name);
      auto* model = row->findChild<kit::form::ElidedRoleLabel*>();
      QVERIFY(model);
      QCOMPARE(model->fullText(), QString::fromStdString(stored[name.toStdString()]["model"]));
      QTest::mouseClick(row, Qt::LeftButton);
      QCOMPARE((*store)->selection(), std::optional(pages::Selection::config(name.toStdString())));
    }
  }

  // A row that comes while a configuration's row is pressed waits for the release: the press ends
  // as that row's click, and the values of the refresh that came with it are on screen already.
  void gpuPageRowsWaitForAPress() {
    ShownPage<dashboard::GPUPage> shownPage(gpuStateFixture(), {1000, 700}, radeon);
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
    QPointer<QPushButton> pressed = page.findChild<QPushButton*>(QStringLiteral("config:config-101"));
    QVERIFY(pressed);
    QTest::mousePress(pressed, Qt::LeftButton, {}, pressed->rect().center());
    json configs = savedConfigurations(3);
    configs["configurations"]["config-099"] = configs["configurations"]["config-100"];
    bench::set(**store, "configs", configs);
    bench::set(**store, "status", loadingOnTheGPU(47));
    store->settle();
    QVERIFY2(pressed, "the row went from under the press");
    QVERIFY(pressed->isDown());
    QVERIFY(!page.findChild<QPushButton*>(QStringLiteral("config:config-099")));
    QVERIFY(!labelTexts(&page).filter(QStringLiteral("weights・47秒")).isEmpty());
    QTest::mouseRelease(pressed, Qt::LeftButton, {}, pressed->rect().center());
    QCOMPARE((*store)->selection(), std::optional(pages::Selection::config("config-101")));
    store->settle();
    QCoreApplication::processEvents();
    QCOMPARE(configurationRows(&page), (QStringList{"config-099", "config-100", "config-101", "config-102"}));
  }

  // The GPU page keeps one node section while its node stays: the node's new state goes into it.
  void gpuPageNodeSectionTakesTheNodesNewState_data() {
    QTest::addColumn<QString>("node");  // JSON: the node's new state
    QTest::addColumn<QString>("shows");
    QTest::newRow("its state") << QString::fromStdString(labNode("timeout", 2147483648.0).dump())
                               << "応答なし（時間切れ）";
    QTest::newRow("its cached model's size")
        << QString::fromStdString(labNode("ok", 3221225472.0).dump()) << "3.0 GiB";
  }
  void gpuPageNodeSectionTakesTheNodesNewState() {
    QFETCH(QString, node);
    QFETCH(QString, shows);
    json fixture = harness_run::readFixture(QStringLiteral("dash_nodes"));
    fixture["nodeStates"] = json::array({labNode("ok", 2147483648.0)});
    ShownPage<dashboard::GPUPage> shownPage(fixture, {1000, 700}, "rpc:lab-0");
    QVERIFY(shownPage.exposed());
    auto& store = shownPage.store;
    auto& page = shownPage.page;
    QPointer<settings::NodeSection> section = page.findChild<settings::NodeSection*>();
    QVERIFY(section);
    QVERIFY(section->findChild<QWidget*>(QStringLiteral("trash:m1")));
    QVERIFY(labelTexts(section).filter(shows).isEmpty());
    const auto before = widgetsUnder(&page);
    bench::set(**store, "nodeStates", json::array({json::parse(node.toStdString())}));
    store->settle();
    QVERIFY(section);
    QCOMPARE(widgetsUnder(&page), before);
    QVERIFY2(!labelTexts(section).filter(shows).isEmpty(), qPrintable(labelTexts(section).join(" | ")));
  }

  // An install's row keeps its widgets when its install button turns on, and the button then acts
  // on the install as it is now: renamed, and asking first.
  void comfyInstallRowActsOnTheInstallItShowsNow() {
    json fixture = loadingFixture();
    fixture["comfy"] = comfyInstalls(json::array({comfyInstall("desk", "/c/desk", "0.2.0")}), true);
    auto store = fixtureStore(fixture);
    RecordingPorts ports;
    settings::ComfyNodesSection section((*store)->imageModel(), ports, *(*store)->comfy());
    section.resize(560, 360);
    section.show();
    QVERIFY(QTest::qWaitForWindowExposed(&section));
    QPointer<QPushButton> install = section.findChild<QPushButton*>(QStringLiteral("install:/c/desk"));
    QVERIFY(install);
    QVERIFY(!install->isEnabled());
    QWidget* row = install->parentWidget();
    const auto before = widgetsUnder(row);
    // Supported now, renamed, and another install comes first.
    bench::set(**store, "comfy",
               comfyInstalls(json::array({comfyInstall("lab", "/c/lab", "0.4.0"),
                                          comfyInstall("Desk renamed", "/c/desk", "0.4.0")}),
                             false));
    store->settle();
    section.refresh(*(*store)->comfy());
    QVERIFY(install);
    QCOMPARE(install->parentWidget(), row);
    QCOMPARE(widgetsUnder(row), before);
    QVERIFY(install->isEnabled());
    // The row that came is laid out with the section: its folder is not cut at a width it had before.
    auto* lab = section.findChild<QPushButton*>(QStringLiteral("install:/c/lab"));
    QVERIFY(lab && lab->isVisible());
    QCoreApplication::processEvents();
    for (auto* label : lab->parentWidget()->findChildren<kit::form::ElidedRoleLabel*>())
      QVERIFY2(!label->isElided(), qPrintable(label->fullText()));
    install->click();
    QCOMPARE(ports.calls.size(), 1);
    QVERIFY2(ports.calls[0].startsWith(QStringLiteral("DIALOG Desk renamed ")), qPrintable(ports.calls[0]));
  }

  // A page over the dashboard while the dashboard beneath it changes (a GPU's memory, a model's row,
  // the status) and the page with it: the window's pixels on screen afterwards are those of the
  // whole window painted afresh, though neither repaints what the other covers.
  void aPageOverTheDashboardShowsWhatAFreshPaintShows_data() {
    QTest::addColumn<QString>("selection");
    QTest::newRow("my models") << QStringLiteral("◆models");
    QTest::newRow("configurations") << QStringLiteral("◆configs");
    QTest::newRow("model library") << QStringLiteral("◆library");
  }
  void aPageOverTheDashboardShowsWhatAFreshPaintShows() {
    QFETCH(QString, selection);
    const json fixture = harness_run::readFixture(QStringLiteral("stress_names"));
    auto store = fixtureStore(fixture);
    // A located runner, or the window shows the runtime's set-up in place of the dashboard.
    StoreTestAccess(**store).setCli(
        DailyCLI{"/nonexistent/python3", "/nonexistent/pimlax_daily.py", "/nonexistent/home"});
    RecordingPorts ports;
    MainWindow window(**store, ports);
    window.resize(1280, 820);
    bench::set(**store, "selection", selection.toStdString());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    store->settle();
    // What the platform shows: the window's backing store, as painted change after change.
    auto onScreen = [&] {
      for (int turn = 0; turn < 5; ++turn) {
        store->settle();
        QCoreApplication::processEvents();
      }
      return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QImage first = onScreen();
    json gpus = fixture["gpus"];
    gpus[0]["memory_bytes"] = gpus[0].value("memory_bytes", 0LL) / 2;
    json rows = fixture["rows"];
    rows[0]["subtitle"] = "GGUF · 7B · Q8";
    json status = fixture["status"];
    status["health"] = "loading";
    status["load"] = {{"model", rows[0]["id"]}, {"stage", "weights"}, {"percent", 40}};
    bench::set(**store, "gpus", gpus);
    bench::set(**store, "rows", rows);
    bench::set(**store, "status", status);
    const QImage changed = onScreen();
    QVERIFY(changed != first);
    QCOMPARE(changed, window.grab().toImage().convertToFormat(QImage::Format_RGB32));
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
        {"imageScreen", [&] { return new images::ImageScreen((*store)->imageModel(), ports); }},
        {"imageEngine",
         [&] { return new images::ImageEnginePage((*store)->imageModel(), ports, QStringLiteral("sd")); }},
        {"configDetail",
         [&] {
           return new configurations::ConfigDetail(**store, (*store)->modelsModel(), (*store)->agents(),
                                                   ports, "config-100");
         }},
        {"dashboard",
         [&] { return new dashboard::DashboardView(**store, (*store)->settingsModel(), ports); }},
        {"gpu", [&] { return new dashboard::GPUPage(**store, (*store)->settingsModel(), ports, radeon); }},
        {"myModels", [&] { return new models::MyModels((*store)->modelsModel(), ports); }},
        {"library", [&] { return new models::ModelLibrary((*store)->modelsModel(), ports); }},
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
