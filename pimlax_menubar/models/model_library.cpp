#include "models/model_library.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "forms/form_section.h"
#include "kit/link_button.h"
#include "kit/opacity.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "models/model_rows.h"
#include "pages/model_library.h"
#include "store/daily_model.h"

namespace models {

namespace {

QWidget* libraryColumn(const pages::LibraryFolder& folder, DailyModel& store, QWidget* parent) {
  auto* column = new QWidget(parent);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(10, 0, 10, 0);
  stack->setSpacing(6);

  auto* header = new QWidget(column);
  auto* headerLine = new QHBoxLayout(header);
  headerLine->setContentsMargins(4, 0, 4, 0);
  headerLine->addWidget(
      look::roleSymbol(QStringLiteral("folder"), "secondary", kit::FontRole::headline, header));
  auto* name = new QLabel(header);
  kit::setPlainText(name, kit::qs(folder.source));
  name->setFont(kit::font(kit::FontRole::headline));
  headerLine->addWidget(name);
  headerLine->addStretch(1);
  auto* count = new QLabel(header);
  count->setObjectName(QStringLiteral("count"));
  kit::setPlainText(count, kit::qs(folder.count));
  count->setFont(kit::font(kit::FontRole::monospacedDigits));
  kit::setPlainTooltip(count, kit::L("対応モデル数 / GGUF 数"));
  headerLine->addWidget(count);
  stack->addWidget(header);

  auto* section = new FormSection(column);
  section->header()->hide();
  for (const auto& file : folder.files) {
    auto* row = look::rowButton(kit::qs(file.title), section);
    row->layout()->addWidget(look::titleStack(kit::qs(file.title), kit::qs(file.subtitle), row));
    static_cast<QHBoxLayout*>(row->layout())->addStretch(1);
    row->layout()->addWidget(
        file.supported ? look::roleText(kit::L("登録…"), "accent", kit::FontRole::caption, row)
                       : look::roleText(kit::L("非対応"), "secondary", kit::FontRole::caption, row));
    row->setEnabled(file.supported);
    if (!file.supported) kit::setOpacity(row, 0.5);
    const std::string id = file.id;
    QObject::connect(row, &QPushButton::clicked, row, [&store, id] { store.setSelection(id); });
    section->rows()->addWidget(row);
  }
  if (folder.files.empty())
    section->rows()->addWidget(
        look::roleText(kit::L("未登録のモデルはありません"), "secondary", kit::FontRole::body, section));
  stack->addWidget(section);
  stack->addStretch(1);
  return column;
}

}  // namespace

ModelLibrary::ModelLibrary(DailyModel& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports) {
  setObjectName(QStringLiteral("ModelLibrary"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  auto* bar = new QWidget(this);
  auto* barLine = new QHBoxLayout(bar);
  barLine->setContentsMargins(20, 12, 20, 8);
  search_ = new QLineEdit(bar);
  search_->setObjectName(QStringLiteral("search"));
  search_->setMaximumWidth(280);
  search_->setClearButtonEnabled(false);
  barLine->addWidget(search_);
  barLine->addStretch(1);
  auto* link = new kit::LinkButton(bar);
  link->setObjectName(QStringLiteral("folderSettings"));
  settingsLink_ = link;
  barLine->addWidget(link);
  column_->addWidget(bar);

  // The window shows whichever pane it showed last.
  connect(link, &QPushButton::clicked, this, [this] { ports_.openSettings(QString()); });
  connect(search_, &QLineEdit::textChanged, this, [this] { rebuild(); });
  connect(&store_, &DailyModel::changed, this, [this] { rebuild(); });
  retranslate();
  rebuild();
}

QString ModelLibrary::search() const { return search_->text(); }

void ModelLibrary::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    retranslate();
    rebuild();
  } else if (event->type() == QEvent::PaletteChange && body_) {
    look::retintRoles(body_);
  }
}

void ModelLibrary::retranslate() {
  search_->setPlaceholderText(kit::L("モデルを検索"));
  static_cast<kit::LinkButton*>(settingsLink_)->setLinkText(kit::L("モデルフォルダを設定…"));
}

void ModelLibrary::rebuild() {
  const auto folders = pages::libraryFolders(store_.rows(), search_->text().toStdString());
  if (body_) {
    body_->hide();
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  if (folders.empty()) {
    auto* line = new QVBoxLayout(body_);
    auto* empty = look::roleText(kit::L("モデルフォルダがありません。設定で追加します。"), "secondary",
                                 kit::FontRole::body, body_);
    empty->setAlignment(Qt::AlignCenter);
    line->addWidget(empty, 1);
  } else {
    auto* row = new QHBoxLayout(body_);
    row->setContentsMargins(10, 8, 10, 12);
    row->setSpacing(0);
    for (const auto& folder : folders) row->addWidget(libraryColumn(folder, store_, body_), 1, Qt::AlignTop);
  }
  column_->addWidget(body_, 1);
  body_->show();
}

}  // namespace models
