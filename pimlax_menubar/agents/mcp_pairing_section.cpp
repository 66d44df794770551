#include "agents/mcp_pairing_section.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "agents/agent_jobs.h"
#include "agents/agent_widgets.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_styles.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "pages/agent_pages.h"

namespace agents {

using kit::L;
using kit::qs;

MCPPairingSection::MCPPairingSection(DailyModel& model, kit::Ports& ports,
                                     std::function<DaemonClient()> daemon, QWidget* parent)
    : QWidget(parent), ports_(ports), daemon_(std::move(daemon)), jobs_(new AgentJobs(model, this)) {
  setObjectName(QStringLiteral("pairing"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(18);
  auto* codeSection = new FormSection(L("MCP（HTTP）ペアリング"), this);
  codeBody_ = codeSection->body();
  layout->addWidget(codeSection);
  auto* agentsSection = new FormSection(L("ペア済みの agent"), this);
  agentsSection_ = agentsSection;
  agentsBody_ = agentsSection->body();
  layout->addWidget(agentsSection);
  rebuild();
}

void MCPPairingSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  run(std::nullopt, nlohmann::json::object());
}

void MCPPairingSection::run(const std::optional<std::string>& op, const nlohmann::json& params) {
  busy_ = true;
  rebuild();
  const DaemonClient client = daemon_();
  jobs_->post(
      [client, op, params](std::stop_token stop) {
        const auto stopped = [stop] { return stop.stop_requested(); };
        return pages::runPairing(
            [&](const std::string& name, const nlohmann::json& body) {
              return client.call(name, body, std::nullopt, std::nullopt, std::nullopt, stopped);
            },
            op, params);
      },
      [this, renewing = op == "mcp.pairing.renew"](pages::PairingContents contents) {
        pairing_ = std::move(contents.pairing);
        agents_ = std::move(contents.agents);
        problem_ = std::move(contents.problem);
        busy_ = false;
        if (renewing) shown_ = false;
        rebuild();
      });
}

void MCPPairingSection::renew() {
  const int chosen = ports_.ask(this, L("ペアリングコードを更新しますか？"),
                                L("今のコードは使えなくなります（ペア済みの agent はそのまま使えます）。"),
                                {{L("コードを更新"), kit::DialogButton::Role::Default},
                                 {L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (chosen == 0) run("mcp.pairing.renew", nlohmann::json::object());
}

void MCPPairingSection::revoke(const MCPPairedAgent& agent) {
  const int chosen = ports_.ask(this, L("%@ のペアリングを取り消しますか？", pages::pairedAgentTitle(agent)),
                                L("その agent の token はすぐに使えなくなります。"),
                                {{L("取り消し"), kit::DialogButton::Role::Destructive},
                                 {L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (chosen == 0) run("mcp.pairings.revoke", nlohmann::json{{"agent_id", agent.agentID}});
}

void MCPPairingSection::rebuild() {
  clearLayout(codeBody_);
  clearLayout(agentsBody_);
  fill();
  showItems(codeBody_);
  showItems(agentsBody_);
}

void MCPPairingSection::fill() {
  const bool controls = !problem_ && pairing_ && pairing_->enabled;
  agentsSection_->setVisible(controls);
  if (problem_) {
    auto* label = roleLabel(qs(*problem_), QStringLiteral("secondary"), false, this);
    label->setObjectName(QStringLiteral("pairingProblem"));
    codeBody_->addWidget(label);
    return;
  }
  if (!pairing_) {
    auto* progress = new QProgressBar(this);
    progress->setRange(0, 0);
    progress->setMaximumWidth(80);
    progress->setTextVisible(false);
    codeBody_->addWidget(progress);
    return;
  }
  if (!pairing_->enabled) {
    codeBody_->addWidget(roleLabel(L("daemon で MCP（HTTP）が無効です。有効にするには daemon を "
                                     "--mcp-http-port 付きで起動し直す必要があります。"),
                                   QStringLiteral("secondary"), false, this));
    return;
  }
  // The code, masked until asked.
  auto* codeRow = new QWidget(this);
  auto* codeLine = new QHBoxLayout(codeRow);
  codeLine->setContentsMargins(0, 0, 0, 0);
  auto* code = new QLabel(codeRow);
  code->setObjectName(QStringLiteral("pairingCode"));
  code->setFont(monospacedCaption());
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  const QString codeText = qs(pages::pairingCodeText(pairing_->code, shown_));
  code->setText(code->fontMetrics().elidedText(codeText, Qt::ElideMiddle, 260));
  codeLine->addWidget(code, 1);
  auto* toggle = new QPushButton(shown_ ? L("隠す") : L("表示"), codeRow);
  connect(toggle, &QPushButton::clicked, this, [this] {
    shown_ = !shown_;
    rebuild();
  });
  codeLine->addWidget(toggle);
  codeBody_->addWidget(new kit::LeadingLabeledContent(L("ペアリングコード"), codeRow, this));

  auto* picker = new QComboBox(this);
  picker->addItems({QStringLiteral("Claude Code"), QStringLiteral("Codex")});
  picker->setObjectName(QStringLiteral("pairingAgent"));
  picker->setCurrentIndex(agent_ == MCPPairing::Agent::codex ? 1 : 0);
  connect(picker, &QComboBox::activated, this, [this](int index) {
    agent_ = index == 1 ? MCPPairing::Agent::codex : MCPPairing::Agent::claudeCode;
    rebuild();
  });
  auto* pickerRow = new QWidget(this);
  auto* pickerLine = new QHBoxLayout(pickerRow);
  pickerLine->setContentsMargins(0, 0, 0, 0);
  pickerLine->addWidget(picker);
  pickerLine->addStretch(1);
  codeBody_->addWidget(new kit::LeadingLabeledContent(L("案内の宛先"), pickerRow, this));
  if (agent_ == MCPPairing::Agent::codex)
    codeBody_->addWidget(
        roleLabel(L("Codex での登録方法は実機で未確認です。"), QStringLiteral("orange"), true, this));

  auto* buttons = new QWidget(this);
  auto* buttonLine = new QHBoxLayout(buttons);
  buttonLine->setContentsMargins(0, 0, 0, 0);
  auto* copyCode = new QPushButton(L("コードをコピー"), buttons);
  connect(copyCode, &QPushButton::clicked, this, [this] { ports_.copyToClipboard(qs(pairing_->code)); });
  auto* copyInstruction = new QPushButton(L("agent への案内をコピー"), buttons);
  connect(copyInstruction, &QPushButton::clicked, this,
          [this] { ports_.copyToClipboard(qs(pairing_->instruction(agent_))); });
  auto* renewButton = new QPushButton(L("コードを更新"), buttons);
  renewButton->setEnabled(!busy_);
  connect(renewButton, &QPushButton::clicked, this, [this] { renew(); });
  buttonLine->addWidget(copyCode);
  buttonLine->addWidget(copyInstruction);
  buttonLine->addStretch(1);
  buttonLine->addWidget(renewButton);
  codeBody_->addWidget(buttons);
  codeBody_->addWidget(roleLabel(L("コードは 1 回だけ使えます。agent のチャットに案内を貼ると、agent "
                                   "が自分の ID でペアリングし、その agent 専用の token を受け取ります。"),
                                 QStringLiteral("secondary"), true, this));

  if (agents_.empty()) {
    agentsBody_->addWidget(roleLabel(L("まだありません"), QStringLiteral("secondary"), false, this));
    return;
  }
  for (const auto& agent : agents_) {
    auto* row = new QWidget(this);
    row->setObjectName(qs("paired." + agent.agentID));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    // The label is the agent's own choice, of any length: cut, so "取り消し" stays in reach.
    auto* title = new kit::ElidedLabel(qs(pages::pairedAgentTitle(agent)), row);
    texts->addWidget(title);
    std::optional<std::string> date;
    if (agent.pairedAt)
      date = kit::utf8(QLocale::system().toString(
          QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*agent.pairedAt)).toLocalTime(),
          QLocale::ShortFormat));
    auto* detail =
        roleLabel(qs(pages::pairedAgentDetail(agent, date)), QStringLiteral("secondary"), true, row);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(detail);
    line->addLayout(texts, 1);
    auto* revokeButton = new QPushButton(L("取り消し"), row);
    revokeButton->setEnabled(!busy_);
    kit::setDumpProperties(revokeButton, QString(), QStringLiteral("red"));
    connect(revokeButton, &QPushButton::clicked, this, [this, agent] { revoke(agent); });
    kit::keepWidth(revokeButton);
    line->addWidget(revokeButton);
    agentsBody_->addWidget(row);
  }
}

}  // namespace agents
