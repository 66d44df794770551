// The dashboard view and the GPU page over a store whose actions are recorded.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "dashboard/dashboard_view.h"
#include "dashboard/gpu_page.h"
#include "forms/calibration_progress_panel.h"
#include "harness_run.h"
#include "kit/elided_label.h"
#include "kit/form_styles.h"
#include "kit/motion.h"
#include "qt_test_registry.h"
#include "recording_parts.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/settings_model.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store_test_access.h"
#include "text_ink.h"
#include "ui_fixtures.h"

namespace {

// What the screens ask goes through `parts` and is recorded there; what the store then does of
// itself is recorded by the store.
struct RecordedStore {
  // The store's hook and the parts both append here, so requests from either side stand in one
  // list in the order they came. It is declared before them because members are built in that
  // order and destroyed in reverse, so the list exists whenever a callback writes to it.
  QStringList actions;
  // An entry is the name, an equals sign and the compact JSON of the arguments, as in
  // loadPlan=["m",false,false,60]. Tests compare these strings exactly, so a change of format here
  // breaks their expectations.
  void record(const std::string& name, const nlohmann::json& arguments) {
    actions << QString::fromStdString(name + "=" + arguments.dump());
  }
  // The hook captures this, so a RecordedStore has to stay where it was built; the tests keep it
  // as a local and pass its parts by reference.
  TestStore store{[this](store::DailyModel::Dependencies& d) {
    d.watchHome = false;
    d.actionHook = [this](const std::string& name, const nlohmann::json& arguments) {
      record(name, arguments);
    };
  }};
  // Built on *store, so it must stay declared after it. The tests pass it as both the first and
  // the second argument of the view or page.
  store::RecordingParts parts{
      *store, [this](const std::string& name, const nlohmann::json& arguments) { record(name, arguments); }};
};

// A missing model means that nothing runs. The health is healthy whatever the model, so a test of
// another state has to overwrite it, as gpuPageStateRowNamesWhatLoads() does.
DailyStatus statusOf(std::optional<std::string> model, std::vector<std::string> problems = {}) {
  DailyStatus status;
  status.health = "healthy";
  status.model = std::move(model);
  status.problems = std::move(problems);
  return status;
}

// Only the id varies. The memory is 16 × 1073741824 bytes, which the GPU page's header has to show
// as "GDDR6 16.0 GiB".
GPUDevice card(std::string id) {
  GPUDevice d;
  d.device_id = std::move(id);
  d.backend = "hip";
  d.name = "R";
  d.memory_kind = "GDDR6";
  d.memory_bytes = 16.0 * 1073741824.0;
  d.support = "supported";
  return d;
}

// A missing banner and a hidden one both give an empty list. isHidden() asks whether the banner
// itself was hidden, so the answer does not depend on its parents being on screen.
QStringList bannerTexts(QWidget* view) {
  QStringList texts;
  auto* banner = view->findChild<dashboard::AttentionBanner*>();
  if (!banner || banner->isHidden()) return texts;
  for (const auto& text : banner->shown()) texts << QString::fromStdString(text);
  return texts;
}

// The harness's main window over the running fixture changed by `patch`,
// showing `selection` and taking `steps`; its printed lines.
QStringList harness(const nlohmann::json& patch, const QString& selection, const QStringList& steps) {
  nlohmann::json fixture = harness_run::readFixture(QStringLiteral("dash_running"));
  // A JSON merge patch: objects merge key by key, arrays are replaced whole and null removes a
  // key. So {"comfy":null} takes comfy out of the fixture, and {} leaves it as it was read.
  fixture.merge_patch(patch);
  const auto run =
      harness_run::runFixture(fixture, QStringList{"--select", selection, "--size", "1100x760"} + steps);
  // A code of -1 gives the error text in place of the lines, so that the caller's failure message,
  // which prints them, tells why there was no output.
  return run.code == -1 ? QStringList{run.errors} : run.lines;
}

using harness_run::anyLine;

}  // namespace

// Two kinds of test share this class. Some build a view or page over a RecordedStore in this
// process and read its widgets; those that call harness() run the main window over a patched
// fixture and read printed lines.
class DashboardViewTest : public QObject {
  Q_OBJECT
 private slots:
  // Runs once before the other slots. The tests read widgets straight after a click, so no
  // animation may stand between the click and its result.
  void initTestCase() { kit::setMotionEnabled(false); }

  // Closing dismisses the texts shown at that moment. A and B still hold in the store afterwards,
  // yet when C arrives the banner returns with C alone.
  void closedBannerComesBackWithOnlyANewText() {
    RecordedStore r;
    RecordingPorts ports;
    StoreTestAccess(*r.store).setStatus(statusOf("m", {"A", "B"}));
    // The error repeats the problem A on purpose: the banner is expected to read A, B, so a text
    // that comes from two sources is shown once.
    StoreTestAccess(*r.store).setStatusError(std::string("A"));
    r.store.settle();
    dashboard::DashboardView view(r.parts, r.parts, ports);
    view.resize(900, 600);
    view.show();
    r.store.settle();
    QCOMPARE(bannerTexts(&view), (QStringList{"A", "B"}));
    auto* close = view.findChild<QAbstractButton*>(QStringLiteral("closeAttention"));
    QVERIFY(close);
    close->click();
    QCOMPARE(bannerTexts(&view), QStringList{});
    StoreTestAccess(*r.store).setGpuError(std::string("C"));
    r.store.settle();
    QCOMPARE(bannerTexts(&view), QStringList{"C"});
  }

  void calibrationPanelFollowsTheStore() {
    RecordedStore r;
    RecordingPorts ports;
    dashboard::DashboardView view(r.parts, r.parts, ports);
    view.resize(900, 600);
    view.show();
    r.store.settle();
    auto* panel = view.findChild<forms::CalibrationProgressView*>();
    QVERIFY(panel);
    // The badge may be a label itself or a widget holding labels, so both are read and joined. A
    // missing badge gives an empty string, not a crash.
    const auto badgeText = [&] {
      QWidget* badge = panel->findChild<QWidget*>(QStringLiteral("calibrationBadge"));
      QStringList texts;
      if (badge)
        for (const QLabel* label : badge->findChildren<QLabel*>()) texts << label->text();
      if (auto* label = qobject_cast<QLabel*>(badge)) texts << label->text();
      return texts.join(QString());
    };
    // Kept so that the last check can show that the observation changed the badge, and that it did
    // not read the same from the start.
    const QString before = badgeText();
    // One reservation in the state "retained" is enough for the badge to ask for attention.
    StoreTestAccess(*r.store).setCalibrationObservation(
        CalibrationObservation::fromStatus(nlohmann::json::parse(
            R"({"calibration_reservations":[{"id":"a","device_ids":["pci:a"],"state":"retained",
            "source":"external_diagnostic","identity":{"run_id":"","executor":"x"}}]})")));
    r.store.settle();
    // Runs the events that are already queued before the badge is read.
    QCoreApplication::processEvents();
    QCOMPARE(badgeText(), QStringLiteral("要確認"));
    QVERIFY(before != badgeText());
  }

  // Starting from m, only a change to another model asks for a plan. The same model with other
  // figures asks for nothing, and neither does a status without a model.
  void runningModelChangeAsksForOnePlan_data() {
    QTest::addColumn<QString>("next");
    QTest::addColumn<QStringList>("asked");
    QTest::newRow("another model") << "n" << QStringList{"loadPlan=[\"n\",false,false,60]"};
    QTest::newRow("the same model") << "m" << QStringList{};
    QTest::newRow("no model") << "" << QStringList{};
  }
  void runningModelChangeAsksForOnePlan() {
    QFETCH(QString, next);
    QFETCH(QStringList, asked);
    RecordedStore r;
    RecordingPorts ports;
    // With ComfyUI enabled and not yet read, the dashboard also asks for loadComfy. That would
    // land in the same list, which is compared whole below.
    r.store->setComfyEnabled(false);
    StoreTestAccess(*r.store).setStatus(statusOf("m"));
    r.store.settle();
    dashboard::DashboardView view(r.parts, r.parts, ports);
    view.show();
    r.store.settle();
    // Opening the view over a running model asks for its plan once. The list is then cleared, so
    // the next check sees only what the new status causes.
    QCOMPARE(r.actions, QStringList{"loadPlan=[\"m\",false,false,60]"});
    r.actions.clear();
    // The empty string in the data stands for no model at all and becomes nullopt, not a model
    // with an empty id.
    auto status = statusOf(next.isEmpty() ? std::nullopt : std::optional(next.toStdString()));
    status.decodeTPS = 3;  // a change besides the model
    StoreTestAccess(*r.store).setStatus(status);
    r.store.settle();
    QCOMPARE(r.actions, asked);
  }

  // The store asks the runtime for a plan only for a model its catalogue lists. A status that names
  // the running model before the catalogue is read (a start's order of reads, whatever the
  // language) left the GPU card without its figures for good: the plan is asked for again when the
  // rows come, until it or its error is there.
  void runningModelPlanAskedAgainWhenTheCatalogueComes() {
    RecordedStore r;
    RecordingPorts ports;
    r.store->setComfyEnabled(false);
    StoreTestAccess(*r.store).setStatus(statusOf("m"));
    r.store.settle();
    dashboard::DashboardView view(r.parts, r.parts, ports);
    view.show();
    r.store.settle();
    // The first request goes out although no rows have been set yet; the same request is expected
    // again once m is listed.
    QCOMPARE(r.actions, QStringList{"loadPlan=[\"m\",false,false,60]"});
    r.actions.clear();
    ModelRow row;
    row.id = "m";
    row.registered = true;
    StoreTestAccess(*r.store).setRows({row});
    r.store.settle();
    QCOMPARE(r.actions, QStringList{"loadPlan=[\"m\",false,false,60]"});

    r.actions.clear();
    // From here on m has an error. The title is changed so that the rows really differ from the
    // last ones, and still no plan may be asked for.
    StoreTestAccess(*r.store).setPlanErrors({{"m", "failed"}});
    row.title = "M";
    StoreTestAccess(*r.store).setRows({row});
    r.store.settle();
    QCOMPARE(r.actions, QStringList{});
    // The error is removed before the plan is set, so in this last step the plan alone has to hold
    // the request back.
    StoreTestAccess(*r.store).setPlanErrors({});
    StoreTestAccess(*r.store).setPlans({{"m", PlacementPlan{}}});
    row.title = "M2";
    StoreTestAccess(*r.store).setRows({row});
    r.store.settle();
    QCOMPARE(r.actions, QStringList{});
  }

  // The column selection is the store's selection after the click. A model's is its bare id, while
  // a GPU's gains a prefix: pci:x becomes ◆gpu:pci:x. Of the two image workloads, sd stays on the
  // dashboard and turns the images on, while i2p has a selection of its own.
  void selectRoutesClicks_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("selection");
    QTest::addColumn<bool>("showImages");
    QTest::newRow("preview") << "◆editing:m"
                             << "◆dashboard" << false;
    QTest::newRow("llm slot") << "◆slot:llm"
                              << "◆models" << false;
    QTest::newRow("comfy slot") << "◆slot:comfyui"
                                << "◆dashboard" << false;
    QTest::newRow("sd") << "◆image:sd"
                        << "◆dashboard" << true;
    QTest::newRow("i2p") << "◆image:i2p"
                         << "◆image:i2p" << false;
    QTest::newRow("model row") << "m"
                               << "m" << false;
    QTest::newRow("gpu") << "pci:x"
                         << "◆gpu:pci:x" << false;
  }
  void selectRoutesClicks() {
    QFETCH(QString, id);
    QFETCH(QString, selection);
    QFETCH(bool, showImages);
    RecordedStore r;
    RecordingPorts ports;
    ModelRow row;
    row.id = "m";
    StoreTestAccess(*r.store).setRows({row});
    dashboard::DashboardView view(r.parts, r.parts, ports);
    // choose() is called directly on a view that is never shown, and the store is read right after
    // it, so the routing has to be done by the time the call returns.
    view.choose(pages::WorkloadId::parse(id.toStdString()));
    QCOMPARE(r.store->selection(), pages::Selection::parse(selection.toStdString()));
    QCOMPARE(r.store->showImages(), showImages);
  }

  // Each patch is merged into the dash_running fixture. The expected lines are of three kinds:
  // CALL for a request, TRACE for a changed selection, and widget lines from --dump.
  void dashboardInTheWindow_data() {
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("shown");   // pieces of one line
    QTest::addColumn<QStringList>("absent");  // pieces no line holds together
    const QStringList none;
    QTest::newRow("eject a model") << "{}" << QStringList{"--click", "diagram/Eject"}
                                   << QStringList{"CALL eject=[\"m\"]"} << none;
    QTest::newRow("llm slot") << "{}" << QStringList{"--click", "LLM の構成を追加"}
                              << QStringList{"TRACE selection=\"◆models\""} << none;
    QTest::newRow("gpu card") << "{}" << QStringList{"--click", "Radeon R9700"}
                              << QStringList{"TRACE selection=\"◆gpu:pci:1002:7551:03\""} << none;
    QTest::newRow("model bar") << "{}" << QStringList{"--click", "cfg"}
                               << QStringList{"TRACE selection=\"m\""} << none;
    // The patch reaches only decode_tps and leaves the rest of the status in place; 42 is shown
    // with one decimal, as 42.0.
    QTest::newRow("decode note") << R"({"status":{"session":{"last":{"decode_tps":42}}}})"
                                 << QStringList{"--dump"} << QStringList{"直近 decode 42.0 tok/s"} << none;
    QTest::newRow("image action disables eject") << R"({"imageAction":"sd"})" << QStringList{"--dump"}
                                                 << QStringList{"text=\"Eject\"", "enabled=false"} << none;
    // The first piece proves that an Eject button is there. Without it the second check would also
    // pass on a page that has no such button.
    QTest::newRow("no action: eject enabled")
        << "{}" << QStringList{"--dump"} << QStringList{"QPushButton text=\"Eject\""}
        << QStringList{"text=\"Eject\"", "enabled=false"};
    QTest::newRow("comfy read only while absent and enabled")
        << R"({"comfy":null,"comfyEnabled":true})" << QStringList{"--dump"}
        << QStringList{"CALL loadComfy=[[],30]"} << none;
    // The loadPlan line shows that requests are printed in this run, so the missing loadComfy
    // means that it was not asked for.
    QTest::newRow("no comfy read while disabled")
        << R"({"comfy":null,"comfyEnabled":false})" << QStringList{"--dump"} << QStringList{"CALL loadPlan"}
        << QStringList{"loadComfy"};
  }
  void dashboardInTheWindow() {
    QFETCH(QString, patch);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, absent);
    const QStringList lines =
        harness(nlohmann::json::parse(patch.toStdString()), QStringLiteral("◆dashboard"), steps);
    // Only the first 80 lines go into the message, which keeps a failure over a full window dump
    // readable.
    QVERIFY2(anyLine(lines, shown), qPrintable(lines.mid(0, 80).join('\n')));
    // The absent pieces are looked for together: "Eject" alone on a line is allowed, and only a
    // line that also holds enabled=false fails. An empty list has nothing to look for and is
    // skipped.
    if (!absent.isEmpty()) QVERIFY2(!anyLine(lines, absent), qPrintable(absent.join(' ')));
  }

  void collapseControlFlipsAndForgets() {
    RecordedStore r;
    RecordingPorts ports;
    // Two cards and no running model, so both are unused and the collapse control has something to
    // act on.
    StoreTestAccess(*r.store).setGpus({card("pci:1"), card("pci:2")});
    r.store.settle();
    dashboard::DashboardView view(r.parts, r.parts, ports);
    view.resize(900, 700);
    view.show();
    r.store.settle();
    // The control is known by its exact tooltip, which changes with its state, and hidden buttons
    // are passed over.
    auto find = [&](const QString& tip) -> QAbstractButton* {
      for (auto* b : view.findChildren<QAbstractButton*>())
        if (b->toolTip() == tip && b->isVisible()) return b;
      return nullptr;
    };
    QVERIFY(find("使っていない GPU を広げる") || find("使っていない GPU をたたむ"));
    // The starting state is read, not assumed, and every expectation after the click is its
    // opposite.
    const bool before = view.collapseUnusedGPUs();
    QAbstractButton* first = find(before ? "使っていない GPU を広げる" : "使っていない GPU をたたむ");
    QVERIFY(first);
    first->click();
    QCoreApplication::processEvents();
    // The new state has to reach the settings, not only the view.
    QCOMPARE(r.store.settings().value("collapseUnusedGPUs").toBool(), !before);
    QVERIFY(view.flippedGPUs().empty());
    QVERIFY(find(!before ? "使っていない GPU を広げる" : "使っていない GPU をたたむ"));
  }

  // The pieces in shown are searched from the top down, so their order in a row is part of what is
  // checked. Each one in absent is looked for alone, over all lines.
  void gpuPageSections_data() {
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("shown");  // lines in this order, each holding its piece
    QTest::addColumn<QStringList>("absent");
    const QString r = "pci:1002:7551:03";
    // nlohmann reads a list of pairs that start with a string as an object, so the extra brace
    // level around gpus and devices is what makes them arrays of one object. The numbers return in
    // the page's text: 20 layers as "20 層", 32768 tokens as "32,768".
    const QString loadedHere = QString::fromStdString(nlohmann::json{
        {"status",
         {{"api", "http://127.0.0.1:8080"},
          {"loaded_configuration",
           {{"name", "c"},
            {"model", "m"},
            {"gpus", {{{"device_id", r.toStdString()}, {"backend", "hip"}, {"name", "R9700"}}}},
            {"context_tokens", 32768},
            {"gpu_placement",
             {{"version", 1},
              {"total_layers", 20},
              {"devices",
               {{{"device_id", r.toStdString()},
                 {"backend", "hip"},
                 {"connection_epoch", "1"},
                 {"layers", 20}}}}}}}}}}}.dump());
    const nlohmann::json gpus = {{"device_id", r.toStdString()}, {"backend", "hip"}, {"name", "R9700"}};
    const nlohmann::json settings = {
        {"default_max_tokens", 4096}, {"amd_layers", 30}, {"context_tokens", 32768}};
    // Configuration b names the page's own device, ending in :03, and a names one ending in :07.
    // Both have to be listed on the page, so a differing last part of the id does not drop a
    // configuration.
    const QString twoConfigs = QString::fromStdString(nlohmann::json{
        {"configs",
         {{"schema", 1},
          {"configurations",
           {{"b", {{"model", "m"}, {"settings", settings}, {"gpus", {gpus}}}},
            {"a",
             {{"model", "m"},
              {"settings", settings},
              {"gpus", {{{"device_id", "pci:1002:7551:07"}, {"backend", "hip"}, {"name", "R9700"}}}}}}}}}}}
                                                          .dump());
    const QStringList none;
    QTest::newRow("a configuration loaded here")
        << loadedHere << r << QStringList{"--dump"} << QStringList{"Load した構成",
                                                                   "\"構成\"",
                                                                   "text=\"c\"",
                                                                   "text=\"M\"",
                                                                   "\"状態\"",
                                                                   "20 層",
                                                                   "R9700",
                                                                   "32,768",
                                                                   "Context",
                                                                   "\"API\"",
                                                                   "http://127.0.0.1:8080"}
        << QStringList{"構成名の記録を取得できていません"};
    // The same patch in the other language: the words change, the figure 32,768 does not.
    QTest::newRow("a configuration loaded here, in English")
        << loadedHere << r << QStringList{"--lang", "en", "--dump"}
        << QStringList{"Loaded configuration", "Configurations", "20 layers", "32,768"} << none;
    // With a status error the page still names the model by its id m and shows the error, but no
    // Context figure.
    QTest::newRow("status error: the model without its configuration")
        << R"({"statusError":"status broke"})" << r << QStringList{"--dump"}
        << QStringList{"Load した構成", "status broke", "text=\"m\"", "\"モデル\""} << QStringList{"Context"};
    QTest::newRow("no error, no configuration: the model alone")
        << "{}" << r << QStringList{"--dump"} << QStringList{"構成名の記録を取得できていません"} << none;
    QTest::newRow("connected card header")
        << "{}" << r << QStringList{"--dump"}
        << QStringList{"接続中 · VRAM 32.0 GiB", "Thunderbolt 4 · " + r + " · hip"} << none;
    QTest::newRow("configurations by name, older identity matched")
        << twoConfigs << r << QStringList{"--dump"} << QStringList{"name=\"config:a\"", "name=\"config:b\""}
        << QStringList{"まだありません"};
    // The row is clicked by the configuration's name, b, and the selection carries it with a
    // prefix.
    QTest::newRow("a configuration's row selects it") << twoConfigs << r << QStringList{"--click", "b"}
                                                      << QStringList{"TRACE selection=\"◆config:b\""} << none;
    QTest::newRow("details without the model, session and recent sections")
        << "{}" << r << QStringList{"--dump"} << QStringList{"詳細", "StatusSectionsView", "Doctor"}
        << QStringList{"QLabel text=\"セッション\"", "QLabel text=\"直近のリクエスト\""};
    QTest::newRow("doctor") << "{}" << r << QStringList{"--click", "Doctor"}
                            << QStringList{"CALL runSequence=[[[\"doctor\"]],null,null]"} << none;
    // The whole widget line is one piece, so the name, text, tooltip and disabled state must
    // follow each other exactly as written.
    QTest::newRow("doctor waits for a running command")
        << R"({"command":"Load"})" << r << QStringList{"--dump"}
        << QStringList{"name=\"doctor\" text=\"Doctor\" tooltip=\"この GPU と LLM の状態を診断します\" enabled=false"}
        << none;
    // The list of configurations that use the GPU stays on this page; only the details and their
    // Doctor button are left out.
    QTest::newRow("the Mac's GPU has no details")
        << "{}"
        << "metal:" << QStringList{"--dump"} << QStringList{"この GPU を使う構成"}
        << QStringList{"name=\"doctor\"", "詳細"};
  }
  void gpuPageSections() {
    QFETCH(QString, patch);
    QFETCH(QString, device);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, absent);
    const QStringList lines = harness(nlohmann::json::parse(patch.toStdString()), "◆gpu:" + device, steps);
    // The position moves forward only and stays on the line that matched, so the next piece may be
    // on that same line but not on an earlier one. With lines X, Y, the pieces X then Y pass,
    // while Y then X run off the end.
    qsizetype at = 0;
    for (const auto& piece : shown) {
      while (at < lines.size() && !lines[at].contains(piece)) ++at;
      // Must come before the next piece is searched: it stops at the first one not found, and the
      // message names it.
      QVERIFY2(at < lines.size(), qPrintable("missing in order: " + piece + "\n" + lines.join('\n')));
    }
    for (const auto& piece : absent) QVERIFY2(!anyLine(lines, {piece}), qPrintable("shown: " + piece));
  }

  void nodeSheetClosesAndClearsTheFlag() {
    RecordedStore r;
    RecordingPorts ports;
    dashboard::DashboardView view(r.parts, r.parts, ports);
    view.show();
    QMetaObject::invokeMethod(
        &view, [] {}, Qt::DirectConnection);
    // Found by its plus symbol and a tooltip about nodes, since other buttons may carry one of the
    // two. The lambda is called at once, so add is the button itself or null.
    auto* add = [&]() -> QAbstractButton* {
      for (auto* b : view.findChildren<QAbstractButton*>())
        if (b->property("symbol").toString() == "plus" && b->toolTip().contains("ノード")) return b;
      return nullptr;
    }();
    QVERIFY(add);
    // The flag and the sheet are checked right after this, so the click has to return while the
    // sheet is still open. A dialog that blocked here would hold up the test.
    add->click();
    QVERIFY(view.addingNode());
    auto* sheet = view.findChild<QDialog*>(QStringLiteral("nodeSheet"));
    QVERIFY(sheet);
    QCOMPARE(sheet->size(), QSize(560, 480));
    QVERIFY(sheet->findChild<QWidget*>(QStringLiteral("NodesPane")));
    // Closing by the sheet's own button has to clear the flag in the view as well, not only take
    // the dialog away.
    sheet->findChild<QPushButton*>(QStringLiteral("closeSheet"))->click();
    QVERIFY(!view.addingNode());
  }

  // Creating a configuration is possible only in the first row. Each of the others takes away one
  // condition: the card is not connected, it is a network device (rpc:), or the only model is for
  // the Mac.
  void gpuPageHeaderAndCreate_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("metalOnly");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("makeEnabled");
    QTest::newRow("connected") << true << "pci:1" << false << "接続中 · GDDR6 16.0 GiB" << true;
    QTest::newRow("not connected") << false << "pci:1" << false << "未接続（覚えている構成があります）"
                                   << false;
    QTest::newRow("network") << true << "rpc:1" << false << "接続中 · GDDR6 16.0 GiB" << false;
    QTest::newRow("only Mac models") << true << "pci:1" << true << "接続中 · GDDR6 16.0 GiB" << false;
  }
  void gpuPageHeaderAndCreate() {
    QFETCH(bool, connected);
    QFETCH(QString, id);
    QFETCH(bool, metalOnly);
    QFETCH(QString, state);
    QFETCH(bool, makeEnabled);
    RecordedStore r;
    RecordingPorts ports;
    const GPUDevice device = card(id.toStdString());
    // When not connected, the store never hears of the card. The page is given only the id and has
    // to show the remembered state from that.
    if (connected) StoreTestAccess(*r.store).setGpus({device});
    ModelRow row;
    row.id = "m";
    row.registered = true;
    row.metal = metalOnly;
    StoreTestAccess(*r.store).setRows({row});
    r.store.settle();
    dashboard::GPUPage page(r.parts, r.parts, ports, device.device_id);
    QStringList texts;
    // The page is not shown in this test; the labels' texts are read from the widgets as built.
    for (auto* label : page.findChildren<QLabel*>()) texts << label->text();
    QVERIFY2(texts.contains(state), qPrintable(texts.join(" | ")));
    auto* make = page.findChild<QPushButton*>(QStringLiteral("makeConfig"));
    QCOMPARE(make->isEnabled(), makeEnabled);
    // A model that is only for the Mac is left out of the picker, so it is empty and there is
    // nothing to create from.
    QCOMPARE(page.findChild<QComboBox*>(QStringLiteral("modelPicker"))->count(), metalOnly ? 0 : 1);
    if (makeEnabled) {
      make->click();
      // Exactly one action, so opening the page asked for nothing and the click asked once. Only
      // the start of it is compared, up to the model; the other arguments are left open.
      QCOMPARE(r.actions.size(), 1);
      QVERIFY2(r.actions.front().startsWith("newConfig=[\"m\","), qPrintable(r.actions.front()));
    }
  }

  // The GPU page's state row, beside the model its configuration holds, as drawn: a language model
  // loading is named by its id, an image engine loading on the same lane by the engine (never as a
  // language model called "sd"), and a GPU at rest says so.
  void gpuPageStateRowNamesWhatLoads_data() {
    QTest::addColumn<QString>("health");
    QTest::addColumn<QString>("running");  // the model the status says runs
    QTest::addColumn<QString>("loading");  // the model its load names
    QTest::addColumn<QString>("state");
    QTest::newRow("a language model loading") << "loading"
                                              << ""
                                              << "m"
                                              << "Loading… — m（モデル読み込み・0秒）";
    // The expected text turns the id sd into the engine's name. The configuration held by the GPU
    // still names m, so the state row must take its name from the load.
    QTest::newRow("an image engine loading") << "loading"
                                             << ""
                                             << "sd"
                                             << "Loading… — SD1.5（モデル読み込み・0秒）";
    QTest::newRow("a language model running") << "healthy"
                                              << "m"
                                              << ""
                                              << "Ready — m";
    QTest::newRow("idle") << "stopped"
                          << ""
                          << ""
                          << "Stopped";
  }
  void gpuPageStateRowNamesWhatLoads() {
    QFETCH(QString, health);
    QFETCH(QString, running);
    QFETCH(QString, loading);
    QFETCH(QString, state);
    RecordedStore r;
    RecordingPorts ports;
    const GPUDevice device = card("pci:1");
    StoreTestAccess(*r.store).setGpus({device});
    ModelRow row;
    row.id = "m";
    row.title = "m";
    row.registered = true;
    StoreTestAccess(*r.store).setRows({row});
    DailyStatus status = statusOf(running.isEmpty() ? std::nullopt : std::optional(running.toStdString()));
    // Overwrites the healthy that statusOf() sets, so each row decides the health itself.
    status.health = health.toStdString();
    status.ownerState = health == "loading" ? "loading" : "ready";
    // Stage and operation are the same for m and for sd. Only load.model differs between the two
    // loading rows, so the name shown has to come from it.
    if (!loading.isEmpty()) {
      LoadProgress load;
      load.model = loading.toStdString();
      load.stage = "llama";
      status.load = load;
      status.operation = "serve";
    }
    // The configuration the GPU holds, whatever its lane does now.
    DailyStatus::LoadedConfiguration held;
    // Filled in for every row, the stopped one too, so a page that showed the held model as the
    // state would fail.
    held.name = "c";
    held.model = "m";
    held.gpus = {ConfigGPU{device.device_id, "hip", "R"}};
    status.loadedConfiguration = held;
    StoreTestAccess(*r.store).setStatus(status);
    r.store.settle();
    dashboard::GPUPage page(r.parts, r.parts, ports, device.device_id);
    page.resize(900, 640);
    page.show();
    // The text is taken as drawn, so the window has to be exposed before it is read.
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    const kit::LeadingLabeledContent* stateRow = nullptr;
    // The row is found by its label's full text, which does not depend on how much of the label
    // fits. isVisibleTo() leaves out rows that are hidden within the page.
    for (const auto* labelled : page.findChildren<kit::LeadingLabeledContent*>())
      if (labelled->isVisibleTo(&page) &&
          static_cast<kit::ElidedLabel*>(labelled->label())->fullText() == "状態")
        stateRow = labelled;
    QVERIFY(stateRow);
    QString drawn;
    // Joins the pieces of text drawn inside the row except the label's own, so a state drawn by
    // several widgets is compared as one string. Text cut short while drawing would not match,
    // which is why the page gets a fixed, wide size above.
    for (const auto& run : text_ink::drawnTexts(&page))
      if (stateRow->isAncestorOf(run.widget) && run.widget != stateRow->label()) drawn += run.text;
    QCOMPARE(drawn, state);
  }
};

ZUNOR_QT_TEST(DashboardViewTest);
#include "dashboard_view_test.moc"
