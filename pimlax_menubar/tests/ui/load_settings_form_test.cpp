// The load-settings form's widgets: only the user writes, one whole value
// through the binding; updates from the embedding page are shown in place
// (the profile editor's cursor and the disclosure state survive); then the
// page harness's steps on the form.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSlider>
#include <QTextCursor>
#include <QToolButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "forms/layer_split_view.h"
#include "forms/load_settings_sections.h"
#include "forms/model_http_profile_section.h"
#include "harness_run.h"
#include "kit/colour_roles.h"
#include "kit/dark_palette.h"
#include "kit/motion.h"
#include "kit/segmented_picker.h"
#include "l10n/language_preferences.h"
#include "placement/model_settings_fields.h"
#include "placement/settings_binding.h"
#include "qt_test_registry.h"

namespace {

constexpr double formGiB = 1024.0 * 1024 * 1024;

// The embedding page's settings: `replace` is the page's own update (not a
// write of the form); every `set` is a write of the form and is recorded
// as the fields it changed.
class PageSettings : public placement::SettingsBinding {
 public:
  explicit PageSettings(ModelSettings start) : value_(std::move(start)) {}
  ModelSettings get() const override { return value_; }
  void set(const ModelSettings& settings) override {
    for (const auto& [name, value] : changedSettingsFields(value_, settings))
      writes << QString::fromStdString(name + "=" + value.dump());
    ++wholeWrites;
    value_ = settings;
    emit changed();
  }
  void replace(const ModelSettings& settings) {
    value_ = settings;
    emit changed();
  }
  QStringList writes;
  int wholeWrites = 0;

 private:
  ModelSettings value_;
};

ModelSettings startSettings() {
  ModelSettings s(0, std::nullopt, std::nullopt, 4096, 0);
  s.setPowerW(155);
  s.powerWSet = false;
  return s;
}

PlacementPlan formPlan() {
  PlacementPlan plan;
  plan.layers = 48;
  plan.fullFit = PlacementPlan::Placement{0, true, 20 * formGiB, 30 * formGiB, 0, 0};
  plan.fitting = {20, 31, 28};
  plan.validated = {28};
  plan.placements = {{20, false, 12 * formGiB, 30 * formGiB, 3 * formGiB, 20 * formGiB},
                     {28, true, 16 * formGiB, 30 * formGiB, 2 * formGiB, 20 * formGiB},
                     {31, true, 18 * formGiB, 30 * formGiB, 1.5 * formGiB, 20 * formGiB}};
  for (std::int64_t tokens : {16384, 32768}) {
    PlacementPlan::ContextOption option;
    option.tokens = tokens;
    option.fits = true;
    plan.contexts.push_back(option);
  }
  plan.settings = startSettings();
  return plan;
}

template <class T>
T* child(QWidget* top, const char* name) {
  auto* found = top->findChild<T*>(QString::fromLatin1(name));
  if (!found) qFatal("no widget named %s", name);
  return found;
}

}  // namespace

class LoadSettingsFormTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { kit::setMotionEnabled(false); }

  // Settings off the lists (a Context, an output limit, watts off the 10 W
  // grid) keep their values while the sliders rest; a new plan, no plan and
  // new settings from the page write nothing.
  void synchronisingWritesNothing() {
    PageSettings settings(startSettings());
    forms::LoadSettingsSections form(formPlan(), settings, std::nullopt, {}, true,
                                     forms::LoadSettingsSections::Part::all);
    form.show();
    auto odd = startSettings();
    odd.contextTokens = 50000;
    odd.defaultMaxTokens = 3000;
    odd.amdLayers = 20;
    settings.replace(odd);
    QCOMPARE(child<QSlider>(&form, "context")->value(), 0);
    QCOMPARE(child<QSlider>(&form, "outputLimit")->value(), 0);
    QCOMPARE(child<QSlider>(&form, "power")->value(), 15);  // 160 W, the nearest
    QCOMPARE(child<QSlider>(&form, "layers")->value(), 20);
    auto replanned = formPlan();
    replanned.layers = 40;
    form.setPlan(replanned, std::nullopt);
    form.setPlan(std::nullopt, std::string("open failed"));
    form.setPlan(formPlan(), std::nullopt);
    QCOMPARE(settings.writes, QStringList());
    QCOMPARE(settings.get(), odd);
  }

  // A Context the plan does not offer says why, in red, right under its value; one it offers
  // says nothing there.
  void aContextNotOfferedIsSaidUnderItsValue() {
    l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}});
    auto small = startSettings();
    small.contextTokens = 8192;
    PageSettings settings(small);
    forms::LoadSettingsSections form(formPlan(), settings, std::nullopt, {}, true,
                                     forms::LoadSettingsSections::Part::all);
    form.show();
    auto* reason = child<QLabel>(&form, "contextRefusal");
    QVERIFY(reason->isVisibleTo(&form));
    QCOMPARE(
        reason->text(),
        QStringLiteral("Context 8192 は配置プランの候補にないため Load できません（候補：16384、32768）"));
    QCOMPARE(reason->palette().color(QPalette::Active, QPalette::WindowText),
             kit::textColour(kit::ColourRole::error, form.palette()));
    auto offered = small;
    offered.contextTokens = 16384;
    settings.replace(offered);
    QVERIFY(!reason->isVisibleTo(&form));
    l10n::clearLanguagePreferences();
  }

  // Each strip is clipped to one rounded rectangle (the layer strip 3, the fit strip 2): its corner
  // shows what lies behind, where its first cell's middle shows the fill.
  void stripsHaveRoundedCorners_data() {
    QTest::addColumn<QString>("firstCell");
    QTest::newRow("layer strip") << "layer:0";
    QTest::newRow("fit strip") << "fit:1";
  }
  void stripsHaveRoundedCorners() {
    QFETCH(QString, firstCell);
    PlacementPlan plan;
    plan.layers = 8;
    forms::LayerSplitView view;
    view.QWidget::resize(400, 160);
    view.setPlan(plan, 4);
    view.QWidget::show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* cell = view.findChild<QWidget*>(firstCell);
    QVERIFY(cell != nullptr);
    const QImage strip = cell->parentWidget()->grab().toImage();
    const QColor fill = strip.pixelColor(cell->geometry().center());
    for (const QPoint corner : {QPoint(0, 0), QPoint(0, strip.height() - 1)})
      QVERIFY2(strip.pixelColor(corner) != fill, qPrintable(fill.name()));
    // Square where cells meet inside the row.
    QCOMPARE(strip.pixelColor(cell->geometry().topRight()), fill);
  }

  // Choosing what is chosen writes nothing; every other choice writes the
  // fields it changes, once.
  void userChoicesWriteWholeValues() {
    PageSettings settings(startSettings());
    forms::LoadSettingsSections form(formPlan(), settings, std::nullopt, {}, false,
                                     forms::LoadSettingsSections::Part::all);
    form.show();
    auto* placement = child<kit::SegmentedPicker>(&form, "placement");
    placement->segment(0)->click();
    auto* mode = child<QComboBox>(&form, "speculativeMode");
    emit mode->activated(mode->currentIndex());
    QCOMPARE(settings.wholeWrites, 0);

    placement->segment(1)->click();
    QCOMPARE(settings.writes, QStringList{"amdLayers=31"});
    QTest::mouseClick(child<QWidget>(&form, "fit:28"), Qt::LeftButton);
    child<QSlider>(&form, "power")->setValue(17);
    auto* device = child<QComboBox>(&form, "draftDevice");
    emit device->activated(1);
    QCOMPARE(settings.writes, (QStringList{"amdLayers=31", "amdLayers=28", "powerW=180", "powerWSet=true",
                                           "draftDevice=\"amd\""}));
    QCOMPARE(settings.wholeWrites, 4);
  }

  // The page's updates keep the editor's text, cursor and the disclosure;
  // a new text from the page replaces the editor's.
  void pageUpdatesKeepTheEditor() {
    PageSettings settings(startSettings());
    forms::LoadSettingsSections form(formPlan(), settings, std::nullopt, {}, true,
                                     forms::LoadSettingsSections::Part::power);
    form.show();
    auto* section = form.findChild<forms::ModelHTTPProfileSection*>();
    QVERIFY(section);
    QVERIFY(!section->expanded());
    section->setExpanded(true);
    auto* editor = child<QPlainTextEdit>(&form, "profileEditor");
    editor->setFocus();
    QTest::keyClicks(editor, "{\"version\":1}");
    QTextCursor cursor = editor->textCursor();
    cursor.setPosition(5);
    editor->setTextCursor(cursor);
    QCOMPARE(QString::fromStdString(settings.get().httpProfileJSON), QStringLiteral("{\"version\":1}"));

    auto next = settings.get();
    next.amdLayers = 28;
    settings.replace(next);
    form.setPlan(formPlan(), std::nullopt);
    QVERIFY(section->expanded());
    QCOMPARE(editor->textCursor().position(), 5);
    QCOMPARE(editor->toPlainText(), QStringLiteral("{\"version\":1}"));

    next.httpProfileJSON = "{}";
    settings.replace(next);
    QCOMPARE(editor->toPlainText(), QStringLiteral("{}"));
    QVERIFY(section->expanded());
  }

  // A change of appearance resolves the tinted texts in the new palette.
  void appearanceChangeRetintsTexts() {
    PageSettings settings(startSettings());
    forms::LoadSettingsSections form(std::nullopt, settings, std::string("open failed"), {}, false,
                                     forms::LoadSettingsSections::Part::placement);
    form.show();
    QLabel* error = nullptr;
    for (auto* label : form.findChildren<QLabel*>())
      if (label->text() == QStringLiteral("open failed")) error = label;
    QVERIFY(error);
    const QPalette dark = kit::darkPalette(form.palette());
    form.setPalette(dark);
    QCOMPARE(error->palette().color(QPalette::Active, QPalette::WindowText),
             kit::textColour(kit::ColourRole::error, dark));
    QVERIFY(kit::textColour(kit::ColourRole::error, dark) !=
            kit::textColour(kit::ColourRole::error, QApplication::palette()));
  }

  // The harness prints each write's changed fields in the order of the steps.
  void harnessStepsApplyInOrder() {
    const auto run =
        harness_run::run(QStringList{"--fixture", harness_run::fixturePath(QStringLiteral("form")),
                                     "--page",    "load-settings:all",
                                     "--choose",  "placement=eGPU + Metal に分割",
                                     "--choose",  "placement=eGPU + Metal に分割",
                                     "--click",   "fit:28",
                                     "--choose",  "outputLimit=2",
                                     "--choose",  "power=180",
                                     "--click",   "引数・テンプレート・互換性",
                                     "--click",   "追加設定をクリア",
                                     "--choose",  "layers=31"});
    QCOMPARE(run.code, 0);
    const QStringList& lines = run.lines;
    QCOMPARE(lines, (QStringList{"DRAFT amdLayers=31", "DRAFT amdLayers=28", "DRAFT defaultMaxTokens=2048",
                                 "DRAFT powerW=180", "DRAFT httpProfileJSON=\"{}\"", "DRAFT amdLayers=31"}));
  }
};

ZUNOR_QT_TEST(LoadSettingsFormTest);

#include "load_settings_form_test.moc"
