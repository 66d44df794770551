/*
 * Builds the form that registers a node from a name, an address and a certificate folder. Each
 * edit, folder choice and store change ends in refresh(), which has pages::nodesPane work out the
 * whole view from the store's state and the inputs, then applies it if it differs from the one on
 * screen. The add button hands the inputs to the store, whose changes come back by the same path.
 * The folder's full text is kept apart from the label, which shows it cut to the current width.
 */
#include "settings/node_pane.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "agents/agent_client.h"
#include "kit/colour_roles.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "store/settings_state.h"
#include "store/settings_store.h"
#include "store/status_state.h"

namespace settings {

NodesPane::NodesPane(store::SettingsStore& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      name_(new QLineEdit),
      address_(new QLineEdit),
      folder_(new kit::form::RoleLabel(kit::ColourRole::secondary)),
      status_(new kit::form::RoleLabel(kit::ColourRole::error, kit::FontRole::caption)),
      add_(new QPushButton) {
  setObjectName(QStringLiteral("NodesPane"));
  auto* section = new kit::form::Section(kit::L("ノードを追加"));

  name_->setObjectName(QStringLiteral("name"));
  name_->setPlaceholderText(QStringLiteral("ai-gpu"));
  section->addRow(new kit::LeadingLabeledContent(kit::L("名前"), name_));
  address_->setObjectName(QStringLiteral("address"));
  address_->setPlaceholderText(QStringLiteral("192.168.1.20:50443"));
  section->addRow(new kit::LeadingLabeledContent(kit::L("アドレス"), address_));

  folder_->setObjectName(QStringLiteral("bundle"));
  // With the width hint ignored, a long path cannot widen the row; the label takes what the button
  // leaves, and showFolder() cuts the text to that.
  folder_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* choose = new QPushButton;
  kit::setButtonText(choose, kit::L("選択…"));
  auto* folderRow = new QWidget;
  auto* folderLine = new QHBoxLayout(folderRow);
  folderLine->setContentsMargins(0, 0, 0, 0);
  folderLine->addWidget(folder_, 1);
  folderLine->addWidget(choose);
  section->addRow(new kit::LeadingLabeledContent(kit::L("証明書フォルダ"), folderRow));

  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  add_->setObjectName(QStringLiteral("addNode"));
  kit::setButtonText(add_, kit::L("接続を確認して追加"));
  auto* addRow = new QWidget;
  auto* addLine = new QHBoxLayout(addRow);
  addLine->setContentsMargins(0, 0, 0, 0);
  addLine->addWidget(status_, 1);
  addLine->addWidget(add_);
  section->addRow(addRow);

  auto* hint = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  hint->setWordWrap(true);
  hint->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  hint->setPlain(
      kit::L("ノードで zunor-rpc-node init --name <名前> --ip <アドレス> を実行し、tls/client-bundle/ "
             "をこの Mac にコピーして選んでください。"));
  section->addRow(hint);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->addWidget(section);
  column->addStretch(1);

  connect(name_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(address_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(choose, &QPushButton::clicked, this, [this] { chooseBundle(); });
  connect(add_, &QPushButton::clicked, this, [this] {
    // The folder is optional until one is chosen, and it is dereferenced just below. The name and
    // address are read at the click, as typed.
    if (!bundle_) return;
    store_.node(pages::addNodeArguments(kit::utf8(name_->text()), kit::utf8(address_->text()), *bundle_));
  });
  store_.onChanged(this, [this] { refresh(); });
  refresh();
}

void NodesPane::chooseBundle() {
  const auto chosen =
      ports_.chooseFolder(this, kit::qs(pages::bundleStartFolder(AgentClient::home())), kit::L("選択"));
  // Closing the chooser without a choice keeps the folder chosen before.
  if (!chosen) return;
  bundle_ = kit::utf8(*chosen);
  refresh();
}

void NodesPane::refresh() {
  pages::NodesPaneView view =
      pages::nodesPane(store_.nodeStates(), store_.nodeError(), store_.command(), kit::utf8(name_->text()),
                       kit::utf8(address_->text()), bundle_);
  // This runs on every keystroke and every store change, so an equal view leaves the widgets
  // untouched.
  if (shown_ == view) return;
  kit::form::showIf(status_, view.status.has_value());
  if (view.status) {
    status_->setRole(view.status->tone);
    status_->setPlain(kit::qs(view.status->text));
  }
  add_->setEnabled(view.addEnabled);
  // Set before showFolder(), which cuts its text from this member.
  folderText_ = kit::qs(view.folder);
  showFolder();
  // Kept last, since the move empties the view that the lines above still read.
  shown_ = std::move(view);
}

// Starts from the full text each time, so a label that grows shows more of the path again. The
// width counts as at least 40 pixels: a label 300 wide cuts at 300, one still at 0 cuts at 40
// instead of losing all its text.
void NodesPane::showFolder() {
  // One line, cut at the head so the end of the path stays visible; the whole path as a tooltip.
  const int room = std::max(folder_->width(), 40);
  folder_->setPlain(kit::elidedText(folder_->font(), folderText_, Qt::ElideLeft, room));
  kit::setPlainTooltip(folder_, folderText_);
}

void NodesPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, as when a minimised window is restored;
  // only a show made by the application itself asks the store to load.
  if (event->spontaneous()) return;
  store_.loadGPUs(false, 30);
}

// The cut depends on the label's width, so it is made again whenever the pane's size changes.
void NodesPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  showFolder();
}

}  // namespace settings
