// Texts tinted by a colour role keep their colour however often a live update sets the role again:
// the colour comes from the role and the palette the text inherits, never from what it shows now.
#include <QApplication>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

#include "agents/agent_widgets.h"
#include "dashboard/diagram_view.h"
#include "kit/colour_roles.h"
#include "kit/dark_palette.h"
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

QPalette appearance(bool dark) {
  const QPalette light = kit::withReadableDisabledText(QApplication::style()->standardPalette());
  return dark ? kit::darkPalette(light) : light;
}

// What a tinted widget may go through after its first tint; its ink must stay that of one tint.
enum class Course { once, twice, fiveTimes, inTintedParent, otherAppearanceAndBack };

// A panel as the pages hold their texts in (it draws itself by a style sheet), shown.
struct Panel {
  QWidget window;
  kit::form::Section* section = new kit::form::Section({}, &window, kit::form::Section::Look::panel);
  Panel() {
    (new QVBoxLayout(&window))->addWidget(section);
    window.resize(240, 120);
    window.show();
    QCoreApplication::processEvents();
  }
  // A label in the panel, or in `holder`.
  QLabel* label(QWidget* holder = nullptr) {
    auto* made = new QLabel(QStringLiteral("待機中"), holder ? holder : section);
    if (holder)
      holder->layout()->addWidget(made);
    else
      section->rows()->addWidget(made);
    return made;
  }
  // A row of the panel that holds a label of its own.
  QWidget* holder() {
    auto* row = new QLabel(section);
    new QVBoxLayout(row);
    section->rows()->addWidget(row);
    return row;
  }
};

QString inks(const QWidget* widget) {
  const QPalette& palette = widget->palette();
  return palette.color(QPalette::WindowText).name(QColor::HexArgb) + " " +
         palette.color(QPalette::Text).name(QColor::HexArgb);
}

}  // namespace tint_test

using tint_test::Course;
using tint_test::darkestInk;
using tint_test::runningModel;
using tint_test::TintCase;

Q_DECLARE_METATYPE(TintCase)
Q_DECLARE_METATYPE(Course)
Q_DECLARE_METATYPE(kit::ColourRole)

class TintTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    kit::setMotionEnabled(false);
    l10n::publishLanguagePreferences({std::string("ja"), {"ja"}});
  }
  void cleanupTestCase() { l10n::clearLanguagePreferences(); }
  void cleanup() {
    QApplication::setPalette(tint_test::appearance(false));
    QCoreApplication::processEvents();
  }

  // Every role in both appearances keeps the ink of its first tint: tinted again (each refresh of a
  // page does), inside a tinted widget, and after the other appearance and back, which Qt hands to
  // the widgets in a panel drawn by a style sheet without telling them.
  void inkIsThatOfOneTint_data() {
    QTest::addColumn<kit::ColourRole>("role");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<Course>("course");
    const std::pair<Course, const char*> courses[] = {
        {Course::once, "once"},
        {Course::twice, "twice"},
        {Course::fiveTimes, "five times"},
        {Course::inTintedParent, "in a tinted parent"},
        {Course::otherAppearanceAndBack, "other appearance and back"}};
    for (int r = 0; r <= int(kit::ColourRole::gpuAbsent); ++r)
      for (const bool dark : {false, true})
        for (const auto& [course, name] : courses)
          QTest::addRow("%s %s %s", qPrintable(kit::roleName(kit::ColourRole(r))), dark ? "dark" : "light",
                        name)
              << kit::ColourRole(r) << dark << course;
  }

  void inkIsThatOfOneTint() {
    QFETCH(kit::ColourRole, role);
    QFETCH(bool, dark);
    QFETCH(Course, course);
    QApplication::setPalette(tint_test::appearance(dark));
    QCoreApplication::processEvents();
    // The same texts in the same places, but for the parent's tint.
    const bool inParent = course == Course::inTintedParent;
    tint_test::Panel reference;
    QLabel* once = reference.label(inParent ? reference.holder() : nullptr);
    kit::tint(once, role);
    QCoreApplication::processEvents();

    tint_test::Panel panel;
    QWidget* holder = inParent ? panel.holder() : nullptr;
    if (inParent) kit::tint(holder, kit::ColourRole::secondary);
    QLabel* label = panel.label(holder);
    QCoreApplication::processEvents();
    const int times = course == Course::twice ? 2 : course == Course::fiveTimes ? 5 : 1;
    for (int i = 0; i < times; ++i) kit::tint(label, role);
    QCoreApplication::processEvents();
    const QString expected = tint_test::inks(once);
    if (course == Course::otherAppearanceAndBack) {
      QApplication::setPalette(tint_test::appearance(!dark));
      QCoreApplication::processEvents();
      tint_test::Panel other;
      QLabel* otherOnce = other.label();
      kit::tint(otherOnce, role);
      QCoreApplication::processEvents();
      QCOMPARE(tint_test::inks(label), tint_test::inks(otherOnce));
      QApplication::setPalette(tint_test::appearance(dark));
      QCoreApplication::processEvents();
    }
    QCOMPARE(tint_test::inks(label), expected);
  }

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
