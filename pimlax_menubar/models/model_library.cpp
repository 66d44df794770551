#include "models/model_library.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <set>

#include "forms/form_section.h"
#include "kit/link_button.h"
#include "kit/opacity.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "models/model_rows.h"
#include "pages/model_library.h"
#include "store/daily_model.h"

namespace models {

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
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("libraryScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column_->addWidget(scroll_, 1);

  connect(search_, &QLineEdit::textChanged, this, [this] { update(); });
  connect(&store_, &DailyModel::changed, this, [this](DailyModel::Changes changes) {
    // The columns are made of the model rows alone.
    if (changes.contains(DailyModel::Property::rows)) update();
  });
  retranslate();
  update(true);
}

QString ModelLibrary::search() const { return search_->text(); }

void ModelLibrary::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    retranslate();
    update(true);
  } else if (event->type() == QEvent::PaletteChange && scroll_->widget()) {
    look::retintRoles(scroll_->widget());
  }
}

void ModelLibrary::retranslate() {
  search_->setPlaceholderText(kit::L("モデルを検索"));
  static_cast<kit::LinkButton*>(settingsLink_)->setLinkText(kit::L("モデルフォルダを設定…"));
}

QPushButton* ModelLibrary::fileRow(const pages::LibraryFile& file, QWidget* parent) {
  auto* row = look::rowButton(kit::qs(file.title), parent);
  // The title block takes the row's width; the mark keeps its own.
  static_cast<QHBoxLayout*>(row->layout())
      ->addWidget(look::titleStack(kit::qs(file.title), kit::qs(file.subtitle), row), 1);
  row->layout()->addWidget(file.supported
                               ? look::roleText(kit::L("登録…"), "accent", kit::FontRole::caption, row)
                               : look::roleText(kit::L("非対応"), "secondary", kit::FontRole::caption, row));
  row->setEnabled(file.supported);
  if (!file.supported) kit::setOpacity(row, 0.5);
  const std::string id = file.id;
  QObject::connect(row, &QPushButton::clicked, row, [this, id] { store_.setSelection(id); });
  return row;
}

ModelLibrary::Column ModelLibrary::makeColumn(const std::string& source) {
  Column made;
  auto* column = new QWidget;
  made.widget = column;
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(10, 0, 10, 0);
  stack->setSpacing(6);

  auto* header = new QWidget(column);
  auto* headerLine = new QHBoxLayout(header);
  headerLine->setContentsMargins(4, 0, 4, 0);
  headerLine->addWidget(
      look::roleSymbol(QStringLiteral("folder"), "secondary", kit::FontRole::headline, header));
  auto* name = new QLabel(header);
  kit::setPlainText(name, kit::qs(source));
  name->setFont(kit::font(kit::FontRole::headline));
  headerLine->addWidget(name);
  headerLine->addStretch(1);
  made.count = new QLabel(header);
  made.count->setObjectName(QStringLiteral("count"));
  made.count->setFont(kit::font(kit::FontRole::monospacedDigits));
  kit::setPlainTooltip(made.count, kit::L("対応モデル数 / GGUF 数"));
  headerLine->addWidget(made.count);
  stack->addWidget(header);

  made.section = new FormSection(column);
  made.section->header()->hide();
  made.empty =
      look::roleText(kit::L("未登録のモデルはありません"), "secondary", kit::FontRole::body, made.section);
  made.section->rows()->addWidget(made.empty);
  stack->addWidget(made.section);
  stack->addStretch(1);
  return made;
}

void ModelLibrary::syncColumn(Column& column, const pages::LibraryFolder& all,
                              const pages::LibraryFolder& found) {
  if (all.files != column.files) {
    std::map<std::string, const pages::LibraryFile*> old;
    for (const auto& file : column.files) old[file.id] = &file;
    std::map<std::string, QPushButton*> next;
    QVBoxLayout* rows = column.section->rows();
    int at = 0;
    for (const auto& file : all.files) {
      QPushButton* row = nullptr;
      if (auto kept = column.rows.find(file.id); kept != column.rows.end() && *old[file.id] == file) {
        row = kept->second;
        column.rows.erase(kept);
      } else {
        row = fileRow(file, column.section);
      }
      next.emplace(file.id, row);
      if (rows->indexOf(row) != at) {
        if (const int was = rows->indexOf(row); was >= 0) delete rows->takeAt(was);
        rows->insertWidget(at, row);
      }
      ++at;
    }
    for (auto& [id, row] : column.rows) {
      rows->removeWidget(row);
      delete row;
    }
    column.rows = std::move(next);
    column.files = all.files;
    // The children follow the rows' order, as keyboard focus and accessibility read them.
    for (const auto& file : all.files) column.rows.at(file.id)->raise();
    column.empty->raise();
  }
  // The search shows and hides rows; it makes none.
  std::set<std::string> shown;
  for (const auto& file : found.files) shown.insert(file.id);
  for (auto& [id, row] : column.rows) row->setVisible(shown.count(id) > 0);
  column.empty->setVisible(found.files.empty());
  kit::setPlainText(column.count, kit::qs(found.count));
}

void ModelLibrary::update(bool fresh) {
  const std::string search = search_->text().toStdString();
  auto all = pages::libraryFolders(store_.rows(), "");
  auto found = search.empty() ? all : pages::libraryFolders(store_.rows(), search);
  if (!fresh && drawn_ && all == all_ && found == found_) return;

  bool sameFolders = !fresh && drawn_ && all.size() == all_.size();
  for (size_t i = 0; sameFolders && i < all.size(); ++i) sameFolders = all[i].source == all_[i].source;
  if (!sameFolders) {
    // Other folders: the columns are made again (rare: the folder list changed).
    columns_.clear();
    delete scroll_->takeWidget();
    auto* body = new QWidget;
    if (all.empty()) {
      auto* line = new QVBoxLayout(body);
      auto* empty = look::roleText(kit::L("モデルフォルダがありません。設定で追加します。"), "secondary",
                                   kit::FontRole::body, body);
      empty->setAlignment(Qt::AlignCenter);
      line->addWidget(empty, 1);
    } else {
      auto* row = new QHBoxLayout(body);
      row->setContentsMargins(10, 8, 10, 12);
      row->setSpacing(0);
      for (const auto& folder : all) {
        columns_.push_back(makeColumn(folder.source));
        // The columns share the width alike.
        columns_.back().widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(columns_.back().widget, 1, Qt::AlignTop);
      }
    }
    scroll_->setWidget(body);
  }
  for (size_t i = 0; i < columns_.size(); ++i) syncColumn(columns_[i], all[i], found[i]);
  all_ = std::move(all);
  found_ = std::move(found);
  drawn_ = true;
}

}  // namespace models
