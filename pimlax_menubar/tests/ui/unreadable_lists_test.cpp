// List files that are not files (a named pipe, a device, a folder in the file's place) under the
// whole application in front of the real service and the stand-in runtime: the configurations
// page and the settings window's Model folders pane, as drawn, say that each file cannot be read
// and why, and show no list as if it had been read.
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QtTest>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include "app/settings_window.h"
#include "app_fixtures.h"
#include "kit/motion.h"
#include "kit/row_list.h"
#include "qt_test_registry.h"
#include "settings/app_settings_view.h"
#include "settings/folders_pane.h"
#include "shell/main_window.h"

namespace unreadable_lists_test {

namespace fs = std::filesystem;

// What is put in a list file's place.
enum class Kind { pipe, device, folder };

void putInPlace(Kind kind, const fs::path& path) {
  fs::remove(path);
  switch (kind) {
    case Kind::pipe:
      QVERIFY(::mkfifo(path.c_str(), 0600) == 0);
      break;
    case Kind::device:
      fs::create_symlink("/dev/zero", path);
      break;
    case Kind::folder:
      fs::create_directory(path);
      break;
  }
}

// The label named `name` under `top` when it is on the screen, some of it in sight, else null.
QLabel* shownLabel(QWidget* top, const QString& name) {
  auto* label = top != nullptr ? top->findChild<QLabel*>(name) : nullptr;
  return label != nullptr && label->isVisible() && !label->visibleRegion().isEmpty() ? label : nullptr;
}

// The window drawn into ZUNOR_UI_PICTURES/<name>.png when that folder is named, to be looked at.
void keepPicture(QWidget& window, const QString& name) {
  const QString folder = qEnvironmentVariable("ZUNOR_UI_PICTURES");
  QString file = name;
  file.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
  if (!folder.isEmpty()) window.grab().save(QDir(folder).filePath(file + QStringLiteral(".png")));
}

}  // namespace unreadable_lists_test

using namespace unreadable_lists_test;

class UnreadableListsTest : public QObject {
  Q_OBJECT
 private slots:
  // The panel is drawn where it ends, not while it slides in.
  void init() { kit::setMotionEnabled(false); }

  void pagesSayTheFileCannotBeRead_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("afterARead");  // put in place over files the pages listed, else from the start
    const QList<std::tuple<const char*, Kind, QString>> kinds = {
        {"named pipe", Kind::pipe, "a named pipe, not a regular file"},
        {"link to /dev/zero", Kind::device, "a device, not a regular file"},
        {"folder", Kind::folder, "a folder, not a regular file"}};
    for (const auto& [name, kind, why] : kinds) {
      QTest::addRow("%s from the start", name) << int(kind) << why << false;
      QTest::addRow("%s after a read", name) << int(kind) << why << true;
    }
  }
  void pagesSayTheFileCannotBeRead() {
    QFETCH(int, kind);
    QFETCH(QString, why);
    QFETCH(bool, afterARead);
    fs::path configs;
    fs::path folders;
    ServedApp served({}, nullptr, [&](support::ServingMachine& machine) {
      configs = machine.home / "configurations.json";
      folders = machine.home / "model-folders.json";
      if (afterARead) {
        machine.owners({{"llm", "operator"}});
        const nlohmann::ordered_json gpu = {
            {"device_id", "pci:1002:7551:3:0:0"}, {"backend", "hip"}, {"name", "R9700"}};
        QCOMPARE(machine.save_configuration("c", "demo-7b", support::demo_configuration(gpu)).exit_code, 0);
        return;
      }
      // In place before the application's first read of either file.
      putInPlace(Kind(kind), configs);
      putInPlace(Kind(kind), folders);
    });
    QVERIFY(served.settle());
    store::DailyModel& store = served.app->store();
    const auto said = [&](const QString& head, const fs::path& path) {
      return head + QString::fromStdString(path.string()) + QStringLiteral(": cannot be read (") + why +
             QStringLiteral(")");
    };
    // The pages open on the files as read; then both are put in place and the look of the next tick
    // finds them changed.
    const auto look = [&] {
      store.watchHomeFiles();
      return QTest::qWaitFor([&] { return served.settle() && !store.watchingHome(); }, kSlowWaitMs);
    };
    // The first look only learns the files.
    if (afterARead) QVERIFY(look());
    const auto replaced = [&] {
      if (!afterARead) return;
      putInPlace(Kind(kind), configs);
      putInPlace(Kind(kind), folders);
      QVERIFY(look());
    };

    MainWindow& window = served.app->mainWindow();
    window.show();
    window.resize(window.minimumSize());
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    store.setSelection(pages::Selection::configs());
    if (afterARead) {
      QVERIFY(QTest::qWaitFor(
          [&] {
            auto* list = window.findChild<kit::RowListView*>(QStringLiteral("configList"));
            return served.settle() && list != nullptr && list->isVisible() &&
                   list->rowModel()->rowCount() == 1;
          },
          kSlowWaitMs));
      QVERIFY(shownLabel(window.findChild<QWidget*>(QStringLiteral("ConfigPanel")),
                         QStringLiteral("readError")) == nullptr);
    }
    replaced();
    QLabel* listed = nullptr;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   listed = shownLabel(window.findChild<QWidget*>(QStringLiteral("ConfigPanel")),
                                       QStringLiteral("readError"));
                   return served.settle() && listed != nullptr;
                 },
                 kSlowWaitMs),
             store.output().c_str());
    QCOMPARE(listed->text(), said(QStringLiteral("構成ファイルを読めません："), configs));
    keepPicture(window, QStringLiteral("configs-") + QTest::currentDataTag());

    served.app->showSettings();
    app::SettingsWindow& settings = served.app->settingsWindow();
    auto* pane = settings.findChild<settings::FoldersPane*>();
    QVERIFY(pane != nullptr);
    QTabWidget* tabs = settings.content()->tabs();
    for (int i = 0; i < tabs->count(); ++i)
      if (auto* area = qobject_cast<QScrollArea*>(tabs->widget(i)); area != nullptr && area->widget() == pane)
        tabs->setCurrentIndex(i);
    settings.resize(settings.minimumSize());
    QVERIFY(QTest::qWaitForWindowExposed(&settings));
    if (afterARead) {
      auto* rows = pane->findChild<kit::RowListView*>(QStringLiteral("folders"));
      QVERIFY(QTest::qWaitFor(
          [&] { return served.settle() && rows->isVisible() && rows->rowModel()->rowCount() > 0; },
          kSlowWaitMs));
      replaced();
    }
    QLabel* unreadable = nullptr;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   unreadable = shownLabel(pane, QStringLiteral("foldersError"));
                   return served.settle() && unreadable != nullptr;
                 },
                 kSlowWaitMs),
             store.output().c_str());
    QCOMPARE(unreadable->text(), said(QStringLiteral("モデルフォルダの一覧を読めません："), folders));
    QVERIFY(shownLabel(pane, QStringLiteral("noFolders")) == nullptr);
    // From the start, nothing was read: no rows, the defaults' neither.
    auto* rows = pane->findChild<QWidget*>(QStringLiteral("folders"));
    QVERIFY(rows != nullptr);
    if (!afterARead) QVERIFY(!rows->isVisible());
    keepPicture(settings, QStringLiteral("folders-") + QTest::currentDataTag());
  }
};

ZUNOR_QT_TEST(UnreadableListsTest);
#include "unreadable_lists_test.moc"
