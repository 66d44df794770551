/*
 * Shows a pairing code with its controls and the list of paired agents, both fetched by background
 * jobs. Showing the widget, a confirmed renewal and a confirmed revocation all go through run(),
 * which marks the section busy, posts a job and, when the result arrives, replaces pairing_,
 * agents_ and problem_ before calling rebuild(). rebuild() derives what is visible from those
 * fields and ends in showAgents(), which matches rows to agents by id. buildControls() has to come
 * before the first rebuild(), which uses the widgets it makes.
 */
#include "agents/mcp_pairing_section.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "agents/agent_widgets.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/middle_cut.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "pages/agent_pages.h"
#include "store/agent_jobs.h"
#include "store/models_state.h"

namespace agents {

using kit::L;
using kit::qs;

// One paired agent: its label (or id), its id and date, and "取り消し". Kept by the agent's id.
class PairedAgentRow : public QWidget {
 public:
  PairedAgentRow(const std::string& agentID, std::function<void()> revoke, QWidget* parent)
      : QWidget(parent) {
    setObjectName(qs("paired." + agentID));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    // The label is the agent's own choice, of any length: cut, so "取り消し" stays in reach.
    title_ = new kit::ElidedLabel(this);
    texts->addWidget(title_);
    detail_ = roleLabel(QString(), kit::ColourRole::secondary, true, this);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(detail_);
    line->addLayout(texts, 1);
    revoke_ = new QPushButton(L("取り消し"), this);
    kit::setDumpProperties(revoke_, QString(), kit::roleName(kit::ColourRole::destructive));
    // The row knows nothing of the section: the callback already carries the agent's id.
    connect(revoke_, &QPushButton::clicked, this, std::move(revoke));
    kit::keepWidth(revoke_);
    line->addWidget(revoke_);
  }

  // Called for new and kept rows alike on each pass of showAgents(), so it must set everything
  // that can differ between two results.
  void set(const MCPPairedAgent& agent, bool busy) {
    title_->setFullText(qs(pages::pairedAgentTitle(agent)));
    std::optional<std::string> date;
    // pairedAt counts seconds since the epoch and is shown in local time; without it the detail is
    // formed with no date.
    if (agent.pairedAt)
      date = kit::utf8(kit::numericDateTime(
          QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*agent.pairedAt)).toLocalTime()));
    const QString detail = qs(pages::pairedAgentDetail(agent, date));
    if (detail_->text() != detail) kit::setPlainText(detail_, detail);
    revoke_->setEnabled(!busy);
  }

 private:
  kit::ElidedLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  QPushButton* revoke_ = nullptr;
};

// No job starts here. Until showEvent() posts the first one, pairing_ is empty, so rebuild() shows
// the progress bar in place of the controls and hides the agents section.
MCPPairingSection::MCPPairingSection(store::AgentsStore& model, kit::Ports& ports,
                                     std::function<DaemonClient()> daemon, QWidget* parent)
    : QWidget(parent), ports_(ports), daemon_(std::move(daemon)), jobs_(new AgentJobs(model, this)) {
  setObjectName(QStringLiteral("pairing"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(18);
  auto* codeSection =
      new kit::form::Section(L("MCP（HTTP）ペアリング"), this, kit::form::Section::Look::framed);
  codeBody_ = codeSection->rows();
  layout->addWidget(codeSection);
  auto* agentsSection = new kit::form::Section(L("ペア済みの agent"), this, kit::form::Section::Look::framed);
  agentsSection_ = agentsSection;
  agentsBody_ = agentsSection->rows();
  layout->addWidget(agentsSection);
  buildControls();
  rebuild();
}

// Fetches again whenever the widget is shown, not just the first time, so the list and code are
// renewed after the user has been elsewhere. No operation is passed.
void MCPPairingSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  run(std::nullopt, nlohmann::json::object());
}

void MCPPairingSection::run(const std::optional<std::string>& op, const nlohmann::json& params) {
  // Set before rebuild() so that the renew and revoke buttons are already disabled when the job is
  // posted; the completion below clears it.
  busy_ = true;
  rebuild();
  const DaemonClient client = daemon_();
  // The job holds its own copies of the client, operation and parameters, so it touches no member
  // of the section while it runs. The second callback is the one that writes to the members.
  jobs_->post(
      [client, op, params](std::stop_token stop) {
        // Wraps the stop token as a predicate that goes along with each daemon call, so a call can
        // see a stop request.
        const auto stopped = [stop] { return stop.stop_requested(); };
        return pages::runPairing(
            [&](const std::string& name, const nlohmann::json& body) {
              return client.call(name, body, std::nullopt, std::nullopt, std::nullopt, stopped);
            },
            op, params);
      },
      [this, renewing = op == "mcp.pairing.renew"](pages::PairingContents contents) {
        // The three fields are replaced together, so nothing of an earlier result stays beside a
        // newer one. A problem from the last run disappears as soon as a result comes without one.
        pairing_ = std::move(contents.pairing);
        agents_ = std::move(contents.agents);
        problem_ = std::move(contents.problem);
        busy_ = false;
        // shown_ applies to whichever code is held, so a new code would appear in the open if the
        // old one had been revealed. It is reset after any renewal run, whatever its outcome.
        if (renewing) shown_ = false;
        rebuild();
      });
}

void MCPPairingSection::renew() {
  const int chosen = ports_.ask(this, L("ペアリングコードを更新しますか？"),
                                L("今のコードは使えなくなります（ペア済みの agent はそのまま使えます）。"),
                                {{L("コードを更新"), kit::DialogButton::Role::Default},
                                 {L("キャンセル"), kit::DialogButton::Role::Cancel}});
  // The answer is the index of the chosen button: 0 is the renewal, 1 is cancel. Any value but 0
  // leaves the code as it is.
  if (chosen == 0) run("mcp.pairing.renew", nlohmann::json::object());
}

void MCPPairingSection::revoke(const std::string& agentID) {
  const auto found = std::find_if(agents_.begin(), agents_.end(),
                                  [&](const MCPPairedAgent& agent) { return agent.agentID == agentID; });
  // The id is no longer in the current list, so there is nothing to ask about.
  if (found == agents_.end()) return;
  // A copy, not the iterator: a job result delivered while the question is open would replace
  // agents_. The copy also supplies the id below, so nothing after the question depends on the
  // clicked row.
  const MCPPairedAgent agent = *found;
  const int chosen = ports_.ask(this, L("%@ のペアリングを取り消しますか？", pages::pairedAgentName(agent)),
                                L("その agent の token はすぐに使えなくなります。"),
                                {{L("取り消し"), kit::DialogButton::Role::Destructive},
                                 {L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (chosen == 0) run("mcp.pairings.revoke", nlohmann::json{{"agent_id", agent.agentID}});
}

// Makes the lasting widgets once, with the progress bar ahead of the controls in codeBody_.
// rebuild() afterwards shows, hides and fills them, and places its temporary texts relative to
// them.
void MCPPairingSection::buildControls() {
  auto* progress = new QProgressBar(this);
  // An equal minimum and maximum of 0 makes Qt show a busy bar without a percentage.
  progress->setRange(0, 0);
  // A small busy mark: its width is also its least, or a layout squeezes it under the style's.
  progress->setFixedWidth(80);
  progress->setTextVisible(false);
  progress_ = progress;
  codeBody_->addWidget(progress_);

  controls_ = new QWidget(this);
  auto* rows = new QVBoxLayout(controls_);
  rows->setContentsMargins(0, 0, 0, 0);
  // The controls sit in a nested layout; taking the section's own spacing makes them look like
  // direct rows of it.
  rows->setSpacing(codeBody_->spacing());
  // The code, masked until asked.
  auto* codeRow = new QWidget(controls_);
  auto* codeLine = new QHBoxLayout(codeRow);
  codeLine->setContentsMargins(0, 0, 0, 0);
  code_ = new QLabel(codeRow);
  code_->setObjectName(QStringLiteral("pairingCode"));
  code_->setFont(monospacedCaption());
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  codeLine->addWidget(code_, 1);
  codeToggle_ = new QPushButton(codeRow);
  connect(codeToggle_, &QPushButton::clicked, this, [this] {
    // Just flips the flag; rebuild() writes both the code text and the button's caption from it.
    shown_ = !shown_;
    rebuild();
  });
  codeLine->addWidget(codeToggle_);
  rows->addWidget(new kit::LeadingLabeledContent(L("ペアリングコード"), codeRow, controls_));

  picker_ = new QComboBox(controls_);
  // The order fixes the indexes: 0 is Claude Code and 1 is Codex, both in the handler below and in
  // rebuild().
  picker_->addItems({QStringLiteral("Claude Code"), QStringLiteral("Codex")});
  picker_->setObjectName(QStringLiteral("pairingAgent"));
  // activated comes from the user's choice and not from setCurrentIndex(), so rebuild() can set
  // the index without calling itself again.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    agent_ = index == 1 ? MCPPairing::Agent::codex : MCPPairing::Agent::claudeCode;
    rebuild();
  });
  auto* pickerRow = new QWidget(controls_);
  auto* pickerLine = new QHBoxLayout(pickerRow);
  pickerLine->setContentsMargins(0, 0, 0, 0);
  pickerLine->addWidget(picker_);
  pickerLine->addStretch(1);
  rows->addWidget(new kit::LeadingLabeledContent(L("案内の宛先"), pickerRow, controls_));
  codexNote_ =
      roleLabel(L("Codex での登録方法は実機で未確認です。"), kit::ColourRole::warning, true, controls_);
  rows->addWidget(codexNote_);

  auto* buttons = new QWidget(controls_);
  auto* buttonLine = new QHBoxLayout(buttons);
  buttonLine->setContentsMargins(0, 0, 0, 0);
  auto* copyCode = new QPushButton(L("コードをコピー"), buttons);
  connect(copyCode, &QPushButton::clicked, this, [this] {
    // Takes the code from pairing_ rather than from the label, whose text may be masked or cut.
    if (pairing_) ports_.copyToClipboard(qs(pairing_->code));
  });
  auto* copyInstruction = new QPushButton(L("agent への案内をコピー"), buttons);
  connect(copyInstruction, &QPushButton::clicked, this, [this] {
    // Reads agent_ at the click, so the copied instruction is for the agent picked at that moment.
    if (pairing_) ports_.copyToClipboard(qs(pairing_->instruction(agent_)));
  });
  renew_ = new QPushButton(L("コードを更新"), buttons);
  connect(renew_, &QPushButton::clicked, this, [this] { renew(); });
  buttonLine->addWidget(copyCode);
  buttonLine->addWidget(copyInstruction);
  buttonLine->addStretch(1);
  buttonLine->addWidget(renew_);
  rows->addWidget(buttons);
  rows->addWidget(roleLabel(L("コードは 1 回だけ使えます。agent のチャットに案内を貼ると、agent "
                              "が自分の ID でペアリングし、その agent 専用の token を受け取ります。"),
                            kit::ColourRole::secondary, true, controls_));
  codeBody_->addWidget(controls_);
}

// Shows one of four states in the code section, tested in this order: a problem, no pairing yet
// (progress bar), pairing disabled, or the controls. For example, a result with both a problem and
// an enabled pairing shows just the problem, and the agents section is hidden with the controls.
void MCPPairingSection::rebuild() {
  const bool controls = !problem_ && pairing_ && pairing_->enabled;
  agentsSection_->setVisible(controls);
  // A text shown in place of the controls is there only while it holds.
  if (problem_ && !problemLabel_) {
    problemLabel_ = roleLabel(qs(*problem_), kit::ColourRole::secondary, false, this);
    problemLabel_->setObjectName(QStringLiteral("pairingProblem"));
    codeBody_->insertWidget(0, problemLabel_);
    problemLabel_->show();
  } else if (!problem_) {
    // Also reached when no label exists; deleting null does nothing. The pointer is cleared so
    // that a later problem makes a new label.
    delete problemLabel_;
    problemLabel_ = nullptr;
  }
  // A label kept from an earlier result takes the new problem's text; one made just above already
  // has it.
  if (problemLabel_ && problemLabel_->text() != qs(*problem_))
    kit::setPlainText(problemLabel_, qs(*problem_));
  progress_->setVisible(!problem_ && !pairing_);
  const bool off = !problem_ && pairing_ && !pairing_->enabled;
  if (off && !disabled_) {
    disabled_ = roleLabel(L("daemon で MCP（HTTP）が無効です。有効にするには daemon を "
                            "--mcp-http-port 付きで起動し直す必要があります。"),
                          kit::ColourRole::secondary, false, this);
    // The place is looked up from controls_, so the text lands directly before the controls
    // however many rows precede them.
    codeBody_->insertWidget(codeBody_->indexOf(controls_), disabled_);
    disabled_->show();
  } else if (!off) {
    delete disabled_;
    disabled_ = nullptr;
  }
  controls_->setVisible(controls);
  if (controls) {
    const QString codeText = qs(pages::pairingCodeText(pairing_->code, shown_));
    // Only the displayed text is shortened, measured in the label's own font; pairing_ keeps the
    // full code.
    code_->setText(kit::cutToWidth(code_->font(), codeText, Qt::ElideMiddle, 260));
    codeToggle_->setText(shown_ ? L("隠す") : L("表示"));
    const int index = agent_ == MCPPairing::Agent::codex ? 1 : 0;
    // agent_ holds the choice and the picker follows it; an index that already agrees is not set
    // again.
    if (picker_->currentIndex() != index) picker_->setCurrentIndex(index);
    codexNote_->setVisible(agent_ == MCPPairing::Agent::codex);
    // Of these controls, just the renewal waits for a running job. The toggle, picker and copy
    // buttons work on values already held.
    renew_->setEnabled(!busy_);
  }
  // Runs even when the agents section is hidden, so the rows still take the busy state and drop
  // agents that are gone.
  showAgents();
}

void MCPPairingSection::showAgents() {
  // An empty agents_ alone does not mean that nobody is paired: it is also empty before the first
  // answer. The note therefore needs an enabled pairing and no problem.
  const bool none = agents_.empty() && !problem_ && pairing_ && pairing_->enabled;
  if (none && !noAgents_) {
    noAgents_ = roleLabel(L("まだありません"), kit::ColourRole::secondary, false, this);
    agentsBody_->insertWidget(0, noAgents_);
    noAgents_->show();
  } else if (!none) {
    delete noAgents_;
    noAgents_ = nullptr;
  }
  // Rows by the agent's id: kept ones take the new values, in the list's order.
  std::map<std::string, PairedAgentRow*> had(rows_.begin(), rows_.end());
  std::vector<std::pair<std::string, PairedAgentRow*>> rows;
  for (const auto& agent : agents_) {
    PairedAgentRow* row = nullptr;
    if (auto found = had.find(agent.agentID); found != had.end()) {
      row = found->second;
      // What remains in the map after the loop is the rows whose agents are no longer listed. With
      // rows a, b, c and a new list c, a, d, the rows c and a are kept, d is made and b is left
      // over.
      had.erase(found);
    } else {
      // The id is captured by value, since agents_ is replaced by the next result while the row
      // may live on.
      row = new PairedAgentRow(
          agent.agentID, [this, id = agent.agentID] { revoke(id); }, this);
    }
    row->set(agent, busy_);
    rows.emplace_back(agent.agentID, row);
  }
  // Deleting a widget also takes it out of its layout.
  for (auto& [id, row] : had) delete row;
  // With the same rows in the same order the layout is left untouched. Otherwise all are taken out
  // and added again in list order: going from a, b to b, a cannot be done by appending alone.
  // removeWidget() does not delete the row, and does nothing for one not yet added.
  if (rows != rows_) {
    for (auto& [id, row] : rows) agentsBody_->removeWidget(row);
    for (auto& [id, row] : rows) {
      agentsBody_->addWidget(row);
      row->show();
    }
  }
  rows_ = std::move(rows);
}

}  // namespace agents
