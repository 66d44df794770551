// The settings window's long lists (the model folders, a network node's model cache, the external
// APIs) in one item view: only the rows in sight carry widgets, a row scrolled into sight gets its own, and
// each row's switch and buttons act from the keyboard and are named for a screen reader. The clients' blocks
// of text are written again only where they changed.
#include <QAbstractButton>
#include <QAccessible>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QtTest>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/external_api.h"
#include "catalog/model_folder.h"
#include "clients/client_settings.h"
#include "kit/row_list.h"
#include "kit/text.h"
#include "kit/text_lines.h"
#include "nodes/node_state.h"
#include "qt_test_registry.h"
#include "recording_parts.h"
#include "settings/app_settings_view.h"
#include "settings/clients_pane.h"
#include "settings/external_apis_pane.h"
#include "settings/folders_pane.h"
#include "settings/node_section.h"
#include "store/agents_model.h"
#include "store/settings_model.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace settings_lists_test {

using nlohmann::json;

std::vector<ModelFolder> folders(int count) {
  std::vector<ModelFolder> out;
  for (int i = 0; i < count; ++i)
    out.push_back({"f" + std::to_string(i), "/m/f" + std::to_string(i), true, i == 0, true});
  return out;
}

NodeState cachedNode(int count) {
  json models = json::array();
  for (int i = 0; i < count; ++i)
    models.push_back({{"model", "m" + std::to_string(i)}, {"files", 1}, {"bytes", 1073741824.0}});
  auto node = NodeState::decode({{"name", "n1"},
                                 {"address", "h:50443"},
                                 {"state", "ok"},
                                 {"gpus", 1},
                                 {"cache", {{"bytes", 1e12}, {"models", models}}}});
  return *node;
}

// The store's actions as the panes ask for them (through `parts`), none carried out; what the
// store then does of itself is written down by the store.
struct Actions {
  std::vector<std::pair<std::string, json>> asked;
  void record(const std::string& name, const json& arguments) { asked.emplace_back(name, arguments); }
  TestStore store{[this](store::DailyModel::Dependencies& d) {
    d.watchHome = false;
    d.actionHook = [this](const std::string& name, const json& arguments) { record(name, arguments); };
  }};
  store::RecordingParts parts{
      *store, [this](const std::string& name, const json& arguments) { record(name, arguments); }};
};

// Every button of a row named `name` that has a widget now.
QList<QAbstractButton*> buttonsNamed(QWidget* top, const QString& name) {
  QList<QAbstractButton*> out;
  for (auto* button : top->findChildren<QAbstractButton*>())
    if (button->objectName() == name || button->objectName().startsWith(name + QLatin1Char(':')))
      out << button;
  return out;
}

void settle() {
  for (int turn = 0; turn < 5; ++turn) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

class SettingsListsTest : public QObject {
  Q_OBJECT

 private slots:
  // Two thousand entries, as the window holds the pane: a few dozen buttons, and the last row's once
  // the list is scrolled to its end.
  void onlyRowsInSightHaveWidgets_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("last");
    QTest::newRow("model folders") << "folders"
                                   << "folderSwitch"
                                   << "f1999";
    QTest::newRow("a node's model cache") << "nodeCache"
                                          << "trash"
                                          << "trash:m1999";
  }
  void onlyRowsInSightHaveWidgets() {
    QFETCH(QString, list);
    QFETCH(QString, button);
    QFETCH(QString, last);
    Actions actions;
    RecordingPorts ports;
    StoreTestAccess(*actions.store).setFolders(folders(2000));
    QWidget* pane = list == QLatin1String("folders")
                        ? static_cast<QWidget*>(new settings::FoldersPane(actions.parts, ports))
                        : new settings::NodeSection(actions.parts, ports, cachedNode(2000));
    std::unique_ptr<QWidget> window(settings::settingsPane(pane));
    window->resize(680, 560);
    window->show();
    settle();
    auto* view = pane->findChild<kit::RowListView*>(list);
    QVERIFY(view);
    QCOMPARE(view->rowModel()->rowCount(), 2000);
    const int made = int(buttonsNamed(pane, button).size());
    QVERIFY2(made > 0 && made < 60, qPrintable(QString::number(made)));
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    settle();
    const auto shown = buttonsNamed(pane, button);
    QVERIFY2(shown.size() < 60, qPrintable(QString::number(shown.size())));
    bool lastShown = false;
    for (auto* b : shown) lastShown |= b->objectName() == last || b->accessibleName() == last;
    QVERIFY(lastShown);
  }

  // The external APIs' rows, each endpoint's header, models and actions, asked for in any order (as
  // a layout, a scroll to the end and a jump back ask): every row stands for its own endpoint, and
  // repeated names still give each row a key of its own that finds it.
  void externalAPIRowsInAnyOrder_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("order");
    for (const char* order : {"forward", "backward", "jumps"})
      for (const char* list : {"mixed", "unsorted", "a name repeated", "a name repeated apart"})
        QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(list, order))) << list << order;
  }
  void externalAPIRowsInAnyOrder() {
    QFETCH(QString, list);
    QFETCH(QString, order);
    const std::map<QString, std::vector<ExternalAPI>> lists{
        {"mixed",
         {{"a", "h:1", {}},
          {"b", "h:2", {"m1"}},
          {"c", "h:3", {"m1", "m2", "m3"}},
          {"d", "h:4", {}},
          {"e", "h:5", {"m1", "m2"}}}},
        {"unsorted", {{"e", "h:5", {"m1", "m2"}}, {"a", "h:1", {}}, {"c", "h:3", {"m1"}}}},
        {"a name repeated", {{"a", "h:1", {"m"}}, {"a", "h:2", {"m"}}, {"b", "h:3", {}}}},
        {"a name repeated apart", {{"b", "h:1", {"m"}}, {"a", "h:2", {}}, {"b", "h:3", {"m"}}}}};
    const std::vector<ExternalAPI>& apis = lists.at(list);
    Actions actions;
    RecordingPorts ports;
    StoreTestAccess(*actions.store).setExternalAPIs(apis);
    auto* pane = new settings::ExternalAPIsPane(actions.parts, ports);
    std::unique_ptr<QWidget> window(settings::settingsPane(pane));
    auto* view = pane->findChild<kit::RowListView*>(QStringLiteral("externalAPIs"));
    QVERIFY(view);
    QStringList wanted;
    for (const auto& api : apis) {
      wanted << QStringLiteral("api:") + kit::qs(api.name);
      for (const auto& model : api.models)
        wanted << QStringLiteral("model:") + kit::qs(api.name + "/" + model);
      wanted << QStringLiteral("actions:") + kit::qs(api.name);
    }
    const kit::RowListModel& rows = *view->rowModel();
    QCOMPARE(rows.rowCount(), int(wanted.size()));
    std::vector<int> asked(wanted.size());
    for (int at = 0; at < int(asked.size()); ++at) asked[size_t(at)] = at;
    if (order == QLatin1String("backward")) std::reverse(asked.begin(), asked.end());
    if (order == QLatin1String("jumps"))
      for (size_t at = 0; at < asked.size(); ++at) asked[at] = int(at * 7 % asked.size());
    QSet<QString> keys;
    for (const int at : asked) {
      const QString key = rows.key(at);
      // A repeated name's key is told apart by what follows it.
      QVERIFY2(key.startsWith(wanted[at]), qPrintable(QString::number(at) + ": " + key));
      QCOMPARE(rows.row(at).key, key);
      keys.insert(key);
    }
    QCOMPARE(int(keys.size()), int(wanted.size()));
    for (int at = 0; at < int(wanted.size()); ++at) QCOMPARE(rows.rowOf(rows.key(at)), at);
  }

  // The folders' and a node cache's keys are made only when asked for where no two entries have one
  // name: a name repeated, next to itself or apart in an unsorted list, still gives each row a key of
  // its own that finds it.
  void repeatedNamesKeepKeysOfTheirOwn_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("names");
    for (const char* list : {"folders", "nodeCache"}) {
      QTest::newRow(qPrintable(QStringLiteral("%1, in order").arg(list)))
          << list << QStringList{"a", "b", "c"};
      QTest::newRow(qPrintable(QStringLiteral("%1, unsorted").arg(list)))
          << list << QStringList{"c", "a", "b"};
      QTest::newRow(qPrintable(QStringLiteral("%1, a name repeated").arg(list)))
          << list << QStringList{"a", "a", "b"};
      QTest::newRow(qPrintable(QStringLiteral("%1, a name repeated apart").arg(list)))
          << list << QStringList{"b", "a", "c", "b"};
    }
  }
  void repeatedNamesKeepKeysOfTheirOwn() {
    QFETCH(QString, list);
    QFETCH(QStringList, names);
    Actions actions;
    RecordingPorts ports;
    std::vector<ModelFolder> shelf;
    json models = json::array();
    for (const QString& name : names) {
      shelf.push_back({kit::utf8(name), "/m/" + kit::utf8(name), true, false, true});
      models.push_back({{"model", kit::utf8(name)}, {"files", 1}, {"bytes", 1073741824.0}});
    }
    StoreTestAccess(*actions.store).setFolders(shelf);
    const auto node = NodeState::decode({{"name", "n1"},
                                         {"address", "h:50443"},
                                         {"state", "ok"},
                                         {"gpus", 1},
                                         {"cache", {{"bytes", 1e12}, {"models", models}}}});
    QVERIFY(node);
    std::unique_ptr<QWidget> pane(
        list == QLatin1String("folders")
            ? static_cast<QWidget*>(new settings::FoldersPane(actions.store->settingsModel(), ports))
            : new settings::NodeSection(actions.store->settingsModel(), ports, *node));
    auto* view = pane->findChild<kit::RowListView*>(list);
    QVERIFY(view);
    const kit::RowListModel& rows = *view->rowModel();
    QCOMPARE(rows.rowCount(), int(names.size()));
    QSet<QString> keys;
    for (int at = 0; at < rows.rowCount(); ++at) keys.insert(rows.key(at));
    QCOMPARE(int(keys.size()), int(names.size()));
    for (int at = 0; at < rows.rowCount(); ++at) QCOMPARE(rows.rowOf(rows.key(at)), at);
  }

  // The panes share the store's lists instead of copying them. The store takes a new list at once
  // and tells the panes later: until then a row made from the list (one scrolled to, one a press
  // reads) shows the list the pane was given, and then the new one.
  void sharedListShowsAChangeOnlyWhenTold_data() {
    // A folder's row shows its name, an endpoint's model row its model's ID.
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("model folders") << "folders"
                                   << "f500"
                                   << "renamed";
    QTest::newRow("external APIs") << "externalAPIs"
                                   << "api500/m500"
                                   << "api500/renamed";
  }
  void sharedListShowsAChangeOnlyWhenTold() {
    QFETCH(QString, list);
    QFETCH(QString, before);
    QFETCH(QString, after);
    const bool isFolders = list == QLatin1String("folders");
    Actions actions;
    RecordingPorts ports;
    StoreTestAccess store(*actions.store);
    constexpr int count = 600;
    constexpr int changed = 500;  // far below the rows in sight: not made before it is asked for
    std::vector<ExternalAPI> apis;
    for (int i = 0; i < count; ++i)
      apis.push_back({"api" + std::to_string(i), "h:1", {"m" + std::to_string(i)}});
    // An endpoint's rows: its header, its model's, its actions'.
    const int at = isFolders ? changed : 3 * changed + 1;
    if (isFolders)
      store.setFolders(folders(count));
    else
      store.setExternalAPIs(apis);
    QWidget* pane =
        isFolders ? static_cast<QWidget*>(new settings::FoldersPane(actions.store->settingsModel(), ports))
                  : new settings::ExternalAPIsPane(actions.store->settingsModel(), ports);
    std::unique_ptr<QWidget> window(settings::settingsPane(pane));
    window->resize(680, 560);
    window->show();
    settle();
    auto* view = pane->findChild<kit::RowListView*>(list);
    QVERIFY(view);
    if (isFolders) {
      auto next = folders(count);
      next[changed].name = "renamed";
      store.setFolders(next);
    } else {
      auto next = apis;
      next[changed].models = {"renamed"};
      store.setExternalAPIs(next);
    }
    QCOMPARE(view->rowModel()->row(at).title, before);
    settle();
    QCOMPARE(view->rowModel()->row(at).title, after);
  }

  // A folder's switch and remove button: reached with Tab, pressed with the space bar, named for a
  // screen reader; the switch shows the store's state until the store changes it.
  void folderRowActionsByKeyboard() {
    Actions actions;
    RecordingPorts ports;
    StoreTestAccess(*actions.store).setFolders(folders(3));
    auto* pane = new settings::FoldersPane(actions.parts, ports);
    std::unique_ptr<QWidget> window(settings::settingsPane(pane));
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    settle();
    QAbstractButton* toggle = nullptr;
    QAbstractButton* remove = nullptr;
    for (auto* b : pane->findChildren<QAbstractButton*>()) {
      if (b->objectName() == QLatin1String("folderSwitch") && b->accessibleName() == QLatin1String("f1"))
        toggle = b;
      if (b->objectName() == QLatin1String("removeFolder") &&
          b->accessibleName() == QLatin1String("remove f1"))
        remove = b;
    }
    QVERIFY(toggle && remove);
    QVERIFY(toggle->isChecked());
    QVERIFY(toggle->focusPolicy() & Qt::TabFocus);
    // Kept by Qt's own cache: not deleted here.
    QAccessibleInterface* described = QAccessible::queryAccessibleInterface(toggle);
    QVERIFY(described);
    QCOMPARE(described->text(QAccessible::Name), QStringLiteral("f1"));
    toggle->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), toggle);
    QTest::keyClick(toggle, Qt::Key_Space);
    QCOMPARE(actions.asked.size(), size_t(1));
    QCOMPARE(actions.asked[0].first, std::string("folder"));
    QCOMPARE(actions.asked[0].second, json::array({json::array({"--disable", "f1"})}));
    QVERIFY(toggle->isChecked());
    QTest::keyClick(toggle, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), remove);
    QTest::keyClick(remove, Qt::Key_Space);
    QCOMPARE(actions.asked.size(), size_t(2));
    QCOMPARE(actions.asked[1].second, json::array({json::array({"--remove", "f1"})}));
    // The store's next list shows the switch off.
    auto changed = folders(3);
    changed[1].enabled = false;
    StoreTestAccess(*actions.store).setFolders(changed);
    actions.store.settle();
    settle();
    bool off = false;
    for (auto* b : pane->findChildren<QAbstractButton*>())
      off |= b->objectName() == QLatin1String("folderSwitch") && b->accessibleName() == QLatin1String("f1") &&
             !b->isChecked();
    QVERIFY(off);
  }

  // A cache entry's delete acts only while no store action runs: a cached model's row already made
  // takes the change as one made after it.
  void cacheEntryDeleteFollowsTheStoreAction() {
    Actions actions;
    RecordingPorts ports;
    auto* section = new settings::NodeSection(actions.parts, ports, cachedNode(3));
    std::unique_ptr<QWidget> window(settings::settingsPane(section));
    window->show();
    settle();
    auto trash = [section] { return section->findChild<QAbstractButton*>(QStringLiteral("trash:m1")); };
    QVERIFY(trash() && trash()->isEnabled());
    for (const bool busy : {true, false}) {
      StoreTestAccess(*actions.store).setCommand(busy ? std::optional<std::string>("Load") : std::nullopt);
      section->setNode(cachedNode(3));
      settle();
      QVERIFY(trash());
      QCOMPARE(trash()->isEnabled(), !busy);
    }
  }

  // A cache entry's delete from the keyboard asks first, then sends the node's command.
  void cacheEntryDeleteByKeyboard() {
    Actions actions;
    RecordingPorts ports;
    ports.answers = {0};
    auto* section = new settings::NodeSection(actions.parts, ports, cachedNode(3));
    std::unique_ptr<QWidget> window(settings::settingsPane(section));
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    settle();
    auto* trash = section->findChild<QAbstractButton*>(QStringLiteral("trash:m1"));
    QVERIFY(trash);
    QCOMPARE(trash->accessibleName(), QStringLiteral("キャッシュを削除"));
    trash->setFocus(Qt::TabFocusReason);
    QTest::keyClick(trash, Qt::Key_Space);
    QVERIFY2(!ports.calls.filter(QStringLiteral("m1")).isEmpty(), qPrintable(ports.calls.join('\n')));
    QCOMPARE(actions.asked.size(), size_t(1));
    QCOMPARE(actions.asked[0].first, std::string("node"));
    QCOMPARE(actions.asked[0].second,
             json::array({json::array({"--cache-delete", "n1", "--cache-model", "m1"})}));
  }

  // A change of the variables writes their block again and keeps the others as they are, the
  // variables' block where it was scrolled to; a copy takes the new text.
  void clientBlocksKeptAcrossAChange() {
    Actions actions;
    RecordingPorts ports;
    auto clients = [](const std::string& value) {
      json env = json::object();
      for (int i = 0; i < 50; ++i) env["V" + std::to_string(i)] = i == 7 ? value : "x";
      return ClientSettings::decode(
          json{{"base_url", "http://127.0.0.1:8080/v1"},
               {"env", env},
               {"model", "zunor"},
               {"port", 8080},
               {"opencode", {{"provider", {{"pimlax", {{"models", {{"zunor", json::object()}}}}}}}}},
               {"hermes", {{"file", "~/.hermes/config.yaml"}, {"yaml", "providers:\n"}}}}
              .dump());
    };
    StoreTestAccess(*actions.store).setClients(clients("before"));
    auto* pane = new settings::ClientsPane(actions.parts.agents(), ports);
    std::unique_ptr<QWidget> window(settings::settingsPane(pane));
    window->show();
    settle();
    auto areas = pane->findChildren<kit::TextLines*>();
    QVERIFY(areas.size() >= 3);
    QPointer<kit::TextLines> first = areas.front();
    QPointer<kit::TextLines> variables;
    for (auto* area : areas)
      if (area->text().contains(QStringLiteral("V7"))) variables = area;
    QVERIFY(variables);
    QScrollBar* scroll = variables->verticalScrollBar();
    QVERIFY(scroll->maximum() > 0);
    scroll->setValue(scroll->maximum());
    const int scrolled = scroll->value();
    StoreTestAccess(*actions.store).setClients(clients("after"));
    actions.store.settle();
    settle();
    QVERIFY(first);
    QVERIFY(variables);
    QVERIFY(variables->text().contains(QStringLiteral("after")));
    QCOMPARE(variables->text(), kit::qs(actions.store->clients()->env));
    QCOMPARE(variables->verticalScrollBar()->value(), scrolled);
    QCOMPARE(pane->findChildren<kit::TextLines*>().size(), areas.size());
    for (auto* button : pane->findChildren<QPushButton*>())
      if (button->text() == QStringLiteral("コピー") && button->parentWidget() == variables->parentWidget())
        button->click();
    QVERIFY2(ports.calls.filter(QStringLiteral("after")).size() == 1, qPrintable(ports.calls.join('\n')));
  }
};

ZUNOR_QT_TEST(SettingsListsTest);

}  // namespace settings_lists_test

#include "settings_lists_test.moc"
