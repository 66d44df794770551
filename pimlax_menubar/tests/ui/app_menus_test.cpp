// The tray menu and the main window's menus: what they show for the store's state, and what each
// item asks of the store and the desktop.
#include <QScreen>
#include <QStyleFactory>
#include <QtTest>

#include <optional>

#include "app_fixtures.h"
#include "configurations/config_load_button.h"
#include "held_names.h"
#include "kit/menu_text.h"
#include "kit/text.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "shell/main_menu_bar.h"
#include "shell/main_window.h"
#include "shell/menu_content.h"
#include "shell/tray_menu.h"
#include "store/configs_state.h"
#include "store/settings_state.h"

namespace {

using nlohmann::json;

const json r9700 = {{"device_id", "pci:1002:7551:03"}, {"backend", "hip"}, {"name", "R9700"}};

json configuration(const std::string& model, const json& gpus = json::array({r9700})) {
  return {{"model", model}, {"settings", {{"default_max_tokens", 4096}}}, {"gpus", gpus}};
}

// One R9700, two registered models, the saved configurations "c" (of demo-7b) and "d & e" (of
// other-3b), and the unsaved "n".
json twoConfigurations() {
  return {{"gpus", json::array({{{"backend", "hip"},
                                 {"connection_epoch", "1"},
                                 {"device_id", "pci:1002:7551:03"},
                                 {"name", "R9700"},
                                 {"memory_kind", "VRAM"},
                                 {"support", "supported"}}})},
          {"rows", json::array({{{"id", "demo-7b"}, {"title", "Demo 7B"}, {"registered", true}},
                                {{"id", "other-3b"}, {"title", "Other 3B"}, {"registered", true}},
                                {{"id", "loose"}, {"title", "Loose"}, {"registered", false}}})},
          {"configs",
           {{"schema", 1},
            {"configurations",
             {{"c", configuration("demo-7b")},
              {"d & e", configuration("other-3b")},
              {"away", configuration("demo-7b", json::array({{{"device_id", "rpc:lab-1"},
                                                              {"backend", "rpc-hip"},
                                                              {"name", "lab-1"}}}))}}}}},
          {"newConfigs", {{"n", "other-3b"}}}};
}

// A healthy status with "c" loaded and its model running.
json runningC() {
  return {{"health", "healthy"},
          {"model", "demo-7b"},
          {"api", "http://127.0.0.1:8080"},
          {"owner", {{"state", "ready"}, {"pid", 4242}}},
          {"loaded_configuration", {{"name", "c"}, {"model", "demo-7b"}, {"gpus", json::array({r9700})}}}};
}

QStringList menuContent(const store::Parts& store, kit::Ports& ports, std::function<void()> quit = {}) {
  QMenu menu;
  shell::fillMenuContent(&menu, store, ports, std::move(quit));
  return menuLines(&menu);
}

// Everything an item shows and is, its submenu's items after it.
QStringList itemLooks(const QMenu* menu, const QString& indent = QString()) {
  QStringList looks;
  for (const QAction* action : menu->actions()) {
    looks << indent + (action->isSeparator() ? QStringLiteral("-") : action->text()) + QLatin1Char('|') +
                 action->toolTip() + QLatin1Char('|') + kit::wholeMenuText(action) + QLatin1Char('|') +
                 QString::number(action->isEnabled()) + QString::number(action->isVisible()) +
                 QLatin1Char('|') + action->shortcut().toString() + QLatin1Char('|') + action->objectName();
    if (action->menu()) looks << itemLooks(action->menu(), indent + QStringLiteral("  "));
  }
  return looks;
}

QList<const QAction*> allItems(const QMenu* menu) {
  QList<const QAction*> items;
  for (const QAction* action : menu->actions()) {
    items << action;
    if (action->menu()) items << allItems(action->menu());
  }
  return items;
}

const QStringList engineItems{QStringLiteral("  -"),
                              QStringLiteral("  画像生成 [off]"),
                              QStringLiteral("  SD1.5 [off]"),
                              QStringLiteral("  Qwen-Image-2.1 [off]"),
                              QStringLiteral("  標準ノード（PyTorch） [off]"),
                              QStringLiteral("  画像→プロンプト（Mac GPU） [off]")};

}  // namespace

class MenuContentTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}}); }

  void beforeAnyStatus_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("lines");
    const QStringList common{QStringLiteral("— [off]"),     QStringLiteral("— [off]"),
                             QStringLiteral("— [off]"),     QStringLiteral("— [off]"),
                             QStringLiteral("API — [off]"), QStringLiteral("-"),
                             QStringLiteral("Load")};
    QTest::newRow("ja") << "ja"
                        << QStringList{QStringLiteral("Radeon: … · Metal: unknown [off]"),
                                       QStringLiteral("問題なし [off]")} +
                               common +
                               QStringList{QStringLiteral("  接続中の GPU で使える構成はありません [off]")} +
                               engineItems + QStringList{QStringLiteral("Eject [off]"),
                                                         QStringLiteral("-"),
                                                         QStringLiteral("zuNOR を開く"),
                                                         QStringLiteral("設定…"),
                                                         QStringLiteral("-"),
                                                         QStringLiteral("終了（モデルは維持）")};
    QTest::newRow("en") << "en"
                        << QStringList{QStringLiteral("Radeon: … · Metal: unknown [off]"),
                                       QStringLiteral("No problems [off]")} +
                               common +
                               QStringList{
                                   QStringLiteral("  No configuration can run on the connected GPUs [off]"),
                                   QStringLiteral("  -"),
                                   QStringLiteral("  Image generation [off]"),
                                   QStringLiteral("  SD1.5 [off]"),
                                   QStringLiteral("  Qwen-Image-2.1 [off]"),
                                   QStringLiteral("  Standard nodes (PyTorch) [off]"),
                                   QStringLiteral("  Image→prompt (Mac GPU) [off]"),
                                   QStringLiteral("Eject [off]"),
                                   QStringLiteral("-"),
                                   QStringLiteral("Open zuNOR"),
                                   QStringLiteral("Settings…"),
                                   QStringLiteral("-"),
                                   QStringLiteral("Quit (keep the model)")};
  }
  void beforeAnyStatus() {
    QFETCH(QString, language);
    QFETCH(QStringList, lines);
    l10n::publishLanguagePreferences({language.toStdString(), {language.toStdString()}});
    HookedStore store;
    RecordingPorts ports;
    QCOMPARE(menuContent(store.parts, ports), lines);
  }

  void apiAddressIsCopiedOnlyWhileHealthy() {
    HookedStore store;
    store.set({{"status", runningC()}});
    RecordingPorts ports;
    QMenu menu;
    shell::fillMenuContent(&menu, store.parts, ports, {});
    QAction* api = menuItem(&menu, QStringLiteral("API http://127.0.0.1:8080（コピー）"));
    QVERIFY(api != nullptr);
    QVERIFY(api->isEnabled());
    api->trigger();
    QCOMPARE(ports.calls, QStringList{QStringLiteral("CLIPBOARD http://127.0.0.1:8080")});

    json loading = runningC();
    loading["health"] = "loading";
    store.set({{"status", loading}});
    QVERIFY(menuContent(store.parts, ports).contains(QStringLiteral("API — [off]")));
  }

  void loadSubmenu() {
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    store.set(state);
    // Saved and online only: the unsaved "n" and "away" (its GPU is not connected) stay out.
    QStringList lines = menuContent(store.parts, ports);
    QCOMPARE(lines.mid(lines.indexOf(QStringLiteral("Load")), 4),
             (QStringList{QStringLiteral("Load"), QStringLiteral("  c"), QStringLiteral("  d & e"),
                          QStringLiteral("Eject [off]")}));

    // The running configuration, unchanged, is checked and refused.
    store.set({{"status", runningC()}});
    lines = menuContent(store.parts, ports);
    QVERIFY2(lines.contains(QStringLiteral("  ✓ c [off]")), qPrintable(lines.join('\n')));
    QVERIFY(lines.contains(QStringLiteral("  d & e")));

    // While any action runs every configuration is refused.
    store.set({{"command", "Load"}});
    lines = menuContent(store.parts, ports);
    QVERIFY(lines.contains(QStringLiteral("  d & e [off]")));

    // A configuration item loads its own name, never rebinding.
    store.set({{"command", nullptr}});
    QMenu menu;
    shell::fillMenuContent(&menu, store.parts, ports, {});
    menuItem(&menu, QStringLiteral("d & e"))->trigger();
    QCOMPARE(store.calls(), QStringList{QStringLiteral(R"(CALL loadConfig=["d & e",false])")});
  }

  // A configuration named in a hand-edited file shows as held in the Load submenu; its item loads
  // the name itself.
  void loadSubmenuShowsNamesAsHeld_data() {
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("shown");
    for (const HeldName& name : heldNames())
      QTest::newRow(name.label) << QString::fromStdString(name.held) << QString::fromStdString(name.shown);
  }
  void loadSubmenuShowsNamesAsHeld() {
    QFETCH(QString, held);
    QFETCH(QString, shown);
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    state["configs"]["configurations"] = {{held.toStdString(), configuration("demo-7b")}};
    state["newConfigs"] = json::object();
    store.set(state);
    QMenu menu;
    shell::fillMenuContent(&menu, store.parts, ports, {});
    const QStringList lines = menuLines(&menu);
    QCOMPARE(
        lines.mid(lines.indexOf(QStringLiteral("Load")), 3),
        (QStringList{QStringLiteral("Load"), QStringLiteral("  ") + shown, QStringLiteral("Eject [off]")}));
    menuItem(&menu, shown)->trigger();
    QCOMPARE(store.calls(),
             QStringList{QStringLiteral("CALL loadConfig=") +
                         QString::fromStdString(json::array({held.toStdString(), false}).dump())});
  }

  // The menu offers a Load only where the configuration's page offers one: a saved placement over
  // the GPU budget (20 layers where none fit) is refused in both, and choosing it would say why.
  void loadItemsFollowThePagesRule() {
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    state["configs"]["configurations"]["d & e"]["settings"]["amd_layers"] = 20;
    state["plans"] = {{"other-3b",
                       {{"model", "other-3b"},
                        {"split", false},
                        {"layers", 32},
                        {"amd_bytes", 4e9},
                        {"amd_budget", 30e9},
                        {"contexts", json::array({{{"tokens", 4096}, {"fits", true}}})},
                        {"settings", {{"default_max_tokens", 4096}}}}}};
    store.set(state);
    const auto facts = configurations::configLoadFacts(*store, "d & e");
    QVERIFY(facts.plan.has_value());
    QVERIFY(!pages::configLoadButton(pages::configLoadConditions(facts)).enabled);
    const QStringList lines = menuContent(store.parts, ports);
    QCOMPARE(lines.mid(lines.indexOf(QStringLiteral("Load")), 3),
             (QStringList{QStringLiteral("Load"), QStringLiteral("  c"), QStringLiteral("  d & e [off]")}));
  }

  void onlyUnsavedConfigurations() {
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["configs"]["configurations"] = json::object();
    store.set(state);
    const QStringList lines = menuContent(store.parts, ports);
    const qsizetype load = lines.indexOf(QStringLiteral("Load"));
    QCOMPARE(lines.mid(load + 1, 7),
             QStringList{QStringLiteral("  接続中の GPU で使える構成はありません [off]")} + engineItems);
  }

  // A configurations file the runtime cannot read is said, first, in the runtime's words; the
  // configurations last read stay offered, and nothing claims that none can run.
  void unreadableConfigurationsFile() {
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    state["configsError"] = "構成ファイルを読めません：/h/c.json: line 1";
    store.set(state);
    QStringList lines = menuContent(store.parts, ports);
    qsizetype load = lines.indexOf(QStringLiteral("Load"));
    QCOMPARE(lines.mid(load, 4),
             (QStringList{QStringLiteral("Load"),
                          QStringLiteral("  構成ファイルを読めません：/h/c.json: line 1 [off]"),
                          QStringLiteral("  c"), QStringLiteral("  d & e")}));

    state["configs"]["configurations"] = json::object();
    store.set(state);
    lines = menuContent(store.parts, ports);
    load = lines.indexOf(QStringLiteral("Load"));
    QCOMPARE(lines.mid(load, 3),
             (QStringList{QStringLiteral("Load"),
                          QStringLiteral("  構成ファイルを読めません：/h/c.json: line 1 [off]"),
                          QStringLiteral("Eject [off]")}));
  }

  // Configurations are offered as people read their numbers: "…3" before "…19" and "…100".
  void configurationsInNumberOrder() {
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    json& saved = state["configs"]["configurations"];
    saved = json::object();
    for (const char* name : {"q 19", "q 100", "q 3", "q 03b", "q 3a", "r 2"})
      saved[name] = configuration("demo-7b");
    store.set(state);
    const QStringList lines = menuContent(store.parts, ports);
    const qsizetype load = lines.indexOf(QStringLiteral("Load"));
    QCOMPARE(lines.mid(load + 1, 6),
             (QStringList{QStringLiteral("  q 3"), QStringLiteral("  q 3a"), QStringLiteral("  q 03b"),
                          QStringLiteral("  q 19"), QStringLiteral("  q 100"), QStringLiteral("  r 2")}));
  }

  // A saved configuration whose figures cannot be used is offered, refused for its own reason.
  void unusableConfiguration() {
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    state["configs"]["configurations"]["c"]["settings"]["amd_layers"] = -5;
    store.set(state);
    const QStringList lines = menuContent(store.parts, ports);
    QVERIFY2(lines.contains(QStringLiteral("  c [off]")) && lines.contains(QStringLiteral("  d & e")),
             qPrintable(lines.join('\n')));
    QCOMPARE(store->configLoadRefusal("c").value_or("-"),
             std::string("この構成は使えません：-5 は 0〜4096 の範囲外です（amd_layers）"));
  }

  // Each Eject item ejects what was there when the menu was made, however the list changed since.
  void ejectItemsKeepTheirEntry() {
    HookedStore store;
    RecordingPorts ports;
    store.set({{"rows",
                json::array({{{"id", "mlx-a"}, {"title", "MLX A"}, {"registered", true}, {"metal", true}},
                             {{"id", "mlx-b"}, {"title", "MLX B"}, {"registered", true}, {"metal", true}}})},
               {"metalModel", "mlx-a"},
               {"metalState", "ready"}});
    QMenu menu;
    shell::fillMenuContent(&menu, store.parts, ports, {});
    QAction* eject = menuItem(&menu, QStringLiteral("Eject（MLX A）"));
    QVERIFY(eject != nullptr);
    QVERIFY(eject->isEnabled());
    store.set({{"metalModel", "mlx-b"}});
    eject->trigger();
    QCOMPARE(store.calls(), QStringList{QStringLiteral(R"(CALL eject=["mlx-a"])")});

    // Busy: shown, disabled.
    store.set({{"command", "Load"}});
    QVERIFY(menuContent(store.parts, ports).contains(QStringLiteral("Eject（MLX B） [off]")));
  }

  // A closed menu filled again keeps its items: with nothing changed it makes none (so that it is
  // not laid out again as it opens); after edits it shows what a fresh fill shows, the items that
  // stand for the same thing kept, and every item acts on what the last fill read.
  void aClosedMenuRefilledIsAFreshFill() {
    const std::string longName = std::string(200, 'm') + "-q4";
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["configs"]["configurations"][longName] = configuration("demo-7b");
    state["status"] = runningC();
    store.set(state);
    int firstQuits = 0;
    int laterQuits = 0;
    QMenu kept;
    shell::fillMenuContent(&kept, store.parts, ports, [&firstQuits] { ++firstQuits; });
    const QList<const QAction*> made = allItems(&kept);
    const QStringList looks = itemLooks(&kept);
    shell::fillMenuContent(&kept, store.parts, ports, [&firstQuits] { ++firstQuits; });
    QCOMPARE(allItems(&kept), made);
    QCOMPARE(itemLooks(&kept), looks);

    // A configuration added, one removed, the long one renamed short, the model loading (no API, its
    // Eject off), the running one checked.
    const QPointer<QAction> c = menuItem(&kept, QStringLiteral("✓ c"));
    QVERIFY(c != nullptr);
    json configs = state["configs"];
    configs["configurations"].erase("d & e");
    configs["configurations"].erase(longName);
    configs["configurations"]["b 🦙"] = configuration("other-3b");
    configs["configurations"]["short"] = configuration("demo-7b");
    json loading = runningC();
    loading["health"] = "loading";
    store.set({{"configs", configs}, {"status", loading}});
    shell::fillMenuContent(&kept, store.parts, ports, [&laterQuits] { ++laterQuits; });
    QMenu fresh;
    shell::fillMenuContent(&fresh, store.parts, ports, {});
    QCOMPARE(itemLooks(&kept), itemLooks(&fresh));
    QVERIFY(menuLines(&kept).contains(QStringLiteral("API — [off]")));
    QAction* cNow = menuItem(&kept, QStringLiteral("✓ c"));
    QCOMPARE(cNow != nullptr ? cNow : menuItem(&kept, QStringLiteral("c")), c.data());

    // Back to ready: the kept items act as fresh ones would.
    store.set({{"status", runningC()}});
    shell::fillMenuContent(&kept, store.parts, ports, [&laterQuits] { ++laterQuits; });
    QMenu again;
    shell::fillMenuContent(&again, store.parts, ports, {});
    QCOMPARE(itemLooks(&kept), itemLooks(&again));
    menuItem(&kept, QStringLiteral("b 🦙"))->trigger();
    menuItem(&kept, QStringLiteral("API http://127.0.0.1:8080（コピー）"))->trigger();
    menuItem(&kept, QStringLiteral("終了（モデルは維持）"))->trigger();
    QCOMPARE(store.calls(), QStringList{QStringLiteral(R"(CALL loadConfig=["b 🦙",false])")});
    QCOMPARE(ports.calls, QStringList{QStringLiteral("CLIPBOARD http://127.0.0.1:8080")});
    QCOMPARE(firstQuits, 0);
    QCOMPARE(laterQuits, 1);
  }

  void windowsAndQuit() {
    HookedStore store;
    RecordingPorts ports;
    int quits = 0;
    QMenu menu;
    shell::fillMenuContent(&menu, store.parts, ports, [&quits] { ++quits; });
    menuItem(&menu, QStringLiteral("zuNOR を開く"))->trigger();
    menuItem(&menu, QStringLiteral("設定…"))->trigger();
    QAction* quit = menuItem(&menu, QStringLiteral("終了（モデルは維持）"));
    QCOMPARE(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->trigger();
    QCOMPARE(ports.calls, (QStringList{QStringLiteral("WINDOW main"), QStringLiteral("SETTINGS ")}));
    QCOMPARE(quits, 1);
    // Quitting asks the store for nothing: no eject, no stop.
    QCOMPARE(store.calls(), QStringList());
  }

  // The tray's menu shows the store as it opens and follows it while open, in place: the hovered
  // item stays hovered and the lines that did not change stay the same items. Closed, it is left
  // alone (nobody reads it).
  void trayMenuFollowsTheStoreWhileOpen() {
    HookedStore store;
    RecordingPorts ports;
    TrayMenu tray(store.parts, ports, {});
    QMenu* menu = tray.menu();
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Radeon: … · Metal: unknown"));
    store.set({{"status", runningC()}});
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Radeon: … · Metal: unknown"));

    menu->popup(QPoint(20, 20));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Radeon: Ready — demo-7b · Metal: unknown"));
    QPointer<QAction> first = menu->actions().first();
    QPointer<QAction> open = menuItem(menu, QStringLiteral("zuNOR を開く"));
    menu->setActiveAction(open);
    json loading = runningC();
    loading["health"] = "loading";
    store.set({{"status", loading}});
    QVERIFY(menu->isVisible());
    QVERIFY(menuLines(menu).contains(QStringLiteral("API — [off]")));
    QCOMPARE(menu->actions().first(), first.data());
    QCOMPARE(menu->activeAction(), open.data());
    // Its items still act, on what they were made from.
    menuItem(menu, QStringLiteral("zuNOR を開く"))->trigger();
    QCOMPARE(ports.calls, QStringList{QStringLiteral("WINDOW main")});
    menu->hide();

    store.set({{"status", runningC()}});
    QVERIFY(menuLines(menu).contains(QStringLiteral("API — [off]")));
    menu->popup(QPoint(20, 20));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QVERIFY(menuItem(menu, QStringLiteral("API http://127.0.0.1:8080（コピー）")) != nullptr);
    menu->hide();
  }

  // An item offered off by a change while the menu was open, and on at its next opening, is chosen
  // as any other: what the open menu took from that change leaves nothing behind that still says off.
  void itemOffWhileOpenActsOnceOnAgain_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("call");
    QTest::newRow("eject") << QStringLiteral("Eject（MLX A）") << QStringLiteral(R"(CALL eject=["mlx-a"])");
    QTest::newRow("load in the submenu")
        << QStringLiteral("d & e") << QStringLiteral(R"(CALL loadConfig=["d & e",false])");
  }
  void itemOffWhileOpenActsOnceOnAgain() {
    QFETCH(QString, item);
    QFETCH(QString, call);
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    state["rows"].push_back({{"id", "mlx-a"}, {"title", "MLX A"}, {"registered", true}, {"metal", true}});
    state["metalModel"] = "mlx-a";
    state["metalState"] = "ready";
    state["command"] = "Load";
    store.set(state);
    TrayMenu tray(store.parts, ports, {});
    QMenu* menu = tray.menu();
    menu->popup(QPoint(20, 20));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    // Another action, still running: the open menu follows, the item still off.
    store.set({{"command", "Eject"}});
    QVERIFY(menu->isVisible());
    QVERIFY(menuItem(menu, item) != nullptr);
    QVERIFY(!menuItem(menu, item)->isEnabled());
    menu->hide();

    store.set({{"command", nullptr}});
    menu->popup(QPoint(20, 20));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QAction* chosen = menuItem(menu, item);
    QVERIFY(chosen != nullptr);
    QVERIFY(chosen->isEnabled());
    chosen->trigger();
    QCOMPARE(store.calls(), QStringList{call});
    menu->hide();
  }
};

ZUNOR_QT_TEST(MenuContentTest);

class MainMenuBarTest : public QObject {
  Q_OBJECT
 private slots:
  void newConfiguration_data() {
    QTest::addColumn<QString>("selection");  // "none" for no selection
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("selected");
    QTest::newRow("no selection") << "none" << QStringList() << "◆models";
    QTest::newRow("dashboard") << "◆dashboard" << QStringList() << "◆models";
    QTest::newRow("unregistered model") << "loose" << QStringList() << "◆models";
    QTest::newRow("unknown id") << "nobody" << QStringList() << "◆models";
    QTest::newRow("registered model")
        << "demo-7b" << QStringList{QStringLiteral(R"(CALL newConfig=["demo-7b",null])")} << "demo-7b";
  }
  void newConfiguration() {
    QFETCH(QString, selection);
    QFETCH(QStringList, calls);
    QFETCH(QString, selected);
    HookedStore store;
    store.set(twoConfigurations());
    store->setSelection(
        selection == QLatin1String("none") ? std::nullopt : pages::Selection::parse(selection.toStdString()));
    store.settle();
    shell::MainMenuBar menus(store.parts);
    QCOMPARE(menus.newConfigurationAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
    menus.newConfigurationAction()->trigger();
    QCOMPARE(store.calls(), calls);
    QCOMPARE(store->selection(), pages::Selection::parse(selected.toStdString()));
  }

  void loadOpenConfiguration_data() {
    QTest::addColumn<QString>("selection");
    QTest::addColumn<json>("state");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("dashboard") << "◆dashboard" << json::object() << false;
    QTest::newRow("model page") << "demo-7b" << json::object() << false;
    QTest::newRow("an action runs") << "◆config:d & e" << json{{"command", "Load"}} << false;
    QTest::newRow("refused: runs unchanged") << "◆config:c" << json{{"status", runningC()}} << false;
    QTest::newRow("a GPU missing") << "◆config:away" << json::object() << false;
    QTest::newRow("loadable") << "◆config:d & e" << json{{"status", runningC()}} << true;
  }
  void loadOpenConfiguration() {
    QFETCH(QString, selection);
    QFETCH(json, state);
    QFETCH(bool, enabled);
    HookedStore store;
    store.set(twoConfigurations());
    store.set(state);
    store->setSelection(pages::Selection::parse(selection.toStdString()));
    store.settle();
    shell::MainMenuBar menus(store.parts);
    QAction* load = menus.loadOpenAction();
    QCOMPARE(load->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
    QCOMPARE(load->isEnabled(), enabled);
    store.log.clear();
    load->trigger();
    QCOMPARE(store.calls(),
             enabled ? QStringList{QStringLiteral(R"(CALL loadConfig=["d & e",false])")} : QStringList());
  }

  // Disabled exactly while an action runs, and it follows the store.
  void doctor() {
    HookedStore store;
    shell::MainMenuBar menus(store.parts);
    QVERIFY(menus.doctorAction()->isEnabled());
    menus.doctorAction()->trigger();
    QCOMPARE(store.calls(), QStringList{QStringLiteral(R"(CALL runSequence=[[["doctor"]],null,null])")});
    store.set({{"command", "doctor"}});
    QVERIFY(!menus.doctorAction()->isEnabled());
    store.set({{"command", nullptr}});
    QVERIFY(menus.doctorAction()->isEnabled());
  }

  void viewMenu() {
    HookedStore store;
    store.set({{"comfyEnabled", false}, {"showImages", true}, {"selection", "◆config:c"}});
    shell::MainMenuBar menus(store.parts);
    QCOMPARE(menuLines(menus.viewMenu()),
             (QStringList{QStringLiteral("ダッシュボード"), QStringLiteral("構成"),
                          QStringLiteral("モデルライブラリ"), QStringLiteral("-")}));
    store.set({{"comfyEnabled", true}});
    QCOMPARE(menuLines(menus.viewMenu()).mid(0, 2),
             (QStringList{QStringLiteral("ダッシュボード"), QStringLiteral("画像生成")}));

    // Command+L and Command+Shift+L are two commands.
    QAction* library = menuItem(menus.viewMenu(), QStringLiteral("モデルライブラリ"));
    QCOMPARE(library->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    QVERIFY(library->shortcut() != menus.loadOpenAction()->shortcut());
    library->trigger();
    store.settle();
    QCOMPARE(store->selection(), std::optional(pages::Selection::library()));
    QVERIFY(!store->showImages());
    menus.imagesAction()->trigger();
    store.settle();
    QVERIFY(store->showImages());
    QCOMPARE(store->selection(), std::optional(pages::Selection::library()));
    menuItem(menus.viewMenu(), QStringLiteral("ダッシュボード"))->trigger();
    store.settle();
    QCOMPARE(store->selection(), std::optional(pages::Selection::dashboard()));
    QVERIFY(!store->showImages());
  }

  void modelMenu() {
    HookedStore store;
    store.set(twoConfigurations());
    shell::MainMenuBar menus(store.parts);
    const QStringList lines = menuLines(menus.modelMenu());
    QCOMPARE(lines.first(), QStringLiteral("開いている構成を Load [off]"));
    QCOMPARE(lines.mid(1, 3),
             (QStringList{QStringLiteral("Load"), QStringLiteral("  c"), QStringLiteral("  d & e")}));
    QCOMPARE(lines.mid(lines.size() - 4), (QStringList{QStringLiteral("Eject [off]"), QStringLiteral("-"),
                                                       QStringLiteral("更新"), QStringLiteral("Doctor")}));
    menuItem(menus.modelMenu(), QStringLiteral("更新"))->trigger();
    QCOMPARE(store.calls(),
             (QStringList{QStringLiteral("CALL relocateIfChanged=[]"), QStringLiteral("CALL refresh=[30]"),
                          QStringLiteral("CALL reloadModels=[true,60]")}));
  }

  // The Load and Eject items follow the store as the menu opens, not while it is closed; the fixed
  // commands follow it closed, as their shortcuts work closed.
  void modelMenuIsFilledAsItOpens() {
    HookedStore store;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    store.set(state);
    shell::MainMenuBar menus(store.parts);
    QMenu* model = menus.modelMenu();
    QVERIFY(menuLines(model).contains(QStringLiteral("  d & e")));
    store.set({{"command", "Load"}});
    QVERIFY(menuLines(model).contains(QStringLiteral("  d & e")));
    QVERIFY(!menus.doctorAction()->isEnabled());

    model->popup(QPoint(20, 20));
    QVERIFY(QTest::qWaitForWindowExposed(model));
    QVERIFY(menuLines(model).contains(QStringLiteral("  d & e [off]")));
    model->hide();
    // The fixed commands are still there, in their places.
    const QStringList lines = menuLines(model);
    QCOMPARE(lines.first(), QStringLiteral("開いている構成を Load [off]"));
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{QStringLiteral("-"), QStringLiteral("更新"), QStringLiteral("Doctor [off]")}));
  }

  // The model menu open on the running configuration, with its Load submenu open, while the models
  // stop from elsewhere: neither the check mark nor an enabled Eject of what no longer runs stays
  // (choosing it would send a stop the service refuses); both menus stay open.
  void openModelMenuFollowsAStop() {
    HookedStore store;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    state["status"] = runningC();
    state["rows"].push_back({{"id", "mlx-a"}, {"title", "MLX A"}, {"registered", true}, {"metal", true}});
    state["metalModel"] = "mlx-a";
    state["metalState"] = "ready";
    store.set(state);
    shell::MainMenuBar menus(store.parts);
    QMenu* model = menus.modelMenu();
    model->popup(QPoint(20, 20));
    QVERIFY(QTest::qWaitForWindowExposed(model));
    QMenu* load = menuItem(model, QStringLiteral("Load"))->menu();
    load->popup(QPoint(240, 20));
    QVERIFY(QTest::qWaitForWindowExposed(load));
    QPointer<QAction> eject = menuItem(model, QStringLiteral("Eject（MLX A）"));
    QVERIFY2(eject != nullptr && eject->isEnabled(), qPrintable(menuLines(model).join(QLatin1Char('\n'))));
    QVERIFY(menuLines(model).contains(QStringLiteral("  ✓ c [off]")));
    QPointer<QAction> other = menuItem(load, QStringLiteral("d & e"));
    load->setActiveAction(other);

    json stopped = runningC();
    stopped.erase("model");
    stopped.erase("loaded_configuration");
    stopped["owner"] = {{"state", "idle"}};
    store.set({{"status", stopped}, {"metalState", "stopped"}});
    QVERIFY(model->isVisible());
    QVERIFY(load->isVisible());
    QCOMPARE(menuItem(model, QStringLiteral("Load"))->menu(), load);
    QVERIFY(other != nullptr);
    QCOMPARE(load->activeAction(), other.data());
    const QStringList lines = menuLines(model);
    QVERIFY2(lines.contains(QStringLiteral("  c")) && lines.contains(QStringLiteral("Eject [off]")) &&
                 !lines.filter(QStringLiteral("Eject（")).size(),
             qPrintable(lines.join('\n')));
    QVERIFY(eject == nullptr || !eject->isEnabled());
    if (eject) eject->trigger();
    QCOMPARE(store.calls(), QStringList());
    // The fixed commands keep their places.
    QCOMPARE(lines.first(), QStringLiteral("開いている構成を Load [off]"));
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{QStringLiteral("-"), QStringLiteral("更新"), QStringLiteral("Doctor")}));

    // A configuration item made while open loads its own name.
    menuItem(model, QStringLiteral("c"))->trigger();
    QCOMPARE(store.calls(), QStringList{QStringLiteral(R"(CALL loadConfig=["c",false])")});
    load->hide();
    model->hide();
  }

  // Long configuration names are cut in the tray menu's and the model menu's Load submenus, the
  // whole name in the tooltip: neither menu grows past a few hundred points, and every item after a
  // 10,000-character name stays one line, in reach, and loads its own name.
  void longNamesAreCut() {
    const std::string longName = std::string(200, 'm') + "-q4";
    const std::string hugeName = "tab\t" + std::string(10000, 'x');
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    state["configs"]["configurations"][longName] = configuration("demo-7b");
    state["configs"]["configurations"][hugeName] = configuration("other-3b");
    store.set(state);
    QMenu tray;
    shell::fillMenuContent(&tray, store.parts, ports, {});
    shell::MainMenuBar menus(store.parts);
    for (QMenu* menu : {&tray, menus.modelMenu()}) {
      QMenu* load = nullptr;
      for (QAction* action : menu->actions())
        if (action->menu() != nullptr && action->menu()->objectName() == QLatin1String("Load"))
          load = action->menu();
      QVERIFY(load != nullptr);
      QVERIFY(load->toolTipsVisible());
      QVERIFY2(load->sizeHint().width() <= kit::menuItemWidth(load) + 120,
               qPrintable(QString::number(load->sizeHint().width())));
      QStringList whole;
      for (const std::string& name : {longName, hugeName}) {
        const QString expected = QString::fromStdString(name).replace(QLatin1Char('\t'), QLatin1Char(' '));
        QAction* item = nullptr;
        for (QAction* action : load->actions())
          if (kit::wholeMenuText(action) == expected) item = action;
        QVERIFY2(item != nullptr, name.c_str());
        // Cut in the middle: names of one kind that differ at their end stay apart.
        const QString shown = shownText(item);
        QVERIFY2(shown.contains(QStringLiteral("…")) && shown.endsWith(expected.right(3)), qPrintable(shown));
        QVERIFY(!item->text().contains(QLatin1Char('\t')));
        QCOMPARE(item->toolTip(), expected);
        QVERIFY(load->actionGeometry(item).height() < 2 * load->fontMetrics().height() + 12);
        QVERIFY(load->actionGeometry(load->actions().last()).bottom() <= load->sizeHint().height());
      }
      // Short names are left as they were; the cut items still load their own configuration.
      QVERIFY(menuItem(load, QStringLiteral("d & e")) != nullptr);
      for (QAction* action : load->actions())
        if (kit::wholeMenuText(action) == QString::fromStdString(longName)) action->trigger();
    }
    QCOMPARE(store.calls(),
             QStringList(2, QString::fromStdString(R"(CALL loadConfig=[")" + longName + R"(",false])")));
  }

  // Past shell::mostLoadItems configurations the Load submenu holds the first in the store's order,
  // the recent ones leading, and ends in an item that shows them all on the configurations page (from
  // the tray, in the main window it opens); up to it, every one and no such item. The same in the
  // tray's menu and the Model menu.
  void longLoadMenusEndInAWayToTheRest_data() {
    QTest::addColumn<bool>("tray");
    QTest::addColumn<int>("count");  // configurations the menu may offer
    const int most = shell::mostLoadItems;
    QTest::newRow("tray, at the most") << true << most;
    QTest::newRow("tray, one more") << true << most + 1;
    QTest::newRow("tray, thousands") << true << 2000;
    QTest::newRow("Model menu, at the most") << false << most;
    QTest::newRow("Model menu, one more") << false << most + 1;
  }
  void longLoadMenusEndInAWayToTheRest() {
    QFETCH(bool, tray);
    QFETCH(int, count);
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    // "c" and "d & e" are offered besides these ("away" is not: its GPU is not connected).
    for (int i = 0; i < count - 2; ++i)
      state["configs"]["configurations"]["q " + std::to_string(i)] = configuration("demo-7b");
    state["recentConfigs"] = json::array({"q " + std::to_string(count - 3), "d & e"});
    store.set(state);
    QMenu trayMenu;
    std::optional<shell::MainMenuBar> menus;
    if (tray) {
      shell::fillMenuContent(&trayMenu, store.parts, ports, {});
    } else {
      menus.emplace(store.parts);
    }
    const QMenu* load = (tray ? static_cast<QMenu*>(&trayMenu) : menus->modelMenu())
                            ->findChild<QMenu*>(QStringLiteral("Load"));
    QVERIFY(load != nullptr);

    QStringList expected;
    for (const std::string& name : store->configOrder())
      if (store->configs().configurations.contains(name) && expected.size() < shell::mostLoadItems)
        expected << QString::fromStdString(name);
    QCOMPARE(expected.mid(0, 2), (QStringList{QString::fromStdString("q " + std::to_string(count - 3)),
                                              QStringLiteral("d & e")}));
    const bool cut = count > shell::mostLoadItems;
    if (cut) expected << QStringLiteral("-") << QStringLiteral("すべての構成…");
    QStringList shown;
    for (const QAction* action : load->actions())
      shown << (action->isSeparator() ? QStringLiteral("-") : kit::wholeMenuText(action));
    QCOMPARE(shown, expected);
    if (!cut) return;

    QAction* all = load->actions().last();
    QVERIFY(all->isEnabled());
    all->trigger();
    store.settle();
    QCOMPARE(store->selection(), std::optional(pages::Selection::configs()));
    QCOMPARE(ports.calls, tray ? QStringList{QStringLiteral("WINDOW main")} : QStringList());
    QCOMPARE(store.calls(), QStringList());
  }

  // A hundred configurations: the Load submenu opens as one column no taller than the screen, which
  // scrolls, with the first names in the store's order and the way to the rest.
  void manyConfigurationsScroll() {
    HookedStore store;
    RecordingPorts ports;
    json state = twoConfigurations();
    state["comfyEnabled"] = false;
    for (int i = 0; i < 100; ++i)
      state["configs"]["configurations"]["東京大学の研究室で使う構成 " + std::to_string(100 + i)] =
          configuration("demo-7b");
    store.set(state);
    QMenu tray;
    shell::fillMenuContent(&tray, store.parts, ports, {});
    QMenu* load = nullptr;
    for (QAction* action : tray.actions())
      if (action->menu() != nullptr && action->menu()->objectName() == QLatin1String("Load"))
        load = action->menu();
    QVERIFY(load != nullptr);
    load->popup(QPoint(0, 0));
    QVERIFY(QTest::qWaitForWindowExposed(load));
    const QRect screen = load->screen()->availableGeometry();
    QVERIFY2(load->height() <= screen.height(), qPrintable(QString::number(load->height())));
    QVERIFY2(load->width() < screen.width() / 2, qPrintable(QString::number(load->width())));
    QStringList names;
    for (QAction* action : load->actions()) {
      QCOMPARE(load->actionGeometry(action).x(), load->actionGeometry(load->actions().first()).x());
      names << kit::wholeMenuText(action);
    }
    QStringList expected;
    for (const std::string& name : store->configOrder())
      if (store->configs().configurations.contains(name) && expected.size() < shell::mostLoadItems)
        expected << QString::fromStdString(name);
    QCOMPARE(names, expected << QString() << QStringLiteral("すべての構成…"));
    load->hide();
  }
};

ZUNOR_QT_TEST(MainMenuBarTest);

// What a menu's items look like: labels with emoji are written from kept pieces rather than by the
// style, in the same places, fonts and colours.
class MenuLookTest : public QObject {
  Q_OBJECT
 private slots:
  // Every kind of item with emoji in its label (plain, off, checked, with a shortcut, opening a
  // submenu, hovered, an escaped "&", right-to-left, cut, a mnemonic) is drawn pixel for pixel as
  // the style draws it.
  void labelsWithEmojiLookAsTheStyleDrawsThem() {
    auto fill = [](QMenu* menu) {
      const QString emoji = QStringLiteral("🦙🚀✨ model 🌸🔥");
      menu->addAction(emoji);
      menu->addAction(QStringLiteral("構成 ✨ 東京"))->setEnabled(false);
      QAction* checked = menu->addAction(QStringLiteral("✓ 🦙 running"));
      checked->setCheckable(true);
      checked->setChecked(true);
      menu->addAction(QStringLiteral("Eject（🚀 GPU 2）"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
      menu->addSeparator();
      QMenu* sub = menu->addMenu(QStringLiteral("Load 🌸"));
      sub->addAction(QStringLiteral("inside 🔥"));
      menu->addAction(kit::forMnemonic(QStringLiteral("d & e 🦙")));
      menu->addAction(QStringLiteral("نموذج 🌸 لغوي"));
      menu->addAction(QStringLiteral("🦙 long ").repeated(30) + QStringLiteral("-q4"));
      menu->addAction(QStringLiteral("&Open 🦙"));
      menu->addAction(QStringLiteral("Plain Latin"));
      kit::elideMenuItems(menu);
    };
    QMenu kept;
    fill(&kept);
    QMenu plain;
    fill(&plain);
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    plain.setStyle(fusion.get());
    QCOMPARE(kept.sizeHint(), plain.sizeHint());
    for (const int hovered : {-1, 0, 3, 5, 7}) {
      QImage pictures[2];
      int at = 0;
      for (QMenu* menu : {&kept, &plain}) {
        menu->resize(menu->sizeHint());
        menu->setActiveAction(hovered < 0 ? nullptr : menu->actions().at(hovered));
        pictures[at++] = menu->grab().toImage();
      }
      QVERIFY2(pictures[0] == pictures[1], qPrintable(QStringLiteral("hovered %1").arg(hovered)));
    }
  }
};

ZUNOR_QT_TEST(MenuLookTest);

#include "app_menus_test.moc"
