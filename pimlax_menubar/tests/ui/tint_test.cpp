// Texts tinted by a colour role keep their colour however often a live update sets the role again:
// the colour comes from the role and the palette the text inherits, never from what it shows now.
#include <QLabel>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

#include "agents/agent_widgets.h"
#include "dashboard/diagram_view.h"
#include "kit/colour_roles.h"
#include "kit/form_kit.h"
#include "kit/motion.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "ui_fixtures.h"

namespace tint_test {

// The darkest drawn pixel of the widget: the ink of its text on a light window.
int darkestInk(QWidget* widget) {
  const QImage image = widget->grab().toImage();
  int darkest = 255;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
  return darkest;
}

// A window holding whatever a case builds; `update` sets the same text and role again, as a
// status refresh does, and returns the widget that draws the text.
struct TintCase {
  std::function<QWidget*(QWidget* host)> build;
  std::function<void(QWidget* text)> update;
};

pages::DashboardWorkload runningModel() {
  pages::DashboardWorkload w;
  w.id = pages::WorkloadId::of(pages::Selection::model("m"));
  w.title = "M";
  w.endpoint = "http://127.0.0.1:8080/v1";
  w.edges = {{"pci:used", std::nullopt, 1.0}};
  return w;
}

}  // namespace tint_test

using tint_test::darkestInk;
using tint_test::runningModel;
using tint_test::TintCase;

Q_DECLARE_METATYPE(TintCase)

class TintTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    kit::setMotionEnabled(false);
    l10n::publishLanguagePreferences({std::string("ja"), {"ja"}});
  }
  void cleanupTestCase() { l10n::clearLanguagePreferences(); }

  void liveUpdatesKeepTheColour_data() {
    QTest::addColumn<TintCase>("tint");
    QTest::newRow("agent mark, secondary") << TintCase{
        [](QWidget* host) {
          return agents::markLabel(QStringLiteral("未インストール"), {}, kit::ColourRole::secondary, host);
        },
        [](QWidget* mark) {
          agents::setMark(mark, QStringLiteral("未インストール"), {}, kit::ColourRole::secondary);
        }};
    QTest::newRow("agent label, secondary") << TintCase{
        [](QWidget* host) {
          return agents::roleLabel(QStringLiteral("未登録"), kit::ColourRole::secondary, false, host);
        },
        [](QWidget* label) {
          agents::setLabelRole(static_cast<QLabel*>(label), kit::ColourRole::secondary);
        }};
    QTest::newRow("role label, secondary") << TintCase{
        [](QWidget* host) {
          auto* label = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::body, host);
          label->setPlain(QStringLiteral("待機中"));
          return label;
        },
        [](QWidget* label) {
          auto* role = static_cast<kit::form::RoleLabel*>(label);
          role->setPlain(QStringLiteral("待機中"));
          role->setRole(kit::ColourRole::secondary);
        }};
  }

  void liveUpdatesKeepTheColour() {
    QFETCH(TintCase, tint);
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    QWidget* text = tint.build(&host);
    column->addWidget(text);
    host.resize(240, 60);
    host.show();
    tint.update(text);
    const int first = darkestInk(text);
    QVERIFY2(first < 200, "the text draws");
    for (int i = 0; i < 6; ++i) tint.update(text);
    QCOMPARE(darkestInk(text), first);
  }

  // The dashboard's running line sets its state text on every status refresh.
  void runningStateKeepsItsColour() {
    RecordingPorts ports;
    pages::DiagramFacts facts;
    GPUDevice device;
    device.device_id = "pci:used";
    device.name = "R9700";
    device.memory_bytes = 32.0 * 1073741824.0;
    facts.devices = {device};
    facts.connected = {"pci:used"};
    facts.work = {runningModel()};
    facts.height = 400;
    dashboard::DiagramView view(facts, {}, ports);
    view.resize(900, 500);
    view.show();
    const QString state = QString::fromStdString(*pages::runningRow(runningModel(), {}).status);
    QLabel* status = nullptr;
    for (auto* label : view.findChildren<QLabel*>())
      if (label->text() == state) status = label;
    QVERIFY(status);
    const int first = darkestInk(status);
    QVERIFY2(first < 200, "the state draws");
    for (int tick = 1; tick <= 6; ++tick) {
      facts.notes[pages::WorkloadId::of(pages::Selection::model("m"))] =
          "tick " + std::to_string(tick);  // a refresh that changes the line
      view.setFacts(facts);
    }
    QCOMPARE(darkestInk(status), first);
  }
};

ZUNOR_QT_TEST(TintTest);
#include "tint_test.moc"
