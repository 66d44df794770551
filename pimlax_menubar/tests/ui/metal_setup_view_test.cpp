// The first-run set-up view: when its start is possible, what it passes to the store, how a failure
// reads, and a real start on the stand-in runtime that hands the window to the dashboard.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "app_fixtures.h"
#include "kit/colour_roles.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "runtime/zunor_paths.h"
#include "shell/main_view.h"
#include "shell/metal_setup_view.h"
#include "store/shell_model.h"
#include "store/status_state.h"
#include "store_test_access.h"

namespace {

// Looks the field up by object name among all descendants, and gives null if the view renames it.
QLineEdit* homeField(const shell::MetalSetupView& view) {
  return view.findChild<QLineEdit*>(QStringLiteral("home"));
}

// The label that carries a failure's text, found by its object name in the same way.
QLabel* messageLabel(const shell::MetalSetupView& view) {
  return view.findChild<QLabel*>(QStringLiteral("message"));
}

// A bundle whose tool fails without a word.
QString silentFailingBundle(const QTemporaryDir& dir) {
  // QFile does not create folders, so the path has to exist before the script is opened for
  // writing.
  QDir(dir.path()).mkpath(QStringLiteral("bundle/native-hip"));
  QFile script(dir.filePath(QStringLiteral("bundle/native-hip/pimlax_daily.py")));
  script.open(QIODevice::WriteOnly);
  // Exit code 1 with no output leaves the store no text from the tool to pass on, so the message
  // has to be its own. The file is closed, and so fully written, when the function returns.
  script.write("import sys\nsys.exit(1)\n");
  return dir.filePath(QStringLiteral("bundle"));
}

}  // namespace

// The early tests work on the view alone, given the store's shell part and ports that answer the
// folder dialog. The last one puts it inside a MainView to see it replaced.
class MetalSetupViewTest : public QObject {
  Q_OBJECT
 private slots:
  // Reaches the start button's conditions one at a time: neither field, the bundle alone, then
  // both. The hooked store records the call, so the exact arguments can be compared.
  void startNeedsHomeAndBundle() {
    HookedStore store;
    RecordingPorts ports;
    shell::MetalSetupView view(store.parts, ports);
    QPushButton* start = view.startButton();
    // The field comes prefilled with the store's suggestion, so it has to be cleared before a
    // missing home can be tested.
    QCOMPARE(homeField(view)->text(), QString::fromStdString(store::DailyModel::suggestedHome()));
    homeField(view)->clear();
    QVERIFY(!start->isEnabled());

    ports.folder = QStringLiteral("/b");
    view.pickBundle();
    QCOMPARE(view.bundle(), QStringLiteral("/b"));
    QVERIFY(!start->isEnabled());
    // A cancelled second choice keeps the first.
    ports.folder.reset();
    view.pickBundle();
    QCOMPARE(view.bundle(), QStringLiteral("/b"));
    QCOMPARE(ports.calls,
             (QStringList{QStringLiteral("CHOOSE - | 選択"), QStringLiteral("CHOOSE - | 選択")}));

    homeField(view)->setText(QStringLiteral("~/h"));
    QVERIFY(start->isEnabled());
    start->click();
    // The typed "~/h" reaches the store as the account's home followed by "/h", so the tilde is
    // expanded before the call is made.
    QCOMPARE(store.calls(), QStringList{QString::fromStdString("CALL initMetalHome=[\"" +
                                                               ZunorPaths::accountHome() + "/h\",\"/b\"]")});
    // Working until the store answers.
    QVERIFY(view.working());
    QVERIFY(!start->isEnabled());
    // The view is never shown in this test, so isVisible() would be false for any child.
    // isVisibleTo asks whether the bar would show if the view did.
    QVERIFY(view.findChild<QProgressBar*>(QStringLiteral("working"))->isVisibleTo(&view));
  }

  // Only a "~" that stands alone or comes directly before a "/" is replaced. "~other/a" names
  // another account and passes unchanged, as does a tilde further inside a path.
  void tilde_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("passed");
    const QString home = QString::fromStdString(ZunorPaths::accountHome());
    QTest::newRow("home alone") << "~" << home;
    QTest::newRow("below home") << "~/a/b" << home + "/a/b";
    QTest::newRow("another account") << "~other/a"
                                     << "~other/a";
    QTest::newRow("absolute") << "/srv/daily"
                              << "/srv/daily";
    QTest::newRow("tilde inside") << "/srv/~/x"
                                  << "/srv/~/x";
  }
  void tilde() {
    QFETCH(QString, typed);
    QFETCH(QString, passed);
    QCOMPARE(QString::fromStdString(shell::MetalSetupView::expandTilde(typed.toStdString())), passed);
  }

  // The store's own texts, beside the button in orange; the button comes back.
  void failures_data() {
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("message");
    QTest::newRow("silent tool") << false << "初期化できませんでした";
    QTest::newRow("another action runs") << true << "実行中の操作が終わってから切り替えてください";
  }
  // Goes through the real store, and in the first row runs the failing script. The busy row sets a
  // running command first and expects the refusal text instead.
  void failures() {
    QFETCH(bool, busy);
    QFETCH(QString, message);
    QTemporaryDir dir;
    TestStore store;
    if (busy) StoreTestAccess(*store).setCommand("Load");
    store.settle();
    RecordingPorts ports;
    ports.folder = silentFailingBundle(dir);
    shell::MetalSetupView view(store->shell(), ports);
    view.show();
    homeField(view)->setText(dir.filePath(QStringLiteral("new-home")));
    view.pickBundle();
    view.startButton()->click();
    // The result arrives later through the event loop, so the test keeps polling for up to 20
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!view.working(), 20000);
    QCOMPARE(view.message(), std::optional<QString>(message));
    QLabel* label = messageLabel(view);
    QVERIFY(label->isVisible());
    QCOMPARE(label->text(), message);
    QCOMPARE(label->property("role").toString(), QStringLiteral("warning"));
    // Compares the colour actually in the palette besides the role property, since the property
    // alone would not show that the style was applied.
    QCOMPARE(label->palette().color(QPalette::WindowText), kit::colour(kit::ColourRole::warning, &view));
    QVERIFY(view.startButton()->isEnabled());
  }

  // Here the view says what its set-up does on Linux and how the demo's service is reached
  // instead, in the secondary style under the title.
  void linuxNoteSaysWhatHappensHere() {
    // Only the mention of "runtime/" and the style are checked, so the rest of the note may be
    // reworded freely.
    TestStore store;
    RecordingPorts ports;
    shell::MetalSetupView view(store->shell(), ports);
    view.show();
    auto* note = view.findChild<QLabel*>(QStringLiteral("linuxNote"));
    QVERIFY(note);
    QVERIFY(note->isVisible());
    QVERIFY(note->text().contains(QStringLiteral("runtime/")));
    QCOMPARE(note->property("role").toString(), QStringLiteral("secondary"));
  }

  // The note names the demo.env the demo wrote on this machine, from "~" as a terminal takes it: the
  // fake machine's unless only the one of a machine's own GPU is there.
  void linuxNoteNamesTheDemosEnvironmentFile_data() {
    // "present" is the file created under the temporary home's zunor-demo folder, and "data" is
    // the value of XDG_DATA_HOME, unset when empty. A path below the home is named from "~", while
    // one under "/data" is written out in full.
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("present");
    QTest::addColumn<QString>("named");
    QTest::newRow("nothing written yet")
        << QString() << QString() << "~/.local/share/zunor-demo/fake-gpu/demo.env";
    QTest::newRow("the fake machine's") << QString() << "fake-gpu/demo.env"
                                        << "~/.local/share/zunor-demo/fake-gpu/demo.env";
    QTest::newRow("a machine's own GPU") << QString() << "demo.env"
                                         << "~/.local/share/zunor-demo/demo.env";
    QTest::newRow("another data folder") << "/data" << QString() << "/data/zunor-demo/fake-gpu/demo.env";
  }
  void linuxNoteNamesTheDemosEnvironmentFile() {
    QFETCH(QString, data);
    QFETCH(QString, present);
    QFETCH(QString, named);
    QTemporaryDir home;
    if (!present.isEmpty()) {
      const QString file = home.path() + "/.local/share/zunor-demo/" + present;
      QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
      // Opening the file creates it empty, which is enough: the note depends on whether it is
      // there.
      QFile out(file);
      QVERIFY(out.open(QIODevice::WriteOnly));
    }
    TestStore store([&](store::DailyModel::Dependencies& d) {
      // Replaces the whole environment, so neither the real home nor a data folder set on the test
      // machine can decide which file is named.
      d.environment = Environment{{"HOME", home.path().toStdString()}};
      if (!data.isEmpty()) d.environment->emplace("XDG_DATA_HOME", data.toStdString());
    });
    RecordingPorts ports;
    // The sentence compared below is English, so the language is set before the view is made and
    // put back to Japanese for later tests.
    l10n::publishLanguagePreferences({std::string("en"), {std::string("en")}});
    shell::MetalSetupView view(store->shell(), ports);
    auto* note = view.findChild<QLabel*>(QStringLiteral("linuxNote"));
    QVERIFY(note);
    // The words on both sides of the path are part of the match, so a longer or shorter path would
    // not pass.
    QVERIFY2(note->text().contains(" has read " + named + ", which the demo writes."),
             qPrintable(note->text()));
    QVERIFY(!note->text().contains("README"));
    l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}});
  }

  // Covers an error that is there when the view is made and its removal while the view is showing.
  void statusErrorShowsAboveTheFields() {
    TestStore store;
    StoreTestAccess(*store).setStatusError("socket gone");
    store.settle();
    RecordingPorts ports;
    shell::MetalSetupView view(store->shell(), ports);
    view.show();
    auto* error = view.findChild<QLabel*>(QStringLiteral("statusError"));
    QVERIFY(error->isVisible());
    QCOMPARE(error->text(), QStringLiteral("socket gone"));
    QCOMPARE(error->property("role").toString(), QStringLiteral("secondary"));
    StoreTestAccess(*store).setStatusError(std::nullopt);
    store.settle();
    QVERIFY(!error->isVisible());
  }

  // A real start on the stand-in runtime: the store locates the new home and the main window
  // shows the dashboard in place of the view.
  void successHandsTheWindowToTheDashboard() {
    // The folder is declared first so that it is destroyed last: the store and the window use the
    // home and the log inside it.
    QTemporaryDir dir;
    TestStore store([&](store::DailyModel::Dependencies& dependencies) {
      dependencies.environment =
          Environment{{"PIMLAX_STANDIN_LOG", dir.filePath(QStringLiteral("tool.log")).toStdString()},
                      {"PATH", "/usr/bin:/bin"}};
    });
    RecordingPorts ports;
    ports.folder = QStringLiteral(PIMLAX_STANDIN_RUNTIME);
    shell::MainView main(*store, ports);
    main.show();
    QCOMPARE(main.screen(), pages::MainScreen::setup);
    auto* view = main.findChild<shell::MetalSetupView*>();
    QVERIFY(view != nullptr);
    homeField(*view)->setText(dir.filePath(QStringLiteral("daily")));
    view->pickBundle();
    view->startButton()->click();
    // The switch comes only after the tool has run and the store has located the new home, hence
    // the polling with a long limit.
    QTRY_COMPARE_WITH_TIMEOUT(main.screen(), pages::MainScreen::dashboard, 30000);
    QVERIFY(store->cli().has_value());
    QVERIFY(store->cli()->metalOnly);
    // The dashboard can appear while the store still has jobs running. Waiting for them keeps the
    // store and the folder from being destroyed under a job in flight.
    QTRY_VERIFY_WITH_TIMEOUT(store->jobsInFlight() == 0 && !store->locating(), 30000);
  }
};

// As with other test classes defined in a .cpp, the .moc included next supplies the code that
// Q_OBJECT declares; without it the program does not link.
ZUNOR_QT_TEST(MetalSetupViewTest);
#include "metal_setup_view_test.moc"
