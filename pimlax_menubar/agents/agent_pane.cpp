/*
 * Lets the user register agents, choose what they may do, edit which names may write to each lane,
 * and see what agents have done. Switches and the name field edit choice_ only; a confirmed dialog
 * hands it to the agent state, whose changed signal leads back to refresh. Lane writers take a
 * separate path: they are read from and written to the owners file next to the daemon's socket,
 * and kept in owners_. The widgets are built once, and refresh sets their values from the state,
 * choice_ and owners_.
 */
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
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "l10n/text_keys.h"
#include "store/agents_state.h"
#include "store/agents_store.h"
#include "store/models_state.h"
#include "store/status_state.h"

namespace agents {

using kit::L;
using kit::qs;

namespace {

// Makes a row without margins and hands its layout back through line, so the caller can fill it.
QWidget* agentRow(QWidget* parent, QHBoxLayout*& line) {
  auto* row = new QWidget(parent);
  line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  return row;
}

}  // namespace

// One operation of the activity list; a double-click shows its log. Kept by the operation's id: a
// reload sets the new values on it.
class ActivityRow : public QWidget {
 public:
  ActivityRow(kit::Ports& ports, QWidget* parent) : QWidget(parent), ports_(ports) {
    const QFont caption = kit::font(kit::FontRole::caption);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    time_ = roleLabel(QString(), kit::ColourRole::secondary, true, this);
    // The monospaced-digit font is brought to the caption's size, so the time lines up with the
    // other columns.
    QFont digits = kit::font(kit::FontRole::monospacedDigits);
    digits.setPointSizeF(caption.pointSizeF());
    time_->setFont(digits);
    time_->setWordWrap(false);
    line->addWidget(time_);
    // A requester's name is chosen by the agent: cut to its column with "…", whole in the tooltip.
    by_ = new kit::ElidedLabel(this);
    by_->setFont(caption);
    by_->setFixedWidth(70);
    line->addWidget(by_);
    kind_ = new kit::ElidedLabel(this);
    kind_->setFont(caption);
    line->addWidget(kind_, 1);
    result_ = roleLabel(QString(), kit::ColourRole::secondary, true, this);
    result_->setWordWrap(false);
    line->addWidget(result_);
  }

  const AgentActivity& activity() const { return activity_; }

  void set(const AgentActivity& activity) {
    // shown_ marks the first call. Without it, a first activity equal to a default-constructed one
    // would return here and leave the labels unfilled.
    if (shown_ && activity == activity_) return;
    shown_ = true;
    activity_ = activity;
    // The object name follows the operation's id, and refreshActivity uses activity().id to find
    // this row again.
    setObjectName(qs("activity." + activity.id));
    QString at = QStringLiteral("—");
    if (activity.at)
      at = kit::numericDateTime(
          QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*activity.at)).toLocalTime());
    kit::setPlainText(time_, at);
    by_->setFullText(qs(pages::activityRequester(activity)));
    kind_->setFullText(qs(pages::activityKind(activity)));
    const auto outcome = pages::activityOutcome(activity);
    kit::setPlainText(result_, qs(outcome.text));
    setLabelRole(result_, outcome.colour);
    kit::setPlainTooltip(this, qs(activity.log.value_or("")));
  }

 protected:
  // The event is accepted even when there is no log, so a double-click on such a row does nothing
  // and goes no further up.
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (activity_.log) ports_.reveal(qs(*activity_.log));
    event->accept();
  }

 private:
  kit::Ports& ports_;
  AgentActivity activity_;
  bool shown_ = false;
  QLabel* time_ = nullptr;
  kit::ElidedLabel* by_ = nullptr;
  kit::ElidedLabel* kind_ = nullptr;
  QLabel* result_ = nullptr;
};

AgentPane::AgentPane(store::AgentsStore& model, kit::Ports& ports, QWidget* parent)
    : AgentPane(model, ports, {AgentClient::codex(), AgentClient::claude()}, parent) {}

AgentPane::AgentPane(store::AgentsStore& model, kit::Ports& ports, std::vector<AgentClient> clients,
                     QWidget* parent)
    : QWidget(parent), model_(model), ports_(ports), state_(new AgentState(model, std::move(clients), this)) {
  setObjectName(QStringLiteral("AgentPane"));
  lastTemplate_ = state_->templateLine();
  build();
  connect(state_, &AgentState::changed, this, [this] {
    // The changed signal also comes for news that leaves the template alone. sync overwrites
    // choice_ and the controls, so running it each time would throw away switches the user has set
    // but not yet applied; it runs only when the registered line itself differs.
    const auto templ = state_->templateLine();
    if (templ != lastTemplate_) {
      lastTemplate_ = templ;
      sync();
    }
    refresh();
  });
  model_.onChanged(this, [this] { storeChanged(); });
}

// Empty both when there is no CLI and when the CLI knows no socket.
std::optional<std::string> AgentPane::runnerSocket() const {
  if (!model_.cli()) return std::nullopt;
  return model_.cli()->daemonSocket();
}

// An empty socket string counts as no socket. Without a path, loadOwners empties the list and
// refreshOwners disables the lane rows.
std::optional<std::string> AgentPane::ownersPath() const {
  const auto socket = runnerSocket();
  if (!socket || socket->empty()) return std::nullopt;
  return LaneOwners::path(socket);
}

// Prefers the socket the CLI reports, with "operator" as the requester's name, and falls back to
// the standard client for the environment. The pairing section gets this as a callback, so the
// socket is looked up at each call rather than fixed when the pane is built.
DaemonClient agentPairingClient(const store::AgentsStore& model) {
  if (model.cli()) {
    if (const auto socket = model.cli()->daemonSocket())
      return DaemonClient(*socket, "operator", std::nullopt);
  }
  return DaemonClient::standard(model.environment());
}

void AgentPane::storeChanged() {
  // Before the first show nothing has been loaded, and showEvent will do it.
  if (!shownOnce_) return;
  const auto socket = runnerSocket();
  // lastSocket_ has two levels: the outer one says whether a socket was recorded at all, the inner
  // one whether there was any. Going from no socket to a known one therefore reloads the owners,
  // while a store change that leaves the socket as it was does not read the file again.
  if (lastSocket_ && *lastSocket_ == socket) return;
  lastSocket_ = socket;
  loadOwners();
}

void AgentPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  shownOnce_ = true;
  // Recorded before loading, so a store notification that follows with the same socket does not
  // read the owners a second time.
  lastSocket_ = runnerSocket();
  state_->load();
  loadOwners();
}

// Takes the choice from the registered line and puts it on the controls. Without a line it returns
// early, leaving the choice as the user has it.
void AgentPane::sync() {
  const auto templ = state_->templateLine();
  if (!templ) return;
  choice_ = pages::AgentChoice::of(*templ);
  // Matched to toggles_ by position, so this order must be that of the toggles table in build; a
  // permission added to one must be added at the same place in the other.
  const std::vector<bool> flags{choice_.allowCalibration, choice_.allowSettings, choice_.allowRegistration,
                                choice_.allowLoad, choice_.allowCommunity};
  for (std::size_t i = 0; i < toggles_.size(); ++i) {
    // Otherwise setChecked would emit toggled, and each switch that changes would run a full
    // refresh halfway through the update.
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

  auto* agentsSection =
      new kit::form::Section(L("エージェントからの操作（MCP）"), content, kit::form::Section::Look::framed);
  agentRows_ = agentsSection->rows();
  form->addWidget(agentsSection);
  // One row per agent for the pane's life: a reload sets its mark and its button.
  for (const auto& client : state_->clients()) {
    QHBoxLayout* line = nullptr;
    auto* row = agentRow(content, line);
    row->setObjectName(qs("agent." + client.id));
    line->addWidget(new QLabel(qs(client.title), row));
    line->addStretch(1);
    AgentRow& shown = agents_[client.id];
    shown.mark = markLabel(QString(), QString(), kit::ColourRole::secondary, row);
    line->addWidget(shown.mark);
    shown.add = new QPushButton(L("登録"), row);
    // The id is captured by copy because client is the loop's reference, while the click comes
    // long after the loop.
    connect(shown.add, &QPushButton::clicked, this, [this, id = client.id] { confirm(id); });
    line->addWidget(shown.add);
    agentRows_->addWidget(row);
  }
  server_ = new kit::LeadingLabeledContent(L("サーバー"), QString(), content);
  server_->setObjectName(QStringLiteral("server"));
  server_->text()->setFont(kit::font(kit::FontRole::caption));
  agentRows_->addWidget(server_);
  // Built along with the server line; refreshAgents shows one or the other, depending on whether
  // there is a template.
  noServer_ =
      roleLabel(kit::withWholeCommands(
                    L("このアプリには、エージェントに登録する MCP サーバーが同梱されていません。エージェン"
                      "トはサービスの MCP エンドポイントを使います：サービスを --mcp-http-port PORT "
                      "付きで起動すると有効になり（デモでは ./run.sh --mcp-http-port "
                      "8765）、エージェントは下のペアリングコード（pimlax-service call mcp.pairing.code "
                      "でも読めます）を 127.0.0.1:PORT の /pair に POST してペアリングし、受け取った token "
                      "で /mcp に要求を送ります。")),
                kit::ColourRole::secondary, true, content);
  agentRows_->addWidget(noServer_);

  form->addWidget(new MCPPairingSection(
      model_, ports_, [this] { return agentPairingClient(model_); }, content));

  auto* permissions =
      new kit::form::Section(L("エージェントに許す操作"), content, kit::form::Section::Look::framed);
  auto* body = permissions->rows();
  body->addWidget(
      new kit::LeadingLabeledContent(L("状態とキャリブレーション結果の読み取り"), L("常に許可"), content));
  struct Toggle {
    QString name;
    QString label;
    // A pointer to member lets one handler serve every switch: it names the field of choice_ that
    // the switch writes.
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
    // A switch changes only the pending choice. refresh then compares it with the registered one
    // to enable the apply button; nothing reaches the agents before confirm.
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
  // textEdited is emitted for typing but not for setText, so a name put in by sync does not come
  // back through here.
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
                                 kit::ColourRole::secondary, true, applyRow),
                       1);
  apply_ = new QPushButton(L("適用"), applyRow);
  apply_->setObjectName(QStringLiteral("apply"));
  // "apply" takes the place of a client id in confirm, so no client may have it as its id.
  connect(apply_, &QPushButton::clicked, this, [this] { confirm("apply"); });
  applyLine->addWidget(apply_);
  body->addWidget(applyRow);
  message_ = roleLabel(QString(), kit::ColourRole::secondary, true, content);
  message_->setObjectName(QStringLiteral("agentMessage"));
  body->addWidget(message_);
  form->addWidget(permissions);

  auto* owners = new kit::form::Section(L("レーンごとの書き込み権限（owners.json）"), content,
                                        kit::form::Section::Look::framed);
  ownerRows_ = owners->rows();
  form->addWidget(owners);
  buildOwners(content);

  auto* activity =
      new kit::form::Section(L("エージェントが行った操作"), content, kit::form::Section::Look::framed);
  activityRows_ = activity->rows();
  noActivity_ = roleLabel(L("記録はまだありません"), kit::ColourRole::secondary, false, content);
  activityRows_->addWidget(noActivity_);
  // The rows have a layout of their own between the empty note and the closing help text, so they
  // can be taken out and added again without moving either.
  activityList_ = new QVBoxLayout;
  activityList_->setContentsMargins(0, 0, 0, 0);
  activityList_->setSpacing(activityRows_->spacing());
  activityRows_->addLayout(activityList_);
  activityRows_->addWidget(roleLabel(L("依頼したエージェント名は、daemon "
                                       "が記録するようになってから表示されます。行をダブルクリックするとログ"
                                       "をファイルマネージャーで表示します。"),
                                     kit::ColourRole::secondary, true, content));
  form->addWidget(activity);
  form->addStretch(1);
  // Comes last because refresh touches widgets from every section, including the lane rows from
  // buildOwners.
  refresh();
}

// The lane rows stay for the pane's life: writers, the add menu and the name field change in them.
void AgentPane::buildOwners(QWidget* content) {
  ownerRows_->addWidget(
      roleLabel(L("レーンは daemon が受け持つ仕事の区分です: llm = LLM、sd = 画像生成（Stable "
                  "Diffusion）、torch = PyTorch / "
                  "ComfyUI。各レーンに並ぶ名前だけが、そのレーンへの変更（設定の保存、キャリブレーション、モ"
                  "デル登録など）を daemon に依頼できます。operator はこのアプリ（あなた）です。モデルの "
                  "Load / Unload と読み取りはこの一覧に関係なく行えます。"),
                kit::ColourRole::secondary, true, content));
  ownersErrorLabel_ = roleLabel(QString(), kit::ColourRole::error, true, content);
  ownersErrorLabel_->setObjectName(QStringLiteral("ownersError"));
  ownerRows_->addWidget(ownersErrorLabel_);
  noOwnersPath_ = roleLabel(L("daemon の接続先が未確定のため、owners.json の編集は無効です。"),
                            kit::ColourRole::secondary, true, content);
  ownerRows_->addWidget(noOwnersPath_);
  for (const auto& lane : LaneOwners::lanes()) {
    // This creates the lane's entry. refreshOwners looks it up with at, so all lanes must have
    // been built before the first refresh.
    LaneRow& shown = lanes_[lane];
    shown.row = agentRow(content, shown.line);
    shown.row->setObjectName(qs("lane." + lane));
    auto* laneName = new QLabel(qs(lane), shown.row);
    laneName->setFixedWidth(50);
    shown.line->addWidget(laneName);
    shown.none = roleLabel(L("なし（このレーンの変更は全て拒否されます）"), kit::ColourRole::secondary, false,
                           shown.row);
    shown.none->setWordWrap(false);
    shown.line->addWidget(shown.none);
    shown.line->addStretch(1);
    auto* add = new QToolButton(shown.row);
    add->setText(L("追加"));
    add->setObjectName(qs("add." + lane));
    add->setPopupMode(QToolButton::InstantPopup);
    // Filled as it opens, from the lane's writers then: a reload never rebuilds an open menu.
    auto* menu = new QMenu(add);
    connect(menu, &QMenu::aboutToShow, this, [this, lane] { fillAddMenu(lane); });
    add->setMenu(menu);
    shown.line->addWidget(add);
    ownerRows_->addWidget(shown.row);

    QHBoxLayout* fieldLine = nullptr;
    // Each lane has its own name row, but customLane_ names at most one lane, so no more than one
    // is visible.
    shown.custom = agentRow(content, fieldLine);
    fieldLine->addWidget(new QLabel(L("書き込みを許す名前（by）"), shown.custom));
    shown.field = new QLineEdit(shown.custom);
    shown.field->setObjectName(QStringLiteral("customName"));
    shown.field->setPlaceholderText(QStringLiteral("codex-astra"));
    fieldLine->addWidget(shown.field, 1);
    shown.confirmAdd = new QPushButton(L("追加"), shown.custom);
    // customName_ can be shared by the lanes because only one name row is open at a time.
    connect(shown.field, &QLineEdit::textEdited, this, [this, lane](const QString& text) {
      customName_ = text;
      lanes_[lane].confirmAdd->setEnabled(
          pages::acceptedCustomName(kit::utf8(text), writersOf(lane)).has_value());
    });
    connect(shown.confirmAdd, &QPushButton::clicked, this, [this, lane] {
      // Checked again at the click: the lane's writers may have been reloaded since the last
      // keystroke, and a name then on the list is no longer accepted.
      const auto name = pages::acceptedCustomName(kit::utf8(customName_), writersOf(lane));
      if (!name) return;
      // The name row is closed before the question is asked, so cancelling the dialog does not
      // bring it back. The accepted name lives in its own variable and does not depend on the
      // field.
      customLane_.reset();
      refresh();
      askOwnerEdit(lane, *name, true);
    });
    auto* cancel = new QPushButton(L("キャンセル"), shown.custom);
    connect(cancel, &QPushButton::clicked, this, [this] {
      customLane_.reset();
      refresh();
    });
    fieldLine->addWidget(shown.confirmAdd);
    fieldLine->addWidget(cancel);
    ownerRows_->addWidget(shown.custom);
    shown.customNote =
        roleLabel(L("英数字と . _ - だけ、64 文字まで。エージェントが --by に使う名前と同じにしてください。"),
                  kit::ColourRole::secondary, true, content);
    ownerRows_->addWidget(shown.customNote);
  }
  ownerRows_->addWidget(roleLabel(
      L("daemon は依頼の by がこの一覧にある時だけ、そのレーンの変更を受け付けます。by "
        "は自己申告なので、この一覧はこのアプリからだけ変更します。一覧はサービスのデータフォルダにある "
        "daemon/owners.json です。"),
      kit::ColourRole::secondary, true, content));
}

// A lane the file does not mention reads as a lane without writers.
std::vector<std::string> AgentPane::writersOf(const std::string& lane) const {
  const auto found = owners_.find(lane);
  return found == owners_.end() ? std::vector<std::string>{} : found->second;
}

void AgentPane::fillAddMenu(const std::string& lane) {
  // The button is found by the object name buildOwners gave it, so the two names must stay the
  // same.
  QMenu* menu = lanes_[lane].row->findChild<QToolButton*>(qs("add." + lane))->menu();
  menu->clear();
  for (const auto& known : pages::addableWriters(writersOf(lane)))
    menu->addAction(kit::forMnemonic(qs(known)), this,
                    [this, lane, known] { askOwnerEdit(lane, known, true); });
  menu->addSeparator();
  menu->addAction(L("その他の名前…"), this, [this, lane] { openCustomName(lane); });
}

void AgentPane::openCustomName(const std::string& lane) {
  // The shared name is emptied before refresh, which would otherwise write the previous name back
  // into the field. Focus comes after refresh because the row is hidden until then, and a hidden
  // field cannot take it.
  customLane_ = lane;
  customName_.clear();
  lanes_[lane].field->clear();
  refresh();
  lanes_[lane].field->setFocus();
}

// Brings all sections in line with the values held in memory. It does not read the owners file, so
// whatever changes that file must update owners_ first.
void AgentPane::refresh() {
  refreshAgents();
  const auto templ = state_->templateLine();
  apply_->setEnabled(pages::applyEnabled(templ, state_->busy(), state_->outdated(), choice_));
  message_->setVisible(state_->message().has_value());
  kit::setPlainText(message_, qs(state_->message().value_or("")));
  refreshOwners();
  refreshActivity();
}

void AgentPane::refreshAgents() {
  const auto templ = state_->templateLine();
  for (const auto& client : state_->clients()) {
    // The rows come from the same client list in build, so each id is present.
    const AgentRow& shown = agents_.at(client.id);
    const bool registered = state_->registrations().contains(client.id);
    const auto mark = pages::paneMark(client.path().has_value(), registered);
    const auto text = pages::markText(mark);
    setMark(shown.mark, qs(text.text), qs(text.symbol), text.colour);
    // The register button appears only for an agent marked unregistered. It stays disabled without
    // a template, which supplies what would be registered, or while the state is busy.
    shown.add->setVisible(mark == pages::AgentMark::unregistered);
    shown.add->setEnabled(templ && !state_->busy());
    shown.mark->parentWidget()->setAccessibleName(qs(client.title) + QStringLiteral(" ") + qs(text.text));
  }
  server_->setVisible(templ.has_value());
  noServer_->setVisible(!templ);
  if (templ) {
    // Set only when it differs, so a refresh leaves an unchanged path alone; a template without an
    // entry shows a dash.
    if (server_->text()->fullText() != qs(templ->entry().value_or("—")))
      server_->setText(qs(templ->entry().value_or("—")));
  }
}

// Takes either a client's id, for registering that one agent, or "apply", for which no single
// client is passed on. The same text picks the dialog's wording.
void AgentPane::confirm(const std::string& confirming) {
  const auto text = pages::confirmation(confirming, choice_);
  const int chosen = ports_.ask(this, qs(text.title), qs(text.message),
                                {{qs(text.button), kit::DialogButton::Role::Default},
                                 {L("キャンセル"), kit::DialogButton::Role::Cancel}});
  // The answer is the index of the button in the list above: 0 is the action, and any other value
  // leaves everything as it was.
  if (chosen != 0) return;
  state_->apply(choice_, confirming == "apply" ? std::nullopt : std::optional<std::string>(confirming));
}

// Three outcomes: no path gives an empty list without an error, a readable file replaces the list,
// and an unreadable one empties the list and sets the error. That error also disables the lane
// rows, so a file that could not be read is not edited from them.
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

// The path is worked out again here, since the socket may have changed while the dialog was open.
void AgentPane::editOwners(const std::string& lane, const std::string& writer, bool add) {
  const auto path = ownersPath();
  if (!path) return;
  auto edited = LaneOwners::edit(lane, writer, add, *path);
  if (edited) {
    // The edit returns the resulting list, so the file need not be read a second time.
    owners_ = std::move(edited).value();
    ownersError_.reset();
    refresh();
    return;
  }
  const std::string description = edited.error().text();
  // A failed edit may mean the list shown is out of date, so the file is read again. loadOwners
  // resets or replaces ownersError_, which is why the edit's own message is kept aside first; it
  // is shown only if reading worked, as a load error matters more.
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

// Removing a name normally takes one confirmation. If LaneOwners finds that the removal would lock
// the lane, the user must type the lane's name as well, and only a match leads to the edit.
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
  // typed counts only when the first button was chosen; cancelling leaves without a message.
  if (chosen != 0) return;
  if (pages::lockoutConfirmed(kit::utf8(typed), lane)) {
    editOwners(lane, writer, false);
    return;
  }
  ownersError_ = l10n::L("レーン名が一致しないため外しませんでした");
  refresh();
}

// Matches each lane's buttons to owners_, then sets the notes, the enabled state and the name row.
// Buttons are reused by name, so a refresh during other work does not replace what the user is
// pointing at.
void AgentPane::refreshOwners() {
  ownersErrorLabel_->setVisible(ownersError_.has_value());
  if (ownersError_) kit::setPlainText(ownersErrorLabel_, qs(*ownersError_));
  const auto path = ownersPath();
  noOwnersPath_->setVisible(!path);
  for (const auto& lane : LaneOwners::lanes()) {
    LaneRow& shown = lanes_.at(lane);
    const std::vector<std::string> writers = writersOf(lane);
    // Writers by name: a name that stays keeps its button, in the file's order.
    std::map<std::string, QToolButton*> had(shown.writers.begin(), shown.writers.end());
    std::vector<std::pair<std::string, QToolButton*>> buttons;
    for (const auto& writer : writers) {
      QToolButton* button = nullptr;
      if (auto found = had.find(writer); found != had.end()) {
        button = found->second;
        // Names found are taken out, so what is left in had at the end are the writers no longer
        // in the list.
        had.erase(found);
      } else {
        button = new QToolButton(shown.row);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        kit::setButtonText(button, qs(writer));
        button->setIcon(
            kit::symbolIcon(QStringLiteral("xmark.circle"), palette().color(QPalette::ButtonText), 14));
        kit::setPlainTooltip(button, L("この名前を外す"));
        kit::setDumpProperties(button, QStringLiteral("xmark.circle"), QString());
        // Lane and name are captured by copy, so the button stays right for as long as its name
        // stays in the lane, however often the list is reordered.
        connect(button, &QToolButton::clicked, this, [this, lane, writer] { removeWriter(lane, writer); });
      }
      buttons.emplace_back(writer, button);
    }
    // A removed writer's button may be the one whose click led here: out of the row now, deleted later.
    for (auto& [writer, button] : had) {
      shown.line->removeWidget(button);
      button->hide();
      button->deleteLater();
    }
    // Names, order and buttons are compared together; a row with nothing new keeps its layout. A
    // removed writer makes the lists differ, so shown.writers never keeps a button that was handed
    // to deleteLater.
    if (buttons != shown.writers) {
      for (auto& [writer, button] : buttons) shown.line->removeWidget(button);
      for (std::size_t i = 0; i < buttons.size(); ++i) {
        // Index 0 is the lane's label, so the writers start at 1. With operator and codex they go
        // to 1 and 2, ahead of the "none" label, the stretch and the add button. All buttons were
        // taken out first, so these positions hold on every pass.
        shown.line->insertWidget(int(i) + 1, buttons[i].second);
        buttons[i].second->show();
      }
      shown.writers = std::move(buttons);
    }
    shown.none->setVisible(writers.empty());
    shown.row->setEnabled(path.has_value() && !ownersError_);
    // An empty customLane_ equals no lane, so every name row is hidden.
    const bool custom = customLane_ == lane;
    shown.custom->setVisible(custom);
    shown.customNote->setVisible(custom);
    if (custom) {
      // Setting a QLineEdit moves its cursor to the end, so text that already matches is not
      // written again while the user types in the middle.
      if (shown.field->text() != customName_) shown.field->setText(customName_);
      shown.confirmAdd->setEnabled(pages::acceptedCustomName(kit::utf8(customName_), writers).has_value());
    }
  }
}

// Matches rows to the state's activity by id. If the list goes from a, b to c, a, then a keeps its
// row, c gets a new one, b's is deleted, and the two that remain are laid out again in the new
// order.
void AgentPane::refreshActivity() {
  const auto& activities = state_->activity();
  noActivity_->setVisible(activities.empty());
  // Rows by the operation's id: kept ones take the new values, in the list's order.
  std::multimap<std::string, ActivityRow*> had;
  for (ActivityRow* row : activity_) had.emplace(row->activity().id, row);
  std::vector<ActivityRow*> rows;
  for (const auto& activity : activities) {
    ActivityRow* row = nullptr;
    if (auto found = had.find(activity.id); found != had.end()) {
      row = found->second;
      had.erase(found);
    } else {
      // The pane is only the first parent: addWidget below moves the row to the widget that holds
      // the list's layout.
      row = new ActivityRow(ports_, this);
    }
    row->set(activity);
    rows.push_back(row);
  }
  // Deleting a widget also takes it out of its layout. activity_ still holds these pointers until
  // the end, but they are only compared below. New rows were made before this point, so none can
  // have the address of a deleted one and pass for it.
  for (auto& [id, row] : had) delete row;
  // The same rows in the same order need no new layout; their values were already set above.
  if (rows != activity_) {
    for (ActivityRow* row : rows) activityList_->removeWidget(row);
    for (ActivityRow* row : rows) {
      activityList_->addWidget(row);
      row->show();
    }
  }
  activity_ = std::move(rows);
}

}  // namespace agents
