// A configuration whose name in a hand-edited configurations.json holds a right-to-left override,
// over a real store in front of the real service on the fake machine: its card shows the name as
// held, and the card's Load and a save still send the name itself.
#include <QPushButton>
#include <QtTest>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "client/daemon_client.h"
#include "configurations/config_panel.h"
#include "kit/motion.h"
#include "kit/row_list.h"
#include "qt_test_registry.h"
#include "store/configs_state.h"
#include "store/configs_store.h"
#include "store/models_state.h"
#include "store/status_state.h"
#include "store_fixture.h"
#include "support/serving_machine.h"
#include "ui_fixtures.h"

class ConfigNamesServiceTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { kit::setMotionEnabled(false); }
  void aHeldNameLoadsFromItsCard();
};

void ConfigNamesServiceTest::aHeldNameLoadsFromItsCard() {
  using nlohmann::json;
  const std::string held = "demo \u202egguf.exe";
  const QString shown = QStringLiteral("demo \\u{202e}gguf.exe");
  support::ServingMachine machine{{}, support::ServingMachine::Socket::home};
  machine.owners({{"llm", "operator"}});
  const nlohmann::ordered_json gpu = {
      {"device_id", "pci:1002:7551:3:0:0"}, {"backend", "hip"}, {"name", "R9700"}};
  QCOMPARE(machine.save_configuration("c", "demo-7b", support::demo_configuration(gpu)).exit_code, 0);
  // The service takes no such name as new: a hand edit renames the saved one.
  const auto file = machine.home / "configurations.json";
  json whole = json::parse(std::ifstream(file));
  whole["configurations"][held] = whole["configurations"]["c"];
  whole["configurations"].erase("c");
  std::ofstream(file) << whole.dump(2);

  StoreFolder folder;
  Environment environment(machine.env.begin(), machine.env.end());
  environment["PIMLAX_DAILY_HOME"] = machine.home.string();
  store::DailyModel model(folder.dependencies(environment), true);
  const auto idle = [&] { return model.jobsInFlight() == 0 && !model.refreshing() && !model.command(); };
  QVERIFY(spinUntil([&] { return idle() && model.findRow("demo-7b") != nullptr; }));
  model.loadConfigs(30);
  model.loadPlan("demo-7b", false, false, DaemonClient::now() + 30);
  QVERIFY(spinUntil([&] {
    return idle() && model.plans().contains("demo-7b") && model.configs().configurations.contains(held);
  }));
  QCOMPARE(model.configs().configurations.at(held)->shownName(), shown.toStdString());

  RecordingPorts ports;
  configurations::ConfigPanel panel(model, ports);
  panel.resize(700, 500);
  panel.show();
  QVERIFY(spinUntil(idle));
  kit::RowListModel* rows = panel.list()->rowModel();
  const int at = rows->rowOf(QString::fromStdString(held));
  QVERIFY(at >= 0);
  QCOMPARE(rows->row(at).title, shown);
  // The card's buttons are made once it is in sight and its plan is read.
  QPushButton* load = nullptr;
  const auto cardLoad = [&]() -> QPushButton* {
    for (QWidget* child : panel.list()->viewport()->findChildren<QWidget*>())
      if (child->objectName() == QString::fromStdString(held))
        if (auto* button = child->findChild<QPushButton*>(QStringLiteral("load"))) return button;
    return nullptr;
  };
  QVERIFY2(spinUntil([&] {
             load = cardLoad();
             return idle() && load && load->isEnabled();
           }),
           qPrintable(load ? load->toolTip() : QStringLiteral("no Load button on the card")));
  QTest::mouseClick(load, Qt::LeftButton);

  // The service loads the configuration under its own name.
  QVERIFY2(spinUntil([&] {
             const auto& status = model.status();
             return idle() && status && status->loadedConfiguration &&
                    status->loadedConfiguration->name == held && status->phase() == DailyPhase::healthy;
           }),
           model.output().c_str());

  // A save of it keeps the name in the file, and no entry under the shown form appears.
  ModelSettings changed = *model.configDraft(held);
  changed.defaultMaxTokens = changed.defaultMaxTokens == 2048 ? 1024 : 2048;
  model.setDrafts({{store::ConfigsStore::configKey(held), changed}});
  model.saveConfig(held);
  QVERIFY(spinUntil(idle));
  const json after = json::parse(std::ifstream(file));
  QVERIFY2(after["configurations"].contains(held), after.dump().c_str());
  QCOMPARE(after["configurations"].size(), std::size_t(1));
  QCOMPARE(after["configurations"][held]["settings"]["default_max_tokens"].get<std::int64_t>(),
           changed.defaultMaxTokens);
}

ZUNOR_QT_TEST(ConfigNamesServiceTest);

#include "config_names_service_test.moc"
