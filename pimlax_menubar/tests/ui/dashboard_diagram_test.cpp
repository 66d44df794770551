/*
 * Builds the dashboard's diagram view from hand-made facts and checks what its controls report,
 * how its parts look and how wide they grow. A test fills a DiagramFacts, constructs a DiagramView
 * over it, finds widgets by the text a user would read, and then compares recorded calls, geometry
 * or descriptive properties. What a click asks of the dashboard arrives as signals gathered by the
 * recorder, while opening a link or starting a program goes through the ports object. Most lookups
 * use Japanese wording, so they depend on the language published before the first test; the one
 * test that switches to English switches back. Feeding new facts to a live view stands for a
 * refresh.
 */
#include <QAbstractButton>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include "dashboard/diagram_view.h"
#include "dashboard/gpu_card.h"
#include "dashboard/work_bar.h"
#include "kit/desktop_ports.h"
#include "kit/elided_label.h"
#include "kit/motion.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "ui_fixtures.h"

namespace {

// Kept as a double so that byte counts are computed in floating point: 32 * GiB is 34359738368,
// more than a 32-bit int can hold.
constexpr double GiB = 1073741824.0;

// Starts only what the desktop port itself would start.
class StartingPorts : public RecordingPorts {
 public:
  // The links test relies on this: whether its link is enabled follows the real file's
  // permissions, while the start itself is only recorded.
  bool canStart(const QString& path) const override {
    return !kit::DesktopPorts::startableFile(path).isEmpty();
  }
};

// Every device gets the same name, so tests tell cards apart by id, position or state wording, not
// by "R9700". The default backend matters too: cardFill expects the discrete card colour for
// "hip".
GPUDevice gpu(const std::string& id, std::string backend = "hip") {
  GPUDevice d;
  d.device_id = id;
  d.backend = std::move(backend);
  d.name = "R9700";
  d.memory_bytes = 32 * GiB;
  d.transport = "thunderbolt";
  return d;
}

// The id comes back unchanged as the token in recorded calls ("m" gives "SELECT m"), and the title
// "M" is the text by which the bar is found. Each edge names the device id it leads to, so that id
// should also be in the facts' devices.
pages::DashboardWorkload model(const std::string& id, std::vector<pages::DashboardWorkload::Edge> edges) {
  pages::DashboardWorkload w;
  w.id = pages::WorkloadId::of(pages::Selection::model(id));
  w.title = "M";
  w.endpoint = "http://127.0.0.1:8080/v1";
  w.edges = std::move(edges);
  return w;
}

// `starts` decides how the link is treated: false gives a button that opens it and records "OPEN"
// with the address, true one that starts it as a file and records "START" with the path. The
// single item is a row of its own, and clicking it reports the item's id, not the slot's.
pages::DashboardWorkload comfySlot(std::optional<std::string> link, bool starts) {
  pages::DashboardWorkload w;
  w.id = pages::WorkloadId::comfySlot();
  w.kind = pages::DashboardWorkload::Kind::image;
  w.title = "ComfyUI";
  w.stub = true;
  w.items = {{"◆image:sd", "SD1.5", true}};
  w.link = std::move(link);
  w.linkStarts = starts;
  return w;
}

// One used GPU, one attached but idle (collapsed), one gone; a model, the
// LLM slot and the ComfyUI slot with a link.
pages::DiagramFacts standardFacts(std::optional<std::string> link = "http://127.0.0.1:8188",
                                  bool starts = false) {
  pages::DiagramFacts f;
  // The three states come from combining lists: pci:used is connected and has the model's edge,
  // pci:idle is connected without an edge, and pci:gone is listed here but missing from
  // `connected`.
  f.devices = {gpu("pci:used"), gpu("pci:idle"), gpu("pci:gone")};
  f.connected = {"pci:used", "pci:idle"};
  pages::DashboardWorkload slot;
  slot.id = pages::WorkloadId::llmSlot();
  slot.title = "LLM";
  slot.stub = true;
  // The model must stay first: tests replace or alter it as work[0].
  f.work = {model("m", {{"pci:used", std::nullopt, 1.0}}), slot, comfySlot(std::move(link), starts)};
  f.height = 400;
  f.collapseUnused = true;
  return f;
}

// Every optional control taken, as the dashboard takes them.
constexpr dashboard::DiagramControls allControls{true, true, true};

// Turns the view's signals into short strings, so a test can compare everything that happened with
// one list. The lambdas capture `this` and are connected without a context object, so a Recorder
// must outlive the views it listens to; tests declare it before the view. One Recorder may listen
// to several views, and their calls then share the list.
struct Recorder {
  QStringList calls;
  void listen(const dashboard::DiagramView& view) {
    const dashboard::DiagramActions* a = view.actions();
    using A = dashboard::DiagramActions;
    QObject::connect(a, &A::workloadChosen, [this](const pages::WorkloadId& id) {
      calls << "SELECT " + QString::fromStdString(id.token());
    });
    // Writes the same word as workloadChosen above, so a recorded "SELECT" does not tell which of
    // the two signals was sent, only which id it carried.
    QObject::connect(a, &A::selectRequested,
                     [this](const std::string& id) { calls << "SELECT " + QString::fromStdString(id); });
    QObject::connect(a, &A::ejectRequested, [this](const pages::DashboardWorkload& w) {
      calls << "EJECT " + QString::fromStdString(w.id.token());
    });
    QObject::connect(a, &A::addNodeRequested, [this] { calls << "ADDNODE"; });
    QObject::connect(a, &A::collapseToggleRequested, [this] { calls << "COLLAPSE"; });
    // One GPU's own tab, recorded with its id, as opposed to "COLLAPSE", which stands for the
    // control over all unused GPUs.
    QObject::connect(a, &A::gpuToggleRequested,
                     [this](const std::string& id) { calls << "FLIP " + QString::fromStdString(id); });
  }
};

// The first button (in child order) whose text, tooltip or accessible name reads `name`.
QAbstractButton* button(QWidget* top, const QString& name) {
  // More than one button can match: with a model running, "Eject" is both on its bar and in the
  // running line, and only the first is returned. Tests that need a particular one search for
  // themselves.
  for (auto* b : top->findChildren<QAbstractButton*>())
    if (b->text() == name || b->toolTip() == name || b->accessibleName() == name) return b;
  // Null is a valid answer, used to show that a control is absent; callers that expect a button
  // check for it first.
  return nullptr;
}

// Reads only an opacity effect. A widget without one, or with another kind of effect, counts as
// 1.0, so a fade the widget paints itself does not show here.
double opacityOf(QWidget* widget) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  return effect ? effect->opacity() : 1.0;
}

}  // namespace

// Each test makes its own facts, ports and view. The published language is shared by all of them,
// so a test that changes it has to put it back.
class DashboardDiagramTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // Tests read positions straight after setFacts, without waiting for a transition to end, so
    // motion is turned off before any view exists.
    kit::setMotionEnabled(false);
    l10n::publishLanguagePreferences({std::string("ja"), {"ja"}});
  }

  void cleanupTestCase() { l10n::clearLanguagePreferences(); }

  void clicks_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("call");
    QTest::newRow("a model's bar") << "M"
                                   << "SELECT m";
    // The empty slot is found by its invitation to add a configuration, not by its title "LLM".
    QTest::newRow("the LLM slot") << "LLM の構成を追加"
                                  << "SELECT ◆slot:llm";
    QTest::newRow("an engine row") << "SD1.5"
                                   << "SELECT ◆image:sd";
    // The other cards carry the same GPU name, so the gone card is found by its disconnected
    // wording.
    QTest::newRow("a disconnected card") << "外れています"
                                         << "SELECT pci:gone";
    QTest::newRow("a collapsed card's tab") << "この GPU を広げる"
                                            << "FLIP pci:idle";
    QTest::newRow("the collapse control") << "使っていない GPU を広げる"
                                          << "COLLAPSE";
    QTest::newRow("the add-node control") << "GPU ノードを追加"
                                          << "ADDNODE";
    QTest::newRow("the Eject capsule") << "Eject"
                                       << "EJECT m";
    QTest::newRow("the ComfyUI link") << "ComfyUI を開く"
                                      << "OPEN http://127.0.0.1:8188";
  }

  void clicks() {
    QFETCH(QString, control);
    QFETCH(QString, call);
    Recorder recorder;
    StartingPorts ports;
    dashboard::DiagramView view(standardFacts(), allControls, ports);
    recorder.listen(view);
    view.resize(1000, 600);
    view.show();
    QAbstractButton* b = button(&view, control);
    QVERIFY2(b, qPrintable(control));
    // A disabled button would swallow the click and leave the list empty; checking here shows that
    // cause directly.
    QVERIFY(b->isEnabled());
    QTest::mouseClick(b, Qt::LeftButton, {}, QRect(QPoint(), b->size()).center());
    // Both sources are joined and compared whole, so a click that also sets off a second action
    // fails, even when the expected call is among them.
    QStringList calls = recorder.calls + ports.calls;
    QCOMPARE(calls, QStringList{call});
  }

  // A refresh between the press and the release moves the card under a still pointer: the press
  // still ends as the card's click; a pointer dragged away ends none.
  void cardClickLandsWhenARefreshMovesTheCard_data() {
    // `moved` is added to the screen position of the press: a zero offset releases exactly where
    // the button went down, the other 400 pixels to the left.
    QTest::addColumn<QPoint>("moved");
    QTest::addColumn<bool>("lands");
    QTest::newRow("pointer still") << QPoint() << true;
    QTest::newRow("pointer dragged away") << QPoint(-400, 0) << false;
  }
  void cardClickLandsWhenARefreshMovesTheCard() {
    QFETCH(QPoint, moved);
    QFETCH(bool, lands);
    Recorder recorder;
    StartingPorts ports;
    dashboard::DiagramView view(standardFacts(), allControls, ports);
    recorder.listen(view);
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The lowest card: the idle GPU above it grows to a full card and pushes it down.
    dashboard::GPUCardButton* card = nullptr;
    for (auto* each : view.findChildren<dashboard::GPUCardButton*>())
      if (card == nullptr || each->y() > card->y()) card = each;
    QVERIFY(card);
    // The point is held in screen coordinates, 4 pixels above the card's bottom edge. If the card
    // moves down by d, the same point lies at height - 4 - d inside it: a card 100 high that moves
    // 120 leaves the pointer at -24, above its top.
    const QPoint global = card->mapToGlobal(QPoint(card->width() / 2, card->height() - 4));
    QTest::mousePress(card, Qt::LeftButton, {}, card->mapFromGlobal(global));
    pages::DiagramFacts grown = standardFacts();
    grown.collapseUnused = false;
    grown.height = 600;
    const QRect before = card->geometry();
    // The view has to keep this card object across the refresh: the press was delivered to it, and
    // the pointer is used again below.
    view.setFacts(grown);
    QVERIFY(card->geometry().top() > before.top() + 4);
    // Makes sure the case is a real one. A plain QAbstractButton released outside its own
    // rectangle sends no click, so the card must handle this itself.
    QVERIFY(!card->rect().contains(card->mapFromGlobal(global)));
    QTest::mouseRelease(card, Qt::LeftButton, {}, card->mapFromGlobal(global + moved));
    QCOMPARE(recorder.calls,
             lands ? QStringList{"SELECT " + QString::fromStdString(card->card().device.device_id)}
                   : QStringList{});
  }

  // Looks are checked through the "paint" and "symbol" properties, which describe what is drawn,
  // so no pixels are compared.
  void cardAndTabLook() {
    Recorder recorder;
    RecordingPorts ports;
    dashboard::DiagramView view(standardFacts(), allControls, ports);
    recorder.listen(view);
    auto* gone = qobject_cast<QAbstractButton*>(button(&view, "外れています"));
    QVERIFY(gone);
    // Drawn faded, with its texts kept readable: the card paints its fade, no effect fades it whole.
    QVERIFY(gone->property("paint").toString().contains(QLatin1String("opacity=0.4")));
    QCOMPARE(opacityOf(gone), 1.0);
    auto* tab = button(&view, "この GPU を広げる");
    QCOMPARE(tab->property("symbol").toString(), "chevron.down");
    // Collapsing off: the control offers to collapse, and the idle card's tab to collapse it.
    auto facts = standardFacts();
    facts.collapseUnused = false;
    dashboard::DiagramView expanded(facts, allControls, ports);
    recorder.listen(expanded);
    QVERIFY(button(&expanded, "使っていない GPU をたたむ"));
    QCOMPARE(button(&expanded, "この GPU をたたむ")->property("symbol").toString(), "chevron.up");
  }

  void links_data() {
    QTest::addColumn<QString>("launcher");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("an executable") << "run" << true << true;
    QTest::newRow("a plain file") << "notes" << false << false;
    // links() recognises this name and creates no file for it.
    QTest::newRow("a missing file") << "missing" << false << false;
  }

  void links() {
    QFETCH(QString, launcher);
    QFETCH(bool, executable);
    QFETCH(bool, enabled);
    QTemporaryDir dir;
    const QString path = dir.filePath(launcher);
    if (launcher != "missing") {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("#!/bin/sh\n");
      file.close();
      // setPermissions replaces the whole mode, so the plain file surely has no execute bit,
      // whatever mode it was created with. Only the owner's bit is added for the executable.
      QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner;
      if (executable) mode |= QFile::ExeOwner;
      file.setPermissions(mode);
    }
    Recorder recorder;
    StartingPorts ports;
    dashboard::DiagramView view(standardFacts(path.toStdString(), true), allControls, ports);
    recorder.listen(view);
    auto* link = button(&view, "ComfyUI を起動");
    QVERIFY(link);
    QCOMPARE(link->property("symbol").toString(), "play.circle");
    QCOMPARE(link->isEnabled(), enabled);
    // click() does nothing on a disabled button, so the rows that expect a disabled link also
    // expect an empty list.
    link->click();
    QCOMPARE(ports.calls, enabled ? QStringList{"START " + path} : QStringList{});
  }

  // A load that starts as another model ends: the running line shows the model now running and
  // its Eject ejects that one, whichever line it was shown on before.
  void runningLineFollowsAnotherWorkload() {
    Recorder recorder;
    RecordingPorts ports;
    auto facts = standardFacts();
    dashboard::DiagramView view(facts, allControls, ports);
    recorder.listen(view);
    auto next = model("n", {{"pci:used", std::nullopt, 1.0}});
    next.title = "N";
    next.endpoint = "http://127.0.0.1:8081/v1";
    facts.work[0] = next;
    view.setFacts(facts);
    QStringList titles;
    QAbstractButton* eject = nullptr;
    // fullText gives the uncut title, so the result does not depend on the width of a view that is
    // never shown.
    for (auto* label : view.findChildren<kit::ElidedLabel*>()) titles << label->fullText();
    // The bar's capsule has a WorkBar as its parent; leaving those out finds the running line's
    // own Eject, which is the one that must follow the new model.
    for (auto* b : view.findChildren<QAbstractButton*>())
      if (b->text() == "Eject" && !qobject_cast<dashboard::WorkBar*>(b->parentWidget())) eject = b;
    QVERIFY(titles.contains("N"));
    QVERIFY(titles.contains("http://127.0.0.1:8081/v1"));
    QVERIFY(!titles.contains("M"));
    QVERIFY(eject);
    eject->click();
    QCOMPARE(recorder.calls, QStringList{"EJECT n"});
  }

  void ejectDisabled() {
    Recorder recorder;
    RecordingPorts ports;
    auto facts = standardFacts();
    facts.ejectDisabled = true;
    dashboard::DiagramView view(facts, allControls, ports);
    recorder.listen(view);
    QList<QAbstractButton*> ejects;
    for (auto* b : view.findChildren<QAbstractButton*>())
      if (b->text() == "Eject") ejects << b;
    QCOMPARE(ejects.size(), 2);  // the capsule and the running line's button
    for (auto* b : ejects) QVERIFY(!b->isEnabled());
    // This fade is a graphics effect on the button, unlike the gone card's, which the card paints
    // itself.
    QCOMPARE(opacityOf(ejects[0]), 0.7);
  }

  void previewHasNoCapsule() {
    Recorder recorder;
    RecordingPorts ports;
    pages::DiagramFacts facts;
    auto preview = model("◆editing:m", {});
    preview.title = "プレビュー（次の Load から） · c";
    preview.editing = true;
    facts.work = {preview};
    dashboard::DiagramView view(facts, allControls, ports);
    recorder.listen(view);
    QVERIFY(button(&view, "プレビュー（次の Load から） · c"));
    // No match at all means that neither the bar nor a running line offers Eject for a preview.
    QVERIFY(!button(&view, "Eject"));
    button(&view, "プレビュー（次の Load から） · c")->click();
    QCOMPARE(recorder.calls, QStringList{"SELECT ◆editing:m"});  // the dashboard ignores it
  }

  void nothingRunning() {
    Recorder recorder;
    RecordingPorts ports;
    dashboard::DiagramView view(pages::DiagramFacts{}, {}, ports);
    QLabel* text = nullptr;
    QLabel* symbol = nullptr;
    // The text and the moon symbol are looked for separately, so they may be two labels in any
    // order.
    for (auto* label : view.findChildren<QLabel*>()) {
      if (label->text() == "動いているものはありません") text = label;
      if (label->property("symbol").toString() == "moon.zzz") symbol = label;
    }
    QVERIFY(text);
    QVERIFY(symbol);
    QVERIFY(view.findChildren<QAbstractButton*>().isEmpty());  // no actions set: no controls row
  }

  // Five GPUs of one model differ only at their end: cut in the middle where the column is narrow,
  // and shown whole where the window has room for a wider column.
  void gpuNamesToldApart_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("collapsed");
    QTest::addColumn<bool>("whole");
    QTest::newRow("narrow, full cards") << 640 << false << false;
    QTest::newRow("narrow, compact cards") << 640 << true << false;
    QTest::newRow("wide, full cards") << 1300 << false << true;
    QTest::newRow("wide, compact cards") << 1300 << true << true;
  }
  void gpuNamesToldApart() {
    QFETCH(int, width);
    QFETCH(bool, collapsed);
    QFETCH(bool, whole);
    pages::DiagramFacts facts;
    for (int n = 3; n <= 7; ++n) {
      GPUDevice d = gpu("pci:" + std::to_string(n));
      // The names differ in their last character alone, "... 3" to "... 7", so cutting them at the
      // end would make all five read the same.
      d.name = "AMD Radeon AI PRO R9700 " + std::to_string(n);
      facts.devices.push_back(d);
      facts.connected.insert(d.device_id);
    }
    facts.work = {model("m", {{"pci:3", std::nullopt, 1.0}})};
    facts.height = 600;
    // Only pci:3 has an edge, so with this set the other four are unused and collapse, while pci:3
    // keeps its full card.
    facts.collapseUnused = collapsed;
    RecordingPorts ports;
    dashboard::DiagramView view(facts, {}, ports);
    view.resize(width, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Renders the view at once, so the names are read after the cards have been drawn at their
    // final width.
    view.grab();
    QSet<QString> shown;
    for (auto* card : view.findChildren<dashboard::GPUCardButton*>()) {
      const QString name = card->shownName();
      // The last digit must survive the cut, in narrow and wide windows alike.
      QVERIFY2(name.endsWith(card->text().right(1)), qPrintable(name));
      if (whole) {
        QCOMPARE(name, card->text());
        // One pixel of slack is allowed between the width the column gives and the width the card
        // wants.
        QVERIFY2(card->width() + 1 >= card->wantedWidth(), qPrintable(QString::number(card->width())));
      }
      shown << name;
    }
    // A set drops duplicates, so five entries mean that no two cards show the same name.
    QCOMPARE(shown.size(), 5);
  }

  // A model's bar widens for its state beside its name and Eject where the window has room
  // ("Retained after a fault" was cut at 1400), and keeps its least width where it has none.
  void workColumnWidensForItsState_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("wider");
    QTest::newRow("narrow") << 640 << false;
    QTest::newRow("wide") << 1300 << true;
  }
  void workColumnWidensForItsState() {
    QFETCH(int, width);
    QFETCH(bool, wider);
    // Published before the view is built, so the state is worded in English, the longer text this
    // case is about.
    l10n::publishLanguagePreferences({std::string("en"), {"en"}});
    pages::DiagramFacts facts = standardFacts();
    facts.work[0].faulted = true;
    // A short title leaves the state wording as the main reason for the bar to widen.
    facts.work[0].title = "cfg";
    RecordingPorts ports;
    Recorder recorder;
    dashboard::DiagramView view(facts, allControls, ports);
    recorder.listen(view);
    view.resize(width, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    dashboard::WorkBar* bar = nullptr;
    for (auto* each : view.findChildren<dashboard::WorkBar*>())
      if (each->work().id.token() == "m") bar = each;
    QVERIFY(bar);
    // Restored before the width checks, because a failed check returns from the function at once
    // and later tests look up Japanese text.
    l10n::publishLanguagePreferences({std::string("ja"), {"ja"}});
    // Comparing two bools tests both directions: at 640 the bar must be at most 196 wide, at 1300
    // it must be wider.
    QCOMPARE(bar->width() > 196, wider);
    if (wider) QVERIFY2(bar->width() >= bar->wantedWidth(), qPrintable(QString::number(bar->width())));
  }

  void cardFill_data() {
    QTest::addColumn<double>("filled");
    QTest::addColumn<QString>("paint");
    // The fill is capped at 1 either way; what changes is the colour. 1.0005 counts as full and
    // keeps the card's own colour, 1.002 turns to the error colour, and the Mac check below draws
    // the line at 1.001.
    QTest::newRow("a rounding error over full")
        << 1.0005 << "fill=1 fillRole=cardDiscrete";  // hip's card colour
    QTest::newRow("over budget") << 1.002 << "fill=1 fillRole=error";
    QTest::newRow("half") << 0.5 << "fill=0.5 fillRole=cardDiscrete";
  }

  void cardFill() {
    QFETCH(double, filled);
    QFETCH(QString, paint);
    pages::GPUCard card;
    card.device = gpu("pci:a");
    card.connected = true;
    card.filled = filled;
    // Built without a parent and never shown: the property has to be set as soon as the card is
    // constructed.
    dashboard::GPUCardButton button(card, nullptr);
    QVERIFY2(button.property("paint").toString().contains(paint),
             qPrintable(button.property("paint").toString()));
    // The GPU's own colour tells the two apart on a Mac's card.
    card.device = gpu("metal:0", "metal");
    dashboard::GPUCardButton mac(card, nullptr);
    // The same amounts on the other backend: 1.0005 and 0.5 expect the metal colour and 1.002 the
    // error colour, so being over budget outranks the GPU's own colour.
    QVERIFY(
        mac.property("paint").toString().contains(filled > 1.001 ? "fillRole=error" : "fillRole=cardMetal"));
  }
};

// The test class with Q_OBJECT is defined in this .cpp file, so its generated moc code has to be
// included after it.
ZUNOR_QT_TEST(DashboardDiagramTest);
#include "dashboard_diagram_test.moc"
