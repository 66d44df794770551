#include "models/model_library.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/elided_label.h"
#include "kit/form_kit.h"
#include "kit/link_button.h"
#include "kit/middle_cut.h"
#include "kit/ports.h"
#include "kit/row_list.h"
#include "kit/text.h"
#include "pages/model_library.h"
#include "store/models_state.h"
#include "store/models_store.h"
#include "store/settings_state.h"

namespace models {

ModelLibrary::ModelLibrary(store::ModelsStore& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports) {
  setObjectName(QStringLiteral("ModelLibrary"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  auto* bar = new QWidget(this);
  auto* barLine = new QHBoxLayout(bar);
  barLine->setContentsMargins(16, 12, 16, 8);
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

  connect(search_, &QLineEdit::textChanged, this, [this] { redraw(false, true); });
  store_.onChanged(this, [this](store::Changes changes) {
    // The columns are made of the model rows; the folder list only says why there are none.
    if (changes.contains(store::Property::rows)) {
      redraw();
    } else if (changes.any({store::Property::folders, store::Property::folderListError}) && all_.empty()) {
      redraw(true);
    }
  });
  retranslate();
  redraw(true);
}

QString ModelLibrary::search() const { return search_->text(); }

void ModelLibrary::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    retranslate();
    redraw(true);
  }
}

void ModelLibrary::retranslate() {
  search_->setPlaceholderText(kit::L("モデルを検索"));
  static_cast<kit::LinkButton*>(settingsLink_)->setLinkText(kit::L("モデルフォルダを設定…"));
}

namespace {

kit::ListRow libraryRow(const pages::LibraryFile& file, const QString& registers,
                        const QString& unsupported) {
  kit::ListRow row;
  row.key = kit::qs(file.id);
  row.title = kit::qs(file.title);
  row.subtitle = kit::qs(file.subtitle);
  row.mark = file.supported ? registers : unsupported;
  // "Register…" is a link, drawn as the folder settings' link beside it.
  row.markRole = file.supported ? kit::ColourRole::link : kit::ColourRole::secondary;
  row.enabled = file.supported;
  row.pickable = true;
  return row;
}

}  // namespace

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
  headerLine->addWidget(new kit::form::RoleSymbol(QStringLiteral("folder"), kit::ColourRole::secondary,
                                                  kit::FontRole::headline, header));
  auto* name = new kit::ElidedLabel(kit::qs(source), header);
  name->setFont(kit::font(kit::FontRole::headline));
  headerLine->addWidget(name, 1);
  made.count = new QLabel(header);
  made.count->setObjectName(QStringLiteral("count"));
  made.count->setFont(kit::font(kit::FontRole::monospacedDigits));
  kit::setPlainTooltip(made.count, kit::L("対応モデル数 / GGUF 数"));
  headerLine->addWidget(made.count);
  stack->addWidget(header);

  made.list = new kit::RowListView(column);
  made.list->setObjectName(QStringLiteral("files"));
  connect(made.list, &kit::RowListView::picked, this,
          [this](const QString& id) { store_.setSelection(pages::Selection::model(kit::utf8(id))); });
  stack->addWidget(made.list, 1);
  auto* empty = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::body, column);
  empty->setPlain(kit::L("未登録のモデルはありません"));
  made.empty = empty;
  made.empty->setWordWrap(true);
  stack->addWidget(made.empty);
  stack->addStretch(0);
  return made;
}

void ModelLibrary::syncColumn(Column& column, const pages::LibraryFolder& found) {
  std::vector<kit::ListRow> rows;
  rows.reserve(found.files.size());
  // The marks' words, looked up once per change rather than once per file.
  const QString registers = kit::L("登録…");
  const QString unsupported = kit::L("非対応");
  // A folder's files are cut among each other, as the configurations are: "… 70B 7" beside "… 19".
  QStringList names;
  names.reserve(qsizetype(found.files.size()));
  for (const auto& file : found.files) names << kit::qs(file.title);
  // The same names keep their set, and with it the rows that read as before and the cuts measured.
  if (auto made = std::make_shared<const kit::SiblingNames>(names);
      !column.siblings || column.siblings->names() != made->names())
    column.siblings = std::move(made);
  for (const auto& file : found.files) {
    rows.push_back(libraryRow(file, registers, unsupported));
    rows.back().titleSiblings = column.siblings;
  }
  column.list->setRows(std::move(rows));
  column.list->setVisible(!found.files.empty());
  column.empty->setVisible(found.files.empty());
  kit::setPlainText(column.count, kit::qs(found.count));
}

void ModelLibrary::redraw(bool fresh, bool searchOnly) {
  const std::string search = search_->text().toStdString();
  // A key changes the search alone: the files drawn are filtered, no row is read again. A change
  // of the rows yet to come brings its own update.
  const bool keep = searchOnly && !fresh && drawn_;
  std::vector<pages::LibraryFolder> made;
  if (!keep) made = pages::libraryFolders(store_.rows(), "");
  auto found = pages::searchedFolders(keep ? all_ : made, search);
  const auto& all = keep ? all_ : made;
  if (!fresh && drawn_ && (keep || all == all_) && found == found_) return;

  bool sameFolders = !fresh && drawn_ && all.size() == all_.size();
  for (size_t i = 0; sameFolders && i < all.size(); ++i) sameFolders = all[i].source == all_[i].source;
  if (!sameFolders) {
    // Other folders: the columns are made again (rare: the folder list changed).
    columns_.clear();
    delete body_;
    auto* body = new QWidget(this);
    body_ = body;
    if (all.empty()) {
      auto* line = new QVBoxLayout(body);
      auto* empty = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::body, body);
      empty->setPlain(kit::qs(pages::libraryEmptyText(store_.folders(), store_.folderListError())));
      empty->setAlignment(Qt::AlignCenter);
      line->addWidget(empty, 1);
    } else {
      auto* row = new QHBoxLayout(body);
      row->setContentsMargins(10, 8, 10, 0);
      row->setSpacing(0);
      for (const auto& folder : all) {
        columns_.push_back(makeColumn(folder.source));
        // The columns share the width alike.
        columns_.back().widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(columns_.back().widget, 1);
      }
    }
    column_->addWidget(body, 1);
  }
  for (size_t i = 0; i < columns_.size(); ++i)
    // A column whose files are those drawn is left alone: a key often changes one folder's files.
    if (!sameFolders || i >= found_.size() || found[i] != found_[i]) syncColumn(columns_[i], found[i]);
  if (!keep) all_ = std::move(made);
  found_ = std::move(found);
  drawn_ = true;
}

}  // namespace models
