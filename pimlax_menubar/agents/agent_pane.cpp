#include "agents/agent_pane.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "agents/agent_state.h"
#include "agents/agent_widgets.h"
#include "agents/mcp_pairing_section.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "l10n/text_keys.h"
#include "store/daily_model.h"

namespace agents {

using kit::L;
using kit::qs;

namespace {

const QString paneSecondary = QStringLiteral("secondary");

// One operation of the activity list; a double-click shows its log.
class ActivityRow : public QWidget {
 public:
  ActivityRow(kit::Ports& ports, std::optional<std::string> log, QWidget* parent)
      : QWidget(parent), ports_(ports), log_(std::move(log)) {}

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (log_) ports_.reveal(qs(*log_));
    event->accept();
  }

 private:
  kit::Ports& ports_;
  std::optional<std::string> log_;
};

QWidget* agentRow(QWidget* parent, QHBoxLayout*& line) {
  auto* row = new QWidget(parent);
  line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  return row;
}

}  // namespace

AgentPane::AgentPane(DailyModel& model, kit::Ports& ports, QWidget* parent)
    : AgentPane(model, ports, {AgentClient::codex(), AgentClient::claude()}, parent) {}

AgentPane::AgentPane(DailyModel& model, kit::Ports& ports, std::vector<AgentClient> clients, QWidget* parent)
    : QWidget(parent), model_(model), ports_(ports), state_(new AgentState(model, std::move(clients), this)) {
  setObjectName(QStringLiteral("AgentPane"));
  lastTemplate_ = state_->templateLine();
  build();
  connect(state_, &AgentState::changed, this, [this] {
    const auto templ = state_->templateLine();
    if (templ != lastTemplate_) {
      lastTemplate_ = templ;
      sync();
    }
    refresh();
  });
  connect(&model_, &DailyModel::changed, this, [this] { storeChanged(); });
}

std::optional<std::string> AgentPane::runnerSocket() const {
  if (!model_.cli()) return std::nullopt;
  return model_.cli()->daemonSocket();
}

std::optional<std::string> AgentPane::ownersPath() const {
  const auto socket = runnerSocket();
  if (!socket || socket->empty()) return std::nullopt;
  return LaneOwners::path(socket);
}

DaemonClient agentPairingClient(const DailyModel& model) {
  if (model.cli()) {
    if (const auto socket = model.cli()->daemonSocket())
      return DaemonClient(*socket, "operator", std::nullopt);
  }
  return DaemonClient::standard(model.environment());
}

void AgentPane::storeChanged() {
  if (!shownOnce_) return;
  const auto socket = runnerSocket();
  if (lastSocket_ && *lastSocket_ == socket) return;
  lastSocket_ = socket;
  loadOwners();
}

void AgentPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  shownOnce_ = true;
  lastSocket_ = runnerSocket();
  state_->load();
  loadOwners();
}

void AgentPane::sync() {
  const auto templ = state_->templateLine();
  if (!templ) return;
  choice_ = pages::AgentChoice::of(*templ);
  const std::vector<bool> flags{choice_.allowCalibration, choice_.allowSettings, choice_.allowRegistration,
                                choice_.allowLoad, choice_.allowCommunity};
  for (std::size_t i = 0; i < toggles_.size(); ++i) {
    const QSignalBlocker block(toggles_[i]);
    toggles_[i]->setChecked(flags[i]);
  }
  const QSignalBlocker block(by_);
  by_->setText(qs(choice_.by));
  refresh();
}

void AgentPane::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  auto* form = new QVBoxLayout(content);
  form->setContentsMargins(20, 16, 20, 16);
  form->setSpacing(18);
  scroll->setWidget(content);

  auto* agentsSection = new FormSection(L("エージェントからの操作（MCP）"), content);
  agentRows_ = agentsSection->body();
  form->addWidget(agentsSection);

  form->addWidget(new MCPPairingSection(
      model_, ports_, [this] { return agentPairingClient(model_); }, content));

  auto* permissions = new FormSection(L("エージェントに許す操作"), content);
  auto* body = permissions->body();
  body->addWidget(
      new kit::LeadingLabeledContent(L("状態とキャリブレーション結果の読み取り"), L("常に許可"), content));
  struct Toggle {
    QString name;
    QString label;
    bool pages::AgentChoice::*flag;
  };
  const std::vector<Toggle> toggles{
      {QStringLiteral("allowCalibration"), L("キャリブレーションの実行（GPU にモデルを載せて計測）"),
       &pages::AgentChoice::allowCalibration},
      {QStringLiteral("allowSettings"), L("計測したプロファイルの採用（次回の Load から）"),
       &pages::AgentChoice::allowSettings},
      {QStringLiteral("allowRegistration"),
       L("モデルの登録（ファイルを一覧に加えるだけで、Load はしません）"),
       &pages::AgentChoice::allowRegistration},
      {QStringLiteral("allowLoad"),
       L("モデルの Load と取り出し（保存済みの設定か構成で GPU に載せ、取り出します）"),
       &pages::AgentChoice::allowLoad},
      {QStringLiteral("allowCommunity"), L(l10n::communityKeys().search),
       &pages::AgentChoice::allowCommunity},
  };
  for (const auto& t : toggles) {
    auto* toggle = new kit::TrailingSwitch(t.label, content);
    toggle->setObjectName(t.name);
    connect(toggle, &kit::TrailingSwitch::toggled, this, [this, flag = t.flag](bool on) {
      choice_.*flag = on;
      refresh();
    });
    toggles_.push_back(toggle);
    body->addWidget(toggle);
  }
  by_ = new QLineEdit(content);
  by_->setObjectName(QStringLiteral("by"));
  by_->setPlaceholderText(QStringLiteral("codex"));
  connect(by_, &QLineEdit::textEdited, this, [this](const QString& text) {
    choice_.by = kit::utf8(text);
    refresh();
  });
  auto* byRow = new QWidget(content);
  auto* byLine = new QHBoxLayout(byRow);
  byLine->setContentsMargins(0, 0, 0, 0);
  byLine->addWidget(new QLabel(L("記録する操作者名（--by）"), byRow));
  byLine->addStretch(1);
  by_->setMinimumWidth(200);
  byLine->addWidget(by_);
  body->addWidget(byRow);
  QHBoxLayout* applyLine = nullptr;
  auto* applyRow = agentRow(content, applyLine);
  applyLine->addWidget(roleLabel(L("変更すると登録をし直します。エージェント側で MCP の再接続が必要です。"),
                                 paneSecondary, true, applyRow),
                       1);
  apply_ = new QPushButton(L("適用"), applyRow);
  apply_->setObjectName(QStringLiteral("apply"));
  connect(apply_, &QPushButton::clicked, this, [this] { confirm("apply"); });
  applyLine->addWidget(apply_);
  body->addWidget(applyRow);
  message_ = roleLabel(QString(), paneSecondary, true, content);
  message_->setObjectName(QStringLiteral("agentMessage"));
  body->addWidget(message_);
  form->addWidget(permissions);

  auto* owners = new FormSection(L("レーンごとの書き込み権限（owners.json）"), content);
  ownerRows_ = owners->body();
  form->addWidget(owners);

  auto* activity = new FormSection(L("エージェントが行った操作"), content);
  activityRows_ = activity->body();
  form->addWidget(activity);
  form->addStretch(1);
  refresh();
}

void AgentPane::refresh() {
  refreshAgents();
  const auto templ = state_->templateLine();
  apply_->setEnabled(pages::applyEnabled(templ, state_->busy(), state_->outdated(), choice_));
  message_->setVisible(state_->message().has_value());
  kit::setPlainText(message_, qs(state_->message().value_or("")));
  refreshOwners();
  refreshActivity();
  for (QLayout* rows : {static_cast<QLayout*>(agentRows_), static_cast<QLayout*>(ownerRows_),
                        static_cast<QLayout*>(activityRows_)})
    showItems(rows);
}

void AgentPane::refreshAgents() {
  clearLayout(agentRows_);
  const auto templ = state_->templateLine();
  for (const auto& client : state_->clients()) {
    QHBoxLayout* line = nullptr;
    auto* row = agentRow(this, line);
    row->setObjectName(qs("agent." + client.id));
    line->addWidget(new QLabel(qs(client.title), row));
    line->addStretch(1);
    const bool registered = state_->registrations().contains(client.id);
    const auto mark = pages::paneMark(client.path().has_value(), registered);
    const auto text = pages::markText(mark);
    line->addWidget(markLabel(qs(text.text), qs(text.symbol), qs(text.colour), row));
    if (mark == pages::AgentMark::unregistered) {
      auto* add = new QPushButton(L("登録"), row);
      add->setEnabled(templ && !state_->busy());
      connect(add, &QPushButton::clicked, this, [this, id = client.id] { confirm(id); });
      line->addWidget(add);
    }
    row->setAccessibleName(qs(client.title) + QStringLiteral(" ") + qs(text.text));
    agentRows_->addWidget(row);
  }
  if (templ) {
    auto* server = new kit::LeadingLabeledContent(L("サーバー"), qs(templ->entry().value_or("—")), this);
    server->setObjectName(QStringLiteral("server"));
    server->text()->setFont(kit::font(kit::FontRole::caption));
    agentRows_->addWidget(server);
  } else {
    agentRows_->addWidget(roleLabel(L("このアプリに MCP サーバーが同梱されていません（package-pimlax-app.sh "
                                      "で作り直してください）。どのエージェントにも登録されていません。"),
                                    paneSecondary, true, this));
  }
}

void AgentPane::confirm(const std::string& confirming) {
  const auto text = pages::confirmation(confirming, choice_);
  const int chosen = ports_.ask(this, qs(text.title), qs(text.message),
                                {{qs(text.button), kit::DialogButton::Role::Default},
                                 {L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (chosen != 0) return;
  state_->apply(choice_, confirming == "apply" ? std::nullopt : std::optional<std::string>(confirming));
}

void AgentPane::loadOwners() {
  const auto path = ownersPath();
  if (!path) {
    owners_.clear();
    ownersError_.reset();
  } else if (auto loaded = LaneOwners::load(*path)) {
    owners_ = std::move(loaded).value();
    ownersError_.reset();
  } else {
    owners_.clear();
    ownersError_ = l10n::L("owners.json を読めません。壊れたファイルは編集しません: %@", *path);
  }
  refresh();
}

void AgentPane::editOwners(const std::string& lane, const std::string& writer, bool add) {
  const auto path = ownersPath();
  if (!path) return;
  auto edited = LaneOwners::edit(lane, writer, add, *path);
  if (edited) {
    owners_ = std::move(edited).value();
    ownersError_.reset();
    refresh();
    return;
  }
  const std::string description = edited.error().text();
  loadOwners();
  if (!ownersError_) ownersError_ = description;
  refresh();
}

void AgentPane::askOwnerEdit(const std::string& lane, const std::string& writer, bool add) {
  const auto text = pages::ownerEditText(lane, writer, add);
  const int chosen = ports_.ask(this, qs(text.title), qs(text.message),
                                {{qs(text.button), text.destructive ? kit::DialogButton::Role::Destructive
                                                                    : kit::DialogButton::Role::Default},
                                 {L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (chosen == 0) editOwners(lane, writer, add);
}

void AgentPane::removeWriter(const std::string& lane, const std::string& writer) {
  const auto found = owners_.find(lane);
  const std::vector<std::string> writers =
      found == owners_.end() ? std::vector<std::string>{} : found->second;
  if (!LaneOwners::removalLocksLane(writers, writer)) {
    askOwnerEdit(lane, writer, false);
    return;
  }
  const auto text = pages::lockoutText(lane, writer);
  QString typed;
  const int chosen = ports_.askText(this, qs(text.title), qs(text.message), L("レーン名"),
                                    QStringLiteral("typedLane"), typed,
                                    {{L("外す"), kit::DialogButton::Role::Destructive},
                                     {L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (chosen != 0) return;
  if (pages::lockoutConfirmed(kit::utf8(typed), lane)) {
    editOwners(lane, writer, false);
    return;
  }
  ownersError_ = l10n::L("レーン名が一致しないため外しませんでした");
  refresh();
}

void AgentPane::refreshOwners() {
  clearLayout(ownerRows_);
  ownerRows_->addWidget(
      roleLabel(L("レーンは daemon が受け持つ仕事の区分です: llm = LLM、sd = 画像生成（Stable "
                  "Diffusion）、torch = PyTorch / "
                  "ComfyUI。各レーンに並ぶ名前だけが、そのレーンへの変更（設定の保存、キャリブレーション、モ"
                  "デル登録など）を daemon に依頼できます。operator はこのアプリ（あなた）です。モデルの "
                  "Load / Unload と読み取りはこの一覧に関係なく行えます。"),
                paneSecondary, true, this));
  if (ownersError_) {
    auto* error = roleLabel(qs(*ownersError_), QStringLiteral("red"), true, this);
    error->setObjectName(QStringLiteral("ownersError"));
    ownerRows_->addWidget(error);
  }
  const auto path = ownersPath();
  if (!path)
    ownerRows_->addWidget(roleLabel(L("daemon の接続先が未確定のため、owners.json の編集は無効です。"),
                                    paneSecondary, true, this));
  for (const auto& lane : LaneOwners::lanes()) {
    const auto found = owners_.find(lane);
    const std::vector<std::string> writers =
        found == owners_.end() ? std::vector<std::string>{} : found->second;
    QHBoxLayout* line = nullptr;
    auto* row = agentRow(this, line);
    row->setObjectName(qs("lane." + lane));
    auto* laneName = new QLabel(qs(lane), row);
    laneName->setFixedWidth(50);
    line->addWidget(laneName);
    for (const auto& writer : writers) {
      auto* button = new QToolButton(row);
      button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
      kit::setButtonText(button, qs(writer));
      button->setIcon(
          kit::symbolIcon(QStringLiteral("xmark.circle"), palette().color(QPalette::ButtonText), 14));
      kit::setPlainTooltip(button, L("この名前を外す"));
      kit::setDumpProperties(button, QStringLiteral("xmark.circle"), QString());
      connect(button, &QToolButton::clicked, this, [this, lane, writer] { removeWriter(lane, writer); });
      line->addWidget(button);
    }
    if (writers.empty()) {
      auto* none = roleLabel(L("なし（このレーンの変更は全て拒否されます）"), paneSecondary, false, row);
      none->setWordWrap(false);
      line->addWidget(none);
    }
    line->addStretch(1);
    auto* add = new QToolButton(row);
    add->setText(L("追加"));
    add->setObjectName(qs("add." + lane));
    add->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(add);
    for (const auto& known : pages::addableWriters(writers))
      menu->addAction(kit::forMnemonic(qs(known)), this,
                      [this, lane, known] { askOwnerEdit(lane, known, true); });
    menu->addSeparator();
    menu->addAction(L("その他の名前…"), this, [this, lane] {
      customLane_ = lane;
      customName_.clear();
      refresh();
    });
    add->setMenu(menu);
    line->addWidget(add);
    row->setEnabled(path.has_value() && !ownersError_);
    ownerRows_->addWidget(row);

    if (customLane_ != lane) continue;
    QHBoxLayout* fieldLine = nullptr;
    auto* fieldRow = agentRow(this, fieldLine);
    fieldLine->addWidget(new QLabel(L("書き込みを許す名前（by）"), fieldRow));
    auto* field = new QLineEdit(customName_, fieldRow);
    field->setObjectName(QStringLiteral("customName"));
    field->setPlaceholderText(QStringLiteral("codex-astra"));
    fieldLine->addWidget(field, 1);
    auto* confirmAdd = new QPushButton(L("追加"), fieldRow);
    confirmAdd->setEnabled(pages::acceptedCustomName(kit::utf8(customName_), writers).has_value());
    connect(field, &QLineEdit::textEdited, this, [this, confirmAdd, writers](const QString& text) {
      customName_ = text;
      confirmAdd->setEnabled(pages::acceptedCustomName(kit::utf8(text), writers).has_value());
    });
    connect(confirmAdd, &QPushButton::clicked, this, [this, lane, writers] {
      const auto name = pages::acceptedCustomName(kit::utf8(customName_), writers);
      if (!name) return;
      customLane_.reset();
      refresh();
      askOwnerEdit(lane, *name, true);
    });
    auto* cancel = new QPushButton(L("キャンセル"), fieldRow);
    connect(cancel, &QPushButton::clicked, this, [this] {
      customLane_.reset();
      refresh();
    });
    fieldLine->addWidget(confirmAdd);
    fieldLine->addWidget(cancel);
    ownerRows_->addWidget(fieldRow);
    ownerRows_->addWidget(
        roleLabel(L("英数字と . _ - だけ、64 文字まで。エージェントが --by に使う名前と同じにしてください。"),
                  paneSecondary, true, this));
  }
  ownerRows_->addWidget(
      roleLabel(L("daemon は依頼の by がこの一覧にある時だけ、そのレーンの変更を受け付けます。by "
                  "は自己申告なので、この一覧はこのアプリからだけ変更します。詳しくは "
                  "docs/specs/zunor-lane-owners.md。"),
                paneSecondary, true, this));
}

void AgentPane::refreshActivity() {
  clearLayout(activityRows_);
  if (state_->activity().empty())
    activityRows_->addWidget(roleLabel(L("記録はまだありません"), paneSecondary, false, this));
  const QFont caption = kit::font(kit::FontRole::caption);
  for (const auto& activity : state_->activity()) {
    auto* row = new ActivityRow(ports_, activity.log, this);
    row->setObjectName(qs("activity." + activity.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    QString at = QStringLiteral("—");
    if (activity.at)
      at = QLocale::system().toString(
          QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*activity.at)).toLocalTime(),
          QLocale::ShortFormat);
    auto* time = roleLabel(at, paneSecondary, true, row);
    QFont digits = kit::font(kit::FontRole::monospacedDigits);
    digits.setPointSizeF(caption.pointSizeF());
    time->setFont(digits);
    time->setWordWrap(false);
    line->addWidget(time);
    // A requester's name is chosen by the agent: cut to its column with "…", whole in the tooltip.
    auto* by = new kit::ElidedLabel(qs(pages::activityRequester(activity)), row);
    by->setFont(caption);
    by->setFixedWidth(70);
    line->addWidget(by);
    auto* kind = new kit::ElidedLabel(qs(pages::activityKind(activity)), row);
    kind->setFont(caption);
    line->addWidget(kind, 1);
    const auto outcome = pages::activityOutcome(activity);
    auto* result = roleLabel(qs(outcome.text), qs(outcome.colour), true, row);
    result->setWordWrap(false);
    line->addWidget(result);
    kit::setPlainTooltip(row, qs(activity.log.value_or("")));
    activityRows_->addWidget(row);
  }
  activityRows_->addWidget(roleLabel(
      L("依頼したエージェント名は、daemon "
        "が記録するようになってから表示されます。行をダブルクリックするとログを Finder で開きます。"),
      paneSecondary, true, this));
}

}  // namespace agents
