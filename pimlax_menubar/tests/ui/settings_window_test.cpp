// The settings window: its size limits, the stored tab and its migration, a
// tab asked for while the window is open, the language choice through the
// application's setter, the port field, the clients pane's typed port, and
// the folder chooser from the button to the service.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QtTest>

#include "app/pimlax_app.h"
#include "app/settings_window.h"
#include "app_fixtures.h"
#include "kit/form_styles.h"
#include "kit/port_field.h"
#include "l10n/language_preferences.h"
#include "l10n/ui_language.h"
#include "qt_test_registry.h"
#include "recording_relay.h"
#include "settings/app_settings_view.h"
#include "settings/clients_pane.h"
#include "settings/folders_pane.h"
#include "settings/general_pane.h"
#include "store/agents_model.h"
#include "store/settings_model.h"
#include "store/status_state.h"
#include "store_test_access.h"
#include "support/serving_machine.h"

namespace {

using nlohmann::json;

// The application over a store that observes nothing, with its user defaults in a temporary file.
struct SettingsApp {
  // The order of the members matters. settings takes its file name from dir and so must come after
  // it, and app comes last so that it is destroyed first: it holds pointers to settings and ports.
  QTemporaryDir dir;
  QSettings settings;
  RecordingPorts ports;
  std::unique_ptr<app::PimlaxApp> app;

  // `file`: the user defaults' file, by default one in the temporary folder.
  explicit SettingsApp(const QVariantMap& defaults = {}, const QString& file = {})
      : settings(file.isEmpty() ? dir.filePath(QStringLiteral("defaults.ini")) : file, QSettings::IniFormat) {
    // Japanese is the base that the expected texts rely on. The loop below runs after it, so a
    // test can replace the language through defaults.
    settings.setValue(QStringLiteral("uiLanguage"), QStringLiteral("ja"));
    for (auto it = defaults.begin(); it != defaults.end(); ++it) settings.setValue(it.key(), it.value());
    // The language is published before the application is built, so that its texts are made in the
    // stored language from the start.
    app::PimlaxApp::publishLanguage(settings);
    app::PimlaxApp::Options options;
    // Only the address is handed over. Tests can therefore write to settings while the application
    // runs and read back what it stored.
    options.store.settings = &settings;
    options.store.tickIntervalMs = 0;
    // An empty environment keeps the variables of the machine that runs the tests from reaching
    // the store.
    options.store.environment = Environment{};
    options.observing = false;
    options.ports = &ports;
    options.quit = [] {};
    // options is moved from here and must not be used afterwards.
    app = std::make_unique<app::PimlaxApp>(std::move(options));
  }
  app::SettingsWindow& window() { return app->settingsWindow(); }
  // Looked up at each call instead of being kept, because a language change or rebuild() can
  // replace the content. A pointer kept by a test could then be stale.
  QTabWidget* tabs() { return window().content()->tabs(); }
  QString shownTab() { return tabs()->tabText(tabs()->currentIndex()); }
  QStringList titles() {
    QStringList all;
    for (int i = 0; i < tabs()->count(); ++i) all << tabs()->tabText(i);
    return all;
  }
};

// Each tab's page is expected to be a scroll area with the pane inside it. Gives null when the
// page is something else, so callers check the result before using it.
QWidget* currentPane(QTabWidget* tabs) {
  auto* area = qobject_cast<QScrollArea*>(tabs->currentWidget());
  return area != nullptr ? area->widget() : nullptr;
}

// Finds the first button with exactly this text, null if there is none. The text depends on the
// shown language, so a lookup made in Japanese no longer matches after a switch to English.
QPushButton* buttonReading(QWidget* top, const QString& text) {
  for (auto* button : top->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

}  // namespace

// Tests of the window on a store that observes nothing. Each one makes its own SettingsApp, so
// stored values do not pass from one test to the next. The published language does, as it belongs
// to the whole process.
class SettingsWindowTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test calls this after each test function and each data row. Some tests switch to English or
  // Chinese, and without this reset the next one would look for Japanese texts in another
  // language.
  void cleanup() { l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}}); }

  void sizeLimits_data() {
    QTest::addColumn<QSize>("asked");
    QTest::addColumn<QSize>("given");
    QTest::newRow("smaller stops at the minimum") << QSize(600, 500) << QSize(680, 560);
    // Each side is limited by itself: the width 500 is raised to 680, while the height 900 is
    // above its minimum of 560 and stays.
    QTest::newRow("narrower only") << QSize(500, 900) << QSize(680, 900);
    QTest::newRow("larger has no bound") << QSize(2000, 1500) << QSize(2000, 1500);
  }
  void sizeLimits() {
    QFETCH(QSize, asked);
    QFETCH(QSize, given);
    SettingsApp t;
    // The window is shown before it is resized, so the limits are tested on a window in use.
    t.app->showSettings();
    t.window().resize(asked);
    QCOMPARE(t.window().size(), given);
  }

  // Limits that something else set are undone at the next resize.
  void limitsComeBackAtTheNextResize() {
    SettingsApp t;
    t.app->showSettings();
    // A known starting size. The resize further down must ask for a different one, since Qt sends
    // no resize event when the size stays the same.
    t.window().resize(680, 560);
    t.window().setMinimumSize(100, 100);
    t.window().setMaximumSize(700, 600);
    // 690 by 570 lies within the foreign limits of 100 by 100 and 700 by 600, so it is a real
    // change of size. The handling of that change is what has to put the limits back.
    t.window().resize(690, 570);
    // QWIDGETSIZE_MAX is Qt's value for no upper bound.
    QCOMPARE(t.window().maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    QCOMPARE(t.window().minimumSize(), QSize(680, 560));
  }

  // shown is the tab's title and kept is the stored value after the window was opened. An invalid
  // QVariant stands for a key that does not exist.
  void storedTab_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QVariant>("kept");
    // Opening the window on the default tab must not write that default into the user's settings.
    QTest::newRow("none") << QVariant() << "モデルフォルダ" << QVariant();
    // The names of retired tabs are rewritten to the tab that is shown in their place, so the old
    // name is gone after the first opening.
    QTest::newRow("retired nodes") << QVariant("nodes") << "モデルフォルダ" << QVariant("folders");
    QTest::newRow("retired hardware") << QVariant("hardware") << "モデルフォルダ" << QVariant("folders");
    QTest::newRow("agents") << QVariant("agents") << "エージェント" << QVariant("agents");
    // An unknown name shows the same tab as a retired one but is left as stored: only known old
    // names are rewritten.
    QTest::newRow("unknown stays") << QVariant("x") << "モデルフォルダ" << QVariant("x");
    QTest::newRow("general") << QVariant("general") << "一般" << QVariant("general");
  }
  void storedTab() {
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    QFETCH(QVariant, kept);
    QVariantMap defaults;
    // With an invalid value the key is left out, so the window meets settings that never held a
    // tab.
    if (stored.isValid()) defaults.insert(QStringLiteral("settingsTab"), stored);
    SettingsApp t(defaults);
    t.app->showSettings();
    QCOMPARE(t.shownTab(), shown);
    QCOMPARE(t.window().windowTitle(), shown);
    QCOMPARE(t.settings.value(QStringLiteral("settingsTab")), kept);
  }

  // The same application goes through the languages, so this also covers the change of the titles
  // on tabs that already exist.
  void tabsInEveryLanguage() {
    SettingsApp t;
    QCOMPARE(t.titles(),
             (QStringList{"モデルフォルダ", "接続", "外部 API", "エージェント", "ComfyUI", "一般"}));
    t.app->setLanguage(QStringLiteral("en"));
    QCOMPARE(t.titles(),
             (QStringList{"Model folders", "Connection", "External APIs", "Agents", "ComfyUI", "General"}));
    t.app->setLanguage(QStringLiteral("zh"));
    QCOMPARE(t.titles()[4], QStringLiteral("ComfyUI"));
  }

  // A language chosen where the user defaults cannot be written takes effect, and the general pane
  // says under the picker that it was not saved, where and why; once a choice is saved it says no more.
  void aLanguageThatCannotBeSavedIsSaid() {
    QTemporaryDir outside;
    // A file where the defaults' folder would be: nobody, root included, can write under it.
    const QString blocked = outside.filePath(QStringLiteral("zuNOR"));
    // The temporary QFile closes at the end of the statement and leaves an empty file behind. A
    // path below it then fails with "Not a directory".
    QFile(blocked).open(QIODevice::WriteOnly);
    const QString file = blocked + QStringLiteral("/zuNOR.ini");
    SettingsApp t({}, file);
    t.app->showSettings();
    // Searches again at each call, because choosing a language can rebuild the content and with it
    // the label.
    const auto notice = [&]() -> QLabel* {
      return t.window().content()->findChild<QLabel*>(QStringLiteral("languageNotSaved"));
    };
    // The label exists from the start and is just hidden. isHidden() is asked because the general
    // pane is not on the current tab here: isVisible() would be false there whether or not the
    // notice had been turned on.
    QVERIFY(notice() != nullptr && notice()->isHidden());

    auto* picker = t.window().content()->findChild<QComboBox*>(QStringLiteral("language"));
    QVERIFY(picker != nullptr);
    const int english = picker->findData(QStringLiteral("en"));
    QVERIFY(english >= 0);
    // QComboBox emits activated only when the user picks an entry, not for setCurrentIndex. The
    // signal is therefore sent by hand after the index is set, as a click would do it.
    picker->setCurrentIndex(english);
    emit picker->activated(english);
    // Lets work that the choice has queued run before the window is looked at.
    QCoreApplication::processEvents();
    // The choice counts for the running application even though it could not be stored.
    QCOMPARE(t.app->language(), QStringLiteral("en"));
    QCOMPARE(t.titles().last(), QStringLiteral("General"));
    QVERIFY(notice() != nullptr && !notice()->isHidden());
    QCOMPARE(notice()->text(),
             QStringLiteral("The display language could not be saved (%1: Not a directory). The "
                            "next start returns to the previous language.")
                 .arg(file));
    // The failed save must not have replaced the blocking file with a folder.
    QVERIFY(!QFileInfo(blocked).isDir());

    // The folder can be made now: the next choice is saved, and nothing more is said.
    QVERIFY(QFile::remove(blocked));
    // The same application and the same path as before: a save that failed once must not keep
    // later ones from succeeding. This choice goes through the setter directly, so the notice has
    // to follow it without the picker.
    t.app->setLanguage(QStringLiteral("zh"));
    QVERIFY(notice() != nullptr && notice()->isHidden());
    QCOMPARE(QSettings(file, QSettings::IniFormat).value(QStringLiteral("uiLanguage")).toString(),
             QStringLiteral("zh"));
  }

  void choosingATabStoresIt() {
    SettingsApp t;
    t.app->showSettings();
    // Tabs count from 0, so 2 is the third one, external APIs. The stored value is its name and
    // not its index.
    t.tabs()->setCurrentIndex(2);
    QCOMPARE(t.settings.value(QStringLiteral("settingsTab")).toString(), QStringLiteral("apis"));
    QCOMPARE(t.window().windowTitle(), QStringLiteral("外部 API"));
  }

  void agentsWrittenWhileOpen() {
    // Starts on another tab than the one asked for later, so the switch can be seen.
    SettingsApp t({{QStringLiteral("settingsTab"), QStringLiteral("apis")}});
    t.app->showSettings();
    QCOMPARE(t.shownTab(), QStringLiteral("外部 API"));
    // Stands for another part of the application asking for a tab: it writes the name and calls
    // showSettings() again. The window is already open then and must read the stored tab anew.
    t.settings.setValue(QStringLiteral("settingsTab"), QStringLiteral("agents"));
    t.app->showSettings();
    QCOMPARE(t.shownTab(), QStringLiteral("エージェント"));
    // Compared by the class name in the meta-object, so the test does not need the class itself.
    QVERIFY(currentPane(t.tabs())->inherits("agents::AgentPane"));
  }

  // Ctrl+W closes the window, the focus on the window or in a text field.
  void ctrlWCloses_data() {
    QTest::addColumn<bool>("inField");
    QTest::newRow("window") << false;
    QTest::newRow("text field") << true;
  }
  void ctrlWCloses() {
    QFETCH(bool, inField);
    // The external APIs tab is chosen because its form has the text field called name that the
    // second row types in.
    SettingsApp t({{QStringLiteral("settingsTab"), QStringLiteral("apis")}});
    t.app->showSettings();
    QApplication::setActiveWindow(&t.window());
    // A widget gets the keyboard focus only in the active window, so the test waits until the
    // window is active before it sets the focus and sends the key.
    QVERIFY(QTest::qWaitForWindowActive(&t.window()));
    QWidget* target = &t.window();
    if (inField) {
      target = t.window().findChild<QLineEdit*>(QStringLiteral("name"));
      QVERIFY(target != nullptr);
      target->setFocus();
    }
    // In the text field the key goes to the field first. The window must still close, so the field
    // may not swallow the shortcut.
    QTest::keyClick(target, Qt::Key_W, Qt::ControlModifier);
    QVERIFY(!t.window().isVisible());
  }

  // The add row: the error line, a flexible space, the button at its own size on the trailing end.
  void addRowKeepsTheButtonsSize_data() {
    QTest::addColumn<QString>("error");
    QTest::newRow("no error") << QString();
    QTest::newRow("an error") << QStringLiteral("no route");
  }
  void addRowKeepsTheButtonsSize() {
    QFETCH(QString, error);
    SettingsApp t({{QStringLiteral("settingsTab"), QStringLiteral("apis")}});
    // The error is in the store before the window opens, so the row has to pick it up when it is
    // first shown and not only on a later change.
    if (!error.isEmpty()) StoreTestAccess(t.app->store()).setApiError(error.toStdString());
    t.app->showSettings();
    // Positions and widths are settled only once the window is exposed and the pending layout
    // events have run. Read earlier, they could be the values from before the layout.
    QVERIFY(QTest::qWaitForWindowExposed(&t.window()));
    QCoreApplication::processEvents();
    QPushButton* add = buttonReading(&t.window(), QStringLiteral("接続を確認して追加"));
    QVERIFY(add != nullptr);
    // A button stretched over the free space would be wider than its size hint.
    QCOMPARE(add->width(), add->sizeHint().width());
    auto* shownError = t.window().findChild<QLabel*>(QStringLiteral("apiError"));
    QCOMPARE(shownError->isVisible(), !error.isEmpty());
    // The text must end before the button starts, so that a message does not run under it.
    if (!error.isEmpty()) QVERIFY(shownError->geometry().right() < add->geometry().left());
  }

  void languageChangeKeepsTheTab() {
    SettingsApp t({{QStringLiteral("settingsTab"), QStringLiteral("general")}});
    t.app->showSettings();
    // Valid only until the choice below has been handled, as the language change can replace the
    // pane. The checks after it go through the helpers of SettingsApp.
    auto* pane = qobject_cast<settings::GeneralPane*>(currentPane(t.tabs()));
    QVERIFY(pane != nullptr);
    const int english = pane->picker()->findData(QStringLiteral("en"));
    pane->picker()->setCurrentIndex(english);
    // Sent by hand because setCurrentIndex does not emit activated.
    emit pane->picker()->activated(english);
    QCoreApplication::processEvents();
    QCOMPARE(l10n::UILanguage::shown().id(), std::string_view("en"));
    // The tab is kept by what it is, and only its title changes with the language.
    QCOMPARE(t.shownTab(), QStringLiteral("General"));
    QCOMPARE(t.window().windowTitle(), QStringLiteral("General"));
    QCOMPARE(t.titles()[0], QStringLiteral("Model folders"));
  }

  // Each run starts with AppleLanguages set to fr, a value that none of the choices writes. What
  // is left in that key shows whether it was replaced, removed or not touched.
  void languageChoice_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QVariant>("uiLanguage");
    QTest::addColumn<QVariant>("appleLanguages");
    const QVariant none;
    QTest::newRow("English") << QVariant("ja") << "en" << QVariant("en") << QVariant(QStringList{"en"});
    // The two keys use different names for Chinese: zh in uiLanguage and zh-Hans in the list.
    QTest::newRow("Chinese") << QVariant("ja") << "zh" << QVariant("zh") << QVariant(QStringList{"zh-Hans"});
    // Following the system means having no list of one's own, so the key goes away instead of
    // being emptied.
    QTest::newRow("system removes the list") << QVariant("en") << "system" << QVariant("system") << none;
    QTest::newRow("unknown shows system, and choosing it replaces the value")
        << QVariant("fr") << "system" << QVariant("system") << none;
    // Choosing ja while ja is shown leaves the list at fr. A write would have turned it into the
    // list for Japanese.
    QTest::newRow("the shown choice writes nothing")
        << QVariant("ja") << "ja" << QVariant("ja") << QVariant(QStringList{"fr"});
  }
  void languageChoice() {
    QFETCH(QVariant, stored);
    QFETCH(QString, chosen);
    QFETCH(QVariant, uiLanguage);
    QFETCH(QVariant, appleLanguages);
    SettingsApp t({{QStringLiteral("settingsTab"), QStringLiteral("general")},
                   {QStringLiteral("AppleLanguages"), QStringList{"fr"}}});
    // The value is written after the application was built, so the language is published again and
    // the window rebuilt for the picker to show it.
    t.settings.setValue(QStringLiteral("uiLanguage"), stored);
    t.app->publishLanguage(t.settings);
    t.window().rebuild();
    auto* pane = qobject_cast<settings::GeneralPane*>(currentPane(t.tabs()));
    QVERIFY(pane != nullptr);
    // The entry for following the system stands first in the picker and is what an unknown value
    // shows.
    if (stored == QVariant("fr")) QCOMPARE(pane->picker()->currentIndex(), 0);
    const int index = pane->picker()->findData(chosen);
    QVERIFY(index >= 0);
    pane->picker()->setCurrentIndex(index);
    emit pane->picker()->activated(index);
    QCoreApplication::processEvents();
    QCOMPARE(t.settings.value(QStringLiteral("uiLanguage")), uiLanguage);
    const QVariant apple = t.settings.value(QStringLiteral("AppleLanguages"));
    // The column is invalid where the key must be gone, so this asks for a missing key and not for
    // an empty list.
    if (!appleLanguages.isValid()) {
      QVERIFY(!apple.isValid());
    } else {
      // Compared as string lists, because a list of one can come back from an INI file as a plain
      // string, which toStringList() turns into a list again.
      QCOMPARE(apple.toStringList(), appleLanguages.toStringList());
    }
  }

  // The INI file gives a list of one back as one text: the next start still reads it as the list.
  void appleLanguagesReadBackAtTheNextStart() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.ini"));
    {
      // The block ends the life of this QSettings, and its destructor writes out pending changes
      // before the file is opened again below.
      QSettings settings(path, QSettings::IniFormat);
      settings.setValue(QStringLiteral("uiLanguage"), QStringLiteral("ja"));
      QVERIFY(app::PimlaxApp::storeLanguage(settings, QStringLiteral("en")));
    }
    QSettings again(path, QSettings::IniFormat);
    QCOMPARE(app::PimlaxApp::qtTranslationLanguage(again), QStringLiteral("en"));
    // With several entries the first one decides, here zh-Hans.
    again.setValue(QStringLiteral("AppleLanguages"), QStringList{"zh-Hans", "en"});
    QCOMPARE(app::PimlaxApp::qtTranslationLanguage(again), QStringLiteral("zh-Hans"));
    again.remove(QStringLiteral("AppleLanguages"));
    // Without a list the system's first UI language is used, or en when the system names none. The
    // expected value is worked out the same way, so the test does not depend on the machine's
    // language.
    QCOMPARE(app::PimlaxApp::qtTranslationLanguage(again), QLocale::system().uiLanguages().value(0, "en"));
  }
};

ZUNOR_QT_TEST(SettingsWindowTest);

// The settings files' place: the daily home in use, shown and revealed.
class GeneralPaneHomeTest : public QObject {
  Q_OBJECT
 private slots:
  void showsTheHomeInUse_data() {
    QTest::addColumn<QString>("named");   // by the environment; empty for none
    QTest::addColumn<QString>("runner");  // the runner's home; empty for no runner
    QTest::addColumn<QString>("shown");
    // Asked from the store's own function, as the default home depends on the account that runs
    // the test.
    const QString fallback = QString::fromStdString(store::DailyModel::home());
    QTest::newRow("the default home") << ""
                                      << "" << fallback;
    QTest::newRow("named by the environment") << "/srv/zunor/daily"
                                              << ""
                                              << "/srv/zunor/daily";
    // Both are given and differ, so this row shows the order: the runner's home wins over the one
    // from the environment.
    QTest::newRow("the runner's") << "/srv/zunor/daily"
                                  << "/home/u/daily"
                                  << "/home/u/daily";
  }
  void showsTheHomeInUse() {
    QFETCH(QString, named);
    QFETCH(QString, runner);
    QFETCH(QString, shown);
    // The function changes the dependencies before the store is built from them, which is the time
    // to name a home through the environment.
    TestStore store([&](store::DailyModel::Dependencies& dependencies) {
      if (!named.isEmpty()) dependencies.environment = Environment{{"ZUNOR_DAILY_HOME", named.toStdString()}};
    });
    if (!runner.isEmpty())
      StoreTestAccess(*store).setCli(
          DailyCLI{"python3", "/b/native-hip/pimlax_daily.py", runner.toStdString()});
    // Lets the store finish its pending work before the pane is built on it.
    store.settle();
    RecordingPorts ports;
    // The pane's third argument takes a chosen language. This test chooses none, so an empty
    // function does.
    settings::GeneralPane pane(store->settingsModel(), ports, [](const QString&) {});
    auto* location = pane.findChild<kit::LeadingLabeledContent*>(QStringLiteral("location"));
    QVERIFY(location != nullptr);
    QCOMPARE(location->text()->fullText(), shown);
    buttonReading(&pane, QStringLiteral("ファイルマネージャーで表示"))->click();
    // The whole list is compared, so the click must cause this one request and no other, with the
    // same path as the one shown.
    QCOMPARE(ports.calls, QStringList{"REVEAL " + shown});
  }
};

ZUNOR_QT_TEST(GeneralPaneHomeTest);

// Tests the port field alone, without a pane or a store: what may be typed, what is passed on when
// editing ends, and what the field shows afterwards.
class PortFieldTest : public QObject {
  Q_OBJECT
 private slots:
  void committing_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QList<qint64>>("committed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("a port") << "9090" << QList<qint64>{9090} << "9090";
    // 70000 is above 65535, the highest port, but the field passes it on. It limits the kind and
    // number of characters and leaves the range to the receiver.
    QTest::newRow("out of range is committed") << "70000" << QList<qint64>{70000} << "70000";
    QTest::newRow("nine digits") << "123456789" << QList<qint64>{123456789} << "123456789";
    // The tenth digit is not taken: 1234567890 stays at 123456789.
    QTest::newRow("ten digits are cut to nine") << "1234567890" << QList<qint64>{123456789} << "123456789";
    QTest::newRow("letters are refused") << "80a" << QList<qint64>{80} << "80";
    // An empty list means that nothing may be committed. The field then goes back to the port it
    // was given, 8080.
    QTest::newRow("no digits: nothing, the port again") << "" << QList<qint64>{} << "8080";
    // These count as digits in Unicode, so a check with QChar::isDigit() would let them in. Only 0
    // to 9 are accepted, and with nothing typed the old port returns.
    QTest::newRow("Arabic-Indic digits are refused") << QString::fromUtf8("٨٠") << QList<qint64>{} << "8080";
  }
  void committing() {
    QFETCH(QString, typed);
    QFETCH(QList<qint64>, committed);
    QFETCH(QString, shown);
    QWidget top;
    // A second field that can take the focus later, so that the port field loses it as when the
    // user moves on.
    auto* other = new QLineEdit(&top);
    auto* field = new kit::PortField(&top);
    QList<qint64> seen;
    connect(field, &kit::PortField::committed, this, [&](std::int64_t port) { seen << port; });
    field->setPort(8080);
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    field->setFocus();
    field->selectAll();
    // Everything is selected first, so one Backspace empties the field and the typed text does not
    // end up behind 8080.
    QTest::keyClick(field, Qt::Key_Backspace);
    // Key events carrying the text, as an input method gives them: QTest types ASCII only.
    for (const QChar c : typed) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(field, &press);
    }
    // Editing ends twice here, by Return and then by the loss of focus. The field must show the
    // right text after both.
    QTest::keyClick(field, Qt::Key_Return);
    other->setFocus();
    // Compares the first committed port, with -1 in place of a missing one. Where nothing may be
    // committed both sides are -1.
    QCOMPARE(seen.value(0, -1), committed.value(0, -1));
    QCOMPARE(field->text(), shown);
    QCOMPARE(field->objectName(), QStringLiteral("port"));
    QCOMPARE(field->width(), 80);
  }

  void noDigitGroupingInAnyLocale() {
    // A default-constructed QLocale is the current default, kept here so that it can be put back.
    const QLocale before;
    // en_US writes 8080 as 8,080 when it groups digits. The default counts for locales made after
    // this call, so the field has to be built between the two setDefault calls.
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    kit::PortField field;
    field.setPort(8080);
    // Put back before the check, since QCOMPARE returns from the function on a failure and would
    // leave en_US set for the tests that follow.
    QLocale::setDefault(before);
    QCOMPARE(field.text(), QStringLiteral("8080"));
  }
};

ZUNOR_QT_TEST(PortFieldTest);

class ClientsPaneTest : public QObject {
  Q_OBJECT
 private slots:
  // A typed port belongs to the runner and runtime it was typed for. Either one changing must drop
  // it, and each row changes just one of them.
  void aNewRunnerOrRuntimeDiscardsTheTypedPort_data() {
    QTest::addColumn<bool>("newRunner");
    QTest::newRow("runner") << true;
    QTest::newRow("native runtime") << false;
  }
  void aNewRunnerOrRuntimeDiscardsTheTypedPort() {
    QFETCH(bool, newRunner);
    HookedStore store;
    // The runner that the typed port belongs to. The first row later replaces its script path /s
    // with /other.
    StoreTestAccess(*store).setCli(DailyCLI{"/usr/bin/python3", "/s", std::nullopt, false});
    store.set({{"clients", {{"base_url", "http://127.0.0.1:8080/v1"}, {"port", 8080}}}});
    RecordingPorts ports;
    settings::ClientsPane pane(store->agents(), ports);
    pane.show();
    auto* field = pane.findChild<kit::PortField*>(QStringLiteral("port"));
    QVERIFY(field != nullptr);
    // setText does not count as editing, so editingFinished is sent by hand for the pane to take
    // the port over.
    field->setText(QStringLiteral("9090"));
    emit field->editingFinished();
    QCOMPARE(pane.port(), std::optional<std::int64_t>(9090));
    QVERIFY(buttonReading(&pane, QStringLiteral("保存"))->isEnabled());
    // Any other change of the store before leaves the typed port alone.
    StoreTestAccess(*store).setSavingPort(false);
    // Writes to the store that have nothing to do with runner or runtime. Without this check, a
    // pane that dropped the typed port at any change would pass as well.
    store.set({{"portError", nullptr}});
    QCOMPARE(pane.port(), std::optional<std::int64_t>(9090));
    if (newRunner) {
      // Only the script path differs from the runner set above, and that is enough for a new
      // runner.
      StoreTestAccess(*store).setCli(DailyCLI{"/usr/bin/python3", "/other", std::nullopt, false});
      store.set({{"apiError", "x"}});
    } else {
      NativeRuntimeTarget target;
      target.bundle = "/b";
      StoreTestAccess(*store).setNativeRuntime(target);
      store.settle();
      // The store reads the client settings again for the new runtime.
      store.set({{"clients", {{"base_url", "http://127.0.0.1:8080/v1"}, {"port", 8080}}}});
    }
    // No typed port is left, so the field shows 8080 from the client settings again and there is
    // nothing to save.
    QCOMPARE(pane.port(), std::nullopt);
    QCOMPARE(field->text(), QStringLiteral("8080"));
    QVERIFY(!buttonReading(&pane, QStringLiteral("保存"))->isEnabled());
  }
};

ZUNOR_QT_TEST(ClientsPaneTest);

// The application on the fake machine's home with the recording relay before the real service:
// "フォルダを追加…" asks the chooser and sends the chosen folder.
class FolderChooserTest : public QObject {
  Q_OBJECT
 private slots:
  // The published language outlives each application made here, so it is set to Japanese again for
  // the tests that follow.
  void cleanup() { l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}}); }

  // The second row is the user closing the chooser without a folder, after which no request may be
  // sent.
  void addFolderEndToEnd_data() {
    QTest::addColumn<bool>("answered");
    QTest::newRow("a folder") << true;
    QTest::newRow("cancelled") << false;
  }
  void addFolderEndToEnd() {
    QFETCH(bool, answered);
    ServedApp served([] {});
    const QString chosen = served.logs.filePath(QStringLiteral("models"));
    // When cancelled, the ports are left without a folder to answer with.
    if (answered) served.ports.folder = chosen;
    // The application must have settled on the service before the click, so that its start-up does
    // not get mixed up with the request under test.
    QVERIFY(served.settle());
    // A reference to the owner inside served, not a copy, which is what lets the reset at the end
    // destroy the application.
    auto& pimlax = served.app;
    RecordingPorts& ports = served.ports;
    RecordingRelay& relay = served.relay;
    pimlax->showSettings();
    auto* pane = pimlax->settingsWindow().findChild<settings::FoldersPane*>();
    QVERIFY(pane != nullptr);
    QPushButton* add = buttonReading(pane, QStringLiteral("フォルダを追加…"));
    QVERIFY(add != nullptr);
    add->click();
    // Compared with a list of one, so the chooser must have been asked exactly once. This holds
    // for both rows, as the question comes before the answer.
    QCOMPARE(ports.calls.filter(QStringLiteral("CHOOSE")), QStringList{QStringLiteral("CHOOSE - | 追加")});
    // Goes through the recorded requests anew at each call, which makes it usable for polling.
    // Gives the parameters of the first request that sets the folders, or a null value while there
    // is none.
    auto added = [&] {
      for (const auto& request : relay.requests())
        if (request.value("op", "") == "settings.set" && request.contains("params") &&
            request["params"].value("target", "") == "folders")
          return request["params"];
      return json();
    };
    if (answered) {
      // The request reaches the relay some time after the click, so it is polled for. The 20
      // seconds are an upper limit and are used up only on a failure.
      QVERIFY(QTest::qWaitFor([&] { return !added().is_null(); }, 20000));
      QCOMPARE(QString::fromStdString(added().value("add", "")), chosen);
    } else {
      // There is no event to wait for when nothing should happen, so a fixed 300 ms gives a wrong
      // request time to arrive.
      QTest::qWait(300);
      QVERIFY(added().is_null());
    }
    // Destroys the application here, while the relay and the ports that it uses are still alive in
    // served.
    pimlax.reset();
  }
};

ZUNOR_QT_TEST(FolderChooserTest);
#include "settings_window_test.moc"
