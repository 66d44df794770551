// The agent settings section: its rows or the Load hint, the copy button
// handing the copy text to the page's action, and updates in place.
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "agents/agent_settings_section.h"
#include "image_harness.h"
#include "json_metatype.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"

namespace {

// Tests a settings section at two levels. Some cases build the widget directly with an optional
// recommendation and a callback that collects the copied text; the others run the image harness on
// a JSON fixture and judge its exit code and output lines. The direct cases read the widget
// through sectionTexts and copyButton, which count a hidden child as absent. The language is
// published before a section is built and cleared again after each case.
QStringList sectionTexts(const QWidget& section) {
  QStringList texts;
  for (const auto* label : section.findChildren<QLabel*>())
    if (label->isVisibleTo(&section) && !label->text().isEmpty()) texts << label->text();
  return texts;
}

// isVisibleTo asks whether the button would show if the section were shown, so it works on a
// section that is never put on screen. Null stands for both a missing and a hidden button.
QPushButton* copyButton(const QWidget& section) {
  auto* button = section.findChild<QPushButton*>(QStringLiteral("copyRecommendation"));
  return button && button->isVisibleTo(&section) ? button : nullptr;
}

// The limits equal the figures of the directly built recommendation, 32768 and 4096, so both
// routes expect the same copied text.
const nlohmann::json healthyStatus{{"health", "healthy"},
                                   {"model", "m"},
                                   {"owner", {{"state", "ready"}}},
                                   {"limits", {{"context_tokens", 32768}, {"max_tokens", 4096}}}};

}  // namespace

class AgentSettingsSectionTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this after every data row too, so one row's language cannot reach the next.
  void cleanup() { l10n::clearLanguagePreferences(); }

  void showsRowsOrTheHint_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("given");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("button");
    QTest::newRow("ja with")
        << "ja" << true << QStringList{"エージェント向け推奨設定", "ロード中", "m", "Context window", "32768",
                                       "Max output tokens",        "4096"}
        << "推奨値をコピー";
    // Rows name texts that must be present, not the complete list, so the model name and figures
    // can be left out here.
    QTest::newRow("en with") << "en" << true
                             << QStringList{"Recommended settings for agents", "Loading", "Context window",
                                            "Max output tokens"}
                             << "Copy recommended values";
    QTest::newRow("ja without")
        << "ja" << false
        << QStringList{"モデルを Load すると、稼働中の実上限に合わせた推奨値が表示されます。"} << "";
  }
  void showsRowsOrTheHint() {
    QFETCH(QString, language);
    QFETCH(bool, given);
    QFETCH(QStringList, shown);
    QFETCH(QString, button);
    l10n::publishLanguagePreferences({language.toStdString(), {language.toStdString()}});
    std::optional<AgentSettingsRecommendation> recommendation;
    if (given) recommendation = AgentSettingsRecommendation{"m", 32768, 4096};
    QStringList copied;
    // The callback holds a reference to copied, which is declared first and so outlives the
    // section.
    agents::AgentSettingsSection section(
        recommendation, [&](const std::string& text) { copied << QString::fromStdString(text); });
    const QStringList texts = sectionTexts(section);
    // QStringList::contains compares whole strings, so "m" is met only by a label reading exactly
    // that.
    for (const auto& text : shown)
      QVERIFY2(texts.contains(text), qPrintable(text + " in " + texts.join(" | ")));
    if (!given) {
      QCOMPARE(texts.size(), 2);  // the header and the hint, nothing else
      QVERIFY(!copyButton(section));
      return;
    }
    QVERIFY(!texts.contains(
        QStringLiteral("モデルを Load すると、稼働中の実上限に合わせた推奨値が表示されます。")));
    QPushButton* copy = copyButton(section);
    QVERIFY(copy);
    QCOMPARE(copy->text(), button);
    copy->click();
    // One expected string serves both languages: the copied labels stay English even when the
    // button is Japanese.
    QCOMPARE(copied, QStringList{"Context window: 32768\nMax output tokens: 4096"});
  }

  // Takes one section from no recommendation to a first, a second and back to none.
  void followsANewRecommendationInPlace() {
    l10n::publishLanguagePreferences({std::string("ja"), {"ja"}});
    QStringList copied;
    agents::AgentSettingsSection section(
        std::nullopt, [&](const std::string& text) { copied << QString::fromStdString(text); });
    QVERIFY(!copyButton(section));
    section.setRecommendation(AgentSettingsRecommendation{"q", 131072, 4096});
    QVERIFY(sectionTexts(section).contains(QStringLiteral("131072")));
    // The button is looked up anew for each click, so the test does not depend on an update
    // keeping the same button.
    copyButton(section)->click();
    section.setRecommendation(AgentSettingsRecommendation{"q", 16384, 2048});
    copyButton(section)->click();
    // The second entry must carry 16384 and 2048, which shows that a click copies the current
    // recommendation. The parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(copied, (QStringList{"Context window: 131072\nMax output tokens: 4096",
                                  "Context window: 16384\nMax output tokens: 2048"}));
    section.setRecommendation(std::nullopt);
    QVERIFY(!copyButton(section));
    QVERIFY(!sectionTexts(section).contains(QStringLiteral("16384")));
  }

  void harnessPageFollowsTheStatus_data() {
    QTest::addColumn<nlohmann::json>("fixture");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("wanted");
    QTest::addColumn<QStringList>("unwanted");
    const QString hint = "text=\"モデルを Load すると、稼働中の実上限に合わせた推奨値が表示されます。\"";
    QTest::newRow("no status") << nlohmann::json::object()
                               << QStringList{"--page", "agent-settings", "--dump"} << QStringList{hint}
                               << QStringList{"推奨値をコピー", "ロード中"};
    // The fixture still carries a healthy status with limits, yet the error beside it must bring
    // back the hint and keep 32768 off the page.
    QTest::newRow("status error") << nlohmann::json{{"status", healthyStatus}, {"statusError", "no answer"}}
                                  << QStringList{"--page", "agent-settings", "--dump"} << QStringList{hint}
                                  << QStringList{"推奨値をコピー", "32768"};
    // The order of the wanted lines matters, as they are checked by inOrder. The doubled backslash
    // expects the line break printed as a backslash and an n, keeping the clipboard entry on one
    // line.
    QTest::newRow("recommendation")
        << nlohmann::json{{"status", healthyStatus}}
        << QStringList{"--page", "agent-settings", "--dump", "--click", "推奨値をコピー"}
        // A labelled row lists its value before its label.
        << QStringList{"text=\"m\"",
                       "text=\"ロード中\"",
                       "text=\"32768\"",
                       "text=\"Context window\"",
                       "text=\"4096\"",
                       "text=\"Max output tokens\"",
                       "text=\"推奨値をコピー\"",
                       "CLIPBOARD \"Context window: 32768\\nMax output tokens: 4096\""}
        << QStringList{"モデルを Load すると"};
    QTest::newRow("english") << nlohmann::json{{"status", healthyStatus}}
                             << QStringList{"--page", "agent-settings", "--lang", "en", "--dump"}
                             << QStringList{"text=\"Recommended settings for agents\"", "text=\"Loading\"",
                                            "text=\"Context window\"", "text=\"Max output tokens\"",
                                            "text=\"Copy recommended values\""}
                             << QStringList{"ロード中"};
  }
  void harnessPageFollowsTheStatus() {
    QFETCH(nlohmann::json, fixture);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, wanted);
    QFETCH(QStringList, unwanted);
    const auto run = image_pages_test::harness(fixture, steps);
    QCOMPARE(run.code, 0);
    QString why;
    QVERIFY2(image_pages_test::inOrder(run.lines, wanted, why), qPrintable(why + "\n" + run.errors));
    // Unwanted texts are searched for as substrings of every output line, so a fragment such as
    // the hint's opening words is enough.
    for (const auto& text : unwanted)
      for (const auto& line : run.lines) QVERIFY2(!line.contains(text), qPrintable(text + " in " + line));
  }
};

// The moc output is included after the class because Q_OBJECT is used in a .cpp file.
ZUNOR_QT_TEST(AgentSettingsSectionTest);
#include "agent_settings_section_test.moc"
