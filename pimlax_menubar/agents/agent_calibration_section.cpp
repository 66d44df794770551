/*
 * Shows which agents can take a calibration, the prompt to paste, and buttons that copy the prompt
 * or the registration command. Everything comes in through Inputs and leaves through its
 * callbacks. The language picker and setPrompt both write the prompt box again, while the copy
 * button asks the prompt function afresh at the click, so both follow the same language and
 * configuration. Agent marks and copy labels are updated on the existing widgets where possible.
 */
#include "agents/agent_calibration_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "agents/agent_widgets.h"
#include "kit/colour_roles.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/segmented_picker.h"
#include "kit/text.h"
#include "l10n/language_preferences.h"

namespace agents {

using kit::L;
using kit::qs;

namespace {
// Shared by all sections and read at each click, so a new value counts from the next click on.
int copiedInterval = 2000;
}  // namespace

void AgentCalibrationSection::setCopiedInterval(int milliseconds) { copiedInterval = milliseconds; }

AgentCalibrationSection::AgentCalibrationSection(Inputs inputs, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      japanese_(pages::promptStartsJapanese(l10n::currentLanguagePreferences().preferredLanguages)) {
  setObjectName(QStringLiteral("AgentCalibrationSection"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* section = new kit::form::Section(L("AI エージェントでキャリブレーション"), this,
                                         kit::form::Section::Look::framed);
  outer->addWidget(section);
  auto* body = section->rows();
  body->addWidget(roleLabel(L("お使いの AI エージェント（Claude Code、Codex など）が MCP サーバー zunor "
                              "を通して条件を調べ、許可した範囲で計測します。"),
                            kit::ColourRole::secondary, true, this));
  agentRows_ = new QWidget(this);
  auto* rows = new QVBoxLayout(agentRows_);
  rows->setContentsMargins(0, 0, 0, 0);
  body->addWidget(agentRows_);
  // With no agents given yet, zero marks match zero agents and this returns without making a row;
  // the first setAgents then builds them.
  refreshAgents();

  auto* settingsRow = new QWidget(this);
  auto* settingsLine = new QHBoxLayout(settingsRow);
  settingsLine->setContentsMargins(0, 0, 0, 0);
  settingsLine->addWidget(roleLabel(L("登録と許可は「設定 › エージェント」で変更します。"),
                                    kit::ColourRole::secondary, true, settingsRow),
                          1);
  auto* open = new QPushButton(L("エージェント設定を開く…"), settingsRow);
  open->setToolTip(L("設定のエージェントタブを開きます"));
  connect(open, &QPushButton::clicked, this, [this] {
    // openSettings and copy may be left unset and are tested before use. The prompt function is
    // called without a test, here in the constructor too, so it must be given.
    if (inputs_.openSettings) inputs_.openSettings();
  });
  settingsLine->addWidget(open);
  body->addWidget(settingsRow);

  auto* picker = new kit::SegmentedPicker({QStringLiteral("English"), QStringLiteral("日本語")}, this);
  picker->setObjectName(QStringLiteral("promptLanguage"));
  picker->setAccessibleName(L("プロンプトの言語"));
  picker->setToolTip(L("エージェントに貼るプロンプトの言語を選びます。内容は同じです。"));
  picker->setCurrent(japanese_ ? 1 : 0);
  // A labelled row: the label stands on the picker's words.
  auto* pickerBox = new QWidget(this);
  auto* pickerLine = new QHBoxLayout(pickerBox);
  pickerLine->setContentsMargins(0, 0, 0, 0);
  pickerLine->addWidget(picker);
  pickerLine->addStretch(1);
  body->addWidget(new kit::LeadingLabeledContent(L("プロンプトの言語"), pickerBox, this));

  prompt_ = new QPlainTextEdit(this);
  prompt_->setObjectName(QStringLiteral("prompt"));
  prompt_->setReadOnly(true);
  prompt_->setFixedHeight(120);
  prompt_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  prompt_->setFont(monospacedCaption());
  prompt_->setAccessibleName(L("エージェントに貼るプロンプト"));
  prompt_->setPlainText(qs(inputs_.prompt(japanese_)));
  body->addWidget(prompt_);
  // The index follows the order of the picker's labels: 0 is English, 1 is Japanese.
  connect(picker, &kit::SegmentedPicker::picked, this, [this](int index) {
    japanese_ = index == 1;
    prompt_->setPlainText(qs(inputs_.prompt(japanese_)));
  });

  auto* copyRow = new QWidget(this);
  auto* copyLine = new QHBoxLayout(copyRow);
  copyLine->setContentsMargins(0, 0, 0, 0);
  // The text is a function rather than a string, so the click copies the prompt for the language
  // and configuration of that moment.
  copyLine->addWidget(copyButton(
      L("プロンプトをコピー"), [this] { return inputs_.prompt(japanese_); },
      L("この構成の条件を入れたプロンプトをコピーします。エージェントのチャットに貼ってください。")));
  auto* command = copyButton(
      L("登録コマンドをコピー"), [this] { return inputs_.command.value_or(""); },
      inputs_.command ? L("Codex / Claude Code 以外のエージェントに、stdio の MCP サーバー zunor "
                          "として登録する起動コマンド（読み取り専用）をコピーします。")
                      : L("このアプリに MCP サーバーが同梱されていないため、コマンドがありません。"));
  // Settled once: neither setAgents nor setPrompt touches the command, so the button keeps this
  // state and its help text for the section's life.
  command->setEnabled(inputs_.command.has_value());
  copyLine->addWidget(command);
  copyLine->addStretch(1);
  body->addWidget(copyRow);
  body->addWidget(roleLabel(L("プロンプトは今の Context・配置・候補生成の設定を含みます。登録コマンドは "
                              "Codex / Claude Code 以外のエージェント用です（読み取り専用）。"),
                            kit::ColourRole::secondary, true, this));
}

void AgentCalibrationSection::setAgents(std::vector<Agent> agents) {
  inputs_.agents = std::move(agents);
  refreshAgents();
}

void AgentCalibrationSection::setPrompt(std::function<std::string(bool japanese)> prompt) {
  inputs_.prompt = std::move(prompt);
  const QString text = qs(inputs_.prompt(japanese_));
  // Writing a QPlainTextEdit again drops the reader's selection and scroll position, so equal text
  // is left alone.
  if (text != prompt_->toPlainText()) prompt_->setPlainText(text);
}

// Titles are compared by position, so the same agents in another order count as different and
// rebuild the rows. With Codex and Claude shown, a new registration for Codex only changes its
// mark, while a list of Claude and Codex starts over.
void AgentCalibrationSection::refreshAgents() {
  // The same agents keep their rows: only their marks change.
  bool same = agentMarks_.size() == inputs_.agents.size();
  for (std::size_t i = 0; same && i < agentMarks_.size(); ++i)
    same = agentMarks_[i].first == inputs_.agents[i].title;
  if (same) {
    for (std::size_t i = 0; i < agentMarks_.size(); ++i) {
      const auto& agent = inputs_.agents[i];
      const auto text = pages::markText(pages::calibrationMark(agent.installed, agent.registration));
      setMark(agentMarks_[i].second, qs(text.text), qs(text.symbol), text.colour);
      // The mark's parent is its row, which carries the accessible name, so title and state are
      // read out together.
      agentMarks_[i].second->parentWidget()->setAccessibleName(qs(agent.title) + QStringLiteral(" ") +
                                                               qs(text.text));
    }
    return;
  }
  // The marks sit in the rows being cleared, so the list of pointers to them is emptied at the
  // same time.
  kit::form::clearLayout(agentRows_->layout());
  agentMarks_.clear();
  for (const auto& agent : inputs_.agents) {
    auto* row = new QWidget(agentRows_);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new QLabel(qs(agent.title), row));
    line->addStretch(1);
    const auto text = pages::markText(pages::calibrationMark(agent.installed, agent.registration));
    auto* mark = markLabel(qs(text.text), qs(text.symbol), text.colour, row);
    line->addWidget(mark);
    agentMarks_.emplace_back(agent.title, mark);
    row->setObjectName(qs("agent." + agent.title));
    row->setAccessibleName(qs(agent.title) + QStringLiteral(" ") + qs(text.text));
    agentRows_->layout()->addWidget(row);
  }
  showItems(agentRows_->layout());
}

// The title is also the key by which copied_ and the timer recognise the button, so two buttons
// with one title would both show as copied.
QPushButton* AgentCalibrationSection::copyButton(const QString& title, std::function<std::string()> text,
                                                 const QString& help) {
  auto* button = new QPushButton(title, this);
  button->setToolTip(help);
  button->setAccessibleName(title);
  copyButtons_.emplace_back(button, title);
  connect(button, &QPushButton::clicked, this, [this, title, text = std::move(text)] {
    if (inputs_.copy) inputs_.copy(qs(text()));
    copied_.clicked(kit::utf8(title));
    refreshCopyLabels();
    // The section is the timer's context object, so Qt drops the call if the section is destroyed
    // before the interval ends.
    QTimer::singleShot(copiedInterval, this, [this, title] {
      copied_.expired(kit::utf8(title));
      refreshCopyLabels();
    });
  });
  return button;
}

// All buttons are gone through because copied_ holds a single title: copying the command while the
// prompt button still reads as copied puts the prompt button's own title back.
void AgentCalibrationSection::refreshCopyLabels() {
  for (const auto& [button, title] : copyButtons_) {
    const bool done = copied_.copied == kit::utf8(title);
    kit::setButtonText(button, done ? L("コピーしました") : title);
    button->setIcon(
        done ? kit::symbolIcon(QStringLiteral("checkmark"), palette().color(QPalette::ButtonText), 14)
             : QIcon());
    kit::setDumpProperties(button, done ? QStringLiteral("checkmark") : QString(), QString());
  }
}

}  // namespace agents
