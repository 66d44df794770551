#include "configurations/config_panel.h"

#include <QButtonGroup>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "client/daemon_client.h"
#include "configurations/config_load_button.h"
#include "dashboard/queued_rebuild.h"
#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/icons.h"
#include "kit/row_list.h"
#include "kit/text.h"
#include "store/configs_state.h"
#include "store/configs_store.h"
#include "store/models_state.h"

namespace configurations {

namespace {

const QString configLayoutKey = QStringLiteral("configLayout");

}  // namespace

ConfigPanel::ConfigPanel(store::ConfigsStore& store, kit::Ports&, QWidget* parent)
    : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("ConfigPanel"));
  layout_ = store_.settings().value(configLayoutKey, QStringLiteral("cards")).toString();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel;
  kit::setPlainText(title, kit::L("構成"));
  title->setFont(kit::font(kit::FontRole::headline));
  header->addWidget(title);
  header->addStretch(1);
  auto* plus = new QToolButton;
  plus->setObjectName(QStringLiteral("newConfig"));
  plus->setIcon(kit::symbolIcon(QStringLiteral("plus"), kit::colour(kit::ColourRole::primary, this), 16));
  plus->setAutoRaise(true);
  kit::setPlainTooltip(plus, kit::L("新しい構成"));
  connect(plus, &QToolButton::clicked, this, [this] { store_.setSelection(pages::Selection::models()); });
  header->addWidget(plus);

  auto* group = new QButtonGroup(this);
  group->setExclusive(true);
  auto switchButton = [&](const QString& objectName, const QString& symbol, const QString& tip) {
    auto* button = new QToolButton;
    button->setObjectName(objectName);
    button->setCheckable(true);
    button->setFixedWidth(45);
    button->setIcon(kit::symbolIcon(symbol, kit::colour(kit::ColourRole::primary, this), 16));
    kit::setPlainTooltip(button, tip);
    group->addButton(button);
    header->addWidget(button);
    return button;
  };
  header->setSpacing(6);
  cardsButton_ = switchButton(QStringLiteral("cards"), QStringLiteral("square.grid.2x2"), kit::L("カード"));
  listButton_ = switchButton(QStringLiteral("list"), QStringLiteral("list.bullet"), kit::L("リスト"));
  (listLayout() ? listButton_ : cardsButton_)->setChecked(true);
  connect(cardsButton_, &QToolButton::clicked, this, [this] { setLayoutChoice(QStringLiteral("cards")); });
  connect(listButton_, &QToolButton::clicked, this, [this] { setLayoutChoice(QStringLiteral("list")); });
  column->addLayout(header);

  empty_ = new QLabel;
  empty_->setFont(kit::font(kit::FontRole::body));
  kit::setTextColour(empty_, kit::ColourRole::secondary, kit::colour(kit::ColourRole::secondary, this));
  kit::setPlainText(empty_, kit::L("構成はまだありません。モデルか GPU から作ります"));
  empty_->setWordWrap(true);
  column->addWidget(empty_);

  readError_ = new kit::form::RoleLabel(kit::ColourRole::error, kit::FontRole::body);
  readError_->setObjectName(QStringLiteral("readError"));
  readError_->setWordWrap(true);
  column->addWidget(readError_);

  list_ = new kit::RowListView;
  list_->setObjectName(QStringLiteral("configList"));
  list_->setCardLayout(!listLayout());
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  column->addWidget(list_, 1);
  connect(list_, &kit::RowListView::picked, this,
          [this](const QString& name) { store_.setSelection(pages::Selection::config(kit::utf8(name))); });
  connect(list_, &kit::RowListView::buttonClicked, this,
          [this](const QString& name, const QString&) { store_.loadConfig(kit::utf8(name), false); });
  connect(list_, &kit::RowListView::sightChanged, this, [this] { askPlansInSight(); });
  connect(list_, &QWidget::customContextMenuRequested, this, &ConfigPanel::showMenu);

  store_.onChanged(this, [this](store::Changes changes) {
    using P = store::Property;
    pending_.insert(changes);
    // What the entries themselves are read from; anything else can only change their Load buttons.
    // A change of the configurations alone is followed by the names it changed (`rebuild`).
    if (changes.any({P::newConfigs, P::gpus, P::recentConfigs})) orderStale_ = true;
    if (changes.any({P::rows, P::loadFailures})) entriesStale_ = true;
    if (changes.any({P::loadFailures})) rowsStale_ = true;
    rebuildLater();
    showReadError();
  });
  rebuild();
  showReadError();
}

void ConfigPanel::showReadError() {
  const auto& error = store_.configsError();
  readError_->setVisible(error.has_value());
  if (error) static_cast<kit::form::RoleLabel*>(readError_)->setPlain(kit::qs(*error));
}

void ConfigPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) list_->viewport()->update();
  // The entries' own words ("未保存") are in the language they were read in.
  if (event->type() == QEvent::LanguageChange) {
    entriesStale_ = true;
    rowsStale_ = true;
    buttonsStale_ = true;
    rebuildLater();
  }
}

void ConfigPanel::showMenu(const QPoint& at) {
  const QModelIndex index = list_->indexAt(at);
  if (!index.isValid()) return;
  const std::string name = kit::utf8(list_->rowModel()->row(index.row()).key);
  auto* popup = new QMenu(this);
  popup->setAttribute(Qt::WA_DeleteOnClose);
  store::ConfigsStore* store = &store_;
  popup->addAction(kit::forMnemonic(kit::L("名前を変更…")), [store, name] {
    store->setSelection(pages::Selection::config(name));
    store->setRenaming(name);
  });
  popup->addAction(kit::forMnemonic(kit::L("複製")), [store, name] { store->duplicateConfig(name); });
  popup->popup(list_->viewport()->mapToGlobal(at));
}

void ConfigPanel::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  pointerOver_ = true;
}

void ConfigPanel::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  pointerOver_ = false;
  if (orderWaits_) {
    entriesStale_ = true;
    rebuildLater();
  }
}

bool ConfigPanel::listLayout() const { return layout_ == QLatin1String("list"); }

void ConfigPanel::setLayoutChoice(const QString& value) {
  if (value == layout_) return;
  layout_ = value;
  store_.settings().setValue(configLayoutKey, value);
  // Cards and rows differ in size: the other layout starts afresh.
  list_->setRows({});
  list_->setCardLayout(!listLayout());
  entriesStale_ = true;
  rowsStale_ = true;
  buttonsStale_ = true;
  rebuild();
}

void ConfigPanel::rebuildLater() {
  dashboard::runOnceLater(this, rebuildQueued_, [this] { rebuild(); });
}

namespace {

// The names' set for their cuts, one for every panel that lists the same names: a row compares
// with another by it (a panel made afresh shows the same rows).
std::shared_ptr<const kit::SiblingNames> sharedSiblings(const QStringList& names) {
  thread_local std::weak_ptr<const kit::SiblingNames> last;
  auto made = std::make_shared<const kit::SiblingNames>(names);
  if (auto kept = last.lock(); kept && kept->names() == made->names()) return kept;
  last = made;
  return made;
}

}  // namespace

kit::ListRow ConfigPanel::entryBase(const pages::ConfigPanelEntry& entry) const {
  kit::ListRow row;
  row.key = kit::qs(entry.name);
  row.kind = listLayout() ? kit::ListRow::Kind::line : kit::ListRow::Kind::card;
  row.symbol = QStringLiteral("text.bubble");
  row.symbolRole = kit::ColourRole::llm;
  row.title = kit::qs(entry.title);
  row.titleSiblings = siblings_;
  row.star = entry.isDefault;
  row.starTooltip = kit::L("このモデルの既定");
  row.subtitle = kit::qs(entry.modelTitle);
  row.detail = kit::qs(entry.gpuText);
  row.badge = kit::L("前回");
  row.badgeShown = entry.last;
  // A Load from the card that failed is told on it, in place of the model's name, until one passes.
  if (const auto failed = store_.loadFailures().find(entry.name); failed != store_.loadFailures().end()) {
    row.subtitle = kit::L("Load できません：%@", failed->second);
    row.subtitleRole = kit::ColourRole::error;
  }
  row.pickable = true;
  return row;
}

kit::RowButton ConfigPanel::loadButton(const std::string& name) const {
  const auto load = pages::configLoadButton(pages::configLoadConditions(configLoadFacts(store_, name)));
  return kit::pushButton(QStringLiteral("load"), kit::qs(load.label), load.enabled, kit::qs(load.tooltip));
}

void ConfigPanel::askPlansInSight() {
  const auto [first, last] = list_->rowsInSight();
  for (int at = first; at >= 0 && at <= last && at < int(entries_.size()); ++at) {
    const auto& entry = entries_[size_t(at)];
    // Once when it comes into sight, and again when its model's row came or went.
    auto asked = asked_.find(entry.name);
    if (asked != asked_.end() && asked->second == entry.planTask) continue;
    asked_[entry.name] = entry.planTask;
    store_.loadPlan(entry.modelId, false, false, DaemonClient::now() + 60);
  }
}

ConfigPanel::ButtonGrounds ConfigPanel::buttonGrounds() const {
  // The runner is not published, and whether the owner can start or stop reads the status's age.
  const auto& status = store_.status();
  return {store_.cli() && store_.cli()->metalOnly,           store_.loadedConfigSaved(), status.has_value(),
          status && status->loadedConfiguration.has_value(), store_.canStart(),          store_.canStop()};
}

ConfigPanel::ButtonReading ConfigPanel::buttonReading(const std::string& name) const {
  ButtonReading reading;
  const std::string model = store_.configModel(name).value_or("");
  reading.planned = store_.plan(name).has_value();
  reading.loading = store_.isLoading(model);
  reading.running = store_.isRunning(model);
  // A configuration runs only while its model does.
  reading.configRunning = reading.running && store_.configRunning(name);
  if (const ModelRow* row = store_.findRow(model)) reading.rowMetal = row->metal;
  return reading;
}

void ConfigPanel::rebuild() {
  using P = store::Property;
  const store::Changes changes = std::exchange(pending_, {});
  // The last configuration used may come from the status: the entries are read again when it moves.
  if (auto recent = store_.recentOrDefault(); recent != shownRecent_) {
    shownRecent_ = std::move(recent);
    orderStale_ = true;
  }
  // Whatever else a Load button is decided from stood still: only the configurations that changed
  // decide theirs again. Thousands of buttons each ask the store a dozen questions.
  const ButtonGrounds grounds = buttonGrounds();
  // The configurations changed since the last rebuild, by name (none known once the store lost
  // count of them).
  const std::optional<std::vector<std::string>> moved = store_.configsChangedSince(configsSeen_);
  std::optional<std::vector<std::string>> changed;
  if (!buttonsStale_ && grounds == grounds_ && changes.only({P::configs, P::recentConfigs, P::selection}))
    changed = moved;
  // A read of the rows, the GPUs or the status moves a button only through what it reads of its
  // model and of the status: a button that reads as before stays.
  const bool readingsHold =
      !buttonsStale_ && grounds.metalOnly == grounds_.metalOnly && moved &&
      changes.only({P::configs, P::recentConfigs, P::selection, P::rows, P::gpus, P::status});
  const bool runningHolds = grounds.sameWhileRunning(grounds_);
  buttonsStale_ = false;
  grounds_ = grounds;
  configsSeen_ = store_.configsRevision();
  if (changed && !entriesStale_ && !orderStale_ && !rowsStale_ && !orderWaits_ && updateInPlace(*changed)) {
    askPlansInSight();
    return;
  }
  if (changes.contains(P::configs)) orderStale_ = true;
  Read read;
  if (entriesStale_ || orderStale_) {
    read = readEntries(moved);
  } else {
    read.remade.assign(entries_.size(), false);
    read.from.emplace(entries_.size());
    for (std::size_t at = 0; at < entries_.size(); ++at) (*read.from)[at] = int(at);
  }
  // With a file that cannot be read, an empty list says nothing about what was made.
  empty_->setVisible(entries_.empty() && !store_.configsError());
  if (!changed && !readingsHold) buttons_.clear();
  lastDecided_.clear();
  // The list holds every other row as it stands: only the rows made anew or given another button
  // are handed over, not a thousand to be compared.
  const bool inPlace = read.from && list_->rowModel()->rowCount() == int(entries_.size());
  std::vector<kit::ListRow> rows;
  std::vector<std::pair<int, kit::ListRow>> changedRows;
  if (!inPlace) rows.reserve(entries_.size());
  for (std::size_t at = 0; at < entries_.size(); ++at) {
    const std::string& name = entries_[at].name;
    auto button = buttons_.find(name);
    // Kept buttons stand for their configuration as it was: a changed one decides its own again.
    bool decide =
        button == buttons_.end() || (moved && std::binary_search(moved->begin(), moved->end(), name));
    std::optional<ButtonReading> reading;
    if (!decide && !changed) {
      reading = buttonReading(name);
      decide =
          reading->planned || !(*reading == button->second.reading) || (reading->running && !runningHolds);
    }
    if (decide) {
      if (!reading) reading = buttonReading(name);
      button = buttons_.insert_or_assign(name, Decided{loadButton(name), *reading}).first;
      lastDecided_.push_back(name);
    }
    if (inPlace && !decide && !read.remade[at]) continue;
    kit::ListRow row = entryRows_[at];
    row.buttons.push_back(button->second.button);
    if (inPlace)
      changedRows.emplace_back(int(at), std::move(row));
    else
      rows.push_back(std::move(row));
  }
  if (inPlace && !list_->setRowsAt(*read.from, std::move(changedRows))) {
    // The list would move rows of other sizes: it is handed every row.
    for (std::size_t at = 0; at < entries_.size(); ++at) {
      rows.push_back(entryRows_[at]);
      rows.back().buttons.push_back(buttons_.at(entries_[at].name).button);
    }
  }
  if (!inPlace || !rows.empty()) list_->setRows(std::move(rows));
  // Rows whose plan task changed ask again, though nothing of them is redrawn.
  askPlansInSight();
}

bool ConfigPanel::updateInPlace(const std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, pages::ConfigPanelEntry>> updates;
  for (const auto& name : names) {
    const auto shown =
        std::find_if(entries_.begin(), entries_.end(),
                     [&name](const pages::ConfigPanelEntry& entry) { return entry.name == name; });
    // Come or gone from the list: the order moved.
    if ((shown != entries_.end()) != store_.configListed(name)) return false;
    if (shown == entries_.end()) continue;
    auto entry = pages::configPanelEntries(
                     {name}, store_.configs(), [this](const std::string& n) { return store_.configModel(n); },
                     [this](const std::string& id) { return store_.findRow(id); }, shownRecent_)
                     .front();
    // The defaults come before the other names.
    if (entry.isDefault != shown->isDefault) return false;
    updates.emplace_back(std::size_t(shown - entries_.begin()), std::move(entry));
  }
  lastDecided_.clear();
  for (auto& [at, entry] : updates) {
    if (!(entry == entries_[at])) {
      entryRows_[at] = entryBase(entry);
      entries_[at] = std::move(entry);
    }
    const std::string& name = entries_[at].name;
    kit::ListRow row = entryRows_[at];
    row.buttons.push_back(
        buttons_.insert_or_assign(name, Decided{loadButton(name), buttonReading(name)}).first->second.button);
    list_->setRow(int(at), std::move(row));
    lastDecided_.push_back(name);
  }
  return true;
}

ConfigPanel::Read ConfigPanel::readEntries(const std::optional<std::vector<std::string>>& moved) {
  entriesStale_ = false;
  if (orderStale_) order_ = store_.configOrder();
  orderStale_ = false;
  std::vector<pages::ConfigPanelEntry> previous = std::move(entries_);
  std::vector<kit::ListRow> previousRows = std::move(entryRows_);
  entries_.clear();
  entryRows_.clear();
  // The rows by the store's own index, which the Load buttons read too: not a second one of every
  // row at each read.
  const auto findRow = [this](const std::string& id) { return store_.findRow(id); };
  const auto configModel = [this](const std::string& name) { return store_.configModel(name); };

  // Each name's place in the last read (the order shown): where it stood when the order held, as
  // it mostly does, else through the names hashed once.
  constexpr std::size_t none = std::size_t(-1);
  std::unordered_map<std::string_view, std::size_t> places;
  const auto placeOf = [&](const std::string& name, std::size_t at) {
    if (at < previous.size() && previous[at].name == name) return at;
    if (places.empty()) {
      places.reserve(previous.size());
      for (std::size_t earlier = 0; earlier < previous.size(); ++earlier)
        places.emplace(previous[earlier].name, earlier);
    }
    const auto found = places.find(name);
    return found == places.end() ? none : found->second;
  };
  // A saved configuration that did not change keeps what its entry read of it (its GPUs' names, its
  // name as shown), and reads again its model's row, its default and whether it was used last. The
  // words an entry says are read again in another language.
  const bool keepEntries = moved && !rowsStale_;
  std::vector<std::size_t> from(order_.size(), none);
  std::vector<bool> kept(order_.size(), false);
  std::vector<std::string> unread;
  bool sameNames = order_.size() == previous.size();
  for (std::size_t at = 0; at < order_.size(); ++at) {
    const std::string& name = order_[at];
    from[at] = placeOf(name, at);
    sameNames = sameNames && from[at] != none;
    kept[at] = keepEntries && from[at] != none && previous[from[at]].saved &&
               !std::binary_search(moved->begin(), moved->end(), name);
    if (!kept[at]) unread.push_back(name);
  }
  std::vector<pages::ConfigPanelEntry> read =
      pages::configPanelEntries(unread, store_.configs(), configModel, findRow, shownRecent_);
  // Where an entry reads as it did, its row can stay: an edit of one configuration makes one row,
  // not thousands.
  std::vector<std::size_t> rowFrom(order_.size(), none);
  entries_.reserve(order_.size());
  auto next = read.begin();
  for (std::size_t at = 0; at < order_.size(); ++at) {
    if (kept[at]) {
      entries_.push_back(std::move(previous[from[at]]));
      if (!pages::refreshConfigPanelEntry(entries_.back(), store_.configs(), findRow, shownRecent_))
        rowFrom[at] = from[at];
      continue;
    }
    entries_.push_back(std::move(*next++));
    if (from[at] != none && previous[from[at]] == entries_.back()) rowFrom[at] = from[at];
  }
  // Under the pointer the cards keep their places: a Load puts its configuration first, and the
  // second click of a double click would land on another card. The new order shows once it leaves.
  orderWaits_ = false;
  if (pointerOver_ && !previous.empty()) {
    std::vector<std::size_t> shown(entries_.size());
    for (std::size_t at = 0; at < shown.size(); ++at) shown[at] = at;
    const auto rank = [&from, &previous](std::size_t at) { return std::min(from[at], previous.size()); };
    std::stable_sort(shown.begin(), shown.end(),
                     [&rank](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    for (std::size_t at = 0; at < shown.size() && !orderWaits_; ++at) orderWaits_ = shown[at] != at;
    if (orderWaits_) {
      std::vector<pages::ConfigPanelEntry> sorted;
      std::vector<std::size_t> sortedFrom, sortedRowFrom;
      for (const std::size_t at : shown) {
        sorted.push_back(std::move(entries_[at]));
        sortedFrom.push_back(from[at]);
        sortedRowFrom.push_back(rowFrom[at]);
      }
      entries_ = std::move(sorted);
      from = std::move(sortedFrom);
      rowFrom = std::move(sortedRowFrom);
    }
  }
  // Names are cut as their siblings are: another set of names cuts every row anew. The same names
  // have the same titles, which need not be gathered again.
  if (!sameNames || !siblings_) {
    QStringList names;
    names.reserve(qsizetype(entries_.size()));
    for (const auto& entry : entries_) names << kit::qs(entry.title);
    if (auto siblings = sharedSiblings(names); siblings != siblings_) {
      siblings_ = std::move(siblings);
      rowsStale_ = true;
    }
  }
  std::vector<bool> remade(entries_.size(), true);
  entryRows_.reserve(entries_.size());
  std::map<std::string, std::optional<std::string>> listed;
  for (std::size_t at = 0; at < entries_.size(); ++at) {
    if (!rowsStale_ && rowFrom[at] != none) {
      entryRows_.push_back(std::move(previousRows[rowFrom[at]]));
      remade[at] = false;
    } else {
      entryRows_.push_back(entryBase(entries_[at]));
    }
    // A name that left the list asks again when it comes back.
    if (auto asked = asked_.find(entries_[at].name); asked != asked_.end()) listed.insert(*asked);
  }
  rowsStale_ = false;
  asked_ = std::move(listed);
  if (!sameNames) return {std::move(remade), std::nullopt};
  return {std::move(remade), std::vector<int>(from.begin(), from.end())};
}

}  // namespace configurations
