// The model detail page, its action row, plan facts and notices: on a store in process for what
// the page shows and keeps between changes, and through the page harness for the recorded calls.
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "forms/load_settings_sections.h"
#include "forms/status_sections_view.h"
#include "image_harness.h"
#include "kit/segmented_picker.h"
#include "models/model_actions.h"
#include "models/model_detail.h"
#include "models/model_notices.h"
#include "models/plan_facts.h"
#include "qt_test_registry.h"
#include "recording_parts.h"
#include "store/agents_state.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace {

using nlohmann::json;

// What the page asks goes through `parts` and is recorded there; what the store then does of
// itself is recorded by the store.
struct DetailStore {
  // Both recorders append here, the one behind `parts` and the store's own hook, so a test
  // compares one list in call order. Declared first, it is destroyed last, after the store and
  // parts whose callbacks write to it.
  QStringList actions;
  RecordingPorts ports;
  // One call becomes one string, its name, "=" and the compact JSON of its arguments, as in
  // `loadPlan=["m",false,false,60]`, so a single comparison covers name, values and their order.
  void record(const std::string& name, const json& arguments) {
    actions << QString::fromStdString(name + "=" + arguments.dump());
  }
  // The lambdas hold `this`, so a DetailStore has to stay where it was built: a copy would go on
  // recording into the first one's list.
  TestStore store{[this](store::DailyModel::Dependencies& d) {
    d.watchHome = false;
    d.actionHook = [this](const std::string& name, const json& arguments) { record(name, arguments); };
  }};
  // Takes `*store`, so it must stay declared below `store`: members are initialised in the order
  // of their declaration.
  store::RecordingParts parts{
      *store, [this](const std::string& name, const json& arguments) { record(name, arguments); }};
};

// The id doubles as the title, and "FolderA" is the name an unregistered model's state line shows
// in brackets.
ModelRow detailRow(const std::string& id, bool registered, bool supported, bool metal = false) {
  ModelRow row;
  row.id = id;
  row.title = id;
  row.registered = registered;
  row.supported = supported;
  row.metal = metal;
  row.source = "FolderA";
  return row;
}

// The plan goes through `PlacementPlan::decode`, so tests get what decoding gives and not a struct
// filled in by hand. The base plan fits: 2e10 bytes of a 3e10 budget.
PlacementPlan detailPlan(const json& members = json::object()) {
  json plan{{"split", false},
            {"model", "m"},
            {"layers", 48},
            {"settings", {{"default_max_tokens", 4096}, {"amd_layers", 0}, {"context_tokens", 8192}}},
            {"whole", {{"fits", true}, {"amd_bytes", 2e10}, {"amd_budget", 3e10}}}};
  // Top-level members are replaced whole, not merged: passing `settings` with one key would drop
  // the other two, while `{"backend", "metal"}` just adds a key.
  for (const auto& [key, value] : members.items()) plan[key] = value;
  auto decoded = PlacementPlan::decode(plan.dump());
  // QVERIFY cannot be used in a function that returns a value, so a plan that does not decode ends
  // the whole run here, before `value()` is reached.
  if (!decoded.ok()) qFatal("plan: %s", decoded.error().description().c_str());
  return std::move(decoded).value();
}

// Health reads "healthy" with or without a model, so the optional alone separates a running status
// from a stopped one.
DailyStatus detailStatus(std::optional<std::string> model) {
  DailyStatus status;
  status.health = "healthy";
  status.model = std::move(model);
  return status;
}

// Visible widgets of a type whose text reads exactly `text`.
template <typename W>
QList<W*> reading(QWidget* top, const QString& text) {
  QList<W*> out;
  for (W* w : top->findChildren<W*>()) {
    QString shown;
    if constexpr (std::is_base_of_v<QLabel, W>)
      shown = w->text();
    else
      shown = w->text();
    // `isVisibleTo(top)` tells whether the widget would show if `top` did, so this also works on a
    // page that was never shown, where `isVisible()` would be false throughout.
    if (shown == text && w->isVisibleTo(top)) out << w;
  }
  return out;
}

bool showsText(QWidget* top, const QString& text) { return !reading<QLabel>(top, text).isEmpty(); }

}  // namespace

// Every test builds a DetailStore of its own or runs the harness, so no recorded call carries over
// from one test or data row to the next.
class ModelDetailTest : public QObject {
  Q_OBJECT

 private slots:
  // Without support nothing is read and the forms are disabled. Both supported rows read the plan;
  // the registered one, with `metal` set, reads the engines after it.
  void stateLineAndReadsWhenShown_data() {
    QTest::addColumn<bool>("registered");
    QTest::addColumn<bool>("supported");
    QTest::addColumn<bool>("metal");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("reads");
    QTest::addColumn<bool>("formsEnabled");
    QTest::newRow("unsupported") << false << false << false << "このアーキテクチャは非対応です"
                                 << QStringList{} << false;
    QTest::newRow("unregistered") << false << true << false << "未登録（FolderA）"
                                  << QStringList{R"(loadPlan=["m",false,false,60])"} << true;
    QTest::newRow("registered Mac GPU")
        << true << true << true << "登録済み"
        << QStringList{R"(loadPlan=["m",false,false,60])", "loadEngines=[]"} << true;
  }
  void stateLineAndReadsWhenShown() {
    QFETCH(bool, registered);
    QFETCH(bool, supported);
    QFETCH(bool, metal);
    QFETCH(QString, state);
    QFETCH(QStringList, reads);
    QFETCH(bool, formsEnabled);
    DetailStore s;
    StoreTestAccess(*s.store).setRows({detailRow("m", registered, supported, metal)});
    s.store.settle();
    models::ModelDetail page(s.parts, s.ports, "m");
    // Building the page must ask for nothing: the reads belong to `show()`, and an earlier call
    // would also upset the exact list compared next.
    QVERIFY(s.actions.isEmpty());
    page.show();
    QCOMPARE(s.actions, reads);
    QCOMPARE(page.findChild<QLabel*>("state")->text(), state);
    for (auto* form : page.findChildren<forms::LoadSettingsSections*>())
      QCOMPARE(form->isEnabled(), formsEnabled);
    // Every show reads again.
    page.hide();
    page.show();
    // Counts are enough here: 0 stays 0, 1 becomes 2, and the registered model's 2 become 4.
    QCOMPARE(s.actions.size(), reads.size() * 2);
  }

  // Empty `segments` stands for no visible picker: with a single engine not even "auto" is
  // offered. The vLLM note follows the saved engine and not the available ones, which is what sets
  // the first two rows apart.
  void engineSection_data() {
    QTest::addColumn<QStringList>("available");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QStringList>("segments");
    QTest::addColumn<bool>("vllmNote");
    QTest::newRow("two engines, vllm saved")
        << QStringList{"llama", "vllm"} << "vllm" << QStringList{"auto", "llama.cpp", "vLLM"} << true;
    QTest::newRow("two engines, auto saved")
        << QStringList{"llama", "vllm"} << "auto" << QStringList{"auto", "llama.cpp", "vLLM"} << false;
    QTest::newRow("one engine") << QStringList{"llama"} << "auto" << QStringList{} << false;
  }
  void engineSection() {
    QFETCH(QStringList, available);
    QFETCH(QString, saved);
    QFETCH(QStringList, segments);
    QFETCH(bool, vllmNote);
    DetailStore s;
    StoreTestAccess(*s.store).setRows({detailRow("m", true, true, true)});
    std::vector<std::string> engines;
    for (const auto& e : available) engines.push_back(e.toStdString());
    StoreTestAccess(*s.store).setEngines({{"m", ModelEngines{engines, saved.toStdString()}}});
    s.store.settle();
    models::ModelDetail page(s.parts, s.ports, "m");
    auto* picker = page.findChild<kit::SegmentedPicker*>("engine");
    // A missing picker and a hidden one count alike; the null check has to come first.
    QCOMPARE(picker != nullptr && picker->isVisibleTo(&page), !segments.isEmpty());
    QCOMPARE(
        showsText(&page, "vLLM は検証済みの R9700 単体でのみ起動します（共通 API / PSU 再接続には未対応）"),
        vllmNote);
    // Past this line the picker exists: with `segments` filled, the first comparison could pass
    // only on a visible one.
    if (segments.isEmpty()) return;
    QStringList shown;
    for (int i = 0; i < picker->count(); ++i) shown << picker->segment(i)->text();
    QCOMPARE(shown, segments);
    // The drawn labels were just found equal to `segments`, so a label's place there is the
    // picker's index: saved "vllm" gives "vLLM" at 2, "auto" gives 0.
    QCOMPARE(picker->current(), segments.indexOf(saved == "llama"  ? "llama.cpp"
                                                 : saved == "vllm" ? "vLLM"
                                                                   : "auto"));
    // Choosing the shown option sends nothing; another one sends its value.
    picker->segment(picker->current())->click();
    QVERIFY(s.actions.isEmpty());
    // Index 1 is llama.cpp in both rows that get here and is saved in neither, so this click is a
    // real change. The call carries the value "llama", not the label.
    picker->segment(1)->click();
    QCOMPARE(s.actions, QStringList{R"(setEngine=["m","llama"])"});
  }

  void outputPaneFollowsOutputOnly() {
    DetailStore s;
    StoreTestAccess(*s.store).setRows({detailRow("m", false, false)});
    QStringList lines;
    // Sixty lines are far taller than the 140 px pane, which gives the scroll bar the range that
    // the positions below depend on.
    for (int i = 0; i < 60; ++i) lines << QStringLiteral("line %1").arg(i);
    StoreTestAccess(*s.store).setOutput(lines.join('\n').toStdString());
    s.store.settle();
    models::ModelDetail page(s.parts, s.ports, "m");
    page.resize(1100, 760);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QPlainTextEdit* pane = page.outputPane();
    QVERIFY(pane->isReadOnly());
    QCOMPARE(pane->height(), 140);
    QCOMPARE(pane->toPlainText(), lines.join('\n'));
    // Lets queued work run first, so a scroll posted by the first fill would be seen by the next
    // check.
    QCoreApplication::processEvents();
    QCOMPARE(pane->verticalScrollBar()->value(), 0);  // the first show does not scroll

    // Another property's change leaves the pane alone, the reader's place included.
    pane->verticalScrollBar()->setValue(3);
    // The metal state has no part in the output. Had the page filled the pane again on this
    // change, the position 3 set just before would be lost.
    StoreTestAccess(*s.store).setMetalState("ready");
    s.store.settle();
    QCOMPARE(pane->verticalScrollBar()->value(), 3);

    lines << QStringLiteral("the end");
    StoreTestAccess(*s.store).setOutput(lines.join('\n').toStdString());
    s.store.settle();
    QCOMPARE(pane->toPlainText(), lines.join('\n'));
    // Without this the next check could pass for nothing: with no range, value and maximum are
    // both 0.
    QVERIFY(pane->verticalScrollBar()->maximum() > 0);
    QCOMPARE(pane->verticalScrollBar()->value(), pane->verticalScrollBar()->maximum());

    // Empty output is shown as a dash, so the pane does not stand blank.
    StoreTestAccess(*s.store).setOutput("");
    s.store.settle();
    QCOMPARE(pane->toPlainText(), QStringLiteral("—"));
  }

  // The folder notice needs a refused path that lies inside a known folder. "/Volumes/Mod" begins
  // "/Volumes/Models/x.gguf" as text but is not a directory above it, so matching by plain prefix
  // would fail the second row.
  void notices_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("folderPath");
    QTest::addColumn<bool>("disk");
    QTest::addColumn<QString>("competing");
    QTest::newRow("denied folder") << "open /Volumes/Models/x.gguf: Operation not permitted"
                                   << "/Volumes/Models" << true << "";
    QTest::newRow("a shorter path is not the folder")
        << "open /Volumes/Models/x.gguf: Operation not permitted"
        << "/Volumes/Mod" << false << "";
    // The hint is built from the output's second line: 4242 becomes the PID, and the name in
    // brackets, render-worker, appears twice in the sentence.
    QTest::newRow("competing process")
        << "load failed\npotential competing GPU process: 4242 [render-worker]\n"
        << "/Volumes/Models" << false
        << "⚠︎ 競合の可能性：Load 時に render-worker（PID 4242）を検出しました。GPU "
           "を使っているとは限りませんが、"
           "安全のため Load を中止しました。render-worker を通常の方法で終了してから、もう一度手動で Load "
           "してください。";
  }
  void notices() {
    QFETCH(QString, output);
    QFETCH(QString, folderPath);
    QFETCH(bool, disk);
    QFETCH(QString, competing);
    DetailStore s;
    StoreTestAccess(*s.store).setRows({detailRow("m", false, true)});
    ModelFolder folder;
    folder.name = "Models";
    folder.path = folderPath.toStdString();
    StoreTestAccess(*s.store).setFolders({folder});
    StoreTestAccess(*s.store).setOutput(output.toStdString());
    s.store.settle();
    models::ModelDetail page(s.parts, s.ports, "m");
    auto* notice = page.findChild<models::DiskAccessNotice*>();
    // The two notices differ when they do not apply: this one is not created at all, while the
    // competing process hint exists in each case and is merely hidden.
    QCOMPARE(notice != nullptr, disk);
    if (notice) {
      QVERIFY(showsText(notice, "zuNOR のサービス（pimlax-service）が「Models」を読めません"));
      // No settings pane grants the access here: no button that cannot act.
      QVERIFY(notice->settingsButton()->isHidden());
    }
    auto* hint = page.findChild<models::CompetingProcessNotice*>();
    QVERIFY(hint);
    QCOMPARE(hint->isVisibleTo(&page), !competing.isEmpty());
    if (!competing.isEmpty()) QCOMPARE(hint->text(), competing);
  }

  // `kept` lists what the page shows out of `sections`: GPU is dropped even while running, and a
  // stopped model keeps nothing. The address comes from the status when it has one (port 8080),
  // otherwise from the client settings (port 9000).
  void runningStatusAndAPI_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("sections");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<bool>("withAPI");
    QTest::addColumn<QString>("apiShown");
    QTest::addColumn<QString>("copied");
    QTest::newRow("running with model, session and GPU")
        << true << QStringList{"モデル", "GPU", "セッション"} << QStringList{"モデル", "セッション"} << true
        << "http://127.0.0.1:8080/v1"
        << "http://127.0.0.1:8080/v1";
    QTest::newRow("running without a kept section")
        << true << QStringList{"GPU"} << QStringList{} << false << "http://127.0.0.1:9000/v1"
        << "";
    QTest::newRow("stopped") << false << QStringList{"モデル"} << QStringList{} << false
                             << "http://127.0.0.1:9000/v1"
                             << "";
  }
  void runningStatusAndAPI() {
    QFETCH(bool, running);
    QFETCH(QStringList, sections);
    QFETCH(QStringList, kept);
    QFETCH(bool, withAPI);
    QFETCH(QString, apiShown);
    QFETCH(QString, copied);
    DetailStore s;
    StoreTestAccess(*s.store).setRows({detailRow("m", true, true)});
    DailyStatus status = detailStatus(running ? std::optional<std::string>("m") : std::nullopt);
    // Each section gets one placeholder row, so a title that is missing from the page was left out
    // for its kind and not for being empty.
    for (const auto& title : sections) status.sections.push_back({title.toStdString(), {{"k", "v"}}});
    if (withAPI) status.api = "http://127.0.0.1:8080/v1";
    StoreTestAccess(*s.store).setStatus(status);
    ClientSettings clients;
    clients.baseURL = "http://127.0.0.1:9000/v1";
    StoreTestAccess(*s.store).setClients(clients);
    s.store.settle();
    models::ModelDetail page(s.parts, s.ports, "m");
    // Other sections of the page carry some of these titles too: only the status sections count.
    auto* view = page.findChild<forms::StatusSectionsView*>();
    // With nothing kept the view does not exist, so the loop below tests the pointer before it
    // searches inside.
    QCOMPARE(view != nullptr, !kept.isEmpty());
    for (const auto& title : QStringList{"モデル", "セッション", "GPU"})
      QCOMPARE(view != nullptr && showsText(view, title), kept.contains(title));
    QCOMPARE(showsText(&page, "ロードすると API・コンテキスト・速度が表示されます"), kept.isEmpty());
    QCOMPARE(page.findChild<QLabel*>("api")->text(), apiShown);
    auto copy = reading<QPushButton>(&page, "APIをコピー");
    // Exactly one match is required before `copy[0]` is used, and a second visible button with
    // this text would fail here.
    QCOMPARE(copy.size(), 1);
    QCOMPARE(copy[0]->isEnabled(), running);
    // The progress bar shows only full, above "ロード済み": an empty one reads as a field to fill.
    const auto captions = reading<QLabel>(&page, running ? "ロード済み" : "未ロード");
    QCOMPARE(captions.size(), 1);
    // The bar is looked up beside its caption, among direct children only, so that a progress bar
    // elsewhere on the page cannot be taken for it.
    auto* bar = captions[0]->parentWidget()->findChild<QProgressBar*>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(bar);
    QCOMPARE(bar->isVisibleTo(&page), running);
    // When stopped the button is disabled, and `click()` on a disabled button does nothing, so
    // there is no copy to compare.
    if (!running) return;
    copy[0]->click();
    QCOMPARE(s.ports.calls, QStringList{"CLIPBOARD " + copied});
  }

  // The page holds on to its model id while the store's rows change under it, so it has to cope
  // with an id that no longer finds a row.
  void rowThatLeftTheListShowsAnEmptyForm() {
    DetailStore s;
    StoreTestAccess(*s.store).setRows({detailRow("m", true, true)});
    StoreTestAccess(*s.store).setPlans({{"m", detailPlan()}});
    s.store.settle();
    models::ModelDetail page(s.parts, s.ports, "m");
    // Shows that there were buttons to lose; otherwise the empty check further down would prove
    // nothing.
    QVERIFY(!page.findChild<models::ModelActionRow*>()->buttons().empty());
    StoreTestAccess(*s.store).setRows({});
    s.store.settle();
    QCOMPARE(page.findChild<QLabel*>("state")->text(), QString());
    QVERIFY(page.findChild<models::ModelActionRow*>()->buttons().empty());
    for (auto* form : page.findChildren<forms::LoadSettingsSections*>()) QVERIFY(!form->isEnabled());
    // Showing a page without a row must not ask for a plan or engines, although the plan for "m"
    // is still in the store.
    page.show();
    QVERIFY(s.actions.isEmpty());
  }

  void actionRowCalls_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("edited");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("call");
    QTest::newRow("edited: Save") << false << true << "保存"
                                  << R"(save=["m",false])";
    QTest::newRow("running Mac GPU model: Eject") << true << false << "Eject"
                                                  << R"(eject=["m"])";
  }
  void actionRowCalls() {
    QFETCH(bool, running);
    QFETCH(bool, edited);
    QFETCH(QString, button);
    QFETCH(QString, call);
    DetailStore s;
    StoreTestAccess(*s.store).setRows({detailRow("m", true, true, true)});
    const auto plan = detailPlan({{"backend", "metal"}});
    StoreTestAccess(*s.store).setPlans({{"m", plan}});
    // The draft starts as the plan's own settings, so left alone it counts as unedited; the 10 W
    // added next is the whole edit that the Save row relies on.
    auto draft = ModelSettings::initial(plan);
    if (edited) draft.setPowerW(draft.powerW() + 10);
    s.store->setDrafts({{"m", draft}});
    // For this Mac GPU model, running is set up through the metal model and the "ready" state; no
    // DailyStatus is set.
    if (running) {
      StoreTestAccess(*s.store).setMetalModel("m");
      StoreTestAccess(*s.store).setMetalState("ready");
    }
    s.store.settle();
    // The row is built without its page, so no read at show gets into the list and the final
    // comparison sees the click's call alone.
    models::ModelActionRow row(s.parts, "m");
    QPushButton* target = nullptr;
    for (QPushButton* b : row.buttons())
      if (b->text() == button) target = b;
    QVERIFY(target);
    // A disabled button would swallow the click, and the test would then fail on an empty list
    // without telling why.
    QVERIFY(target->isEnabled());
    target->click();
    QCOMPARE(s.actions, QStringList{call});
  }

  // pimlax_pages runs: the plan facts under another locale, and the action row's recorded call.
  void planFactsHarnessKeepsThePoint() {
    // The byte counts are whole GiB: 34359738368 is 32 × 2^30, made of 24 for the model and 8 for
    // the system. 31.256 is shown as 31.26, and 2.5 seconds as 2, not 3.
    const json fixture = image_pages_test::fixtureWith(
        {{"rows", json::array({{{"id", "m"}, {"title", "M"}, {"registered", true}, {"supported", true}}})},
         {"plans",
          {{"m",
            {{"split", false},
             {"model", "m"},
             {"layers", 48},
             {"settings", {{"default_max_tokens", 4096}}},
             {"host_bytes", {{"total", 34359738368.0}, {"model", 25769803776.0}, {"os", 8589934592.0}}},
             {"limits", {{"prompt_tokens", 4096}, {"max_tokens", 1024}}},
             {"expected", {{"decode_tps", 31.256}, {"ttft_s", 2.5}, {"source", "bench"}}}}}}}});
    // German writes a decimal comma, so formatting by the process locale would give "32,0 GiB" and
    // "31,26" and miss the expected lines.
    const auto run =
        image_pages_test::harness(fixture, {"--page", "plan-facts:m", "--size", "600x400", "--dump"},
                                  {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"});
    QCOMPARE(run.code, 0);
    QString why;
    QVERIFY2(image_pages_test::inOrder(
                 run.lines,
                 {"32.0 GiB（モデル 24.0 GiB + OS の余裕 8.0 GiB）", "入力 4096 token・生成 1024 token",
                  "decode 約 31.26 tok/s・最初の応答まで約 2 秒（実測 bench）"},
                 why),
             qPrintable(why + run.errors));
    // Labels are looked up one at a time, so their order on the page is left open.
    for (const char* label : {"Load に必要な Mac メモリの予約", "上限", "速度の目安"})
      QVERIFY2(image_pages_test::inOrder(run.lines, {QString::fromUtf8(label)}, why), qPrintable(why));
  }

  // The model id has a colon of its own: in "ModelDetail:file:/m/a/b.gguf" the page name ends at
  // the first colon and the rest is the id, as the recorded call confirms.
  void detailHarnessReadsWhenShown() {
    const json fixture = image_pages_test::fixtureWith({{"rows", json::array({{{"id", "file:/m/a/b.gguf"},
                                                                               {"title", "beta"},
                                                                               {"registered", false},
                                                                               {"supported", true},
                                                                               {"source", "FolderA"}}})}});
    const auto run = image_pages_test::harness(fixture, {"--page", "ModelDetail:file:/m/a/b.gguf", "--dump"});
    QCOMPARE(run.code, 0);
    const QString all = run.lines.join('\n');
    QVERIFY2(run.lines.contains(R"(CALL loadPlan=["file:/m/a/b.gguf",false,false,60])"), qPrintable(all));
    QVERIFY2(all.contains("未登録（FolderA）"), qPrintable(all));
    // Engines are not asked for while a file is unregistered, which agrees with the in-process
    // rows above.
    QVERIFY(!all.contains("loadEngines"));
  }
};

ZUNOR_QT_TEST(ModelDetailTest);

#include "model_detail_test.moc"
