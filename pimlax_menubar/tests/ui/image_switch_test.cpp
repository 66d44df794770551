// "Radeon で使う" on the image engine page over a real store, the application's dialog port and
// the real service on the fake machine: the question comes first, and only its default button
// stops the language model and serves the engine.
#include <QPushButton>
#include <QtTest>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/store_ui_adapter.h"
#include "idle_queue.h"
#include "image/comfy_queue.h"
#include "images/image_engine_page.h"
#include "kit/motion.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "real_env_with.h"
#include "recording_relay.h"
#include "store/image_model.h"
#include "store/image_state.h"
#include "store/status_state.h"
#include "store_fixture.h"
#include "store_test_access.h"
#include "support/serving_machine.h"
#include "ui_fixtures.h"

namespace image_switch_test {

using nlohmann::json;

// The ops of the requests that change what runs, with their params ("by" left out).
std::vector<json> switchRequests(const RecordingRelay& relay) {
  // Keeps the order in which the relay recorded the requests, because the test compares the whole
  // list: a serve sent before its stop has to fail.
  std::vector<json> sent;
  for (json request : relay.requests()) {
    const std::string op = request.value("op", "");
    if (op != "workers.stop" && op != "models.serve") continue;
    json params = request.value("params", json::object());
    // params is a copy, so these erasures leave the relay's record alone. The expected epoch and
    // revision go too, so the expected lists can be written out as constants.
    params.erase("by");
    params.erase("expected_epoch");
    params.erase("expected_revision");
    sent.push_back({{"op", op}, {"params", params}});
  }
  return sent;
}

}  // namespace image_switch_test

using namespace image_switch_test;

class ImageSwitchConfirmTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { kit::setMotionEnabled(false); }
  // Qt Test runs this after every data row, also when a check has failed, so the English row's
  // language does not carry over into another test.
  void cleanup() { l10n::clearLanguagePreferences(); }
  void loadAsksBeforeStoppingTheLanguageModel_data();
  void loadAsksBeforeStoppingTheLanguageModel();
};

void ImageSwitchConfirmTest::loadAsksBeforeStoppingTheLanguageModel_data() {
  QTest::addColumn<QString>("lang");
  QTest::addColumn<int>("answer");  // the button's index; -1 is Escape
  QTest::addColumn<QString>("dialog");
  QTest::addColumn<bool>("switches");
  const QString ja =
      "DIALOG LLM を停止して Qwen-Image-2.1 に切り替えますか？ | LLM はチェック付きで停止します。"
      "メイン画面のモデル一覧から再開できます。 | 停止して切替, キャンセル";
  // The answer indexes the buttons in the dialog text: 0 is 停止して切替 and 1 is キャンセル.
  QTest::newRow("stop and switch") << "ja" << 0 << ja << true;
  QTest::newRow("cancel") << "ja" << 1 << ja << false;
  // An empty dialog text skips the exact comparison; for this row the test checks how the English
  // dialog ends instead.
  QTest::newRow("escape, in English") << "en" << -1 << QString() << false;
}

void ImageSwitchConfirmTest::loadAsksBeforeStoppingTheLanguageModel() {
  QFETCH(QString, lang);
  QFETCH(int, answer);
  QFETCH(QString, dialog);
  QFETCH(bool, switches);
  l10n::publishLanguagePreferences({lang.toStdString(), {lang.toStdString()}});

  TempDir logs;
  support::ServingMachine machine;
  RecordingRelay relay(machine.home / "daemon/control.sock", machine.socket, logs / "service.jsonl");
  // Loads on the machine's GPU record the driver's registry id; the language model runs.
  auto status = machine.request("status", nlohmann::ordered_json::object(), false);
  machine.knobs({{"serve", {{"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}}}});
  // This serve is set-up and must not reach the relay's record: switchRequests would count it, and
  // neither expected outcome includes it.
  QCOMPARE(machine.call("models.serve", {{"model", "demo-7b"}}).exit_code, 0);

  // The image tool's stand-in: the language model holds the Radeon until it is stopped.
  StoreFolder folder;
  const std::string bundle = folder.dir / "sdbundle";
  std::filesystem::create_directories(bundle + "/native-hip/sdcpp/comfyui");
  std::filesystem::create_symlink(PIMLAX_STANDIN_RUNTIME "/native-hip/sdcpp/comfyui/pimlax_image.py",
                                  bundle + "/native-hip/sdcpp/comfyui/pimlax_image.py");
  folder.dir.write("img/sd-config.json", json{{"bundle", bundle}}.dump());
  const json llm{{"output", "{\"phase\": \"llm\"}\n"}};
  // Written into the bundle folder that sd-config.json names. The status sequence is llm three
  // times, then idle, so the Radeon does not read as free at once.
  folder.dir.write(
      "sdbundle/standin-knobs.json",
      json{{"status", {{"sequence", {llm, llm, llm, {{"output", "{\"phase\": \"idle\"}\n"}}}}}}}.dump());

  Environment environment(machine.env.begin(), machine.env.end());
  // The same home under which the relay was given daemon/control.sock, so the store's requests
  // pass through it and switchRequests can see them.
  environment["PIMLAX_DAILY_HOME"] = machine.home.string();
  environment["PIMLAX_STANDIN_LOG"] = folder.dir / "tool.log";
  RecordingPorts ports;
  // One answer is queued before the click, matching the single dialog checked below.
  ports.answers.push_back(answer);
  app::StoreUiAdapter ui(ports, [] { return nullptr; });
  e2e::IdleQueue first(logs / "queue-1.log");
  e2e::IdleQueue second(logs / "queue-2.log");
  // The fixed second port stands for the test's second stub.
  support::RealEnvWith env;
  // Keeps first.port and turns any other port into second.port, so asking for {first.port, X}
  // queries {first.port, second.port}. The real busy check then runs against the two stubs.
  env.queues = [&](const std::vector<int>& asked) {
    std::vector<int> mapped = asked;
    for (int& port : mapped) port = port == first.port ? first.port : second.port;
    return comfyBusyQueue(mapped);
  };
  auto deps = folder.dependencies(environment);
  // The store gets plain pointers to ui and env. Both are declared before the model and so are
  // destroyed after it; keep that order.
  deps.ui = &ui;
  deps.env = &env;
  deps.idleWaitLimit = 20;
  store::DailyModel model(deps, true, folder.dir / "img");
  // Start-up work has to end first, so that setComfy below acts on a store with no refresh in
  // flight.
  QVERIFY(spinUntil([&] { return model.jobsInFlight() == 0 && !model.refreshing(); }, 30000));

  ComfyStatus comfy;
  comfy.serverURL = "http://127.0.0.1:" + std::to_string(first.port);
  // Has to be the first stub's port, as the mapping above sends every other port to the second.
  comfy.port = first.port;
  StoreTestAccess(model).setComfy(comfy);

  images::ImageEnginePage page(model.imageModel(), ports, QStringLiteral("qwen"));
  page.show();
  auto* load = page.findChild<QPushButton*>(QStringLiteral("load"));
  QVERIFY(load);
  QVERIFY(spinUntil([&] { return load->isEnabled(); }, 30000));
  load->click();
  QVERIFY(spinUntil([&] { return !ports.calls.filter("DIALOG ").isEmpty(); }, 30000));
  const QStringList dialogs = ports.calls.filter("DIALOG ");
  QCOMPARE(dialogs.size(), 1);
  if (!dialog.isEmpty()) QCOMPARE(dialogs[0], dialog);
  if (lang == QLatin1String("en"))
    QVERIFY2(dialogs[0].endsWith("| Stop and switch, Cancel"), qPrintable(dialogs[0]));

  if (switches) {
    // Waits for the message and for the action to clear, so the requests are compared once the
    // switch is over.
    QVERIFY(spinUntil([&] { return model.imageMessage().has_value() && !model.imageAction(); }, 60000));
    QCOMPARE(model.imageMessage().value_or(""), std::string("Qwen-Image-2.1 に切替：完了"));
    // The stop of the llm lane comes before the serve on the sd lane; the reverse order or an
    // extra request of either kind fails the comparison.
    const std::vector<json> wanted{
        {{"op", "workers.stop"}, {"params", {{"lane", "llm"}}}},
        {{"op", "models.serve"}, {"params", {{"lane", "sd"}, {"model", "qwen-image"}}}}};
    QCOMPARE(switchRequests(relay), wanted);
  } else {
    // A refused switch is not expected to leave a message to wait for, so the end of the jobs
    // marks the point where a missing request means something. Checked right after the dialog, the
    // list could be empty merely because nothing had been sent yet.
    QVERIFY(spinUntil([&] { return model.jobsInFlight() == 0; }, 30000));
    QVERIFY(!model.imageAction());
    QVERIFY(switchRequests(relay).empty());
  }
}

ZUNOR_QT_TEST(ImageSwitchConfirmTest);

#include "image_switch_test.moc"
