/*
 * Lists the remote ComfyUI servers with their jobs and takes the details of a new one. Store data
 * and the typed ID and URL are turned into one view by refresh, which returns early if nothing
 * differs and rebuilds the server rows only when they are affected. The buttons hand their
 * commands to the store and change no row themselves; the outcome comes back through the store.
 * This class does not subscribe to the store, so its owner must call refresh after a change there.
 */
#include "settings/comfy_remote_section.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "image/image_tool.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/settings_store.h"

namespace settings {
namespace {

kit::form::RoleLabel* remoteCaption(kit::ColourRole role) {
  auto* label = new kit::form::RoleLabel(role, kit::FontRole::caption);
  label->setWordWrap(true);
  return label;
}

// The placeholder is also the accessible name, because the field has no label beside it and the
// placeholder vanishes once text is typed.
QLineEdit* remoteField(const char* name, const QString& placeholder) {
  auto* field = new QLineEdit;
  field->setObjectName(QString::fromLatin1(name));
  field->setPlaceholderText(placeholder);
  field->setAccessibleName(placeholder);
  return field;
}

// Puts two widgets side by side with equal stretch; the new row widget becomes their parent.
QWidget* pairOf(QWidget* first, QWidget* second) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(first, 1);
  line->addWidget(second, 1);
  return row;
}

}  // namespace

// The initialisers depend on the order of declaration in the class: servers_ must come before
// serverRows_, whose layout is built on it.
RemoteComfySection::RemoteComfySection(store::SettingsStore& store, QWidget* parent)
    : QWidget(parent),
      store_(store),
      section_(new kit::form::Section(kit::L("リモート ComfyUI サーバー"))),
      missing_(remoteCaption(kit::ColourRole::secondary)),
      error_(remoteCaption(kit::ColourRole::error)),
      empty_(remoteCaption(kit::ColourRole::secondary)),
      servers_(new QWidget),
      serverRows_(new QVBoxLayout(servers_)),
      fields_(new QWidget),
      newId_(remoteField("newId", kit::L("ID (例: lan1)"))),
      newUrl_(remoteField("newUrl", QStringLiteral("URL (http://host:8188)"))),
      newName_(remoteField("newName", kit::L("表示名 (任意)"))),
      newAuthEnv_(remoteField("newAuthEnv", kit::L("認証環境変数名 (任意)"))),
      buttons_(new QWidget),
      refresh_(new QPushButton),
      add_(new QPushButton) {
  setObjectName(QStringLiteral("RemoteComfySection"));
  serverRows_->setContentsMargins(0, 0, 0, 0);
  serverRows_->setSpacing(8);
  section_->addRow(missing_);
  section_->addRow(error_);
  section_->addRow(empty_);
  section_->addRow(servers_);

  auto* fieldRows = new QVBoxLayout(fields_);
  fieldRows->setContentsMargins(0, 0, 0, 0);
  fieldRows->setSpacing(6);
  fieldRows->addWidget(pairOf(newId_, newUrl_));
  fieldRows->addWidget(pairOf(newName_, newAuthEnv_));
  section_->addRow(fields_);

  refresh_->setObjectName(QStringLiteral("remoteRefresh"));
  kit::setButtonText(refresh_, kit::L("更新"));
  add_->setObjectName(QStringLiteral("remoteAdd"));
  kit::setButtonText(add_, kit::L("追加"));
  auto* line = new QHBoxLayout(buttons_);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(refresh_);
  line->addStretch(1);
  line->addWidget(add_);
  section_->addRow(buttons_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(section_);

  // Whether a server can be added depends on the typed text, so each edit works out the view
  // again. Only the ID and URL are read there; an edit of the other two fields normally ends at
  // the comparison.
  for (QLineEdit* field : {newId_, newUrl_, newName_, newAuthEnv_})
    connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
  // The busy state is asked for again at the click, since the button's enabled state is only as
  // fresh as the last refresh.
  connect(refresh_, &QPushButton::clicked, this, [this] {
    if (!store_.remoteComfyBusy()) store_.loadRemoteComfy();
  });
  connect(add_, &QPushButton::clicked, this, [this] { add(); });
  refresh();
}

// The view is compared as a whole first and then in parts, so that typing can switch the add
// button without rebuilding the server rows.
void RemoteComfySection::refresh() {
  const bool tool = store_.remoteComfyTool().has_value();
  pages::RemoteSectionView view =
      pages::remoteSection(tool, store_.remoteComfyError(), store_.remoteComfyServers(),
                           store_.remoteComfyBusy(), kit::utf8(newId_->text()), kit::utf8(newUrl_->text()));
  if (shown_ == view) return;
  kit::form::showIf(missing_, view.missingTool.has_value());
  if (view.missingTool) missing_->setPlain(kit::qs(*view.missingTool));
  kit::form::showIf(error_, view.error.has_value());
  if (view.error) error_->setPlain(kit::qs(*view.error));
  kit::form::showIf(empty_, view.empty.has_value());
  if (view.empty) empty_->setPlain(kit::qs(*view.empty));
  // The enabled state belongs to this test because the remove and cancel buttons get it only when
  // they are built. When a command starts, the list may be the same but its buttons must still be
  // made anew.
  if (!shown_ || shown_->servers != view.servers || shown_->buttonsEnabled != view.buttonsEnabled)
    rebuildServers(view);
  // The holder is hidden with an empty list too, so that it takes no row beside the text for that
  // case.
  kit::form::showIf(servers_, !view.missingTool && !view.servers.empty());
  kit::form::showIf(fields_, !view.missingTool);
  kit::form::showIf(buttons_, !view.missingTool);
  refresh_->setEnabled(view.buttonsEnabled);
  add_->setEnabled(view.addEnabled);
  // Kept until the end because the test for a rebuild needs the previous view.
  shown_ = std::move(view);
}

// Throws away all rows and builds them again from the view. Nothing in a row survives this, so
// state that must last has to live in the store or in the fields below.
void RemoteComfySection::rebuildServers(const pages::RemoteSectionView& view) {
  // takeAt gives up ownership of the layout item, and deleting the item does not delete its
  // widget, so both are deleted. Deleting the block takes its labels and buttons with it.
  while (QLayoutItem* item = serverRows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& server : view.servers) {
    auto* block = new QWidget;
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 2, 0, 2);
    lines->setSpacing(4);

    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    // A long server name or ID is cut: the state and "削除" stay in reach.
    auto* name = new kit::form::ElidedRoleLabel(kit::ColourRole::primary);
    name->setFont(kit::font(kit::FontRole::body, QFont::Medium));
    name->setFullText(kit::qs(server.name));
    auto* id = new kit::form::ElidedRoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
    id->setFullText(kit::qs(server.idText));
    auto* state = new kit::form::RoleLabel(server.stateTone, kit::FontRole::caption);
    state->setPlain(kit::qs(server.state));
    auto* removeButton = new QPushButton;
    removeButton->setObjectName(kit::qs("remove:" + server.id));
    kit::setButtonText(removeButton, kit::L("削除"));
    removeButton->setEnabled(view.buttonsEnabled);
    // The ID is copied into the handler: server refers into the view passed in, which the row
    // outlives as a separate object.
    connect(removeButton, &QPushButton::clicked, this,
            [this, serverId = server.id] { this->remove(serverId); });
    // Spare width is shared three to one between name and ID; the state and the button get no
    // stretch.
    head->addWidget(name, 3);
    head->addWidget(id, 1);
    head->addWidget(state);
    kit::keepWidth(removeButton);
    head->addWidget(removeButton);
    lines->addLayout(head);

    auto* url = new kit::form::ElidedRoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
    url->setElideMode(Qt::ElideMiddle);
    url->setFullText(kit::qs(server.url));
    lines->addWidget(url);
    if (server.error) {
      auto* error = remoteCaption(kit::ColourRole::error);
      error->setPlain(kit::qs(*server.error));
      lines->addWidget(error);
    }
    for (const auto& job : server.jobs) {
      auto* row = new QHBoxLayout;
      auto* text = new kit::form::RoleLabel(kit::ColourRole::primary, kit::FontRole::caption);
      // Takes the monospaced family but the caption's point size, so that job lines match the
      // small text around them.
      QFont mono = kit::font(kit::FontRole::monospaced);
      mono.setPointSizeF(kit::font(kit::FontRole::caption).pointSizeF());
      text->setFont(mono);
      text->setPlain(kit::qs(job.text));
      auto* cancelButton = new QPushButton;
      // Holds both IDs, since a job ID alone need not be unique across servers: job "7" on "lan1"
      // gives "cancel:lan1:7".
      cancelButton->setObjectName(kit::qs("cancel:" + server.id + ":" + job.id));
      kit::setButtonText(cancelButton, kit::L("取消"));
      cancelButton->setEnabled(view.buttonsEnabled);
      // Both IDs are copied for the same reason as in the remove handler above.
      connect(cancelButton, &QPushButton::clicked, this,
              [this, serverId = server.id, jobId = job.id] { cancel(serverId, jobId); });
      row->addWidget(text);
      row->addStretch(1);
      row->addWidget(cancelButton);
      lines->addLayout(row);
    }
    serverRows_->addWidget(block);
  }
}

void RemoteComfySection::remove(const std::string& id) {
  // A click that arrives while a command runs or after the runner vanished does nothing.
  if (store_.remoteComfyBusy()) return;
  // The tool is fetched at the moment of use and passed on, so the command runs with the one known
  // now and not the one known when the row was built.
  if (auto tool = store_.remoteComfyTool())
    store_.runRemoteComfyMutation(*tool, image_tool::remoteRemove(id));
}

// Guarded like remove: nothing is sent while the store is busy or when no tool is known.
void RemoteComfySection::cancel(const std::string& id, const std::string& job) {
  if (store_.remoteComfyBusy()) return;
  if (auto tool = store_.remoteComfyTool())
    store_.runRemoteComfyMutation(*tool, image_tool::remoteCancel(id, job));
}

// Makes no check of its own on the typed text; refresh sets whether the button can be pressed.
void RemoteComfySection::add() {
  // The texts are copied out before the fields are cleared. Clearing a field that held text emits
  // textChanged, so refresh runs again and brings the add button in line with the emptied fields.
  store_.addRemoteComfy(kit::utf8(newId_->text()), kit::utf8(newUrl_->text()), kit::utf8(newName_->text()),
                        kit::utf8(newAuthEnv_->text()));
  // Emptied whatever the command's outcome: a failure shows as the section's error line.
  for (QLineEdit* field : {newId_, newUrl_, newName_, newAuthEnv_}) field->clear();
}

}  // namespace settings
