// A configuration's page left open, without edits, over a real store in front of the real service on
// the fake machine while another writer changes the configuration: a hand edit of the file or the
// command line's save. At the look that notices the change the page shows what the file holds.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "client/daemon_client.h"
#include "configurations/config_detail.h"
#include "kit/motion.h"
#include "qt_test_registry.h"
#include "store/agents_model.h"
#include "store/configs_state.h"
#include "store/models_model.h"
#include "store/models_state.h"
#include "store_fixture.h"
#include "support/serving_machine.h"
#include "ui_fixtures.h"

namespace config_page_service_test {

using nlohmann::json;

// Every text the page shows, in the order of its widgets: labels, buttons with their tooltips and
// enabled state, fields.
QStringList shownTexts(const QWidget& page) {
  QStringList texts;
  for (const QWidget* widget : page.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&page)) continue;
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget))
      text = label->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
      text = button->text() + " | " + button->toolTip() + (button->isEnabled() ? "" : " | off");
    else if (const auto* line = qobject_cast<const QLineEdit*>(widget))
      text = line->text();
    else if (const auto* spin = qobject_cast<const QAbstractSpinBox*>(widget))
      text = spin->text();
    else if (const auto* combo = qobject_cast<const QComboBox*>(widget))
      text = combo->currentText();
    else
      continue;
    texts << widget->objectName() + ": " + text;
  }
  return texts;
}

}  // namespace config_page_service_test

using namespace config_page_service_test;

class ConfigPageServiceTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { kit::setMotionEnabled(false); }
  void anUneditedPageFollowsTheFile_data();
  void anUneditedPageFollowsTheFile();
};

void ConfigPageServiceTest::anUneditedPageFollowsTheFile_data() {
  QTest::addColumn<int>("context");      // the configuration's Context as first saved
  QTest::addColumn<bool>("byHand");      // a hand edit of the file, else `call settings.set`
  QTest::addColumn<QString>("changes");  // laid over the configuration's settings
  QTest::newRow("hand edit: context and output limit")
      << 8192 << true << R"({"context_tokens": 32768, "default_max_tokens": 1024})";
  QTest::newRow("hand edit: context back") << 32768 << true << R"({"context_tokens": 8192})";
  QTest::newRow("hand edit: layers") << 32768 << true << R"({"amd_layers": 20})";
  QTest::newRow("command line: output limit") << 8192 << false << R"({"default_max_tokens": 8192})";
  QTest::newRow("command line: context") << 8192 << false << R"({"context_tokens": 32768})";
  QTest::newRow("command line: context back") << 32768 << false << R"({"context_tokens": 8192})";
}

void ConfigPageServiceTest::anUneditedPageFollowsTheFile() {
  QFETCH(int, context);
  QFETCH(bool, byHand);
  QFETCH(QString, changes);
  support::ServingMachine machine{{}, support::ServingMachine::Socket::home};
  machine.owners({{"llm", "operator"}});
  const nlohmann::ordered_json gpu = {
      {"device_id", "pci:1002:7551:3:0:0"}, {"backend", "hip"}, {"name", "R9700"}};
  QCOMPARE(machine.save_configuration("c", "demo-7b", support::demo_configuration(gpu, context)).exit_code,
           0);

  StoreFolder folder;
  Environment environment(machine.env.begin(), machine.env.end());
  environment["PIMLAX_DAILY_HOME"] = machine.home.string();
  store::DailyModel model(folder.dependencies(environment), true);
  const auto settle = [&] {
    return spinUntil([&] {
      return model.jobsInFlight() == 0 && !model.refreshing() && !model.command() && !model.watchingHome() &&
             model.plans().contains("demo-7b") && model.configs().configurations.contains("c");
    });
  };
  // The start-up reads the model list first: its plan is read for a model listed.
  QVERIFY(spinUntil([&] {
    return model.jobsInFlight() == 0 && !model.refreshing() && model.findRow("demo-7b") != nullptr;
  }));
  model.loadConfigs(30);
  model.loadPlan("demo-7b", false, false, DaemonClient::now() + 30);
  QVERIFY(settle());
  // The first look only learns the files.
  model.watchHomeFiles();
  QVERIFY(settle());

  RecordingPorts ports;
  configurations::ConfigDetail page(model, model.modelsModel(), model.agents(), ports, "c");
  page.resize(1400, 900);
  page.show();
  QVERIFY(settle());
  const QStringList before = shownTexts(page);

  const auto file = machine.home / "configurations.json";
  json whole = json::parse(std::ifstream(file));
  json config = whole["configurations"]["c"];
  config["settings"].update(json::parse(changes.toStdString()));
  if (byHand) {
    // Written beside and renamed over, as editors do.
    whole["configurations"]["c"] = config;
    std::ofstream(file.string() + ".new") << whole.dump(2);
    std::filesystem::rename(file.string() + ".new", file);
  } else {
    config.erase("id");
    const auto saved = machine.call("settings.set",
                                    {{"target", "configurations"},
                                     {"action", "save"},
                                     {"name", "c"},
                                     {"model", "demo-7b"},
                                     {"config", config}},
                                    {"--by", "operator"});
    QCOMPARE(saved.exit_code, 0);
  }
  model.watchHomeFiles();
  QVERIFY(settle());

  configurations::ConfigDetail fresh(model, model.modelsModel(), model.agents(), ports, "c");
  fresh.resize(1400, 900);
  fresh.show();
  QVERIFY(settle());
  const QStringList after = shownTexts(fresh);
  QVERIFY(after != before);
  QCOMPARE(shownTexts(page), after);
}

ZUNOR_QT_TEST(ConfigPageServiceTest);

#include "config_page_service_test.moc"
