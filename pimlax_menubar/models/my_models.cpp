#include "models/my_models.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "forms/form_section.h"
#include "kit/link_button.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "models/model_rows.h"
#include "pages/my_models.h"
#include "store/daily_model.h"

namespace models {

namespace {

QPushButton* myModelsButton(const QString& text, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(parent);
  kit::setButtonText(button, text);
  button->setObjectName(name);
  return button;
}

}  // namespace

MyModels::MyModels(DailyModel& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports) {
  setObjectName(QStringLiteral("MyModels"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  connect(&store_, &DailyModel::changed, this, [this] { rebuild(); });
  rebuild();
}

void MyModels::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) rebuild();
  if (event->type() == QEvent::PaletteChange && body_) look::retintRoles(body_);
}

void MyModels::rebuild() {
  if (body_) {
    body_->hide();
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  auto* form = new QVBoxLayout(body_);
  form->setContentsMargins(20, 16, 20, 16);
  form->setSpacing(16);

  auto* mine = new FormSection(body_);
  mine->setHeader(kit::L("マイモデル"));
  const auto lines = pages::registeredModelLines(
      store_.rows(), [this](const std::string& id) { return store_.isRunning(id); },
      [this](const std::string& id) { return store_.isLoading(id); });
  for (const auto& line : lines) {
    auto* row = new QWidget(mine);
    // Named by the model so that a step can press "m1/構成を作る".
    row->setObjectName(kit::qs(line.id));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(look::roleSymbol(kit::qs(line.symbol), line.role, kit::FontRole::caption, row));
    layout->addWidget(look::titleStack(kit::qs(line.title), kit::qs(line.subtitle), row), 1);
    if (line.unverified)
      layout->addWidget(look::roleText(kit::L("未検証"), "orange", kit::FontRole::caption2, row));
    auto* details = myModelsButton(kit::L("詳細"), QStringLiteral("details"), row);
    const std::string id = line.id;
    connect(details, &QPushButton::clicked, this, [this, id] { store_.setSelection(id); });
    layout->addWidget(details);
    if (line.makesConfiguration) {
      auto* make = myModelsButton(kit::L("構成を作る"), QStringLiteral("newConfig"), row);
      connect(make, &QPushButton::clicked, this, [this, id] { store_.newConfig(id, std::nullopt); });
      layout->addWidget(make);
    }
    mine->rows()->addWidget(row);
  }
  auto* library = new kit::LinkButton(mine);
  library->setLinkText(kit::L("モデルライブラリから登録…"));
  connect(library, &QPushButton::clicked, this, [this] { store_.setSelection(std::string("◆library")); });
  mine->rows()->addWidget(library, 0, Qt::AlignLeft);
  form->addWidget(mine);

  if (!store_.externalAPIs().empty()) {
    auto* external = new FormSection(body_);
    external->setHeader(kit::L("外部 API"));
    for (const auto& line : pages::externalModelLines(store_.externalAPIs())) {
      auto* row = new QWidget(external);
      row->setObjectName(QStringLiteral("external:") + kit::qs(line.id));
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(8);
      layout->addWidget(
          look::roleSymbol(QStringLiteral("server.rack"), "secondary", kit::FontRole::caption, row));
      layout->addWidget(look::titleStack(kit::qs(line.id), kit::qs(line.baseURL), row), 1);
      auto* copy = myModelsButton(kit::L("ID をコピー"), QStringLiteral("copy:") + kit::qs(line.id), row);
      const QString id = kit::qs(line.id);
      connect(copy, &QPushButton::clicked, this, [this, id] { ports_.copyToClipboard(id); });
      layout->addWidget(copy);
      external->rows()->addWidget(row);
    }
    form->addWidget(external);
  }
  form->addStretch(1);
  column_->addWidget(body_);
  body_->show();
}

}  // namespace models
