// The application's wiring: the language setter, closing the main window without a tray, the
// messages of a second start, and quitting, which sends nothing to the service.
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/pimlax_app.h"
#include "app/settings_window.h"
#include "app_fixtures.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "recording_relay.h"
#include "settings/app_settings_view.h"
#include "shell/main_menu_bar.h"
#include "shell/main_view.h"
#include "shell/main_window.h"
#include "shell/tray_menu.h"
#include "store/agents_state.h"
#include "store/image_state.h"
#include "store/models_state.h"
#include "support/serving_machine.h"

namespace {

using nlohmann::json;

// The application over a store that observes nothing and writes down each action and each write
// of a published property.
struct RecordedApp {
  QTemporaryDir dir;
  QSettings settings{dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat};
  RecordingPorts ports;
  QStringList log;
  int quits = 0;
  std::unique_ptr<app::PimlaxApp> app;

  explicit RecordedApp(const QString& language) {
    settings.setValue(QStringLiteral("uiLanguage"), language);
    app::PimlaxApp::Options options;
    options.store.settings = &settings;
    options.store.tickIntervalMs = 0;
    options.store.environment = Environment{};
    options.store.watchHome = false;
    options.store.actionHook = [this](const std::string& name, const json& arguments) {
      log << QString::fromStdString("CALL " + name + "=" + arguments.dump());
    };
    options.store.changeHook = [this](const store::DailyModel& store, store::DailyModel::Property changed) {
      const std::string name = bench::propertyName(changed);
      log << QString::fromStdString("TRACE " + name + "=" + bench::property(store, name)->dump());
    };
    options.observing = false;
    options.ports = &ports;
    options.quit = [this] { ++quits; };
    app = std::make_unique<app::PimlaxApp>(std::move(options));
  }
};

json fixtureMember(const char* name) {
  std::ifstream file(PIMLAX_PAGES_FIXTURES "/smoke.json");
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str())[name];
}

}  // namespace

class PimlaxAppTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}}); }

  void languageChange() {
    RecordedApp t(QStringLiteral("ja"));
    store::DailyModel& store = t.app->store();
    bench::set(store, "plans", fixtureMember("plans"));
    QCoreApplication::processEvents();
    QVERIFY(!store.plans().empty());
    const shell::MainView* view = t.app->mainWindow().mainView();
    const QWidget* pane = t.app->settingsWindow().content();
    t.log.clear();

    // Its own value: nothing at all.
    t.app->setLanguage(QStringLiteral("ja"));
    QCOMPARE(t.log, QStringList());
    QCOMPARE(t.app->mainWindow().mainView(), view);

    // The plans, read in the other language, are asked for again at once: the cards that show their
    // figures are without them only for the time of a read.
    t.app->setLanguage(QStringLiteral("en"));
    QCOMPARE(t.log,
             (QStringList{
                 QStringLiteral("TRACE plans={}"), QStringLiteral("CALL loadPlan=[\"demo-7b\",true,true,60]"),
                 QStringLiteral("CALL refresh=[30]"), QStringLiteral("CALL reloadModels=[true,60]")}));
    QCOMPARE(t.settings.value(QStringLiteral("uiLanguage")).toString(), QStringLiteral("en"));
    // All three made anew, in English.
    QVERIFY(t.app->mainWindow().mainView() != view);
    QVERIFY(t.app->settingsWindow().content() != pane);
    // The window carries the title of its tab.
    QCOMPARE(t.app->settingsWindow().windowTitle(), QStringLiteral("Model folders"));
    QVERIFY(menuItem(t.app->tray().menu(), QStringLiteral("Open zuNOR")) != nullptr);
    QCOMPARE(menuLines(t.app->mainWindow().menus()->viewMenu()).first(), QStringLiteral("Dashboard"));
  }

  // Offscreen there is no tray: the main window is the application, and closing it ends it.
  void closingTheMainWindowWithoutATrayQuits() {
    RecordedApp t(QStringLiteral("ja"));
    QVERIFY(!t.app->tray().inTray());
    t.app->mainWindow().show();
    QCOMPARE(t.quits, 0);
    t.app->mainWindow().close();
    QCOMPARE(t.quits, 1);
  }

  // Without a tray the main window carries the tray menu's content, last in its menu bar: Ctrl+Q
  // quits there with the menu closed or open, and the menu is made anew with the others.
  void withoutATrayTheMainWindowCarriesTheMenu() {
    RecordedApp t(QStringLiteral("ja"));
    MainWindow& window = t.app->mainWindow();
    QMenu* content = window.contentMenu();
    QVERIFY(content != nullptr);
    QCOMPARE(window.menuBar()->actions().last()->menu(), content);
    QCOMPARE(menuLines(content), menuLines(t.app->tray().menu()));
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(t.quits, 1);
    content->popup(window.mapToGlobal(QPoint(40, 40)));
    QVERIFY(QTest::qWaitForWindowExposed(content));
    QTest::keyClick(content, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(t.quits, 2);

    t.app->setLanguage(QStringLiteral("en"));
    QVERIFY(window.contentMenu() != nullptr);
    QCOMPARE(window.menuBar()->actions().last()->menu(), window.contentMenu());
    QVERIFY(menuItem(window.contentMenu(), QStringLiteral("Quit (keep the model)")) != nullptr);
  }

  // The settings window is made when it is first asked for, not at start, where making its panes
  // would hold up the main window's first frame.
  void theSettingsWindowIsMadeWhenFirstShown() {
    RecordedApp t(QStringLiteral("ja"));
    const auto settingsWindows = [] {
      int count = 0;
      for (QWidget* window : QApplication::topLevelWidgets())
        count += qobject_cast<app::SettingsWindow*>(window) != nullptr;
      return count;
    };
    QCOMPARE(settingsWindows(), 0);
    t.app->showSettings();
    QCOMPARE(settingsWindows(), 1);
    QVERIFY(t.app->settingsWindow().isVisible());
    QCOMPARE(t.app->settingsWindow().windowTitle(), QStringLiteral("モデルフォルダ"));
  }

  void messagesOfASecondStart() {
    RecordedApp t(QStringLiteral("ja"));
    QVERIFY(!t.app->mainWindow().isVisible());
    t.app->open(QString());
    QVERIFY(t.app->mainWindow().isVisible());
    t.log.clear();
    t.app->open(QStringLiteral("zunor://llm"));
    QCOMPARE(t.log, QStringList{QStringLiteral("CALL open=[\"zunor://llm\"]")});
  }
};

ZUNOR_QT_TEST(PimlaxAppTest);

// The application on the fake machine's home, the recording relay before the real service: once
// it has settled, quitting from the tray menu sends nothing at all.
class QuitTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}}); }

  void quittingSendsNothingToTheService() {
    ServedApp served;
    QVERIFY(served.settle());
    auto& pimlax = served.app;
    RecordingRelay& relay = served.relay;
    const std::size_t before = relay.requests().size();
    QVERIFY2(before > 0, "the store never reached the service");

    bool ended = false;
    bool found = false;
    // The item of the menu as it is when chosen (the menu is rebuilt at each change of the store).
    QTimer::singleShot(0, [&] {
      if (QAction* quit = menuItem(pimlax->tray().menu(), QStringLiteral("終了（モデルは維持）"))) {
        found = true;
        quit->trigger();
      }
    });
    // A quit that never comes fails here instead of hanging.
    QTimer::singleShot(10000, [&] {
      if (!ended) QCoreApplication::exit(2);
    });
    const int code = QCoreApplication::exec();
    ended = true;
    QVERIFY(found);
    QCOMPARE(code, 0);
    pimlax.reset();
    QTest::qWait(300);
    QCOMPARE(relay.requests().size(), before);
  }
};

ZUNOR_QT_TEST(QuitTest);

// The first start with the main window shown at once, on the fake machine: the dashboard's wish for
// ComfyUI's state waits for the store's own read after the first status, which it would otherwise
// share the processor with. The first status run is held until the test lets it go.
class FirstStartTest : public QObject {
  Q_OBJECT
 private slots:
  void comfyUIIsReadOnceAfterTheFirstStatus() {
    QTemporaryDir gates;
    const std::string release = gates.filePath(QStringLiteral("status-go")).toStdString();
    ServedApp served({}, {{"status", {{"sequence", json::array({{{"hold", release}}, json::object()})}}}});
    const auto runs = [&] {
      std::vector<std::string> words;
      std::ifstream log(served.logs.filePath(QStringLiteral("tool.log")).toStdString());
      for (std::string line; std::getline(log, line);) {
        const auto brace = line.find('{');
        if (brace == std::string::npos) continue;
        const auto record = json::parse(line.substr(brace), nullptr, false);
        if (!record.is_object() || !record["argv"].is_array()) continue;
        std::string run;
        for (std::size_t i = 1; i < record["argv"].size(); ++i)
          run += (i > 1 ? " " : "") + record["argv"][i].get<std::string>();
        words.push_back(run);
      }
      return words;
    };
    const auto count = [&](const std::string& words) {
      const auto all = runs();
      return std::count(all.begin(), all.end(), words);
    };
    served.app->mainWindow().show();
    QVERIFY(QTest::qWaitForWindowExposed(&served.app->mainWindow()));
    // The first status is under way and held: the window is up, and nothing has read ComfyUI.
    QVERIFY(QTest::qWaitFor([&] { return count("status --json") == 1; }, 20000));
    QTest::qWait(300);
    QCOMPARE(count("comfyui --json"), 0);
    std::ofstream(release) << "go";
    QVERIFY(served.settle());
    QVERIFY(QTest::qWaitFor([&] { return served.app->store().comfy().has_value(); }, 10000));
    QCOMPARE(count("comfyui --json"), 1);
  }

  // The first status is on the screen before the reads that follow it start, which would share
  // the processor with that frame: the GPU list starts after a paint of the main window that had
  // the status to show.
  void theFirstStatusIsDrawnBeforeTheReadsThatFollowIt() {
    ServedApp served;
    store::DailyModel& store = served.app->store();
    MainWindow& window = served.app->mainWindow();
    // Looked at in the first paint that has a status to show: whether the GPU list has started
    // (it is under way, or already read). The flag is not published, so it is read there, at the
    // moment that matters, rather than from the store's signals.
    struct Paints : QObject {
      const store::DailyModel* model = nullptr;
      const QWidget* shown = nullptr;
      std::optional<bool> gpusStartedFirst;
      bool eventFilter(QObject* watched, QEvent* event) override {
        if (!gpusStartedFirst && event->type() == QEvent::Paint && model->status() &&
            watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == shown)
          gpusStartedFirst = model->loadingGPUs() || !model->gpus().empty();
        return false;
      }
    } paints;
    paints.model = &store;
    paints.shown = &window;
    qApp->installEventFilter(&paints);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(served.settle());
    QVERIFY(QTest::qWaitFor([&] { return paints.gpusStartedFirst.has_value(); }, 10000));
    qApp->removeEventFilter(&paints);
    QVERIFY(!*paints.gpusStartedFirst);
    QVERIFY(QTest::qWaitFor([&] { return !store.gpus().empty(); }, 20000));
  }

  // With no window shown (a tray alone), the reads that follow the first status still run.
  void theReadsFollowTheFirstStatusWithNoWindowShown() {
    ServedApp served;
    store::DailyModel& store = served.app->store();
    QVERIFY(!served.app->mainWindow().isVisible());
    QVERIFY(served.settle());
    QVERIFY(
        QTest::qWaitFor([&] { return !store.gpus().empty() && store.clients() && store.comfy(); }, 20000));
    QVERIFY(!store.loadingGPUs());
  }
};

ZUNOR_QT_TEST(FirstStartTest);
#include "pimlax_app_test.moc"
