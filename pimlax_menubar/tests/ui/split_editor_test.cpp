// The split editor's widgets on the harness's split fixture: clicks, drops,
// the gauge and the grid, enabled states, updates in place and the store's
// draft binding; then the page harness's steps on the same page.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QAction>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>
#include <QToolTip>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness_run.h"
#include "kit/motion.h"
#include "placement/gpu_label.h"
#include "placement/layer_gauge.h"
#include "placement/layer_grid.h"
#include "placement/multi_gpu_split_view.h"
#include "placement/settings_binding.h"
#include "placement/split_row.h"
#include "qt_test_registry.h"
#include "store/models_model.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace {

// The ids are listed here in the order R, X, M, N, which is the row order the tests expect before
// any move.
const QString R = QStringLiteral("pci:1002:7551:03");
const QString X = QStringLiteral("pci:1002:67df:05");
const QString M = QStringLiteral("metal:");
const QString N = QStringLiteral("rpc:studio/0");
// In the fixture's "gone" and "netonly" models this id has a disabled row that offers a re-attach
// menu.
const QString gone = QStringLiteral("pci:1002:7551:09");

QString splitFixture() { return harness_run::fixturePath(QStringLiteral("split")); }
// The file is read anew on each call, so a test may change the copy it gets, as
// harnessWithoutRefresh does.
nlohmann::json fixtureJson() { return harness_run::readFixture(QStringLiteral("split")); }

// Goes through the text decoder rather than building a plan by hand. A plan that does not decode
// makes value() throw, which fails the test that asked for it.
PlacementPlan planOf(const std::string& model) {
  return PlacementPlan::decode(fixtureJson()["plans"][model].dump()).value();
}

// The split fixture's plan with GPUs renamed: each "from" name given as "to".
PlacementPlan renamedSplit(const std::vector<std::pair<std::string, std::string>>& names) {
  std::string text = fixtureJson()["plans"]["split"].dump();
  for (const auto& [from, to] : names) {
    // The match depends on dump() without an indent, which writes no space after the colon.
    // Including the quotes keeps a name from matching inside a longer one.
    const std::string was = "\"name\":\"" + from + "\"";
    const std::string now = "\"name\":\"" + to + "\"";
    // The search resumes after the text just put in, so a replacement equal to its original cannot
    // loop forever.
    for (auto at = text.find(was); at != std::string::npos; at = text.find(was, at + now.size()))
      text.replace(at, was.size(), now);
  }
  return PlacementPlan::decode(text).value();
}

// A draft in the fixture wins over the plan's own settings. The contains() check has to come
// first, since reading a missing key of a const json object is undefined.
ModelSettings startOf(const std::string& model, const PlacementPlan& plan) {
  const auto drafts = fixtureJson()["drafts"];
  if (!drafts.contains(model)) return plan.settings;
  return *ModelSettings::make(drafts[model]);
}

// "id:layers,…" of a split.
QString shares(const std::optional<GPUPlacementRequest>& request) {
  // "-" means that no split is set, which stays distinct from a split without devices (an empty
  // string) and from Editor::written()'s "none", no write at all.
  if (!request) return QStringLiteral("-");
  QStringList out;
  for (const auto& a : request->devices)
    out << QString::fromStdString(a.device_id) + ':' + QString::number(a.layers);
  return out.join(',');
}

// The editor for a model of the fixture, its writes and refreshes counted.
struct Editor {
  // Declared before the view, so the view is destroyed first and never outlives the binding it was
  // built on.
  placement::SettingsValue binding;
  std::vector<ModelSettings> writes;
  int refreshes = 0;
  std::unique_ptr<placement::MultiGPUSplitView> view;

  explicit Editor(const std::string& model, bool withRefresh = true)
      : binding(ModelSettings(0, std::nullopt, std::nullopt, 0, 0)) {
    const PlacementPlan plan = planOf(model);
    // Set before the connection below is made, so the starting value cannot turn up in writes.
    binding.set(startOf(model, plan));
    // The lambdas hold this, so an Editor has to stay where it was constructed.
    QObject::connect(&binding, &placement::SettingsValue::written,
                     [this](const ModelSettings& s) { writes.push_back(s); });
    // Stays an empty function without withRefresh; fillAndRefresh relies on this to check that the
    // refresh button is then hidden.
    std::function<void()> refresh;
    if (withRefresh) refresh = [this] { ++refreshes; };
    view = std::make_unique<placement::MultiGPUSplitView>(plan, binding, refresh);
    // A fixed size gives the tests that depend on row positions and grid columns the same geometry
    // each time.
    view->resize(640, 900);
    view->show();
    settle();
  }
  void settle() {
    // Several passes, so that work queued while handling one pass gets another to run in. Nothing
    // here waits for a timer.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  // Null when the model has no such row; callers use the result unchecked, so they must name an id
  // that the fixture has.
  placement::SplitRowBody* row(const QString& id) const {
    return view->findChild<placement::SplitRowBody*>(QStringLiteral("split-row:") + id);
  }
  placement::LayerGauge* gauge(const QString& id) const {
    return view->findChild<placement::LayerGauge*>(QStringLiteral("gauge:") + id);
  }
  // The rows top to bottom, as laid out.
  QStringList order() {
    // Pending layout work has to land before positions are compared.
    settle();
    auto bodies = view->findChildren<placement::SplitRowBody*>();
    // Asking relative to the window also drops rows whose parent is hidden, not just rows hidden
    // themselves.
    bodies.removeIf([](placement::SplitRowBody* b) { return !b->isVisibleTo(b->window()); });
    // findChildren gives the order of the object tree, which need not be the order on screen.
    // Mapping to the view gives rows with different parents a common origin.
    std::sort(bodies.begin(), bodies.end(), [this](QWidget* a, QWidget* b) {
      return a->mapTo(view.get(), QPoint()).y() < b->mapTo(view.get(), QPoint()).y();
    });
    QStringList out;
    // Cuts the ten characters of "split-row:", so "split-row:metal:" becomes "metal:".
    for (auto* b : bodies) out << b->objectName().mid(10);
    return out;
  }
  // Shows the last write only; tests that care how many there were check writes.size() as well.
  QString written() const {
    return writes.empty() ? QStringLiteral("none") : shares(writes.back().gpuPlacement);
  }
  bool drop(const QString& target, const QString& text) {
    placement::SplitRowBody* body = row(target);
    // QApplication offers a drag over a disabled widget to its parents, so the refusal is answered
    // here for the row itself.
    if (!body->isEnabled()) return false;
    QMimeData data;
    data.setText(text);
    QDragEnterEvent enter(body->rect().center(), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    // The enter must come before the drop: QApplication hands a drop to the widget that accepted
    // the last drag enter, so a row that refuses the enter never sees the drop.
    QApplication::sendEvent(body, &enter);
    QDropEvent dropped(QPointF(body->rect().center()), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Starts out ignored, so being accepted afterwards can only mean that a handler took it. A
    // drop that reaches no row stays refused.
    dropped.ignore();
    QApplication::sendEvent(body, &dropped);
    settle();
    return dropped.isAccepted();
  }
};

// Also sends moves and releases, by type. The event goes straight to the widget whatever the
// position, so a drag can leave its bounds as it could under a real mouse grab.
void press(QWidget* widget, QPointF at, QEvent::Type type = QEvent::MouseButtonPress) {
  // Follows Qt's convention: after a release the button is no longer among those held, while a
  // move names no button of its own but still reports the left one as held.
  const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, at, widget->mapToGlobal(at),
                    type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

}  // namespace

// Qt Test runs a slot once for each row of its _data slot. The slots build their own editor, page
// or harness run, so apart from the motion setting no test depends on another.
class SplitEditorTest : public QObject {
  Q_OBJECT

 private slots:
  // settle() does not wait for time to pass, so the tests need rows to reach their final places at
  // once rather than through an animation.
  void initTestCase() { kit::setMotionEnabled(false); }

  void actions_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QString>("written");
    // The split the fixture's "split" model starts with: 30 and 18 layers, 48 in all. A move
    // changes the order of these shares, never their sizes.
    const QString both = R + ":30," + X + ":18";
    QTest::newRow("first row up: nothing moves")
        << "split" << R << "前に移動" << QStringList{R, X, M, N} << both;
    // The order of the devices in the written split follows the rows, so moving R below X also
    // swaps their shares in the request.
    QTest::newRow("first row down") << "split" << R << "後ろに移動" << QStringList{X, R, M, N}
                                    << X + ":18," + R + ":30";
    QTest::newRow("last row down: nothing moves")
        << "split" << N << "後ろに移動" << QStringList{R, X, M, N} << both;
    // M lands between R and X on screen, but as it holds no layers the written split still lists
    // just R and X.
    QTest::newRow("a GPU outside the split moves up")
        << "split" << M << "前に移動" << QStringList{R, M, X, N} << both;
    QTest::newRow("without a split only the order changes")
        << "m" << X << "前に移動" << QStringList{X, R, M, N} << "none";
    // "RX580" is an entry of the saved GPU's re-attach menu, not an action of its row. Once it is
    // chosen the saved GPU's row is gone and X holds 18 layers.
    QTest::newRow("re-attach a saved GPU") << "gone" << gone << "RX580" << QStringList{R, X, M, N} << both;
  }
  void actions() {
    QFETCH(QString, model);
    QFETCH(QString, row);
    QFETCH(QString, action);
    QFETCH(QStringList, order);
    QFETCH(QString, written);
    Editor e(model.toStdString());
    QAction* found = nullptr;
    for (QAction* a : e.row(row)->actions())
      if (a->text() == action) found = a;
    // The menu button is looked up from the view because it sits outside the row's body, which is
    // disabled for a saved GPU.
    if (auto* menu = e.view->findChild<QToolButton*>(QStringLiteral("reattach:") + row))
      for (QAction* a : menu->menu()->actions())
        if (a->text() == action) found = a;
    QVERIFY(found);
    found->trigger();
    e.settle();
    QCOMPARE(e.order(), order);
    QCOMPARE(e.written(), written);
    // An action on a split writes exactly once, even at the ends of the list where nothing moves;
    // without a split nothing is written.
    QCOMPARE(int(e.writes.size()), written == "none" ? 0 : 1);
  }

  void accessibleMoves() {
    Editor e("split");
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(e.row(R));
    QVERIFY(row && row->actionInterface());
    QCOMPARE(row->actionInterface()->actionNames(), (QStringList{"前に移動", "後ろに移動"}));
    // Actions are addressed by their visible text, so the names checked above are also the keys
    // that doAction takes.
    row->actionInterface()->doAction(QStringLiteral("後ろに移動"));
    e.settle();
    QCOMPARE(e.order(), (QStringList{X, R, M, N}));
  }

  void drops_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QString>("written");
    // The dropped GPU takes the target's place and the target moves down: M onto R turns R, X, M,
    // N into M, R, X, N. The split is written again with the same shares.
    QTest::newRow("a GPU onto another")
        << R << M << true << QStringList{M, R, X, N} << R + ":30," + X + ":18";
    QTest::newRow("the second onto the first")
        << R << X << true << QStringList{X, R, M, N} << X + ":18," + R + ":30";
    // This and the rows below are refusals: the event stays unaccepted, the order stays as it was
    // and nothing is written.
    QTest::newRow("onto itself") << R << R << false << QStringList{R, X, M, N} << "none";
    QTest::newRow("an unknown id") << R << "pci:nowhere" << false << QStringList{R, X, M, N} << "none";
    QTest::newRow("a network GPU") << R << N << false << QStringList{R, X, M, N} << "none";
    QTest::newRow("onto the network GPU's row") << N << M << false << QStringList{R, X, M, N} << "none";
  }
  void drops() {
    QFETCH(QString, target);
    QFETCH(QString, text);
    QFETCH(bool, taken);
    QFETCH(QStringList, order);
    QFETCH(QString, written);
    Editor e("split");
    QCOMPARE(e.drop(target, text), taken);
    QCOMPARE(e.order(), order);
    QCOMPARE(e.written(), written);
  }

  void enabledStates_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("menuShown");
    QTest::addColumn<bool>("menuEnabled");
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QString>("tooltip");
    QTest::newRow("a connected GPU") << "gone" << R << true << false << false << QStringList{} << R;
    // The menu lists the connected GPUs to move the layers to; the network GPU N is left out
    // although it has a row.
    QTest::newRow("a saved GPU gone") << "gone" << gone << false << true << true
                                      << QStringList{"R9700", "RX580", "Apple M3 Max"} << gone + " (未接続)";
    QTest::newRow("a network GPU") << "gone" << N << false << false << false << QStringList{} << N;
    // With no target left the menu button is still shown, but disabled and empty.
    QTest::newRow("only network GPUs to move to")
        << "netonly" << gone << false << true << false << QStringList{} << gone + " (未接続)";
  }
  void enabledStates() {
    QFETCH(QString, model);
    QFETCH(QString, row);
    QFETCH(bool, enabled);
    QFETCH(bool, menuShown);
    QFETCH(bool, menuEnabled);
    QFETCH(QStringList, targets);
    QFETCH(QString, tooltip);
    Editor e(model.toStdString());
    placement::SplitRowBody* body = e.row(row);
    QCOMPARE(body->isEnabled(), enabled);
    // A row that cannot be used fades its gauge, never its texts.
    QVERIFY(body->graphicsEffect() == nullptr);
    auto* gauge = e.view->findChild<QWidget*>(QStringLiteral("gauge:") + row);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(gauge->graphicsEffect());
    // A gauge without an effect counts as fully opaque, so a usable row may either have no effect
    // or one at 1.0.
    QCOMPARE(effect ? effect->opacity() : 1.0, enabled ? 1.0 : 0.5);
    QCOMPARE(body->toolTip(), tooltip);
    auto* menu = e.view->findChild<QToolButton*>(QStringLiteral("reattach:") + row);
    QCOMPARE(menu->isVisibleTo(e.view.get()), menuShown);
    if (!menuShown) return;
    QCOMPARE(menu->isEnabled(), menuEnabled);  // outside the disabled body
    QStringList listed;
    for (QAction* a : menu->menu()->actions()) listed << a->text();
    QCOMPARE(listed, targets);
  }

  void fillAndRefresh() {
    Editor e("over");
    // A copy taken before the click and filled by the model itself. The test thus checks that the
    // button does what fill() does, without fixing layer numbers here.
    auto expected = *e.view->model().request();
    expected.fill(e.view->model().inventory());
    // Looked up by type alone, so this takes the first push button found in the view; adding
    // another could make it find the wrong one. The refresh lookup below depends on the same for
    // tool buttons.
    auto* fill = e.view->findChild<QPushButton*>();
    QVERIFY(fill->isEnabled());
    fill->click();
    QCOMPARE(e.writes.size(), std::size_t{1});
    QCOMPARE(shares(e.writes.back().gpuPlacement), shares(expected));
    // Guards the comparison above: if filling left the starting split unchanged, a button that
    // writes it back as it was would pass too.
    QVERIFY(shares(expected) != shares(planOf("over").request(startOf("over", planOf("over")))));
    auto* refresh = e.view->findChild<QToolButton*>();
    QVERIFY(refresh->isVisibleTo(e.view.get()));
    QCOMPARE(refresh->accessibleName(), QStringLiteral("GPU 一覧を更新"));
    refresh->click();
    QCOMPARE(e.refreshes, 1);

    // Model "m" has no split to fill and no refresh function is given, so the fill button is
    // disabled and the only tool buttons that may show are the re-attach ones.
    Editor none("m", false);
    QVERIFY(!none.view->findChild<QPushButton*>()->isEnabled());
    for (auto* button : none.view->findChildren<QToolButton*>())
      QVERIFY(button->objectName().startsWith("reattach:") || !button->isVisibleTo(none.view.get()));
  }

  // Long GPU names share the chip line: every chip keeps its layer count and some of its name.
  void chipsShareALongLine() {
    // Grows by 39 characters at a time to 234, far too long for a view 640 wide, so the names have
    // to be cut.
    std::string ascii;
    while (ascii.size() < 200) ascii += "qwen2.5_coder_32b_instruct_abliterated-";
    const PlacementPlan plan = renamedSplit({{"R9700", ascii}, {"RX580", std::string(60, 'x')}});
    placement::SettingsValue binding(startOf("split", plan));
    placement::MultiGPUSplitView view(plan, binding, {});
    view.resize(640, 900);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCoreApplication::processEvents();
    QStringList counts;
    for (auto* label : view.findChildren<placement::GPULabel*>()) {
      // Chips are picked by their accessible name, since the visible text may be shortened. The
      // other labels of this type carry no layer count.
      if (!label->accessibleName().contains(QStringLiteral("層"))) continue;
      // Takes the last two words, so a name cut short followed by "30 層" yields "30 層".
      counts << label->text().section(QLatin1Char(' '), -2);
      // U+2026 is the ellipsis; a text that starts with it has nothing of the name left.
      QVERIFY2(!label->text().startsWith(QChar(0x2026)), qPrintable(label->text()));
    }
    QCOMPARE(counts, (QStringList{"30 層", "18 層"}));
  }

  // Chips shared out while the editor had no width are shared again once its row has room: each
  // GPU's name shows whole beside its count, where the row gives the editor what it asks for.
  void chipsShareAgainWhenWidened() {
    const PlacementPlan plan = renamedSplit(
        {{"R9700", "Radeon AI PRO R9700 Workstation"}, {"RX580", "Radeon RX 580 Series Second Card"}});
    placement::SettingsValue binding(startOf("split", plan));
    QWidget host;
    auto* row = new QHBoxLayout(&host);
    auto* view = new placement::MultiGPUSplitView(plan, binding, {});
    row->addWidget(view);
    // The stretch takes up the spare width, so the editor gets the width it asks for and not the
    // whole 1600.
    row->addStretch(1);
    host.resize(0, 900);
    host.show();
    // The chips must be laid out narrow before the host grows; otherwise only the first sharing
    // would be tested, not the second.
    QCoreApplication::processEvents();
    host.resize(1600, 900);
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    QStringList chips;
    for (auto* chip : view->findChildren<placement::GPULabel*>())
      if (chip->accessibleName().contains(QStringLiteral("層"))) chips << chip->text();
    QCOMPARE(chips, (QStringList{"Radeon AI PRO R9700 Workstation 30 層",
                                 "Radeon RX 580 Series Second Card 18 層"}));
  }

  // A chip whose margins were set anew from outside (a style polished over it, the page of a
  // running configuration rebuilt around it) makes room for its symbol again: on a new label, and
  // once painted. The title never starts under the symbol.
  void chipKeepsRoomForItsSymbol() {
    QWidget page;
    auto* chip = new placement::GPULabel(&page);
    chip->setLabel(QStringLiteral("R9700 32 layers"), QStringLiteral("memorychip"),
                   kit::ColourRole::gpuRadeon);
    page.resize(300, 40);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // The margin the label set for itself is the reference for both checks below.
    const int room = chip->contentsMargins().left();
    QVERIFY(room >= chip->fontMetrics().height() * 0.9);
    chip->setContentsMargins(0, 0, 0, 0);
    // The same label and symbol as before, so setLabel must put the margin back even when its
    // arguments have not changed.
    chip->setLabel(QStringLiteral("R9700 32 layers"), QStringLiteral("memorychip"),
                   kit::ColourRole::gpuRadeon);
    QCOMPARE(chip->contentsMargins().left(), room);
    chip->setContentsMargins(0, 0, 0, 0);
    // No setLabel this time: painting alone has to restore the margin.
    chip->repaint();
    QCoreApplication::processEvents();
    QCOMPARE(chip->contentsMargins().left(), room);
  }

  void chipLine() {
    Editor e("split");
    const auto labels = e.view->findChildren<placement::GPULabel*>();
    QStringList chips;
    QStringList roles;
    QHBoxLayout* line = nullptr;
    for (auto* label : labels) {
      if (!label->text().contains(QStringLiteral("層"))) continue;
      chips << label->text();
      roles << label->property("role").toString();
      // Keeps the layout around the last chip found, in which the spacers are counted below.
      line = qobject_cast<QHBoxLayout*>(label->parentWidget()->layout());
    }
    QCOMPARE(chips, (QStringList{"R9700 30 層", "RX580 18 層"}));
    // Two Radeon GPUs in one split get different colour roles, so their layers can be told apart.
    QCOMPARE(roles, (QStringList{"gpuRadeon", "gpuRadeonSecond"}));
    QVERIFY(line);
    int stretches = 0;
    for (int i = 0; i < line->count(); ++i) stretches += line->itemAt(i)->spacerItem() != nullptr;
    QCOMPARE(stretches, 1);
  }

  void gaugeValues_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("written");
    // 7.5 rounds to 8, and X takes the remaining 48 - 8 = 40 layers.
    QTest::newRow("halves away from zero") << 7.5 << R + ":8," + X + ":40";
    // 60 is above the 48 layers there are. The split keeps its shares, yet it is still written
    // once.
    QTest::newRow("a count assign refuses writes the split back") << 60.0 << R + ":30," + X + ":18";
  }
  void gaugeValues() {
    QFETCH(double, value);
    QFETCH(QString, written);
    Editor e("split");
    placement::LayerGauge* gauge = e.gauge(R);
    QCOMPARE(gauge->accessibleName(), QStringLiteral("R9700の割当層数"));
    QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(gauge);
    QVERIFY(slider && slider->valueInterface());
    QCOMPARE(slider->valueInterface()->currentValue().toLongLong(), 30);
    // The maximum is the whole model, 30 + 18 layers, not just what this GPU holds.
    QCOMPARE(slider->valueInterface()->maximumValue().toLongLong(), 48);
    slider->valueInterface()->setCurrentValue(value);
    QCOMPARE(e.writes.size(), std::size_t{1});
    QCOMPARE(e.written(), written);
  }

  void gaugeKeys() {
    Editor e("split");
    // Each key moves one layer between the two GPUs: right gives R one of X's, down gives it back.
    QTest::keyClick(e.gauge(R), Qt::Key_Right);
    QCOMPARE(e.written(), R + ":31," + X + ":17");
    QTest::keyClick(e.gauge(R), Qt::Key_Down);
    QCOMPARE(e.written(), R + ":30," + X + ":18");
  }

  void gridHelp() {
    Editor e("split");
    auto* grid = e.view->findChild<placement::LayerGrid*>(QStringLiteral("layer-grid"));
    const auto help = [&](QPoint at) {
      QHelpEvent event(QEvent::ToolTip, at, grid->mapToGlobal(at));
      QApplication::sendEvent(grid, &event);
      return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    // Cells are 17 points apart, so x = 24 lies in the second cell of the first row, which is
    // layer 1 counting from 0.
    QCOMPARE(help(QPoint(17 + 7, 7)), QStringLiteral("blk 1"));
    QCOMPARE(grid->accessibleName(), QStringLiteral("層の割当グリッド：30 層、18 層"));
  }

  void gaugePointer() {
    Editor e("split");
    placement::LayerGauge* gauge = e.gauge(R);
    placement::LayerGauge* before = gauge;
    // A press at the left end means 0 layers. R leaves the split altogether and X takes all 48.
    press(gauge, QPointF(0, 8));
    QCOMPARE(e.written(), X + ":48");
    // The row of the GPU that left the split keeps its gauge widget.
    QCOMPARE(e.gauge(R), before);
    QCOMPARE(gauge->model().count, 0);
    // Continues the drag begun above. This works only if the press left the gauge widget alive,
    // and it brings R back into the split with a second write.
    press(gauge, QPointF(gauge->barWidth(), 8), QEvent::MouseMove);
    QCOMPARE(e.writes.size(), std::size_t{2});
    QVERIFY(gauge->model().count > 0);
    press(gauge, QPointF(gauge->barWidth(), 8), QEvent::MouseButtonRelease);
  }

  void gridBoundaryDrag() {
    Editor e("split");
    auto* grid = e.view->findChild<placement::LayerGrid*>(QStringLiteral("layer-grid"));
    QVERIFY(grid->isVisibleTo(e.view.get()));
    // The middle of a layer's cell, from its column and row at the grid's current width. With 16
    // columns, for example, layer 28 is column 12 of row 1, at (211, 24).
    const auto centre = [&](std::int64_t layer) {
      const auto columns = grid->model().columns(grid->width());
      return QPointF(double(layer % columns) * 17 + 7, double(layer / columns) * 17 + 7);
    };
    // Layer 28 is one of R's, close to the boundary between 29 and 30 that the drag picks up.
    press(grid, centre(28));
    press(grid, centre(28) + QPointF(1, 0), QEvent::MouseMove);  // under 2 points: no drag yet
    QVERIFY(e.writes.empty());
    // The layer under the pointer goes to the GPU before the boundary: R gets layers 0 to 20,
    // which is 21, and X the other 27.
    press(grid, centre(20), QEvent::MouseMove);
    QCOMPARE(e.written(), R + ":21," + X + ":27");
    press(grid, QPointF(-30, -30), QEvent::MouseMove);  // off the grid: nothing
    QCOMPARE(e.writes.size(), std::size_t{1});
    // Layer 40 was X's, but the drag goes on moving the same boundary, so R gets 0 to 40, which is
    // 41 layers, leaving 7.
    press(grid, centre(40), QEvent::MouseMove);  // the boundary chosen at the start stays
    QCOMPARE(e.written(), R + ":41," + X + ":7");
    press(grid, centre(40), QEvent::MouseButtonRelease);
  }

  void hugeSplitShowsAtOnce() {
    Editor e("huge");
    // For this plan neither the grid nor any gauge is shown; the editor shows a message in a label
    // instead.
    QVERIFY(!e.view->findChild<placement::LayerGrid*>()->isVisibleTo(e.view.get()));
    for (auto* gauge : e.view->findChildren<placement::LayerGauge*>())
      QVERIFY(!gauge->isVisibleTo(e.view.get()));
    QStringList shown;
    // Only labels on show count, since a hidden one could hold the message without the user seeing
    // it.
    for (auto* label : e.view->findChildren<QLabel*>())
      if (label->isVisibleTo(e.view.get())) shown << label->text();
    QVERIFY(shown.contains(QStringLiteral("GPU 選択が不正です")));
  }

  void updatesInPlace() {
    Editor e("split");
    placement::SplitRowBody* first = e.row(R);
    e.row(R)->actions().at(1)->trigger();  // "後ろに移動"
    e.settle();
    // The same pointer as before the move: rows are rearranged, not rebuilt.
    QCOMPARE(e.row(R), first);
    QCOMPARE(e.view->editingOrder().ids,
             (std::vector<std::string>{X.toStdString(), R.toStdString(), M.toStdString(), N.toStdString()}));
    // A change made elsewhere is shown in place and the row order stays.
    ModelSettings other = e.binding.get();
    // After the move above the written split starts with X, so index 0 is X's share. 10 + 38 keeps
    // the total at 48.
    other.gpuPlacement->devices[0].layers = 10;
    other.gpuPlacement->devices[1].layers = 38;
    e.binding.set(other);
    e.settle();
    QCOMPARE(e.row(R), first);
    QCOMPARE(e.order(), (QStringList{X, R, M, N}));
    QCOMPARE(e.gauge(X)->model().count, 10);
  }

  void draftBinding() {
    TestStore store;
    const PlacementPlan plan = planOf("split");
    StoreTestAccess(*store).setPlans({{"split", plan}});
    store.settle();
    // The function supplies the value while the store has no draft for the model, as the first
    // comparison below shows. It refers to plan, which is declared earlier and so outlives the
    // binding.
    placement::DraftSettingsBinding binding(store->modelsModel(), "split", [&] { return plan.settings; });
    int emitted = 0;
    connect(&binding, &placement::SettingsBinding::changed, [&] { ++emitted; });
    QCOMPARE(binding.get(), plan.settings);
    ModelSettings edited = startOf("split", plan);
    binding.set(edited);
    QCOMPARE(binding.get(), edited);  // at once, before the store signals
    QCOMPARE(store->drafts().at("split"), edited);
    store.settle();
    // The write as a whole gives one changed signal, although its value could be read before that.
    QCOMPARE(emitted, 1);
    StoreTestAccess(*store).setPlans({});
    store.settle();
    // Taking the plans away from the store reaches the binding's listeners too.
    QCOMPARE(emitted, 2);
  }

  // The page harness on the same fixture: its steps, prints and dump.
  void harness_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("expected");  // in order, each the start of a line
    // Only the start of a line is compared, so this prefix shows that settings were printed
    // without fixing the rest.
    const QString settings = QStringLiteral("SETTINGS {\"amd_layers\":0,");
    QTest::newRow("drop taken") << QStringList{"--page", "split-editor:split", "--drop",
                                               "split-row:" + R + "=" + X}
                                << QStringList{"DROP taken", settings};
    // Each drop prints its own answer and the run goes on after a refusal. Two equal lines are
    // expected, and harness() does not let one line match both.
    QTest::newRow("drop refused") << QStringList{"--page", "split-editor:split",
                                                 "--drop", "split-row:" + R + "=" + R,
                                                 "--drop", "split-row:" + R + "=" + N}
                                  << QStringList{"DROP refused", "DROP refused"};
    // The part before the slash limits the click to one row, as every movable row has an action
    // with this text.
    QTest::newRow("scoped click") << QStringList{"--page", "split-editor:split", "--click",
                                                 "split-row:" + R + "/後ろに移動"}
                                  << QStringList{settings};
    // The same 7.5 as in gaugeValues, again rounded to 8. The expected text spells out the line
    // from its start, because the share can only be reached through the keys before it.
    QTest::newRow("accessible value")
        << QStringList{"--page", "split-editor:split", "--choose", "gauge:" + R + "=7.5"}
        << QStringList{settings +
                       "\"amd_layers_max\":null,\"amd_layers_min\":null,\"context_tokens\":32768,"
                       "\"default_max_tokens\":4096,\"draft_device\":\"metal\",\"gpu_placement\":{"
                       "\"devices\":[{\"backend\":\"hip\",\"connection_epoch\":\"1\",\"device_id\":\"" +
                       R + "\",\"layers\":8}"};
    QTest::newRow("refresh") << QStringList{"--page", "split-editor:m", "--click", "GPU 一覧を更新"}
                             << QStringList{"REFRESH"};
    // The leading spaces are the indentation of the dump, so these lines also fix how deep the
    // widgets are nested.
    QTest::newRow("paint of the gauge and grid")
        << QStringList{"--page", "split-editor:over", "--dump"}
        << QStringList{"  placement::LayerGrid name=\"layer-grid\" paint=\"columns=",
                       "        placement::LayerGauge name=\"gauge:" + X + "\" paint=\"scale=memory fill="};
  }
  void harness() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, expected);
    const harness_run::Run ran = harness_run::run(QStringList{"--fixture", splitFixture()} + args);
    QVERIFY2(ran.code == 0, qPrintable(ran.errors));
    const QStringList& lines = ran.lines;
    // Never set back between expected lines, so they must appear in the given order, with other
    // output allowed between them.
    qsizetype at = 0;
    for (const QString& want : expected) {
      while (at < lines.size() && !lines[at].startsWith(want)) ++at;
      QVERIFY2(at < lines.size(), qPrintable(want + "\nnot in:\n" + lines.join('\n')));
      // Steps past the matched line, so that a repeated expectation needs a second line of output.
      ++at;
    }
  }

  void harnessWithoutRefresh() {
    auto fixture = fixtureJson();
    // Changes only this test's copy of the fixture, which is handed to the harness in place of the
    // file.
    fixture["splitRefresh"] = false;
    const harness_run::Run ran = harness_run::runFixture(fixture, {"--page", "split-editor:m", "--dump"});
    QVERIFY2(ran.code == 0, qPrintable(ran.errors));
    QVERIFY(!ran.lines.join('\n').contains(QStringLiteral("GPU 一覧を更新")));
  }
};

// The class with Q_OBJECT is declared in a .cpp file, so its generated moc code has to be included
// at the end here.
ZUNOR_QT_TEST(SplitEditorTest);

#include "split_editor_test.moc"
