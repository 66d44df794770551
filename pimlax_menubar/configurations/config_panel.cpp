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
  return {store_.cli() && store_.cli()->metalOnly,
          store_.canStart(),
          store_.canStop(),
          store_.loadedConfigSaved(),
          status.has_value(),
          status && status->loadedConfiguration.has_value()};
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
      !buttonsStale_ && grounds.withoutOwner() == grounds_.withoutOwner() && moved &&
      changes.only({P::configs, P::recentConfigs, P::selection, P::rows, P::gpus, P::status});
  buttonsStale_ = false;
  grounds_ = grounds;
  configsSeen_ = store_.configsRevision();
  if (changed && !entriesStale_ && !orderStale_ && !rowsStale_ && !orderWaits_ && updateInPlace(*changed)) {
    askPlansInSight();
    return;
  }
  if (changes.contains(P::configs)) orderStale_ = true;
  if (entriesStale_ || orderStale_) readEntries(moved);
  // With a file that cannot be read, an empty list says nothing about what was made.
  empty_->setVisible(entries_.empty() && !store_.configsError());
  if (!changed && !readingsHold) buttons_.clear();
  lastDecided_.clear();
  std::vector<kit::ListRow> rows = entryRows_;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    const std::string& name = entries_[at].name;
    auto button = buttons_.find(name);
    // Kept buttons stand for their configuration as it was: a changed one decides its own again.
    bool decide =
        button == buttons_.end() || (moved && std::binary_search(moved->begin(), moved->end(), name));
    std::optional<ButtonReading> reading;
    if (!decide && !changed) {
      reading = buttonReading(name);
      decide = reading->planned || !(*reading == button->second.reading);
    }
    if (decide) {
      if (!reading) reading = buttonReading(name);
      button = buttons_.insert_or_assign(name, Decided{loadButton(name), *reading}).first;
      lastDecided_.push_back(name);
    }
    rows[at].buttons.push_back(button->second.button);
  }
  list_->setRows(std::move(rows));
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

void ConfigPanel::readEntries(const std::optional<std::vector<std::string>>& moved) {
  entriesStale_ = false;
  if (orderStale_) order_ = store_.configOrder();
  orderStale_ = false;
  const std::vector<pages::ConfigPanelEntry> previous = std::move(entries_);
  // The rows by the store's own index, which the Load buttons read too: not a second one of every
  // row at each read.
  const auto findRow = [this](const std::string& id) { return store_.findRow(id); };
  const auto configModel = [this](const std::string& name) { return store_.configModel(name); };
  // A saved configuration that did not change keeps what its entry read of it (its GPUs' names, its
  // name as shown), and reads again its model's row, its default and whether it was used last. The
  // words an entry says are read again in another language.
  std::unordered_map<std::string_view, std::size_t> earlier;
  if (moved && !rowsStale_) {
    earlier.reserve(previous.size());
    for (std::size_t at = 0; at < previous.size(); ++at)
      if (previous[at].saved && !std::binary_search(moved->begin(), moved->end(), previous[at].name))
        earlier.emplace(previous[at].name, at);
  }
  constexpr std::size_t afresh = std::size_t(-1);
  std::vector<std::size_t> from;
  from.reserve(order_.size());
  std::vector<std::string> unread;
  for (const auto& name : order_) {
    const auto kept = earlier.find(name);
    from.push_back(kept == earlier.end() ? afresh : kept->second);
    if (kept == earlier.end()) unread.push_back(name);
  }
  std::vector<pages::ConfigPanelEntry> read =
      pages::configPanelEntries(unread, store_.configs(), configModel, findRow, shownRecent_);
  entries_.clear();
  entries_.reserve(order_.size());
  auto next = read.begin();
  for (const std::size_t at : from) {
    if (at == afresh) {
      entries_.push_back(std::move(*next++));
      continue;
    }
    entries_.push_back(previous[at]);
    pages::refreshConfigPanelEntry(entries_.back(), store_.configs(), findRow, shownRecent_);
  }
  // Under the pointer the cards keep their places: a Load puts its configuration first, and the
  // second click of a double click would land on another card. The new order shows once it leaves.
  orderWaits_ = false;
  if (pointerOver_ && !shownOrder_.empty()) {
    std::map<std::string, std::size_t> place;
    for (std::size_t at = 0; at < shownOrder_.size(); ++at) place.emplace(shownOrder_[at], at);
    const auto rank = [&place](const pages::ConfigPanelEntry& entry) {
      const auto found = place.find(entry.name);
      return found == place.end() ? place.size() : found->second;
    };
    const auto before = entries_;
    std::stable_sort(entries_.begin(), entries_.end(),
                     [&rank](const auto& a, const auto& b) { return rank(a) < rank(b); });
    for (std::size_t at = 0; at < entries_.size() && !orderWaits_; ++at)
      orderWaits_ = entries_[at].name != before[at].name;
  }
  shownOrder_.clear();
  for (const auto& entry : entries_) shownOrder_.push_back(entry.name);
  // An entry that reads as before keeps its row: an edit of one configuration makes one row, not
  // thousands.
  // Names are cut as their siblings are: another set of names cuts every row anew.
  QStringList names;
  names.reserve(qsizetype(entries_.size()));
  for (const auto& entry : entries_) names << kit::qs(entry.title);
  if (auto siblings = sharedSiblings(names); siblings != siblings_) {
    siblings_ = std::move(siblings);
    rowsStale_ = true;
  }
  std::unordered_map<std::string_view, std::size_t> before;
  if (!rowsStale_) {
    before.reserve(previous.size());
    for (std::size_t at = 0; at < previous.size(); ++at) before.emplace(previous[at].name, at);
  }
  rowsStale_ = false;
  std::vector<kit::ListRow> rows;
  rows.reserve(entries_.size());
  std::map<std::string, std::optional<std::string>> listed;
  for (const auto& entry : entries_) {
    const auto kept = before.find(entry.name);
    if (kept != before.end() && previous[kept->second] == entry) {
      rows.push_back(std::move(entryRows_[kept->second]));
      before.erase(kept);
    } else {
      rows.push_back(entryBase(entry));
    }
    // A name that left the list asks again when it comes back.
    if (auto asked = asked_.find(entry.name); asked != asked_.end()) listed.insert(*asked);
  }
  asked_ = std::move(listed);
  entryRows_ = std::move(rows);
}

}  // namespace configurations
