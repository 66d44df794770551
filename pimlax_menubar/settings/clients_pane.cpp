/*
 * Shows what a client program needs to connect to the API: the port, base URL and model ID, and
 * blocks of text to copy. The fixed widgets are built once; after that a store signal runs
 * storeChanged and then refresh, which rewrites them from the store. A port the user commits waits
 * in port_, outside the store, until it is saved through the button or dropped because the runner
 * changed. The text blocks are handled apart by refreshBlocks, which compares them with
 * shownBlocks_ and rebuilds the sections only when it has to.
 */
#include "settings/clients_pane.h"

#include <QSignalBlocker>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "agents/agent_settings_section.h"
#include "kit/bottom_panel.h"
#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/port_field.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "kit/text_lines.h"
#include "pages/settings_panes.h"
#include "settings/pane_parts.h"
#include "store/agents_state.h"
#include "store/agents_store.h"
#include "store/models_state.h"
#include "store/status_state.h"

namespace settings {

// The current runner is noted at construction, so the first store signal does not pass for a
// change of runner and discard a port already typed.
ClientsPane::ClientsPane(store::AgentsStore& model, kit::Ports& ports, QWidget* parent)
    : QWidget(parent),
      model_(model),
      ports_(ports),
      lastNative_(model.nativeRuntime()),
      lastCLI_(model.cli()) {
  setObjectName(QStringLiteral("ClientsPane"));
  auto* column = paneColumn(this);
  auto copy = [this](const QString& text) { ports_.copyToClipboard(text); };

  auto* api = new kit::form::Section({}, this, kit::form::Section::Look::panel);
  api_ = api;
  api->setHeader(kit::L("OpenAI 互換 API（OpenCode・Hermes・DeepSeek harness など）"));
  // The port's field and what follows it, as the labelled rows below: one left edge for the fields.
  auto* portContent = new QWidget;
  auto* portRow = new QHBoxLayout(portContent);
  portRow->setContentsMargins(0, 0, 0, 0);
  portRow->setSpacing(12);
  field_ = new kit::PortField;
  portRow->addWidget(field_);
  save_ = new QPushButton(kit::L("保存"));
  portRow->addWidget(save_);
  auto* divider = new kit::Divider;
  divider->setFixedHeight(16);
  portRow->addWidget(divider);
  portRow->addWidget(new QLabel(QStringLiteral("Base URL")));
  baseURL_ = new QLabel;
  baseURL_->setObjectName(QStringLiteral("baseURL"));
  baseURL_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  kit::tintLabel(baseURL_, pages::ColourRole::secondary, this);
  portRow->addWidget(baseURL_);
  auto* copyURL = new QPushButton(kit::L("コピー"));
  copyURL->setObjectName(QStringLiteral("copyBaseURL"));
  connect(copyURL, &QPushButton::clicked, this, [this, copy] {
    // The store is read at the click and not when the button is built, so the copied URL is the
    // current one; without client settings nothing is copied.
    if (const auto& clients = model_.clients()) copy(kit::qs(clients->baseURL));
  });
  portRow->addWidget(copyURL);
  portRow->addStretch(1);
  api->rows()->addWidget(new kit::LeadingLabeledContent(kit::L("ポート"), portContent));
  portNote_ = tintedCaption({}, pages::ColourRole::secondary, this);
  api->rows()->addWidget(portNote_);
  runningAPI_ = tintedCaption({}, pages::ColourRole::warning, this);
  api->rows()->addWidget(runningAPI_);
  auto* idRow = new QWidget;
  auto* idLine = new QHBoxLayout(idRow);
  idLine->setContentsMargins(0, 0, 0, 0);
  modelID_ = new QLabel;
  modelID_->setFont(kit::font(kit::FontRole::monospaced));
  modelID_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  idLine->addWidget(modelID_);
  auto* copyID = new QPushButton(kit::L("コピー"));
  copyID->setObjectName(QStringLiteral("copyModelID"));
  connect(copyID, &QPushButton::clicked, this, [this, copy] {
    if (const auto& clients = model_.clients()) copy(kit::qs(clients->model));
  });
  idLine->addWidget(copyID);
  idLine->addStretch(1);
  api->rows()->addWidget(new kit::LeadingLabeledContent(kit::L("モデル ID"), idRow));
  modelCaption_ = tintedCaption({}, pages::ColourRole::secondary, this);
  api->rows()->addWidget(modelCaption_);
  api->rows()->addWidget(
      new kit::LeadingLabeledContent(QStringLiteral("API key"), kit::L("不要（任意の値で可）")));
  note_ = tintedCaption({}, pages::ColourRole::secondary, this);
  api->rows()->addWidget(note_);
  column->addWidget(api);
  // Right under the port row it is about: at the foot of the snippets a failed save would be
  // scrolled out of sight. Without client settings it is all the pane shows.
  portError_ = tintedCaption({}, pages::ColourRole::error, this, true);
  portError_->setObjectName(QStringLiteral("portError"));
  column->addWidget(portError_);

  agentSection_ = new agents::AgentSettingsSection(
      model_.agentSettings(), [copy](const std::string& text) { copy(kit::qs(text)); }, this);
  column->addWidget(agentSection_);
  blocksHolder_ = new QWidget(this);
  blocks_ = new QVBoxLayout(blocksHolder_);
  blocks_->setContentsMargins(0, 0, 0, 0);
  blocks_->setSpacing(14);
  column->addWidget(blocksHolder_);

  loading_ = new QLabel(kit::L("接続情報を読み込み中…"), this);
  kit::tintLabel(loading_, pages::ColourRole::secondary, this);
  column->addWidget(loading_);

  // A committed port is only noted here. refresh then works the row out again with it, which
  // decides whether the field and the save button are enabled.
  connect(field_, &kit::PortField::committed, this, [this](std::int64_t port) {
    port_ = port;
    refresh();
  });
  connect(save_, &QPushButton::clicked, this, [this] {
    if (port_) model_.setPort(*port_, 30);
  });
  // The pane is filled once by hand, since the subscription that follows reports only later
  // changes.
  refresh();
  model_.onChanged(this, [this] { storeChanged(); });
}

void ClientsPane::storeChanged() {
  // The runner is no published property: it is compared at every signal of the store.
  if (model_.nativeRuntime() != lastNative_ || model_.cli() != lastCLI_) {
    lastNative_ = model_.nativeRuntime();
    lastCLI_ = model_.cli();
    // The typed port was meant for the previous runner, so it is dropped before refresh works out
    // the row for the new one.
    port_.reset();
    // Taking the focus away would otherwise commit the discarded text again.
    const QSignalBlocker quiet(field_);
    field_->clearFocus();
    field_->setModified(false);
  }
  refresh();
}

// Visibility is settled first, for all states: without client settings the sections are hidden and
// only the loading text or the port error can show.
void ClientsPane::refresh() {
  const auto& clients = model_.clients();
  api_->setVisible(clients.has_value());
  agentSection_->setVisible(clients.has_value());
  blocksHolder_->setVisible(clients.has_value());
  const auto loading = pages::clientsLoadingText(clients.has_value(), model_.portError().has_value());
  loading_->setVisible(loading.has_value());
  const auto& error = model_.portError();
  kit::setPlainText(portError_, error ? kit::qs(*error) : QString());
  portError_->setVisible(error.has_value());
  // The rest reads the client settings, so it stops here without them; the hidden widgets keep
  // their earlier texts.
  if (!clients) return;

  std::optional<std::string> running;
  if (const auto& status = model_.status()) running = status->api;
  // The typed port, the save in progress and the API reported as running are weighed in this one
  // call; the lines after it only copy the result into the widgets.
  const auto row = pages::clientsPortRow(*clients, port_, model_.nativeRuntime().has_value(),
                                         model_.savingPort(), running);
  field_->setPort(row.shown);
  field_->setEnabled(row.fieldEnabled);
  save_->setEnabled(row.saveEnabled);
  kit::setPlainText(baseURL_, kit::qs(clients->baseURL));
  kit::setPlainText(portNote_, kit::qs(row.note));
  kit::setPlainText(runningAPI_, row.runningAPI ? kit::qs(*row.runningAPI) : QString());
  runningAPI_->setVisible(row.runningAPI.has_value());
  kit::setPlainText(modelID_, kit::qs(clients->model));
  kit::setPlainText(modelCaption_, kit::qs(pages::clientsModelCaption(clients->model)));
  kit::setPlainText(note_, kit::qs(clients->note));
  agentSection_->setRecommendation(model_.agentSettings());
  refreshBlocks();
}

// Dereferences the client settings unchecked, so it may be called only when they are present, as
// refresh ensures by returning early.
void ClientsPane::refreshBlocks() {
  const auto& clients = *model_.clients();
  const auto recommendation = model_.agentSettings();
  const std::string opencode = clients.opencodeConfiguration(recommendation);
  const auto snippets = clients.connectionSnippets(recommendation);
  // A flat list of everything displayed: OpenCode text, variables, then title, text and footer for
  // each snippet. Two snippets make 2 + 6 = 8 entries, with their texts at 3 and 6, which is why
  // the loops below start at 3 and step by 3.
  std::vector<std::string> shown{opencode, clients.env};
  for (const auto& entry : snippets) {
    shown.push_back(entry.title);
    shown.push_back(entry.text);
    shown.push_back(pages::snippetFooter(entry));
  }
  if (shownBlocks_ == shown) return;
  // The same blocks under the same titles: only a text that changed is written again (the
  // variables may run to thousands of lines).
  auto shape = [](std::vector<std::string> blocks) {
    // Works on a copy, since the list is passed by value. Blanking the texts leaves titles and
    // footers to compare: {a, b, title, text, footer} becomes {"", "", title, "", footer}.
    blocks[0].clear();
    blocks[1].clear();
    for (size_t i = 3; i < blocks.size(); i += 3) blocks[i].clear();
    return blocks;
  };
  if (shownBlocks_ && shownBlocks_->size() == shown.size() && shape(*shownBlocks_) == shape(shown)) {
    // The areas go as the sections do: opencode, the snippets, the variables.
    std::vector<size_t> texts{0};
    // The list order differs from the screen order, because the variables are second in the list
    // but last on screen. With two snippets this gives 0, 3, 6, 1, so areas_[1] shows shown[3] and
    // areas_[3] shows shown[1].
    for (size_t i = 3; i < shown.size(); i += 3) texts.push_back(i);
    texts.push_back(1);
    for (size_t at = 0; at < texts.size() && at < areas_.size(); ++at)
      if ((*shownBlocks_)[texts[at]] != shown[texts[at]]) areas_[at]->setText(kit::qs(shown[texts[at]]));
    shownBlocks_ = shown;
    return;
  }
  shownBlocks_ = shown;
  // areas_ holds plain pointers into the sections about to be cleared, so it is emptied with them;
  // snippet() fills it again as the new sections are built.
  areas_.clear();
  kit::form::clearLayout(blocks_);
  auto addSection = [this](const QString& header, const QString& text, const QString& footer) {
    auto* section = new kit::form::Section({}, nullptr, kit::form::Section::Look::panel);
    section->setObjectName(QStringLiteral("snippetSection"));
    section->setHeader(header);
    section->rows()->addWidget(snippet(text));
    // An empty footer adds no row. A footer that changes later leads to a full rebuild, because no
    // pointer to its caption is kept.
    if (!footer.isEmpty())
      section->rows()->addWidget(tintedCaption(footer, pages::ColourRole::secondary, this));
    blocks_->addWidget(section);
  };
  // The order of these calls fixes the order of areas_ and has to match the index list used above
  // for updating texts in place.
  addSection(kit::L("OpenCode（opencode.json の provider）"), kit::qs(opencode), {});
  for (const auto& entry : snippets)
    addSection(kit::qs(entry.title), kit::qs(entry.text), kit::qs(pages::snippetFooter(entry)));
  addSection(kit::L("環境変数（OpenAI 互換クライアント共通）"), kit::qs(clients.env), {});
}

// Besides making the block it appends the block's text area to areas_, so it must run once for
// each section, in screen order.
QWidget* ClientsPane::snippet(const QString& text) {
  QWidget* block = snippetBlock(text, [this](const QString& copied) { ports_.copyToClipboard(copied); });
  areas_.push_back(block->findChild<kit::TextLines*>());
  return block;
}

// The field loses its focus while the widgets below this one are torn down: its commit must
// not reach a pane that is already half destroyed.
ClientsPane::~ClientsPane() { field_->disconnect(this); }

}  // namespace settings
