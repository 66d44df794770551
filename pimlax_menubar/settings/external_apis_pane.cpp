#include "settings/external_apis_pane.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "forms/form_section.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "pages/settings_panes.h"
#include "settings/pane_parts.h"

namespace settings {

ExternalAPIsPane::ExternalAPIsPane(DailyModel& model, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), model_(model), ports_(ports) {
  setObjectName(QStringLiteral("ExternalAPIsPane"));
  auto* column = paneColumn(this);
  auto* listHolder = new QWidget(this);
  list_ = new QVBoxLayout(listHolder);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(14);
  column->addWidget(listHolder);

  auto* adding = new FormSection(this);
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
  auto* addRow = new QHBoxLayout;
  error_ = tintedCaption({}, pages::Tint::red, this, true);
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
                    pages::Tint::secondary, this));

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
  connect(&model_, &DailyModel::changed, this, [this](DailyModel::Changes changes) {
    if (changes.contains(DailyModel::Property::externalAPIs) ||
        changes.contains(DailyModel::Property::command))
      refreshList();
    refreshAdding();
  });
}

void ExternalAPIsPane::refreshList() {
  auto sections = pages::externalAPISections(model_.externalAPIs(), model_.command().has_value());
  if (shown_ == sections) return;
  shown_ = sections;
  clearLayout(list_);
  for (const auto& entry : sections) {
    auto* section = new FormSection;
    section->setObjectName(QStringLiteral("externalAPI"));
    section->setHeader(kit::qs(entry.header));
    for (const auto& id : entry.modelIDs) {
      auto* row = new QHBoxLayout;
      auto* label = new QLabel;
      kit::setPlainText(label, kit::qs(id));
      label->setTextInteractionFlags(Qt::TextSelectableByMouse);
      row->addWidget(label, 1);
      auto* copy = new QPushButton(kit::L("ID をコピー"));
      const QString text = kit::qs(id);
      connect(copy, &QPushButton::clicked, this, [this, text] { ports_.copyToClipboard(text); });
      row->addWidget(copy);
      section->rows()->addLayout(row);
    }
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* check = new QPushButton(kit::L("接続を確認"));
    auto* remove = new QPushButton(kit::L("削除"));
    check->setEnabled(entry.actionsEnabled);
    remove->setEnabled(entry.actionsEnabled);
    connect(check, &QPushButton::clicked, this, [this, words = entry.check] { model_.externalAPI(words); });
    connect(remove, &QPushButton::clicked, this, [this, words = entry.remove] { model_.externalAPI(words); });
    actions->addWidget(check);
    actions->addWidget(remove);
    section->rows()->addLayout(actions);
    list_->addWidget(section);
  }
}

void ExternalAPIsPane::refreshAdding() {
  const auto& error = model_.apiError();
  kit::setPlainText(error_, error ? kit::qs(*error) : QString());
  error_->setVisible(error.has_value());
  add_->setEnabled(pages::canAddExternalAPI(model_.externalAPIs(), kit::utf8(name_->text()),
                                            kit::utf8(address_->text()), model_.command().has_value()));
}

}  // namespace settings
