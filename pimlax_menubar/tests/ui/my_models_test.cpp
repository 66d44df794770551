// The registered models list through the page harness: state marks, the
// Mac GPU model's buttons, the external models with their base URL, and what
// each button asks of the store or the clipboard.
#include <QtTest>

#include <nlohmann/json.hpp>

#include "image_harness.h"
#include "qt_test_registry.h"

namespace {

using image_pages_test::harness;
using image_pages_test::inOrder;
using nlohmann::json;

// Runs the list of registered models through the harness on one fixture that puts each model in a
// different state, then searches the printed lines. The rows either dump the whole list, to check
// marks, buttons and their order, or click one button and check the single record it leaves. A
// separate test covers the button that a Mac GPU model lacks, where the harness has to fail. The
// harness gets a fresh fixture each time, so no test depends on another.
json registered(const std::string& id, bool metal = false, bool added = false) {
  return {{"id", id},           {"title", "Model " + id}, {"subtitle", id + " sub"},
          {"registered", true}, {"metal", metal},         {"added", added}};
}

// Each row stands for one state: m1 is the model that status reports as running, m2 is the Metal
// model being loaded, m3 is a Metal model at rest and m4 is added but unverified. The last row has
// no registered member and must not be listed. Both external APIs offer qwen, so only the name in
// front tells the two entries apart.
json myModelsFixture(bool withAPIs) {
  json fixture{{"cli",
                {{"python", "/usr/bin/python3"},
                 {"script", "/nonexistent/native-hip/pimlax_daily.py"},
                 {"home", "/nonexistent/daily"},
                 {"metalOnly", false}}},
               {"status", {{"health", "healthy"}, {"model", "m1"}, {"owner", {{"state", "ready"}}}}},
               {"metalState", "loading"},
               {"metalModel", "m2"},
               {"rows",
                {registered("m1"),
                 registered("m2", true),
                 registered("m3", true),
                 registered("m4", false, true),
                 {{"id", "file:/m/x.gguf"}, {"title", "loose"}, {"source", "F"}}}}};
  if (withAPIs)
    fixture["externalAPIs"] = {{{"name", "lab"}, {"address", "10.0.0.5:8080"}, {"models", {"qwen", "llama"}}},
                               {{"name", "lab2"}, {"address", "10.0.0.6:9000"}, {"models", {"qwen"}}}};
  return fixture;
}

}  // namespace

class MyModelsTest : public QObject {
  Q_OBJECT

 private slots:
  void rowsAndButtons_data() {
    QTest::addColumn<bool>("apis");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("wanted");    // in order
    QTest::addColumn<QStringList>("unwanted");  // anywhere
    // The marks follow the fixture: a filled circle for m1, an hourglass for m2, an empty circle
    // for m3 and a warning text for m4. An external API gives one entry per model, so lab yields
    // two with the same base URL, made from its address with http in front and /v1 behind.
    QTest::newRow("list") << true << QStringList{"--select", "◆models", "--dump"}
                          << QStringList{"text=\"マイモデル\"",
                                         "name=\"m1\"",
                                         "symbol=\"circle.fill\" role=\"ready\"",
                                         "text=\"Model m1\"",
                                         "text=\"詳細\"",
                                         "text=\"構成を作る\"",
                                         "name=\"m2\"",
                                         "symbol=\"hourglass\" role=\"secondary\"",
                                         "name=\"m3\"",
                                         "symbol=\"circle\" role=\"secondary\"",
                                         "text=\"詳細\"",
                                         "name=\"m4\"",
                                         "text=\"未検証\" role=\"warning\"",
                                         "text=\"詳細\"",
                                         "text=\"構成を作る\"",
                                         "text=\"モデルライブラリから登録…\"",
                                         "text=\"外部 API\"",
                                         "symbol=\"server.rack\"",
                                         "text=\"lab/qwen\"",
                                         "text=\"http://10.0.0.5:8080/v1\"",
                                         "text=\"ID をコピー\"",
                                         "text=\"lab/llama\"",
                                         "text=\"http://10.0.0.5:8080/v1\"",
                                         "text=\"lab2/qwen\"",
                                         "text=\"http://10.0.0.6:9000/v1\""}
                          << QStringList{"loose"};
    // Without external APIs the heading and the symbol go too, not just the entries.
    QTest::newRow("no external APIs")
        << false << QStringList{"--page", "MyModels", "--dump"}
        << QStringList{"text=\"マイモデル\"", "text=\"モデルライブラリから登録…\""}
        << QStringList{"外部 API", "server.rack"};
    // The copy buttons share one text, so the step names the entry. Choosing lab2 shows that the
    // API's name is part of what is copied, as lab has a qwen too.
    QTest::newRow("copy an identifier")
        << true << QStringList{"--page", "MyModels", "--click", "copy:lab2/qwen"}
        << QStringList{"CLIPBOARD \"lab2/qwen\""} << QStringList{};
    // The step gives the model before the slash and the button's text after it, because several
    // rows have a button with this text.
    QTest::newRow("make a configuration")
        << true << QStringList{"--page", "MyModels", "--click", "m1/構成を作る"}
        << QStringList{"CALL newConfig=[\"m1\",null]"} << QStringList{};
    QTest::newRow("details of a Mac GPU model")
        << true << QStringList{"--page", "MyModels", "--click", "m3/詳細"}
        << QStringList{"TRACE selection=\"m3\""} << QStringList{};
    QTest::newRow("to the library") << true
                                    << QStringList{"--page", "MyModels", "--click",
                                                   "モデルライブラリから登録…"}
                                    << QStringList{"TRACE selection=\"◆library\""} << QStringList{};
  }
  void rowsAndButtons() {
    QFETCH(bool, apis);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, wanted);
    QFETCH(QStringList, unwanted);
    const auto run = harness(myModelsFixture(apis), steps);
    QCOMPARE(run.code, 0);
    QString why;
    QVERIFY2(inOrder(run.lines, wanted, why), qPrintable(why + "\n" + run.errors));
    // The ordered search skips over lines it was not asked about, so text that must be absent
    // needs this pass over the whole output.
    for (const auto& text : unwanted)
      for (const auto& line : run.lines) QVERIFY2(!line.contains(text), qPrintable(text + " in " + line));
  }

  // The list row above cannot show this: an extra button between m3 and m4 would be skipped by the
  // ordered search. Here the click itself must fail, with exit code 2 and a message naming the
  // model and the button. The message is checked too, since other usage errors also exit with 2.
  void aMacGPUModelCannotMakeAConfiguration() {
    const auto run = harness(myModelsFixture(true), {"--page", "MyModels", "--click", "m3/構成を作る"});
    QCOMPARE(run.code, 2);
    QVERIFY2(run.errors.contains("m3 offers no 構成を作る"), qPrintable(run.errors));
  }
};

ZUNOR_QT_TEST(MyModelsTest);
#include "my_models_test.moc"
