// The pairing section end to end against the real service with its MCP
// endpoint on loopback: an agent pairs with the code the section shows, the
// section lists it, revokes it, and a renewed code starts masked.
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "agents/agent_pane.h"
#include "agents/mcp_pairing_section.h"
#include "kit/text.h"
#include "l10n/language_preferences.h"
#include "layout_check.h"
#include "qt_test_registry.h"
#include "store/agent_jobs.h"
#include "store/agents_model.h"
#include "store_test_access.h"
#include "support/service_process.h"
#include "support/serving_machine.h"
#include "ui_fixtures.h"

namespace agent_pairing_service_test {

// Lets the section's background results arrive.
bool pairingSettled() {
  QCoreApplication::processEvents();
  return agents::AgentJobs::inFlight() == 0;
}

// One HTTP POST of `body` to `path` on 127.0.0.1:`port`, as an agent sends
// it; the whole response.
std::string post(int port, const std::string& path, const std::string& body) {
  return support::http_exchange(
      port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
}

QString shortDate(qint64 seconds) {
  return kit::numericDateTime(QDateTime::fromSecsSinceEpoch(seconds).toLocalTime());
}

}  // namespace agent_pairing_service_test

class AgentPairingServiceTest : public QObject {
  Q_OBJECT

 private:
  static QPushButton* button(QWidget* top, const QString& text) {
    for (auto* found : top->findChildren<QPushButton*>())
      if (found->text() == text) return found;
    return nullptr;
  }
  static QStringList labels(QWidget* top) {
    QStringList texts;
    for (auto* label : top->findChildren<QLabel*>()) texts << label->text();
    return texts;
  }
  // The code as the section copies it.
  static QString copiedCode(QWidget* section, RecordingPorts& ports) {
    QPushButton* copy = button(section, QStringLiteral("コードをコピー"));
    if (!copy) return {};
    ports.calls.clear();
    copy->click();
    return ports.calls.size() == 1 ? ports.calls[0].mid(QStringLiteral("CLIPBOARD ").size()) : QString();
  }

 private slots:
  void initTestCase() { l10n::publishLanguagePreferences({std::string("ja"), {"ja-JP"}}); }
  void cleanupTestCase() { l10n::clearLanguagePreferences(); }

  void pairListRevokeAndRenew() {
    const int port = support::free_tcp_port();
    support::ServingMachine machine({}, support::ServingMachine::Socket::home, {},
                                    {"--mcp-http-port", std::to_string(port)});
    QVERIFY2(machine.daemon->wait_for_stderr("read-only MCP on http://127.0.0.1:" + std::to_string(port) +
                                             "/mcp\n"),
             machine.daemon->err().c_str());

    // A store whose runner's home is the machine's: its socket is the service's.
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    store::DailyModel::Dependencies d;
    d.settings = &settings;
    d.tickIntervalMs = 0;
    d.environment = Environment(machine.env.begin(), machine.env.end());
    store::DailyModel model(std::move(d), false);
    DailyCLI cli;
    cli.python = "/usr/bin/python3";
    cli.script = "/s";
    cli.home = machine.home.string();
    StoreTestAccess(model).setCli(cli);
    QCOMPARE(agents::agentPairingClient(model.agents()).socketPath, machine.socket.string());

    RecordingPorts ports;
    agents::MCPPairingSection section(model.agents(), ports,
                                      [&model] { return agents::agentPairingClient(model.agents()); });
    // While the first read is out the busy bar shows, and keeps its own least width in a narrow
    // pane (it was held to a width under it, and the live settings window showed it squeezed).
    section.resize(420, section.sizeHint().height());
    section.show();
    QVERIFY(agents::AgentJobs::inFlight() > 0);
    const QStringList squeezed =
        layout_check::check(&section, section.size()).filter(QStringLiteral("squeezed"));
    QVERIFY2(squeezed.isEmpty(), qPrintable(squeezed.join('\n')));
    QTRY_VERIFY_WITH_TIMEOUT(agent_pairing_service_test::pairingSettled(), 30000);
    QVERIFY2(!section.findChild<QLabel*>(QStringLiteral("pairingProblem")),
             qPrintable(labels(&section).join('\n')));
    QVERIFY(labels(&section).contains(QStringLiteral("まだありません")));

    auto* code = section.findChild<QLabel*>(QStringLiteral("pairingCode"));
    QVERIFY(code);
    const QString mask(16, QChar(0x2022));
    QCOMPARE(code->text(), mask);
    QPushButton* reveal = button(&section, QStringLiteral("表示"));
    QVERIFY(reveal);
    reveal->click();
    code = section.findChild<QLabel*>(QStringLiteral("pairingCode"));
    QVERIFY(code);
    QVERIFY(button(&section, QStringLiteral("隠す")));
    const QString first = copiedCode(&section, ports);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(first).hasMatch(), qPrintable(first));
    // The shown code, cut in the middle when it does not fit.
    QVERIFY2(code->text() == first || code->text().startsWith(first.left(4)), qPrintable(code->text()));

    // The agent pairs with that code.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const std::string reply = agent_pairing_service_test::post(
        port, "/pair",
        nlohmann::json{{"code", first.toStdString()}, {"agent_id", "t1"}, {"label", "x"}}.dump());
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(reply.starts_with("HTTP/1.1 200 "), reply.c_str());

    section.hide();
    section.show();
    QTRY_VERIFY_WITH_TIMEOUT(agent_pairing_service_test::pairingSettled(), 30000);
    auto* row = section.findChild<QWidget*>(QStringLiteral("paired.t1"));
    QVERIFY2(row, qPrintable(labels(&section).join('\n')));
    QStringList rowTexts = labels(row);
    QCOMPARE(rowTexts.size(), 2);
    QCOMPARE(rowTexts[0], QStringLiteral("x"));
    // Stamped by the service between the two readings of the clock.
    bool dated = false;
    for (qint64 at = before; at <= after; ++at)
      dated = dated || rowTexts[1] == "t1 · " + agent_pairing_service_test::shortDate(at);
    QVERIFY2(dated, qPrintable(rowTexts[1]));
    QVERIFY(!labels(&section).contains(QStringLiteral("まだありません")));

    // Revoking asks first; confirming empties the list.
    QPushButton* revoke = button(row, QStringLiteral("取り消し"));
    QVERIFY(revoke);
    ports.calls.clear();
    ports.answers = {0};
    revoke->click();
    QCOMPARE(ports.calls,
             QStringList{QStringLiteral("DIALOG x のペアリングを取り消しますか？ | その agent の token "
                                        "はすぐに使えなくなります。 | 取り消し, キャンセル")});
    QVERIFY(ports.lastButtons[0].role == kit::DialogButton::Role::Destructive);
    QTRY_VERIFY_WITH_TIMEOUT(agent_pairing_service_test::pairingSettled(), 30000);
    QVERIFY(!section.findChild<QWidget*>(QStringLiteral("paired.t1")));
    QVERIFY2(labels(&section).contains(QStringLiteral("まだありません")),
             qPrintable(labels(&section).join('\n')));

    // Shown in clear, then renewed: the new code starts masked.
    if (QPushButton* show = button(&section, QStringLiteral("表示"))) show->click();
    QVERIFY(button(&section, QStringLiteral("隠す")));
    const QString beforeRenew = copiedCode(&section, ports);
    QVERIFY(!beforeRenew.isEmpty());
    QPushButton* renew = button(&section, QStringLiteral("コードを更新"));
    QVERIFY(renew);
    ports.calls.clear();
    ports.answers = {0};
    renew->click();
    QCOMPARE(ports.calls.filter(QStringLiteral("DIALOG ")).size(), 1);
    QVERIFY(ports.calls[0].startsWith(QStringLiteral("DIALOG ペアリングコードを更新しますか？ | ")));
    QTRY_VERIFY_WITH_TIMEOUT(agent_pairing_service_test::pairingSettled(), 30000);
    code = section.findChild<QLabel*>(QStringLiteral("pairingCode"));
    QVERIFY2(code, qPrintable(labels(&section).join('\n')));
    QCOMPARE(code->text(), mask);
    QVERIFY(button(&section, QStringLiteral("表示")));
    const QString renewed = copiedCode(&section, ports);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(renewed).hasMatch(),
             qPrintable(renewed));
    QVERIFY(renewed != beforeRenew);

    // An agent that gives no label is stored with an empty one: its row's first line is empty, and
    // the question names it by its id.
    const std::string unlabelled = agent_pairing_service_test::post(
        port, "/pair", nlohmann::json{{"code", renewed.toStdString()}, {"agent_id", "t2"}}.dump());
    QVERIFY2(unlabelled.starts_with("HTTP/1.1 200 "), unlabelled.c_str());
    section.hide();
    section.show();
    QTRY_VERIFY_WITH_TIMEOUT(agent_pairing_service_test::pairingSettled(), 30000);
    row = section.findChild<QWidget*>(QStringLiteral("paired.t2"));
    QVERIFY2(row, qPrintable(labels(&section).join('\n')));
    QCOMPARE(labels(row).value(0), QString());
    ports.calls.clear();
    ports.answers = {1};
    button(row, QStringLiteral("取り消し"))->click();
    QCOMPARE(ports.calls.value(0).section(QStringLiteral(" | "), 0, 0),
             QStringLiteral("DIALOG t2 のペアリングを取り消しますか？"));
  }
};

ZUNOR_QT_TEST(AgentPairingServiceTest);
#include "agent_pairing_service_test.moc"
