// The calibration views' widgets: the section's rows, adopt buttons and
// measure button with its confirmation, the section keeping its chosen input
// length and metric across results, the progress panel's badge and blocks,
// and the load-progress bar.
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "forms/calibration_progress_panel.h"
#include "forms/calibration_section.h"
#include "forms/load_progress_view.h"
#include "kit/segmented_picker.h"
#include "qt_test_registry.h"
#include "ui_fixtures.h"

namespace {

// Feeds decoded JSON fixtures to the calibration section, the progress panel and the load bar,
// operates them as a user would and checks the resulting texts, buttons and values. A slot ending
// in _data fills a table, and the slot of the same name runs once per row, reading the columns
// with QFETCH. Widgets are looked up by object name, so those names are part of what is tested.
// RecordingPorts stands in for the dialogs: it writes down what was asked, and a test queues an
// answer before the click that should be confirmed.
Calibration calibrationFrom(const char* text) {
  auto decoded = Calibration::decode(text);
  if (!decoded) qFatal("fixture result does not decode");
  return *decoded;
}

// Searches the whole subtree and skips empty labels but not hidden ones, so texts inside a
// collapsed panel are returned too.
QStringList labelTexts(const QWidget* top) {
  QStringList out;
  for (const QLabel* label : top->findChildren<QLabel*>())
    if (!label->text().isEmpty()) out << label->text();
  return out;
}

// Gives null when no push button has that name; the callers use this to tell an absent button from
// a disabled one.
QPushButton* button(const QWidget* top, const QString& name) { return top->findChild<QPushButton*>(name); }

// Balanced recommends 40 layers, the selected count, while fastest recommends 48, so one is
// already in use and the other can be adopted. The entry in `next` leaves something to measure.
const char* const sectionResult = R"({"status":"calibrated","selected":40,"next":[48],
  "recommendations":{"balanced":{"amd_layers":40},"fastest":{"amd_layers":48}}})";

// The 4096 point recommends fastest with 10 layers for decode and balanced with 20 for ttft.
// Adopting 20 layers therefore shows that both the length and the metric were taken into account.
const char* const curveResult = R"({"status":"calibrated",
  "context_curve":[{"context":4096,"recommendations":{"decode":{"fastest":{"amd_layers":10}},
                                                      "ttft":{"balanced":{"amd_layers":20}}}},
                   {"context":16384,"recommendations":{}}]})";

}  // namespace

class CalibrationViewsTest : public QObject {
  Q_OBJECT
 private slots:
  void sectionButtons_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("canAdopt");
    QTest::addColumn<bool>("canMeasure");
    QTest::addColumn<bool>("fastestEnabled");
    QTest::addColumn<QString>("measure");  // "" when absent
    // Compared just when the button exists; in the rows with an empty measure text this value is a
    // filler.
    QTest::addColumn<bool>("measureEnabled");
    QTest::newRow("calibrated") << sectionResult << true << true << true << "このMacとGPUで追加測定" << true;
    // The same result as the row above with both permissions withdrawn: the buttons stay, with the
    // same text, but are disabled.
    QTest::newRow("caller refuses both")
        << sectionResult << false << false << false << "このMacとGPUで追加測定" << false;
    // Without a `next` list there is nothing further to measure, so the button is absent although
    // the caller permits measuring.
    QTest::newRow("nothing next")
        << R"({"status":"calibrated","recommendations":{"fastest":{"amd_layers":48}}})" << true << true
        << true << "" << false;
    // The recommendation is there and the caller permits adopting, yet the status alone keeps it
    // from being adopted.
    QTest::newRow("no-egpu") << R"({"status":"no-egpu","recommendations":{"fastest":{"amd_layers":48}}})"
                             << true << true << false << "このMacとGPUで測定" << true;
    // Here the refusal comes from the result itself: can_measure is false while the caller's own
    // permission is true.
    QTest::newRow("not now") << R"({"status":"changed","can_measure":false})" << true << true << false
                             << "このMacとGPUで測定" << false;
    QTest::newRow("unavailable") << R"({"status":"unavailable"})" << true << true << false << "" << false;
  }
  void sectionButtons() {
    QFETCH(QString, json);
    QFETCH(bool, canAdopt);
    QFETCH(bool, canMeasure);
    QFETCH(bool, fastestEnabled);
    QFETCH(QString, measure);
    QFETCH(bool, measureEnabled);
    RecordingPorts ports;
    forms::CalibrationSection section(calibrationFrom(json.toUtf8().constData()), canAdopt, canMeasure, {},
                                      ports);
    QPushButton* fastest = button(&section, QStringLiteral("adopt:fastest"));
    // A missing adopt button and a disabled one both count as not enabled; the rows without
    // recommendations rely on this.
    QCOMPARE(fastest && fastest->isEnabled(), fastestEnabled);
    QPushButton* measureButton = button(&section, QStringLiteral("measure"));
    // An absent button gives a null QString, which compares equal to the table's "".
    QCOMPARE(measureButton ? measureButton->text() : QString(), measure);
    if (measureButton) QCOMPARE(measureButton->isEnabled(), measureEnabled);
  }

  void sectionAdoptsAndMeasuresOnlyOnConfirmation() {
    RecordingPorts ports;
    QStringList done;
    forms::CalibrationSection::Actions actions;
    actions.onAdopt = [&](const std::string& key) { done << "ADOPT " + QString::fromStdString(key); };
    actions.onMeasure = [&] { done << QStringLiteral("MEASURE"); };
    forms::CalibrationSection section(calibrationFrom(sectionResult), true, true, actions, ports);
    // Adopting balanced would change nothing: its 40 layers are the selected 40.
    QVERIFY(!button(&section, QStringLiteral("adopt:balanced"))->isEnabled());  // the selected one
    QVERIFY(labelTexts(&section).contains(QStringLiteral("Balanced（選択中）")));
    button(&section, QStringLiteral("adopt:fastest"))->click();
    // No answer is queued yet, so the dialog counts as cancelled and onMeasure must not run.
    button(&section, QStringLiteral("measure"))->click();  // cancelled
    QCOMPARE(done, QStringList{QStringLiteral("ADOPT fastest")});
    // Answer 0 picks the first button of the dialog, 測定する.
    ports.answers.push_back(0);
    button(&section, QStringLiteral("measure"))->click();
    QCOMPARE(done.last(), QStringLiteral("MEASURE"));
    // The first recorded call is the measure dialog of the cancelled click, which also shows that
    // adopting before it asked for no confirmation.
    QVERIFY(ports.calls.at(0).startsWith(QStringLiteral("DIALOG GPUで測定します | ")));
    QVERIFY(ports.calls.at(0).endsWith(QStringLiteral(" | 測定する, キャンセル")));
  }

  void sectionLoadingShowsOnlyTheLoadingText() {
    RecordingPorts ports;
    // An empty optional stands for a result not read yet, which differs from a result that reports
    // nothing.
    forms::CalibrationSection section(std::nullopt, true, true, {}, ports);
    // The whole list is compared, so one extra label would fail the test.
    QCOMPARE(labelTexts(&section),
             (QStringList{QStringLiteral("このMacとGPUでの推奨"), QStringLiteral("測定結果を読み込み中…")}));
    QVERIFY(section.findChildren<QPushButton*>().isEmpty());
  }

  void newResultKeepsTheChosenLengthMetricAndDetails() {
    RecordingPorts ports;
    forms::CalibrationSection::Actions actions;
    std::optional<Calibration::Pick> adopted;
    actions.onAdoptPick = [&](const Calibration::Pick& pick) { adopted = pick; };
    forms::CalibrationSection section(calibrationFrom(curveResult), true, true, actions, ports);
    QVERIFY(!button(&section, QStringLiteral("adopt:fastest")));  // no length chosen yet
    auto* length = section.findChild<QComboBox*>(QStringLiteral("inputLength"));
    QVERIFY(length);
    length->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user, so the
    // test emits it itself.
    emit length->activated(1);
    QCoreApplication::processEvents();
    // Widgets are looked up afresh after each step instead of being kept, so the test does not
    // depend on the section reusing them.
    section.findChild<kit::SegmentedPicker*>(QStringLiteral("metric"))->segment(2)->click();  // TTFT
    QCoreApplication::processEvents();
    section.findChild<QToolButton*>(QStringLiteral("calibrationDetails"))->click();

    Calibration next = calibrationFrom(curveResult);
    // The curve is the same, but the new `next` makes this a different result from the one on
    // show.
    next.next = {64};
    section.setCalibration(next);
    QCoreApplication::processEvents();
    QCOMPARE(section.chosenContext(), std::optional<std::int64_t>(4096));
    QCOMPARE(section.chosenMetric(), std::string("ttft"));
    QVERIFY(section.detailsExpanded());
    QCOMPARE(section.findChild<QComboBox*>(QStringLiteral("inputLength"))->currentText(),
             QStringLiteral("4096 トークン"));
    QVERIFY(section.findChild<kit::SegmentedPicker*>(QStringLiteral("metric"))->segment(2)->isChecked());
    // For 4096 tokens, balanced exists under ttft alone; this button would be missing had the
    // metric gone back to decode.
    QPushButton* balanced = button(&section, QStringLiteral("adopt:balanced"));
    QVERIFY(balanced);
    balanced->click();
    QVERIFY(adopted && adopted->amdLayers == 20);
  }

  void panelBadge_data() {
    QTest::addColumn<QString>("observation");
    QTest::addColumn<QString>("badge");  // "" for none
    QTest::addColumn<QString>("firstLine");
    const QString run = QStringLiteral(R"({"id":"%1","device_ids":["pci:a"],"state":"%2"})");
    // An empty list says that there are no reservations. The next row lacks the key altogether,
    // which means the state is unknown and earns a badge.
    QTest::newRow("none known") << R"({"calibration_reservations":[]})"
                                << ""
                                << "現在の測定予約はありません。";
    QTest::newRow("unknown") << "{}"
                             << "状態不明"
                             << "測定の予約状態を取得できません。";
    QTest::newRow("unsupported") << "unsupported"
                                 << ""
                                 << "このdaemonは測定の状態表示に未対応です。";
    QTest::newRow("return pending") << R"({"calibration_reservations":[],"diagnostic_return_pending":{}})"
                                    << "要確認"
                                    << "返却記録の確認待ち";
    // With several reservations the badge follows the one that is running, though the reserved one
    // is listed first; the blocks keep the list's order, so "a" still leads.
    QTest::newRow("reserved and running")
        << "{\"calibration_reservations\":[" + run.arg("a", "reserved") + "," + run.arg("b", "running") + "]}"
        << "実行中"
        << "a";
    QTest::newRow("reserved and returning") << "{\"calibration_reservations\":[" + run.arg("a", "reserved") +
                                                   "," + run.arg("b", "returning") + "]}"
                                            << "返却確認待ち"
                                            << "a";
    QTest::newRow("retained") << "{\"calibration_reservations\":[" + run.arg("a", "retained") + "]}"
                              << "要確認"
                              << "a";
  }
  void panelBadge() {
    QFETCH(QString, observation);
    QFETCH(QString, badge);
    QFETCH(QString, firstLine);
    const CalibrationObservation o =
        observation == QLatin1String("unsupported")
            ? CalibrationObservation(CalibrationReservations::unsupported())
            : CalibrationObservation::fromStatus(nlohmann::json::parse(observation.toStdString()));
    forms::CalibrationProgressView panel(o, {});
    QVERIFY(!panel.expanded());
    QWidget* shownBadge = panel.findChild<QWidget*>(QStringLiteral("calibrationBadge"));
    QCOMPARE(shownBadge ? labelTexts(shownBadge).join(QString()) : QString(), badge);
    QStringList texts = labelTexts(&panel);
    // The badge is itself a label of the panel. Taking its text out makes index 0 the first body
    // line whether or not there is a badge.
    if (!badge.isEmpty()) texts.removeOne(badge);
    QCOMPARE(texts.value(0), firstLine);
  }

  void panelRunBlockShowsOutsideTextsAsWritten() {
    GPUDevice r9700;
    r9700.device_id = "pci:a";
    r9700.name = "R9700";
    const auto o = CalibrationObservation::fromStatus(nlohmann::json::parse(
        R"({"calibration_reservations":[{"id":"c1","device_ids":["pci:a","pci:zz"],"state":"running",
            "source":"external_diagnostic","identity":{"run_id":"","executor":"mgr <b>1</b>"}}]})"));
    // Just pci:a is among the known devices, so it appears by name while pci:zz falls back to its
    // id: "R9700・pci:zz".
    forms::CalibrationProgressView panel(o, {r9700});
    const QStringList texts = labelTexts(&panel);
    for (const char* text : {"c1", "実行中", "R9700・pci:zz", "外部診断", "mgr <b>1</b>"})
      QVERIFY2(texts.contains(QString::fromUtf8(text)), text);
    // A QLabel left on automatic format could render this executor as bold text; plain format
    // keeps the tags visible as written.
    for (const QLabel* label : panel.findChildren<QLabel*>())
      if (label->text().contains(QLatin1String("<b>"))) QCOMPARE(label->textFormat(), Qt::PlainText);
  }

  // A status read brings the GPUs' new figures each time: the blocks stay as they are while what
  // they show stands, and a GPU renamed is named anew.
  void panelFollowsTheGPUsItNames() {
    GPUDevice r9700;
    r9700.device_id = "pci:a";
    r9700.name = "R9700";
    r9700.memory_bytes = 34359738368.0;
    const auto o = CalibrationObservation::fromStatus(nlohmann::json::parse(
        R"({"calibration_reservations":[{"id":"c1","device_ids":["pci:a"],"state":"running"}]})"));
    forms::CalibrationProgressView panel(o, {r9700});
    auto named = [&panel](const QString& text) -> QLabel* {
      for (QLabel* label : panel.findChildren<QLabel*>())
        if (label->text() == text) return label;
      return nullptr;
    };
    // QPointer turns null once the label is deleted, which is how a rebuilt block would be
    // noticed.
    const QPointer<QLabel> devices = named(QStringLiteral("R9700"));
    QVERIFY(devices);
    r9700.memory_bytes = 34359738368.0 - 268435456.0;
    panel.setObservation(o, {r9700});
    // Carries out pending deleteLater calls now. Without it, a replaced label could still be alive
    // and the check below would pass wrongly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(devices);
    QCOMPARE(named(QStringLiteral("R9700")), devices.data());
    r9700.name = "R9700 AI";
    panel.setObservation(o, {r9700});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(named(QStringLiteral("R9700 AI")));
    // The old label must really be gone: findChildren would still return one that merely waits for
    // deletion.
    QVERIFY(!named(QStringLiteral("R9700")));
  }

  void loadProgressBar_data() {
    QTest::addColumn<QString>("load");
    QTest::addColumn<int>("maximum");  // 0 for a busy bar
    QTest::addColumn<int>("value");
    // 2147483648 of 8589934592 bytes is a quarter, so the bar stands at 250 of 1000.
    QTest::newRow("quarter") << R"({"stage":"llama","amd_done":2147483648,"amd_total":8589934592})" << 1000
                             << 250;
    // Mac figures alone give no share to show; a maximum of 0 makes QProgressBar draw its busy
    // state.
    QTest::newRow("Mac only") << R"({"stage":"llama","mac_done":1073741824,"mac_total":4294967296})" << 0
                              << 0;
    // All bytes are done, yet the bar stops at 990 of 1000, short of full.
    QTest::newRow("done") << R"({"stage":"llama","amd_done":8589934592,"amd_total":8589934592})" << 1000
                          << 990;
  }
  void loadProgressBar() {
    QFETCH(QString, load);
    QFETCH(int, maximum);
    QFETCH(int, value);
    forms::LoadProgressView view(*LoadProgress::make(nlohmann::json::parse(load.toStdString())));
    QCOMPARE(view.bar()->maximum(), maximum);
    if (maximum > 0) QCOMPARE(view.bar()->value(), value);
    QVERIFY(!view.caption()->text().isEmpty());
  }
};

ZUNOR_QT_TEST(CalibrationViewsTest);
#include "calibration_views_test.moc"
