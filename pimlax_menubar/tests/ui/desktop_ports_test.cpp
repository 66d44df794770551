/*
 * Exercises the real desktop ports against temporary files and live message boxes: which URLs may
 * open, which paths may start, and which answer a button gives. The store adapter and the launcher
 * run instead over recording ports, whose list of calls is compared as text. A real question
 * blocks its caller, so an answerer is queued on the event loop beforehand and presses a button
 * from inside the box's own loop. Most inputs come as rows from the functions ending in _data,
 * which Qt Test runs before the test of the same name.
 */
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/store_ui_adapter.h"
#include "kit/desktop_ports.h"
#include "kit/launcher.h"
#include "qt_test_registry.h"
#include "ui_fixtures.h"

namespace {

// Answers the next message box when it shows, by pressing Escape or clicking the button whose text is
// given, and remembers what it showed.
struct MessageBoxAnswer {
  QString press;  // a button's text, or "Escape"
  QStringList labels;
  QStringList buttons;
  QList<Qt::TextFormat> formats;

  // Must be called before the question is asked, since asking blocks and the queued check then
  // runs inside the box's loop. While no message box is active the check queues itself again, so
  // it polls until one shows. The lambda holds this, so the answerer has to outlive the box.
  void arm() {
    QTimer::singleShot(0, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return arm();
      for (QLabel* label : box->findChildren<QLabel*>()) {
        // A message box may hold labels without text, such as the one for its icon; skipping them
        // keeps the lists to what can be read.
        if (label->text().isEmpty()) continue;
        labels << label->text();
        formats << label->textFormat();
      }
      for (QAbstractButton* button : box->buttons()) buttons << button->text();
      if (press == "Escape") {
        QTest::keyClick(box, Qt::Key_Escape);
        return;
      }
      // Compared with the raw button text, where a literal ampersand is doubled. A text that no
      // button carries clicks nothing, and the box stays open.
      for (QAbstractButton* button : box->buttons())
        if (button->text() == press) button->click();
    });
  }
};

}  // namespace

class DesktopPortsTest : public QObject {
  Q_OBJECT
 private slots:
  void onlyWebPagesOpen_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opens");
    QTest::newRow("https") << "https://example.org/x" << true;
    QTest::newRow("http with port") << "http://127.0.0.1:8188/" << true;
    // QUrl lower-cases the scheme as it parses, so this row counts as https.
    QTest::newRow("upper-case scheme") << "HTTPS://example.org" << true;
    // A web scheme alone is not enough: the third slash leaves the host empty and makes the rest a
    // local path.
    QTest::newRow("no host") << "http:///etc/passwd" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("custom scheme") << "zunor://llm" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("relative") << "example.org" << false;
  }
  void onlyWebPagesOpen() {
    QFETCH(QString, url);
    QFETCH(bool, opens);
    QCOMPARE(kit::DesktopPorts::isOpenableUrl(QUrl(url)), opens);
  }

  void onlyExecutableFilesStart_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("starts");
    QTest::newRow("executable") << "run.sh" << true;
    QTest::newRow("link to the executable") << "link-to-run" << true;
    QTest::newRow("not executable") << "notes.txt" << false;
    QTest::newRow("folder") << "folder" << false;
    QTest::newRow("executable folder behind a link") << "link-to-folder" << false;
    QTest::newRow("dangling link") << "dangling" << false;
    // The prefixes "relative:" and "empty:" are marks for the test body: the first becomes the
    // bare path run.sh, the second an empty path.
    QTest::newRow("relative path") << "relative:run.sh" << false;
    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("empty") << "empty:" << false;
  }
  void onlyExecutableFilesStart() {
    QFETCH(QString, name);
    QFETCH(bool, starts);
    QTemporaryDir dir;
    QFile script(dir.filePath("run.sh"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile notes(dir.filePath("notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();
    // A folder normally has execute bits too, as search permission, so a check of that bit alone
    // would accept it.
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QVERIFY(QFile::link(dir.filePath("run.sh"), dir.filePath("link-to-run")));
    QVERIFY(QFile::link(dir.filePath("folder"), dir.filePath("link-to-folder")));
    // Nothing named "gone" is ever created, so this link has no target.
    QVERIFY(QFile::link(dir.filePath("gone"), dir.filePath("dangling")));
    QString path = dir.filePath(name);
    // Nine is the length of "relative:", so run.sh remains, without the temporary folder in front.
    if (name.startsWith("relative:")) path = name.mid(9);
    if (name == "empty:") path.clear();
    kit::DesktopPorts ports;
    QCOMPARE(ports.canStart(path), starts);
    // The script and the link to it must both resolve to the script's canonical path. The expected
    // side is made canonical too, as the temporary folder may itself lie behind a link.
    if (starts)
      QCOMPARE(kit::DesktopPorts::startableFile(path), QFileInfo(dir.filePath("run.sh")).canonicalFilePath());
  }

  // An executable file the system cannot run (empty here) is startable by its looks; starting it
  // fails, and the launcher says so instead of doing nothing.
  void aLauncherThatDoesNotStartIsSaid() {
    QTemporaryDir dir;
    QFile empty(dir.filePath("launch"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    empty.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    kit::DesktopPorts desktop;
    QVERIFY(desktop.canStart(empty.fileName()));
    QVERIFY(!desktop.start(empty.fileName()));

    // Forced to true so that the outcome does not hang on a file at /x/launch, and only startFails
    // varies between the two rounds.
    struct Failing : RecordingPorts {
      bool canStart(const QString&) const override { return true; }
    };
    for (const bool fails : {false, true}) {
      Failing ports;
      ports.startFails = fails;
      kit::startLauncher(ports, nullptr, QStringLiteral("/x/launch"));
      QStringList expected{QStringLiteral("START /x/launch")};
      if (fails)
        expected << QStringLiteral(
            "DIALOG ComfyUI を起動できませんでした | /x/launch を実行できません。 | 閉じる");
      QCOMPARE(ports.calls, expected);
    }
  }

  // The answer is the button's position in the list given to ask: 0, 1 or 2 here. Escape must give
  // 1, the same as clicking the cancel button.
  void askAnswersByRole_data() {
    QTest::addColumn<QString>("press");
    QTest::addColumn<int>("answer");
    QTest::newRow("the default button") << "Load して入れ替える" << 0;
    QTest::newRow("the cancel button") << "キャンセル" << 1;
    QTest::newRow("Escape is cancel") << "Escape" << 1;
    QTest::newRow("a destructive button") << "削除 & 停止" << 2;
  }
  void askAnswersByRole() {
    QFETCH(QString, press);
    QFETCH(int, answer);
    kit::DesktopPorts ports;
    // Qt reads a single ampersand in a button's text as the mark of a mnemonic, so the box carries
    // it doubled and the text to look for is doubled as well.
    MessageBoxAnswer answering{press == "削除 & 停止" ? QStringLiteral("削除 && 停止") : press, {}, {}, {}};
    answering.arm();
    const std::vector<kit::DialogButton> buttons{{"Load して入れ替える", kit::DialogButton::Role::Default},
                                                 {"キャンセル", kit::DialogButton::Role::Cancel},
                                                 {"削除 & 停止", kit::DialogButton::Role::Destructive}};
    QCOMPARE(ports.ask(nullptr, "API から構成「<i>c</i>」が要求されました", "要求元: <b>x</b>", buttons),
             answer);
    QVERIFY(answering.labels.contains("要求元: <b>x</b>"));
    QVERIFY(answering.labels.contains("API から構成「<i>c</i>」が要求されました"));
    // The labels above keep their tags as text; the format shows that Qt does not render them as
    // markup. Those two checks also make sure this list is not empty.
    for (Qt::TextFormat format : answering.formats) QCOMPARE(format, Qt::PlainText);
    QVERIFY(answering.buttons.contains("削除 && 停止"));  // no mnemonic made of an outside "&"
  }

  // Only position 0 confirms. Both the cancel button and -1, a box closed without a choice, must
  // count as a refusal.
  void storeQuestionsGoThroughThePorts_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("stop and switch") << 0 << true;
    QTest::newRow("cancel") << 1 << false;
    QTest::newRow("closed") << -1 << false;
  }
  void storeQuestionsGoThroughThePorts() {
    QFETCH(int, answer);
    QFETCH(bool, confirmed);
    RecordingPorts ports;
    QWidget window;
    app::StoreUiAdapter ui(ports, [&window] { return &window; });
    // Put in place first, because confirm returns its result within the same call.
    ports.answers.push_back(answer);
    QCOMPARE(ui.confirm("構成を切り替えますか？", "<b>詳細</b>"), confirmed);
    QCOMPARE(ports.calls.last(),
             QStringLiteral("DIALOG 構成を切り替えますか？ | <b>詳細</b> | 停止して切替, キャンセル"));
    QCOMPARE(ports.lastButtons.at(0).role, kit::DialogButton::Role::Default);
    QCOMPARE(ports.lastButtons.at(1).role, kit::DialogButton::Role::Cancel);
    QCOMPARE(ports.lastDialogParent, &window);
  }

  void storeFolderAndWindowRequests() {
    RecordingPorts ports;
    app::StoreUiAdapter ui(ports, [] { return nullptr; });
    // No folder has been set yet, so the adapter must give an empty optional, not an empty string.
    QCOMPARE(ui.chooseFolder("追加"), std::optional<std::string>());
    ports.folder = QStringLiteral("/data/モデル");
    QCOMPARE(ui.chooseFolder("追加"), std::optional<std::string>("/data/モデル"));
    ui.activate();
    ui.requestAttention();  // no window: nothing to alert, nothing asked
    // Both folder requests are recorded, also the one that gave nothing, while requestAttention
    // leaves no entry.
    QCOMPARE(ports.calls, (QStringList{"CHOOSE - | 追加", "CHOOSE - | 追加", "WINDOW main"}));
  }
};

ZUNOR_QT_TEST(DesktopPortsTest);
#include "desktop_ports_test.moc"
