// The diagram page of the built pimlax_pages over store fixtures: what the
// figures from the store show, and what its clicks ask for.
#include <QtTest>

#include "harness_run.h"
#include "qt_test_registry.h"

namespace {

using harness_run::Run;

// The page and the size are the same in every run and the steps are appended, so a case differs
// only in its fixture and in what it asks for.
Run diagram(const QString& fixture, const QStringList& steps) {
  return harness_run::run(QStringList{QStringLiteral("--fixture"), harness_run::fixturePath(fixture),
                                      QStringLiteral("--page"), QStringLiteral("diagram"),
                                      QStringLiteral("--size"), QStringLiteral("1100x640")} +
                          steps);
}

}  // namespace

// Each slot starts its own harness run through diagram(), so no state carries over from one case
// to the next. The dumps check what is drawn, the clicks what is asked for.
class DashboardPageTest : public QObject {
  Q_OBJECT
 private slots:
  void dump_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("shown");   // pieces of one dump line
    QTest::addColumn<QStringList>("absent");  // pieces no line holds
    // The bar reads M, while the Eject click over the same fixture prints EJECT m: the model is
    // drawn by another text than the id its actions carry.
    QTest::newRow("a load naming the model")
        << "dash_loading" << QStringList{"WorkBar text=\"M\"", "dot=busy", "status=読み込み中"}
        << QStringList{};
    QTest::newRow("the loading model's running line")
        << "dash_loading" << QStringList{"text=\"読み込み中 — API はまだ利用できません\"", "role=\"warning\""}
        << QStringList{};
    QTest::newRow("engine items in order")
        << "dash_loading" << QStringList{"ItemRow text=\"標準ノード（PyTorch）\""} << QStringList{};
    // The name, the KV share and the status are looked for together, so one dump line, the bar's,
    // has to hold all three.
    QTest::newRow("a loaded configuration, frozen")
        << "dash_running"
        << QStringList{"WorkBar text=\"cfg\"", "（うち KV 2.4 GiB）\"", "status=異常保持中@warning"}
        << QStringList{};
    // A loaded configuration without edits must not be called a preview, in whichever of its
    // wordings, so only the word they share is listed.
    QTest::newRow("selected, loaded, unchanged")
        << "dash_config" << QStringList{"WorkBar text=\"c\""} << QStringList{"プレビュー"};
    // The image bar is still drawn here; only the two ComfyUI buttons have to be missing.
    QTest::newRow("a file URL opens nothing")
        << "dash_config" << QStringList{"WorkBar paint=\"background=image"}
        << QStringList{"ComfyUI を開く", "ComfyUI を起動"};
    QTest::newRow("after an edit") << "dash_config_edited"
                                   << QStringList{"text=\"プレビュー（次の Load から） · c\"", "dashed=true"}
                                   << QStringList{};
    QTest::newRow("not loaded") << "dash_config_unloaded"
                                << QStringList{"text=\"プレビュー（未ロード） · c\""}
                                << QStringList{"EjectCapsule"};
    // dump() compares this row's name to decide on its extra check of the Eject button. Renaming
    // the row here alone would drop that check without a failure.
    QTest::newRow("Eject disabled") << "dash_config_edited"
                                    << QStringList{"EjectCapsule", "enabled=false", "opacity=0.7"}
                                    << QStringList{};
    QTest::newRow("image generation off")
        << "dash_preview" << QStringList{"LLM の構成を追加"} << QStringList{"background=image"};
    QTest::newRow("a degraded status")
        << "dash_nodes" << QStringList{"Radeon R9700", "tooltip=\"Degraded\"", "outline=warning"}
        << QStringList{};
    QTest::newRow("a node in tls") << "dash_nodes" << QStringList{"tooltip=\"証明書を確認できません\""}
                                   << QStringList{};
    QTest::newRow("a node awaiting return")
        << "dash_nodes" << QStringList{"tooltip=\"返却待ち\""} << QStringList{};
    // Tooltip and disabled state must be on one line, so another disabled control cannot satisfy
    // the case. launcherThatCannotStartDoesNothing() clicks this same button.
    QTest::newRow("a launcher that cannot start")
        << "dash_nodes" << QStringList{"tooltip=\"ComfyUI を起動\"", "enabled=false"} << QStringList{};
  }

  void dump() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, absent);
    const Run run = diagram(fixture, {QStringLiteral("--dump")});
    QCOMPARE(run.code, 0);
    // The pieces go in as one list and have to meet on a single line; a failure prints the whole
    // dump.
    QVERIFY2(harness_run::anyLine(run.lines, shown), qPrintable(run.lines.join('\n')));
    // Here each piece is a list of its own, so one of them on any line fails the case. Passed
    // together they would fail only when one line held them all.
    for (const auto& piece : absent) QVERIFY2(!harness_run::anyLine(run.lines, {piece}), qPrintable(piece));
    // The running line's Eject follows the capsule's state.
    if (QTest::currentDataTag() == QLatin1String("Eject disabled"))
      QVERIFY(harness_run::anyLine(run.lines, {"QPushButton text=\"Eject\" enabled=false"}));
  }

  // A control is named by the text or tooltip a user would read; the last column is the whole
  // expected output.
  void clicks_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("printed");
    QTest::newRow("open a running ComfyUI") << "dash_running"
                                            << "ComfyUI を開く"
                                            << "OPEN http://127.0.0.1:8188";
    QTest::newRow("start its launcher") << "dash_loading"
                                        << "ComfyUI を起動"
                                        << "START /bin/true";
    QTest::newRow("eject the model") << "dash_loading"
                                     << "Eject"
                                     << "EJECT m";
    // The card is clicked by its drawn name, but the request carries the device id.
    QTest::newRow("select a card") << "dash_loading"
                                   << "Radeon R9700"
                                   << "SELECT pci:1002:7551:03";
    QTest::newRow("flip a collapsed card") << "dash_loading"
                                           << "この GPU を広げる"
                                           << "FLIP metal:";
    QTest::newRow("collapse control") << "dash_loading"
                                      << "使っていない GPU を広げる"
                                      << "COLLAPSE";
    QTest::newRow("add a node") << "dash_loading"
                                << "GPU ノードを追加"
                                << "ADDNODE";
  }

  void clicks() {
    QFETCH(QString, fixture);
    QFETCH(QString, control);
    QFETCH(QString, printed);
    const Run run = diagram(fixture, {QStringLiteral("--click"), control});
    QCOMPARE(run.code, 0);
    // Comparing the whole list means that a second request from the same click fails too.
    QCOMPARE(run.lines, QStringList{printed});
  }

  // The steps are taken in order: with --dump after --click, the dump shows the page as the click
  // left it.
  void collapseRendersAgain() {
    // After the click the control offers the other way, and the idle card is expanded.
    const Run run = diagram("dash_loading", {"--click", "使っていない GPU を広げる", "--dump"});
    QCOMPARE(run.code, 0);
    QVERIFY(harness_run::anyLine(run.lines, {"tooltip=\"使っていない GPU をたたむ\""}));
    QVERIFY(harness_run::anyLine(run.lines, {"tooltip=\"この GPU をたたむ\"", "chevron.up"}));
  }

  void launcherThatCannotStartDoesNothing() {
    const Run run = diagram("dash_nodes", {"--click", "ComfyUI を起動"});
    QCOMPARE(run.code, 2);  // no enabled button reads it
    // The exit code alone would not show that nothing was asked, so the output is searched for a
    // start as well.
    QVERIFY(!harness_run::anyLine(run.lines, {"START"}));
  }
};

ZUNOR_QT_TEST(DashboardPageTest);
#include "dashboard_page_test.moc"
