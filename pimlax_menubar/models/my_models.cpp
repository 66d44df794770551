#include "models/my_models.h"

#include <QEvent>
#include <QHBoxLayout>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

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

// The models the store may say run or load: the one the status names, the one it loads and the one
// on the Mac GPU. Only they are asked, not each of ten thousand rows by its id.
class CanRun {
 public:
  explicit CanRun(const store::ModelsStore& store) : store_(store) {
    if (const auto& status = store.status()) {
      if (status->model) named_.push_back(&*status->model);
      if (status->load && status->load->model) named_.push_back(&*status->load->model);
    }
    if (const auto& metal = store.metalModel()) named_.push_back(&*metal);
  }
  bool askable(const std::string& id) const {
    return std::any_of(named_.begin(), named_.end(),
                       [&id](const std::string* named) { return *named == id; });
  }
  std::function<bool(const std::string&)> running() const {
    return [this](const std::string& id) { return askable(id) && store_.isRunning(id); };
  }
  std::function<bool(const std::string&)> loading() const {
    return [this](const std::string& id) { return askable(id) && store_.isLoading(id); };
  }

 private:
  const store::ModelsStore& store_;
  std::vector<const std::string*> named_;
};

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
  const std::optional<std::vector<std::size_t>> changedRows = store_.rowsChangedSince(rowsSeen_);
  rowsSeen_ = store_.rowsRevision();
  auto externalLines = pages::externalModelLines(store_.externalAPIs());
  if (!fresh && drawn_ && changedRows && externalLines == externalLines_ && updateInPlace(*changedRows))
    return;

  const CanRun canRun(store_);
  const auto& storeRows = store_.rows();
  auto lines = pages::registeredModelLines(storeRows, canRun.running(), canRun.loading());
  rowOfLine_.clear();
  rowOfLine_.reserve(lines.size());
  lineOfRow_.assign(storeRows.size(), -1);
  for (std::size_t at = 0; at < storeRows.size(); ++at) {
    if (!storeRows[at].registered) continue;
    lineOfRow_[at] = int(rowOfLine_.size());
    rowOfLine_.push_back(at);
  }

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

bool MyModels::updateInPlace(const std::vector<std::size_t>& changedRows) {
  // A change of ten thousand models touches a few lines: the rows the store rewrote, the lines that
  // show a model running or loading, and those of the models that may now. Only those are made
  // again and set where they stand.
  constexpr std::size_t mostInPlace = 16;
  const auto& storeRows = store_.rows();
  if (storeRows.size() != lineOfRow_.size()) return false;
  std::vector<std::size_t> places;
  for (const std::size_t at : changedRows) {
    const int line = at < lineOfRow_.size() ? lineOfRow_[at] : -1;
    if (at >= storeRows.size() || storeRows[at].registered != (line >= 0)) return false;
    if (line >= 0) places.push_back(std::size_t(line));
  }
  const CanRun canRun(store_);
  for (std::size_t at = 0; at < lines_.size(); ++at)
    if (lines_[at].symbol != "circle" || canRun.askable(lines_[at].id)) places.push_back(at);
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());

  std::vector<std::pair<std::size_t, pages::RegisteredModelLine>> changed;
  for (const std::size_t at : places) {
    const ModelRow& row = storeRows[rowOfLine_[at]];
    const bool running = canRun.askable(row.id) && store_.isRunning(row.id);
    auto line = pages::registeredModelLine(row, running,
                                           !running && canRun.askable(row.id) && store_.isLoading(row.id));
    if (line == lines_[at]) continue;
    // The list's first row is the header. A repeated id is keyed by its occurrence in the list: it
    // goes the whole way.
    if (changed.size() == mostInPlace || list_->rowModel()->row(int(at) + 1).key != registeredRows_[at].key)
      return false;
    changed.emplace_back(at, std::move(line));
  }
  const MyModelsWords words;
  for (auto& [at, line] : changed) {
    registeredRows_[at] = registeredRow(line, words);
    list_->setRow(int(at) + 1, registeredRows_[at]);
    lines_[at] = std::move(line);
  }
  return true;
}

}  // namespace models
