// The agent pages through pimlax_pages: the pairing section against the
// scripted control socket, the lane lock-out prompt, and the calibration
// entry's starting language.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <fstream>

#include <nlohmann/json.hpp>

#include "harness_run.h"
#include "qt_test_registry.h"

namespace {

// Built beside the harness, in the core library's build folder.
const QString agentFakeService = QFileInfo(QStringLiteral(PIMLAX_PAGES)).absolutePath() +
                                 QStringLiteral("/../PimlaxDaily/pimlax-fake-service");

// Creates the parent folders first and replaces what the file held. The stream is a temporary,
// closed at the end of the statement, so a process started next reads the whole text.
void writeHarnessFile(const QString& path, const std::string& text) {
  QDir().mkpath(QFileInfo(path).path());
  std::ofstream(path.toStdString(), std::ios::binary) << text;
}

// Runs pimlax_pages with extra environment; its standard output lines.
QStringList agentPages(const QStringList& args, const QStringList& environment) {
  const auto run = harness_run::run(args, environment);
  // A run that ends with code -1 gives its error text as the only line, so the failed check that
  // follows prints it. Other exit codes are not looked at here.
  return run.code == -1 ? QStringList{run.errors} : run.lines;
}

bool anyAgentLine(const QStringList& lines, const QString& part) {
  for (const auto& line : lines)
    if (line.contains(part)) return true;
  return false;
}

}  // namespace

class AgentHarnessTest : public QObject {
  Q_OBJECT

 private:
  // Shared by all the tests of the class. What one test leaves in it is there for the next, so a
  // test writes or removes the files it depends on before it runs the harness.
  QTemporaryDir root_;
  // The fixture names this folder as the runner's home, and the tests put `daemon/control.sock`
  // and `daemon/owners.json` beneath it. Both sides must use the same path.
  QString runnerHome() const { return root_.filePath("runner"); }
  QString fixture() const { return root_.filePath("fixture.json"); }

 private slots:
  void initTestCase() {
    // Stops here when the fake service is not built. Otherwise each pairing row would wait out its
    // whole timeout for a socket.
    QVERIFY(QFileInfo(agentFakeService).isExecutable());
    writeHarnessFile(
        fixture(),
        nlohmann::json{
            {"cli", {{"python", "/usr/bin/python3"}, {"script", "/s"}, {"home", runnerHome().toStdString()}}}}
            .dump());
  }

  // A row holds the service's scripted replies, a text the dump must contain, and whether the
  // section goes on to ask for the list of pairings.
  void pairingAgainstTheScriptedService_data() {
    const std::string code(64, 'a');
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("listAsked");
    QTest::newRow("disabled") << QString::fromStdString(nlohmann::json{
                                     {"ops",
                                      {{"mcp.pairing.code",
                                        {{"default", {{"result", {{"code", code}, {"enabled", false}}}}}}}}}}
                                                            .dump())
                              << "daemon で MCP（HTTP）が無効です。" << false;
    // A result without `enabled` counts as unreadable; it is not taken for a disabled endpoint.
    QTest::newRow("no enabled")
        << QString::fromStdString(
               nlohmann::json{{"ops", {{"mcp.pairing.code", {{"default", {{"result", {{"code", code}}}}}}}}}}
                   .dump())
        << "daemon の応答を読めません" << false;
    // The script names no operation at all, which the section reports as a daemon that does not
    // support pairing.
    QTest::newRow("older service") << "{}"
                                   << "この daemon は MCP（HTTP）ペアリングに未対応です。" << false;
    // An error's code and message are shown joined, as "CODE: message".
    QTest::newRow("refused parameters")
        << QString::fromStdString(nlohmann::json{
               {"ops",
                {{"mcp.pairing.code",
                  {{"default",
                    {{"error", {{"code", "INVALID_REQUEST"}, {"message", "no parameters accepted"}}}}}}}}}}
                                      .dump())
        << "INVALID_REQUEST: no parameters accepted" << false;
    // The one row whose code reply is enabled, so the list is asked for as well. The problem shown
    // is then the list's error.
    QTest::newRow("list fails")
        << QString::fromStdString(nlohmann::json{
               {"ops",
                {{"mcp.pairing.code", {{"default", {{"result", {{"code", code}, {"enabled", true}}}}}}},
                 {"mcp.pairings.list",
                  {{"default", {{"error", {{"code", "INTERNAL"}, {"message", "boom"}}}}}}}}}}
                                      .dump())
        << "INTERNAL: boom" << true;
  }

  void pairingAgainstTheScriptedService() {
    QFETCH(QString, script);
    QFETCH(QString, shown);
    QFETCH(bool, listAsked);
    QTemporaryDir dir;
    writeHarnessFile(dir.filePath("script.json"), script.toStdString());
    const QString socket = runnerHome() + "/daemon/control.sock";
    QDir().mkpath(runnerHome() + "/daemon");
    // The service of the row before was killed and may have left its socket file. With that file
    // still there the wait below would end at once, before the new service listens.
    QFile::remove(socket);
    QProcess service;
    service.start(agentFakeService, {"--socket", socket, "--script", dir.filePath("script.json"), "--log",
                                     dir.filePath("log.jsonl")});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), kSlowWaitMs);
    const QStringList lines = agentPages({"--fixture", fixture(), "--page", "pairing", "--dump"}, {});
    // The service has to live until the harness has ended. Waiting for its end then makes sure
    // that it writes no more to the log read below.
    service.kill();
    service.waitForFinished();
    QVERIFY2(anyAgentLine(lines, shown), qPrintable(lines.join('\n')));
    QFile log(dir.filePath("log.jsonl"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    // Checked both ways: the operation's name must be in the log when the list is expected, and
    // must not be there when the section should have stopped at the code.
    QCOMPARE(log.readAll().contains("mcp.pairings.list"), listAsked);
  }

  void unreachableService() {
    // A socket file may be left from the pairing rows.
    QFile::remove(runnerHome() + "/daemon/control.sock");
    const QStringList lines = agentPages({"--fixture", fixture(), "--page", "pairing", "--dump"}, {});
    // Matching the object name with the text ties the message to the `pairingProblem` label. The
    // match stops after the colon, so the reason that follows is left open.
    QVERIFY2(anyAgentLine(lines, "name=\"pairingProblem\" text=\"zuNOR daemon unreachable: "),
             qPrintable(lines.join('\n')));
  }

  void laneLockoutPrompt_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("after");
    // Blanks around the lane name are ignored, while the next row shows that its case is not.
    QTest::newRow("lane typed with blanks") << " sd "
                                            << "{\"sd\":[\"codex\"]}";
    QTest::newRow("lane mistyped") << "SD"
                                   << "{\"sd\":[\"operator\",\"codex\"]}";
  }

  void laneLockoutPrompt() {
    QFETCH(QString, typed);
    QFETCH(QString, after);
    const QString owners = runnerHome() + "/daemon/owners.json";
    // Written anew for each row, since the row before may have taken `operator` out.
    writeHarnessFile(owners, "{\"sd\":[\"operator\",\"codex\"]}");
    // The click on `operator` raises the prompt. `--answer` picks its button and `--answer-text`
    // fills its field.
    const QStringList lines = agentPages({"--fixture", fixture(), "--page", "settings:agents", "--click",
                                          "operator", "--answer", "外す", "--answer-text", typed, "--dump"},
                                         {"HOME=" + root_.filePath("home")});
    // The whole line must be equal: title, explanation, field label and buttons, with " | "
    // between them.
    QVERIFY(lines.contains(
        "PROMPT sd の書き込み権限から operator を外しますか？ | "
        "外すと、このレーンの変更はこのアプリ（operator）からも受け付けられなくなり、戻すには owners.json "
        "を手で直す必要があります。続けるにはレーン名を入力してください。 | レーン名 | 外す, キャンセル"));
    QFile file(owners);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared as parsed JSON, so the layout of the written file does not matter.
    QCOMPARE(nlohmann::json::parse(file.readAll().toStdString()), nlohmann::json::parse(after.toStdString()));
    QCOMPARE(anyAgentLine(lines, "レーン名が一致しないため外しませんでした"), typed == "SD");
  }

  void promptLanguageFollowsTheSystem_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("ja system, en app") << "ja"
                                       << "en"
                                       << "日本語";
    QTest::newRow("en system, ja app") << "en"
                                       << "ja"
                                       << "English";
  }

  void promptLanguageFollowsTheSystem() {
    QFETCH(QString, language);
    QFETCH(QString, lang);
    QFETCH(QString, chosen);
    // `LANGUAGE` stands for the system's language and `--lang` sets the app's. Each row makes them
    // differ, so the chosen segment shows which one the prompt follows.
    const QStringList lines =
        agentPages({"--fixture", fixture(), "--page", "agent-calibration:m", "--lang", lang, "--dump"},
                   {"LANGUAGE=" + language, "HOME=" + root_.filePath("home")});
    // The picker's segment, wherever the dump nests it.
    const QString segment = "QToolButton text=\"" + chosen + "\" checked=true";
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [&](const QString& line) { return line.trimmed() == segment; }),
             qPrintable(lines.join('\n')));
  }
};

ZUNOR_QT_TEST(AgentHarnessTest);

#include "agent_harness_test.moc"
