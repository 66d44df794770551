// The agent screens over the stand-in agents' tools: the Apply rule and the
// apply messages, the lane-owner editor, the activity list and the copy label.
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>

#include <fstream>
#include <sstream>

#include "agents/agent_calibration_section.h"
#include "agents/agent_pane.h"
#include "agents/agent_state.h"
#include "kit/form_styles.h"
#include "l10n/language_preferences.h"
#include "qt_test_registry.h"
#include "store/agent_jobs.h"
#include "store/agents_model.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace {

// Creates the parent folders and replaces the old content. The temporary stream closes the file
// before the next statement runs.
void writeAgentFile(const QString& path, const std::string& text) {
  QDir().mkpath(QFileInfo(path).path());
  std::ofstream(path.toStdString(), std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string.
std::string readAgentFile(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lets the agent screens' background results arrive.
bool agentJobsSettled() {
  // Results are delivered through the event loop, so events are handled before the count is read.
  // Handling one may also start another job, which the count then includes.
  QCoreApplication::processEvents();
  return agents::AgentJobs::inFlight() == 0;
}

}  // namespace

// Each test builds its own store, ports and pane. They share the folders, the environment and the
// settings set up once in `initTestCase`, and `init` clears the agents' files between rows.
class AgentScreensTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir root_;
  QString home_, tools_, none_, resources_, log_;
  // The stores get a raw pointer to it, so it must outlive them. Being declared after `root_`, it
  // is destroyed before the folder that holds its file.
  std::unique_ptr<QSettings> defaults_;

  // A registration has to name exactly this path to count as current. It follows from the
  // resources folder that the store is given.
  QString script() const { return resources_ + "/mcp-server/dist/index.js"; }

  // A store whose resources ship the server, with a runner of home `runnerHome` when given.
  std::unique_ptr<store::DailyModel> store(const QString& runnerHome = {}) {
    store::DailyModel::Dependencies d;
    d.settings = defaults_.get();
    d.tickIntervalMs = 0;
    d.resources = resources_.toStdString();
    d.environment = Environment{{"HOME", home_.toStdString()}};
    auto model = std::make_unique<store::DailyModel>(std::move(d), false);
    // Without a runner home the store gets no CLI. The tests on lane owners and activity need one,
    // since those files are in the `daemon` folder of that home.
    if (!runnerHome.isEmpty()) {
      DailyCLI cli;
      cli.python = "/usr/bin/python3";
      cli.script = "/s";
      cli.home = runnerHome.toStdString();
      StoreTestAccess(*model).setCli(cli);
    }
    return model;
  }

  // The flags only choose the folder in which each client looks for its tool; both clients are in
  // the list either way.
  std::vector<AgentClient> clients(bool codexInstalled, bool claudeInstalled) const {
    return {AgentClient::codex((codexInstalled ? tools_ : none_).toStdString()),
            AgentClient::claude((claudeInstalled ? tools_ : none_).toStdString())};
  }

  void registerCodex(const std::string& command, const std::vector<std::string>& args) {
    nlohmann::json state{{"zunor", {{"command", command}, {"args", args}}}};
    writeAgentFile(home_ + "/.codex-standin.json", state.dump());
  }

  // The caller declares the model and the ports before the pane, so that the pane goes first at
  // the end of the test.
  std::unique_ptr<agents::AgentPane> shownPane(store::DailyModel& model, RecordingPorts& ports,
                                               std::vector<AgentClient> agentClients) {
    auto pane = std::make_unique<agents::AgentPane>(model.agents(), ports, std::move(agentClients));
    pane->show();
    // The macro returns without a value when it fails, which this function can't do, hence the
    // lambda. After a timeout the failure is recorded and the pane is still returned.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(agentJobsSettled(), kSlowWaitMs); }();
    return pane;
  }

  static QPushButton* button(QWidget* top, const QString& name) { return top->findChild<QPushButton*>(name); }
  // Clicks the switch itself, so the pane reacts as it does to a user. A failed `QVERIFY` leaves
  // only this helper; the calling test goes on with the failure recorded.
  static void toggle(QWidget* top, const QString& name) {
    auto* row = top->findChild<kit::TrailingSwitch*>(name);
    QVERIFY(row);
    row->toggle()->click();
  }

 private slots:
  void initTestCase() {
    home_ = root_.filePath("home");
    tools_ = root_.filePath("tools");
    none_ = root_.filePath("none");
    resources_ = root_.filePath("resources");
    log_ = root_.filePath("agents.log");
    QDir().mkpath(tools_ + "/.local/bin");
    QDir().mkpath(home_);
    const QString standin = QStringLiteral(PIMLAX_PAGES_FIXTURES) +
                            "/../../../../PimlaxDaily/tests/fixtures/agents/standin_agent.py";
    QVERIFY(QFile::link(standin, tools_ + "/.local/bin/codex"));
    QVERIFY(QFile::link(standin, tools_ + "/.local/bin/claude"));
    writeAgentFile(script(), "");
    // The command that the tests register, `/usr/bin/env`, has to agree with this value, or the
    // registration would not match what the pane would write.
    writeAgentFile(resources_ + "/info.json", "{\"PimlaxNode\": \"/usr/bin/env\"}");
    // The agents' files and the stand-ins' state live under this HOME.
    qputenv("HOME", home_.toUtf8());
    qputenv("STANDIN_AGENT_LOG", log_.toUtf8());
    defaults_ = std::make_unique<QSettings>(root_.filePath("defaults.ini"), QSettings::IniFormat);
    // The tests compare Japanese texts, so the language must not depend on the machine.
    l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}});
  }

  // Runs before every test and every data row. Registrations, the log and the scripted failure
  // would otherwise carry over, as all rows share one HOME.
  void init() {
    QFile::remove(log_);
    QFile::remove(home_ + "/.codex-standin.json");
    QFile::remove(home_ + "/.claude.json");
    qunsetenv("STANDIN_AGENT_FAIL_ADD");
  }

  void applyRule_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("as registered") << QStringList{} << false;
    QTest::newRow("calibration on") << QStringList{"allowCalibration"} << true;
    // Going back to the registered choice leaves nothing to apply; the comparison is with the
    // registration, not with whether something was touched.
    QTest::newRow("calibration on and off") << QStringList{"allowCalibration", "allowCalibration"} << false;
    // The name is compared as typed, so "x " differs from the registered "x".
    QTest::newRow("trailing blank in the name") << QStringList{"by=x "} << true;
  }

  void applyRule() {
    QFETCH(QStringList, steps);
    QFETCH(bool, enabled);
    registerCodex("/usr/bin/env", {script().toStdString(), "--allow-load", "--by", "x"});
    auto model = store();
    RecordingPorts ports;
    auto pane = shownPane(*model, ports, clients(true, false));
    // An outdated registration could be a reason of its own to apply, so the start must be current
    // for the steps alone to decide.
    QVERIFY(!pane->state().outdated());
    QCOMPARE(pane->findChild<QLineEdit*>("by")->text(), QStringLiteral("x"));
    for (const auto& step : steps) {
      // "by=x " types "x " into the name field, the prefix being three characters long. Any other
      // step is the name of a switch to click.
      if (step.startsWith("by=")) {
        auto* by = pane->findChild<QLineEdit*>("by");
        by->selectAll();
        QTest::keyClicks(by, step.mid(3));
      } else {
        toggle(pane.get(), step);
      }
    }
    QCOMPARE(button(pane.get(), "apply")->isEnabled(), enabled);
  }

  void applyMessages_data() {
    QTest::addColumn<bool>("claudeInstalled");
    QTest::addColumn<bool>("claudeRegistered");
    QTest::addColumn<QString>("failAdd");        // the stand-in's failure text; empty: it succeeds
    QTest::addColumn<QString>("calibrationBy");  // "keep": calibration stays off, the name as it was
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("toolsRan");
    // Calibration is on and the name is emptied. The check comes before any tool is run, hence
    // `toolsRan` is false.
    QTest::newRow("no operator name") << false << false << ""
                                      << ""
                                      << "操作者名を入れてください（計測や採用を許す時に必要です）" << false;
    // The leading blank does not hide the dash: the name is refused all the same, before a tool
    // runs.
    QTest::newRow("a name read as a flag") << false << false << ""
                                           << " --allow-calibration"
                                           << "操作者名は「-」で始められません。" << false;
    // One line per tool, each the end of its output without the line feed.
    QTest::newRow("both fail")
        << true << true << "1"
        << "keep"
        << "Codex: add refused by the stand-in\nClaude Code: add refused by the stand-in" << true;
    // Codex succeeds and so gets no line. Claude Code is registered but its tool can't be found,
    // and only that is reported.
    QTest::newRow("claude not installed") << false << true << ""
                                          << "keep"
                                          << "Claude Code: Claude Code が見つかりません" << true;
    // The last 200 characters of a long output, over its lines, after the mark of the cut.
    const QString longFailure = QString(150, QLatin1Char('x')) + "\nerror: " + QString(100, QLatin1Char('y'));
    // The output has 150 + 8 + 100 = 258 characters, the 8 being the line feed and "error: ".
    // Keeping the last 200 cuts 58 of the x, which leaves 92 + 8 + 100.
    QTest::newRow("a long failure") << false << false << longFailure << "keep"
                                    << "Codex: …" + QString(92, QLatin1Char('x')) +
                                           "\nerror: " + QString(100, QLatin1Char('y'))
                                    << true;
  }

  void applyMessages() {
    QFETCH(bool, claudeInstalled);
    QFETCH(bool, claudeRegistered);
    QFETCH(QString, failAdd);
    QFETCH(QString, calibrationBy);
    QFETCH(QString, message);
    QFETCH(bool, toolsRan);
    // Registered with no permission flags, so either switch used below is a change that enables
    // Apply.
    registerCodex("/usr/bin/env", {script().toStdString(), "--by", "x"});
    if (claudeRegistered)
      writeAgentFile(
          home_ + "/.claude.json",
          nlohmann::json{
              {"mcpServers",
               {{"zunor", {{"command", "/usr/bin/env"}, {"args", {script().toStdString(), "--by", "x"}}}}}}}
              .dump());
    auto model = store();
    RecordingPorts ports;
    auto pane = shownPane(*model, ports, clients(true, claudeInstalled));
    QFile::remove(log_);
    if (!failAdd.isEmpty()) qputenv("STANDIN_AGENT_FAIL_ADD", failAdd.toUtf8());
    if (calibrationBy != QLatin1String("keep")) {
      toggle(pane.get(), "allowCalibration");
      auto* by = pane->findChild<QLineEdit*>("by");
      by->selectAll();
      // Empties the field even when `calibrationBy` is empty. Typing nothing over the selection
      // would leave the old name "x" in place.
      QTest::keyClick(by, Qt::Key_Backspace);
      QTest::keyClicks(by, calibrationBy);
    } else {
      // Makes a change to apply that leaves calibration off and the operator's name as registered.
      toggle(pane.get(), "allowSettings");
    }
    // Picks the first button if the click raises a question.
    ports.answers = {0};
    button(pane.get(), "apply")->click();
    // The message is final only when no job is out and the state has left its busy phase, so both
    // are waited for.
    QTRY_VERIFY_WITH_TIMEOUT(agentJobsSettled() && !pane->state().busy(), kSlowWaitMs);
    const auto shown = pane->state().message().value_or("");
    QCOMPARE(QString::fromStdString(shown), message);
    QCOMPARE(QFile::exists(log_), toolsRan);
  }

  void laneOwners_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("prompted");
    QTest::addColumn<QString>("after");  // the file's JSON afterwards, or empty: unchanged
    QTest::addColumn<QString>("error");
    // Taking out `operator` asks for the lane's name, and blanks around it are accepted.
    QTest::newRow("operator, lane typed with blanks") << "{\"sd\":[\"operator\",\"codex\"]}"
                                                      << "operator"
                                                      << " sd " << true << "{\"sd\":[\"codex\"]}"
                                                      << "";
    QTest::newRow("operator, lane mistyped") << "{\"sd\":[\"operator\",\"codex\"]}"
                                             << "operator"
                                             << "SD" << true << ""
                                             << "レーン名が一致しないため外しませんでした";
    // Another writer is removed without typing the lane's name.
    QTest::newRow("one of two writers") << "{\"sd\":[\"claude\",\"codex\"]}"
                                        << "codex"
                                        << "" << false << "{\"sd\":[\"claude\"]}"
                                        << "";
    // A name that breaks the naming rule is refused even for removal, and the file stays as it
    // was.
    QTest::newRow("a name the file should not hold") << "{\"sd\":[\"bad name\",\"codex\"]}"
                                                     << "bad name"
                                                     << "" << false << ""
                                                     << "invalidName";
  }

  void laneOwners() {
    QFETCH(QString, file);
    QFETCH(QString, writer);
    QFETCH(QString, typed);
    QFETCH(bool, prompted);
    QFETCH(QString, after);
    QFETCH(QString, error);
    QTemporaryDir runner;
    const QString owners = runner.filePath("daemon/owners.json");
    writeAgentFile(owners, file.toStdString());
    auto model = store(runner.path());
    RecordingPorts ports;
    auto pane = shownPane(*model, ports, clients(false, false));
    // Confirms that the pane edits the file written above before anything is clicked.
    QCOMPARE(pane->ownersPath().value_or(""), owners.toStdString());
    auto* lane = pane->findChild<QWidget*>("lane.sd");
    QToolButton* remove = nullptr;
    // A writer's button carries the writer's name as its text.
    for (auto* b : lane->findChildren<QToolButton*>())
      if (b->text() == writer) remove = b;
    QVERIFY(remove);
    ports.answers = {0};
    ports.answerTexts = {typed};
    remove->click();
    // The first recorded call shows the kind of question; "PROMPT " is the one that asks for typed
    // text.
    QCOMPARE(ports.calls.first().startsWith("PROMPT "), prompted);
    if (after.isEmpty()) {
      // A refused change must leave the file the same to the character. An accepted one is
      // compared as JSON, since its layout may differ.
      QCOMPARE(QString::fromStdString(readAgentFile(owners)), file);
    } else {
      QCOMPARE(nlohmann::json::parse(readAgentFile(owners)), nlohmann::json::parse(after.toStdString()));
    }
    // Lets the pane's queued updates run before its widgets are looked up again.
    QCoreApplication::processEvents();
    auto* shown = pane->findChild<QLabel*>("ownersError");
    // The label exists only while there is an error, so no label counts as an empty text.
    QCOMPARE(shown ? shown->text() : QString(), error);
    // An error also disables the lane, so each row with an error expects a disabled one.
    QCOMPARE(pane->findChild<QWidget*>("lane.sd")->isEnabled(), error.isEmpty());
  }

  void brokenOwnersFile() {
    QTemporaryDir runner;
    const QString owners = runner.filePath("daemon/owners.json");
    // Valid JSON, but the lane holds a number where a list of writers belongs. The lane is still
    // shown, though disabled.
    writeAgentFile(owners, "{\"llm\":5}");
    auto model = store(runner.path());
    RecordingPorts ports;
    auto pane = shownPane(*model, ports, clients(false, false));
    auto* shown = pane->findChild<QLabel*>("ownersError");
    QVERIFY(shown);
    QCOMPARE(shown->text(), "owners.json を読めません。壊れたファイルは編集しません: " + owners);
    QVERIFY(!pane->findChild<QWidget*>("lane.llm")->isEnabled());
  }

  void activityFromTheRunnersJournal() {
    QTemporaryDir runner;
    const auto start = [](const std::string& id, const std::string& extra) {
      return "{\"kind\":\"op-start\",\"op_id\":\"" + id +
             "\",\"op\":\"calibration.run\",\"argv\":[\"x\"],\"model\":\"m\"" + extra +
             ",\"seq\":1,\"at\":100}" + "\n";
    };
    // Operation `a` has a log and no end, so it is still running. Operation `b` has neither `by`
    // nor `log` and ends with code 1.
    writeAgentFile(runner.filePath("daemon/journal.jsonl"),
                   start("a", ",\"by\":\"codex\",\"log\":\"/l/a.log\"") + start("b", "") +
                       "{\"kind\":\"op-end\",\"op_id\":\"b\",\"rc\":1,\"at\":200}" + "\n");
    auto model = store(runner.path());
    RecordingPorts ports;
    auto pane = shownPane(*model, ports, clients(false, false));
    // Three journal lines make two entries, as the end of `b` joins its start by `op_id`.
    QCOMPARE(pane->state().activity().size(), std::size_t(2));
    auto* running = pane->findChild<QWidget*>("activity.a");
    auto* failed = pane->findChild<QWidget*>("activity.b");
    QVERIFY(running && failed);
    // Clicked first, while no call is recorded yet: an operation without a log has nothing to
    // reveal.
    QTest::mouseDClick(failed, Qt::LeftButton);
    QVERIFY(ports.calls.isEmpty());
    QTest::mouseDClick(running, Qt::LeftButton);
    QCOMPARE(ports.calls, QStringList{"REVEAL /l/a.log"});
  }

  // A reload sets new values on the rows there are: an operation's row stays by its id, a name being
  // typed keeps its text and focus, and the column keeps its scroll.
  void aReloadKeepsRowsTypedNameAndScroll() {
    QTemporaryDir runner;
    const auto start = [](const std::string& id) {
      return "{\"kind\":\"op-start\",\"op_id\":\"" + id +
             "\",\"op\":\"calibration.run\",\"argv\":[\"x\"],\"model\":\"m\",\"by\":\"codex\",\"seq\":1,"
             "\"at\":100}\n";
    };
    const QString journal = runner.filePath("daemon/journal.jsonl");
    writeAgentFile(journal, start("a"));
    auto model = store(runner.path());
    RecordingPorts ports;
    auto pane = shownPane(*model, ports, clients(true, false));
    // Small enough for the column to overflow, which the scroll check below needs.
    pane->resize(640, 360);
    QCoreApplication::processEvents();
    // A `QPointer` turns null when its widget is deleted. Looking the row up by name after the
    // reload would also find a new row and prove nothing.
    QPointer<QWidget> row = pane->findChild<QWidget*>("activity.a");
    QPointer<QWidget> codex = pane->findChild<QWidget*>("agent.codex");
    QVERIFY(row && codex);

    // "その他の名前…" of lane sd opens its name field.
    QMenu* menu = pane->findChild<QToolButton*>("add.sd")->menu();
    // The signal has the menu prepare its actions without popping it up, which would need a user
    // to close it.
    emit menu->aboutToShow();
    QAction* other = nullptr;
    for (QAction* action : menu->actions())
      if (action->text() == QStringLiteral("その他の名前…")) other = action;
    QVERIFY(other);
    other->trigger();
    QPointer<QLineEdit> field;
    // More than one field can bear this name, so the one that was opened is picked by its
    // visibility within the pane.
    for (auto* each : pane->findChildren<QLineEdit*>("customName"))
      if (each->isVisibleTo(pane.get())) field = each;
    QVERIFY(field);
    // Asks the pane for its focus widget instead of the application, so the window need not be the
    // active one.
    QCOMPARE(pane->focusWidget(), field.data());
    QTest::keyClicks(field, "cod");
    auto* scroll = pane->findChild<QScrollArea*>();
    // The range must go beyond 100, or the position set next would be clamped and the final
    // comparison would fail.
    QVERIFY(scroll->verticalScrollBar()->maximum() > 100);
    scroll->verticalScrollBar()->setValue(100);

    // The operation ends and another starts; the permissions change too.
    writeAgentFile(journal,
                   start("a") + "{\"kind\":\"op-end\",\"op_id\":\"a\",\"rc\":0,\"at\":200}\n" + start("b"));
    // An unapplied change of a permission, so the reload meets edited switches as well as new
    // journal lines.
    toggle(pane.get(), "allowCalibration");
    pane->state().load();
    QTRY_VERIFY_WITH_TIMEOUT(agentJobsSettled(), kSlowWaitMs);
    QCOMPARE(pane->state().activity().size(), std::size_t(2));
    // Still set only if the reload updated the row of `a` in place, from running to ended.
    QVERIFY2(row, "the operation's row was made again");
    QVERIFY(codex);
    QVERIFY(pane->findChild<QWidget*>("activity.b"));
    QVERIFY(field);
    QVERIFY(field->isVisibleTo(pane.get()));
    QCOMPARE(field->text(), QStringLiteral("cod"));
    QCOMPARE(pane->focusWidget(), field.data());
    QCOMPARE(scroll->verticalScrollBar()->value(), 100);
  }

  void copyLabelMovesAndClears() {
    // The interval is static and so shared by all sections. It is shortened to make the waits
    // brief, and set back at the end of the test.
    agents::AgentCalibrationSection::setCopiedInterval(400);
    QStringList copied;
    agents::AgentCalibrationSection::Inputs inputs;
    // Tells by its result which language was asked for, so the last comparison can check it
    // against the section's choice.
    inputs.prompt = [](bool japanese) { return std::string(japanese ? "ja" : "en"); };
    inputs.command = "node /r/index.js";
    inputs.copy = [&](const QString& text) { copied << text; };
    agents::AgentCalibrationSection section(std::move(inputs));
    QPushButton* prompt = nullptr;
    QPushButton* command = nullptr;
    for (auto* b : section.findChildren<QPushButton*>()) {
      // Found by the accessible name, since the visible text changes after a click.
      if (b->accessibleName() == QStringLiteral("プロンプトをコピー")) prompt = b;
      if (b->accessibleName() == QStringLiteral("登録コマンドをコピー")) command = b;
    }
    QVERIFY(prompt && command);
    prompt->click();
    QCOMPARE(prompt->text(), QStringLiteral("コピーしました"));
    // The first click's timer is due at 400 ms. The second click comes at about 150 ms, so its
    // timer is due near 550. The later wait of 330 ends at about 480, between the two.
    QTest::qWait(150);
    command->click();
    // Copying the command puts the prompt's label back at once, without waiting for its timer.
    QCOMPARE(prompt->text(), QStringLiteral("プロンプトをコピー"));
    QCOMPARE(command->text(), QStringLiteral("コピーしました"));
    // The first click's timer runs out and leaves the second button alone.
    QTest::qWait(330);
    QCOMPARE(command->text(), QStringLiteral("コピーしました"));
    QTRY_COMPARE_WITH_TIMEOUT(command->text(), QStringLiteral("登録コマンドをコピー"), kSlowWaitMs);
    // One entry for each click, in order; the label's changes copy nothing more.
    QCOMPARE(copied, (QStringList{section.japanese() ? "ja" : "en", "node /r/index.js"}));
    agents::AgentCalibrationSection::setCopiedInterval(2000);
  }
};

ZUNOR_QT_TEST(AgentScreensTest);

#include "agent_screens_test.moc"
