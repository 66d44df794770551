#include "models/my_models.h"

#include <QEvent>
#include <QHBoxLayout>

#include <string_view>
#include <unordered_set>

#include "kit/ports.h"
#include "kit/row_list.h"
#include "kit/text.h"
#include "pages/selection.h"
#include "store/models_state.h"
#include "store/models_store.h"
#include "store/settings_state.h"

namespace models {

namespace {

const QString externalPrefix = QStringLiteral("external:");

// The list's own rows. Their keys are marked as the selection's tokens are, so that no model's id
// (nor an external one's key) meets them.
enum class OwnRow { mine, library, external };

QString ownRowKey(OwnRow row) {
  switch (row) {
    case OwnRow::mine:
      return kit::qs(std::string(pages::selectionMark) + "mine");
    case OwnRow::library:
      return kit::qs(pages::Selection::library().token());
    case OwnRow::external:
      return kit::qs(std::string(pages::selectionMark) + "external");
  }
  return {};
}

// The rows' words, looked up once per change rather than once per row.
struct MyModelsWords {
  QString unverified = kit::L("未検証");
  QString details = kit::L("詳細");
  QString makeConfiguration = kit::L("構成を作る");
  QString copy = kit::L("ID をコピー");
};

kit::ListRow registeredRow(const pages::RegisteredModelLine& line, const MyModelsWords& words) {
  kit::ListRow row;
  row.key = kit::qs(line.id);
  row.symbol = kit::qs(line.symbol);
  row.symbolRole = line.role;
  row.title = kit::qs(line.title);
  row.subtitle = kit::qs(line.subtitle);
  if (line.unverified) {
    row.mark = words.unverified;
    row.markRole = kit::ColourRole::warning;
    row.markFont = kit::FontRole::caption2;
  }
  row.buttons.push_back(kit::pushButton(QStringLiteral("details"), words.details));
  if (line.makesConfiguration)
    row.buttons.push_back(kit::pushButton(QStringLiteral("newConfig"), words.makeConfiguration));
  return row;
}

kit::ListRow externalRow(const pages::ExternalModelLine& line, const MyModelsWords& words) {
  kit::ListRow row;
  row.key = externalPrefix + kit::qs(line.id);
  row.symbol = QStringLiteral("server.rack");
  row.title = kit::qs(line.id);
  row.subtitle = kit::qs(line.baseURL);
  row.buttons.push_back(kit::pushButton(QStringLiteral("copy:") + kit::qs(line.id), words.copy));
  return row;
}

kit::ListRow headerRow(const QString& key, const QString& title) {
  kit::ListRow row;
  row.key = key;
  row.kind = kit::ListRow::Kind::header;
  row.title = title;
  return row;
}

}  // namespace

MyModels::MyModels(store::ModelsStore& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports) {
  setObjectName(QStringLiteral("MyModels"));
  auto* line = new QHBoxLayout(this);
  // The rows' texts start 16 from the panel's edge, as the other pages of the panel start, and use
  // the window's width: names are long, and a narrower column left its scroll bar mid-window.
  line->setContentsMargins(10, 8, 10, 0);
  list_ = new kit::RowListView(this);
  list_->setObjectName(QStringLiteral("myModelsList"));
  line->addWidget(list_, 1);
  connect(list_, &kit::RowListView::buttonClicked, this, &MyModels::pressed);
  store_.onChanged(this, [this](store::Changes changes) {
    using P = store::Property;
    // The lines read the model rows, their running and loading states, and the external endpoints.
    if (changes.any({P::rows, P::status, P::metalState, P::metalModel, P::externalAPIs})) redraw();
  });
  redraw(true);
}

void MyModels::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Words of another language, or colours of another theme: every row is drawn again.
  if (event->type() == QEvent::LanguageChange) redraw(true);
  if (event->type() == QEvent::PaletteChange) list_->viewport()->update();
}

void MyModels::pressed(const QString& key, const QString& button) {
  if (button == QLatin1String("library")) {
    store_.setSelection(pages::Selection::library());
  } else if (button == QLatin1String("details")) {
    store_.setSelection(pages::Selection::model(kit::utf8(key)));
  } else if (button == QLatin1String("newConfig")) {
    store_.newConfig(kit::utf8(key), std::nullopt);
  } else if (button.startsWith(QLatin1String("copy:"))) {
    ports_.copyToClipboard(button.mid(5));
  }
}

void MyModels::redraw(bool fresh) {
  // Only a model the status names, or one on the Mac GPU, can run or load: the store is asked of
  // those alone, not of every row by its id (ten thousand look-ups at each change).
  std::unordered_set<std::string_view> askable;
  if (const auto& status = store_.status()) {
    if (status->model) askable.insert(*status->model);
    if (status->load && status->load->model) askable.insert(*status->load->model);
  }
  for (const auto& row : store_.rows())
    if (row.metal) askable.insert(row.id);
  auto lines = pages::registeredModelLines(
      store_.rows(), [&](const std::string& id) { return askable.contains(id) && store_.isRunning(id); },
      [&](const std::string& id) { return askable.contains(id) && store_.isLoading(id); });
  auto externalLines = pages::externalModelLines(store_.externalAPIs());
  // Equal lines are found by the one walk that also finds the few changed ones.
  if (!fresh && drawn_ && externalLines == externalLines_ && updateInPlace(lines)) return;

  std::vector<kit::ListRow> rows;
  rows.reserve(lines.size() + externalLines.size() + 3);
  rows.push_back(headerRow(ownRowKey(OwnRow::mine), kit::L("マイモデル")));
  const MyModelsWords words;
  // A line as it was drawn last keeps its row (a change of one model out of a thousand makes one).
  std::vector<kit::ListRow> made;
  made.reserve(lines.size());
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const bool same = !fresh && at < lines_.size() && lines_[at] == lines[at];
    made.push_back(same ? registeredRows_[at] : registeredRow(lines[at], words));
  }
  rows.insert(rows.end(), made.begin(), made.end());
  kit::ListRow library;
  library.key = ownRowKey(OwnRow::library);
  library.buttonsLeading = true;
  library.buttons.push_back(kit::linkButton(QStringLiteral("library"), kit::L("モデルライブラリから登録…")));
  rows.push_back(library);
  if (!store_.externalAPIs().empty()) {
    rows.push_back(headerRow(ownRowKey(OwnRow::external), kit::L("外部 API")));
    for (const auto& model : externalLines) rows.push_back(externalRow(model, words));
  }
  list_->setRows(std::move(rows));
  lines_ = std::move(lines);
  registeredRows_ = std::move(made);
  externalLines_ = std::move(externalLines);
  drawn_ = true;
}

bool MyModels::updateInPlace(std::vector<pages::RegisteredModelLine>& lines) {
  // A re-read of a thousand rows that changed a few: only those rows are made again and set where
  // they stand, rather than the whole list copied, keyed and compared row by row.
  constexpr std::size_t mostInPlace = 16;
  if (lines.size() != lines_.size()) return false;
  std::vector<std::size_t> changed;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (lines[at] == lines_[at]) continue;
    // Another model in the place: the order moved.
    if (lines[at].id != lines_[at].id || changed.size() == mostInPlace) return false;
    changed.push_back(at);
  }
  // The list's first row is the header. A repeated id is keyed by its occurrence in the list: it
  // goes the whole way.
  for (const std::size_t at : changed)
    if (list_->rowModel()->row(int(at) + 1).key != registeredRows_[at].key) return false;
  const MyModelsWords words;
  for (const std::size_t at : changed) {
    registeredRows_[at] = registeredRow(lines[at], words);
    list_->setRow(int(at) + 1, registeredRows_[at]);
  }
  lines_ = std::move(lines);
  return true;
}

}  // namespace models
