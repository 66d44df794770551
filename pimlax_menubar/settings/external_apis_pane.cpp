#include "settings/external_apis_pane.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/form_kit.h"
#include "kit/ports.h"
#include "kit/row_list.h"
#include "kit/text.h"
#include "pages/settings_panes.h"
#include "settings/pane_parts.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/settings_store.h"
#include "store/status_state.h"

namespace settings {

ExternalAPIsPane::ExternalAPIsPane(store::SettingsStore& model, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), model_(model), ports_(ports) {
  setObjectName(QStringLiteral("ExternalAPIsPane"));
  auto* column = paneColumn(this);
  // A list file that cannot be read is said as such, above the entries last read.
  readError_ = tintedCaption({}, pages::ColourRole::error, this, true);
  readError_->setObjectName(QStringLiteral("apisError"));
  column->addWidget(readError_);
  // The registered entries sit in a panel as the form to add one does: one look for the pane.
  listSection_ = new kit::form::Section({}, this, kit::form::Section::Look::panel);
  list_ = new kit::RowListView(listSection_);
  list_->setObjectName(QStringLiteral("externalAPIs"));
  // A few endpoints show whole; hundreds of models scroll within the list.
  list_->setFitToRows(420);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  listSection_->rows()->addWidget(list_);
  column->addWidget(listSection_);
  connect(list_, &kit::RowListView::buttonClicked, this, [this](const QString& key, const QString& button) {
    if (button.startsWith(QLatin1String("copy:"))) {
      ports_.copyToClipboard(button.mid(5));
      return;
    }
    const QString name = key.mid(key.indexOf(QLatin1Char(':')) + 1);
    for (const auto& entry : shown_) {
      if (kit::qs(entry.check[1]) != name) continue;
      model_.externalAPI(button == QLatin1String("check") ? entry.check : entry.remove);
      return;
    }
  });

  auto* adding = new kit::form::Section({}, this, kit::form::Section::Look::panel);
  adding->setHeader(kit::L("外部 API を追加"));
  auto* fields = new QFormLayout;
  name_ = new QLineEdit;
  name_->setObjectName(QStringLiteral("name"));
  name_->setPlaceholderText(QStringLiteral("ai-gpu"));
  address_ = new QLineEdit;
  address_->setObjectName(QStringLiteral("address"));
  address_->setPlaceholderText(QStringLiteral("192.168.1.20:8080"));
  fields->addRow(kit::L("名前"), name_);
  fields->addRow(kit::L("アドレス"), address_);
  adding->rows()->addLayout(fields);
  // A name the service would refuse is refused here, with why, before anything is sent.
  nameRefusal_ = tintedCaption({}, pages::ColourRole::error, this, true);
  nameRefusal_->setObjectName(QStringLiteral("nameRefusal"));
  adding->rows()->addWidget(nameRefusal_);
  auto* addRow = new QHBoxLayout;
  error_ = tintedCaption({}, pages::ColourRole::error, this, true);
  error_->setObjectName(QStringLiteral("apiError"));
  addRow->addWidget(error_, 1);
  // The flexible space keeps the button at its own size while no error line stands beside it.
  addRow->addStretch();
  add_ = new QPushButton(kit::L("接続を確認して追加"));
  addRow->addWidget(add_);
  adding->rows()->addLayout(addRow);
  column->addWidget(adding);
  column->addWidget(
      tintedCaption(kit::L("ノードで既に動いている OpenAI 互換のサーバー (llama-server など)。zuNOR "
                           "は呼び出すだけで、起動・停止・設定の変更はしません。モデルは「名前/モデル」の ID "
                           "で、「接続」の API から使えます。"),
                    pages::ColourRole::secondary, this));

  connect(name_, &QLineEdit::textChanged, this, [this] { refreshAdding(); });
  connect(address_, &QLineEdit::textChanged, this, [this] { refreshAdding(); });
  connect(add_, &QPushButton::clicked, this, [this] {
    const std::string name = kit::utf8(name_->text());
    const std::string address = kit::utf8(address_->text());
    if (!pages::canAddExternalAPI(model_.externalAPIs(), name, address, model_.command().has_value())) return;
    model_.externalAPI(pages::addExternalAPICommand(name, address));
  });
  refreshList();
  refreshAdding();
  refreshReadError();
  model_.onChanged(this, [this](store::Changes changes) {
    if (changes.contains(store::Property::externalAPIs) || changes.contains(store::Property::command))
      refreshList();
    if (changes.contains(store::Property::apisError)) refreshReadError();
    refreshAdding();
  });
}

void ExternalAPIsPane::refreshList() {
  auto sections = pages::externalAPISections(model_.externalAPIs(), model_.command().has_value());
  if (sections == shown_ && list_->rowModel()->rowCount() > 0) return;
  std::vector<kit::ListRow> rows;
  size_t count = 0;
  for (const auto& entry : sections) count += entry.modelIDs.size() + 2;
  rows.reserve(count);
  for (const auto& entry : sections) {
    const QString name = kit::qs(entry.check[1]);
    kit::ListRow header;
    header.key = QStringLiteral("api:") + name;
    header.kind = kit::ListRow::Kind::header;
    header.title = kit::qs(entry.header);
    rows.push_back(std::move(header));
    for (const auto& id : entry.modelIDs) {
      kit::ListRow model;
      model.key = QStringLiteral("model:") + kit::qs(id);
      model.title = kit::qs(id);
      model.titleSelectable = true;
      model.buttons.push_back(kit::pushButton(QStringLiteral("copy:") + kit::qs(id), kit::L("ID をコピー")));
      rows.push_back(std::move(model));
    }
    kit::ListRow actions;
    actions.key = QStringLiteral("actions:") + name;
    actions.buttons.push_back(
        kit::pushButton(QStringLiteral("check"), kit::L("接続を確認"), entry.actionsEnabled));
    actions.buttons.push_back(
        kit::pushButton(QStringLiteral("remove"), kit::L("削除"), entry.actionsEnabled));
    rows.push_back(std::move(actions));
  }
  list_->setRows(std::move(rows));
  listSection_->setVisible(!sections.empty());
  shown_ = std::move(sections);
}

void ExternalAPIsPane::refreshReadError() {
  const auto& error = model_.apisError();
  kit::setPlainText(readError_, error ? kit::qs(*error) : QString());
  readError_->setVisible(error.has_value());
}

void ExternalAPIsPane::refreshAdding() {
  const auto refused = pages::externalAPINameRefusal(kit::utf8(name_->text()));
  kit::setPlainText(nameRefusal_, refused ? kit::qs(*refused) : QString());
  nameRefusal_->setVisible(refused.has_value());
  const auto& error = model_.apiError();
  kit::setPlainText(error_, error ? kit::qs(*error) : QString());
  error_->setVisible(error.has_value());
  add_->setEnabled(pages::canAddExternalAPI(model_.externalAPIs(), kit::utf8(name_->text()),
                                            kit::utf8(address_->text()), model_.command().has_value()));
}

}  // namespace settings
