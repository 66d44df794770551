#include "models/my_models.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "forms/form_section.h"
#include "kit/link_button.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "models/model_rows.h"
#include "store/daily_model.h"

namespace models {

namespace {

// The list's width limit, in points.
constexpr int myModelsWidth = 900;

QPushButton* myModelsButton(const QString& text, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(parent);
  kit::setButtonText(button, text);
  button->setObjectName(name);
  return button;
}

// Brings the rows of `rows` (a section's column) to `wanted`, in order, with
// `trailing` last when given: widgets are reused by key, made when new or
// changed, deleted when gone; the layout is touched only when the order moved.
template <class Line, class Key, class Make>
void syncRows(QVBoxLayout* rows, const std::vector<Line>& shown, const std::vector<Line>& wanted,
              std::map<std::string, QWidget*>& byKey, Key key, Make make, QWidget* trailing) {
  // A key that repeats is told apart by its occurrence.
  auto keys = [&key](const std::vector<Line>& lines) {
    std::map<std::string, int> seen;
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
      std::string k = key(line);
      if (const int n = seen[k]++) k += "\x1f" + std::to_string(n);
      out.push_back(std::move(k));
    }
    return out;
  };
  const auto shownKeys = keys(shown);
  const auto wantedKeys = keys(wanted);
  std::map<std::string, const Line*> old;
  for (size_t i = 0; i < shown.size(); ++i) old[shownKeys[i]] = &shown[i];
  std::map<std::string, QWidget*> next;
  bool made = false;
  std::vector<QWidget*> order;
  order.reserve(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    const auto& line = wanted[i];
    const std::string& k = wantedKeys[i];
    auto found = byKey.find(k);
    QWidget* widget = nullptr;
    if (found != byKey.end() && old.count(k) && *old[k] == line) {
      widget = found->second;
      byKey.erase(found);
    } else {
      widget = make(line);
      made = true;
    }
    next[k] = widget;
    order.push_back(widget);
  }
  for (auto& [k, widget] : byKey) {
    rows->removeWidget(widget);
    delete widget;
  }
  byKey = std::move(next);
  bool inOrder = rows->count() == int(order.size()) + (trailing ? 1 : 0);
  for (int i = 0; inOrder && i < int(order.size()); ++i)
    inOrder = rows->itemAt(i)->widget() == order[size_t(i)];
  if (!inOrder) {
    for (int i = 0; i < int(order.size()); ++i) {
      const int at = rows->indexOf(order[size_t(i)]);
      if (at == i) continue;
      if (at >= 0) delete rows->takeAt(at);
      rows->insertWidget(i, order[size_t(i)]);
    }
    if (trailing && rows->indexOf(trailing) != rows->count() - 1) {
      delete rows->takeAt(rows->indexOf(trailing));
      rows->addWidget(trailing, 0, Qt::AlignLeft);
    }
  }
  // The children follow the rows' order too, as keyboard focus and accessibility read them.
  if (made || !inOrder) {
    for (QWidget* widget : order) widget->raise();
    if (trailing) trailing->raise();
  }
}

}  // namespace

MyModels::MyModels(DailyModel& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports) {
  setObjectName(QStringLiteral("MyModels"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("myModelsScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(scroll_);
  connect(&store_, &DailyModel::changed, this, [this](DailyModel::Changes changes) {
    using P = DailyModel::Property;
    // The lines read the model rows, their running and loading states, and the external endpoints.
    if (changes.any({P::rows, P::status, P::metalState, P::metalModel, P::externalAPIs})) update();
  });
  update(true);
}

void MyModels::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) update(true);
  if (event->type() == QEvent::PaletteChange && scroll_->widget()) look::retintRoles(scroll_->widget());
}

QWidget* MyModels::registeredRow(const pages::RegisteredModelLine& line) {
  auto* row = new QWidget(mine_);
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
  return row;
}

QWidget* MyModels::externalRow(const pages::ExternalModelLine& line) {
  auto* row = new QWidget(external_);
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
  return row;
}

void MyModels::update(bool fresh) {
  const auto lines = pages::registeredModelLines(
      store_.rows(), [this](const std::string& id) { return store_.isRunning(id); },
      [this](const std::string& id) { return store_.isLoading(id); });
  const auto externalLines = pages::externalModelLines(store_.externalAPIs());
  if (!fresh && lines == lines_ && externalLines == externalLines_) return;

  if (fresh) {
    // Words of another language: every row is made again, the scroll position kept.
    const int scrolled = scroll_->verticalScrollBar() ? scroll_->verticalScrollBar()->value() : 0;
    delete scroll_->takeWidget();
    rows_.clear();
    externalRows_.clear();
    lines_.clear();
    externalLines_.clear();
    auto* body = new QWidget;
    body->setMaximumWidth(myModelsWidth);
    auto* form = new QVBoxLayout(body);
    form->setContentsMargins(20, 16, 20, 16);
    form->setSpacing(16);
    mine_ = new FormSection(body);
    mine_->setHeader(kit::L("マイモデル"));
    auto* library = new kit::LinkButton(mine_);
    library->setLinkText(kit::L("モデルライブラリから登録…"));
    connect(library, &QPushButton::clicked, this, [this] { store_.setSelection(std::string("◆library")); });
    mine_->rows()->addWidget(library, 0, Qt::AlignLeft);
    library_ = library;
    form->addWidget(mine_);
    external_ = new FormSection(body);
    external_->setHeader(kit::L("外部 API"));
    form->addWidget(external_);
    form->addStretch(1);
    // The column stays at the left edge within its limit.
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(body, 1);
    row->addStretch(0);
    scroll_->setWidget(holder);
    scroll_->verticalScrollBar()->setValue(scrolled);
  }
  syncRows(
      mine_->rows(), lines_, lines, rows_, [](const pages::RegisteredModelLine& l) { return l.id; },
      [this](const pages::RegisteredModelLine& l) { return registeredRow(l); }, library_);
  syncRows(
      external_->rows(), externalLines_, externalLines, externalRows_,
      [](const pages::ExternalModelLine& l) { return l.id; },
      [this](const pages::ExternalModelLine& l) { return externalRow(l); }, nullptr);
  external_->setVisible(!store_.externalAPIs().empty());
  lines_ = lines;
  externalLines_ = externalLines;
}

}  // namespace models
