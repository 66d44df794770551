#include "configurations/config_panel.h"

#include <QButtonGroup>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/daemon_client.h"
#include "configurations/config_load_button.h"
#include "configurations/purple_capsule.h"
#include "dashboard/queued_rebuild.h"
#include "kit/bottom_panel.h"
#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/opacity.h"
#include "kit/text.h"
#include "store/daily_model.h"

namespace configurations {

namespace {

const QString configLayoutKey = QStringLiteral("configLayout");
constexpr int cfgCardWidth = 168;
constexpr int cfgCardHeight = 126;
constexpr int cfgCardGap = 12;
constexpr int cfgGridInset = 2;

QColor configPurpleAt(const QWidget* widget, double alpha) {
  QColor c = kit::colour(kit::ColourRole::purple, widget);
  c.setAlphaF(float(alpha));
  return c;
}

QLabel* configSymbol(const QString& symbol, kit::ColourRole role, const QWidget* context) {
  auto* icon = new QLabel;
  icon->setPixmap(kit::symbolPixmap(symbol, kit::colour(role, context), 16, context->devicePixelRatioF()));
  kit::setDumpProperties(icon, symbol, kit::roleName(role));
  return icon;
}

QLabel* configRoleText(kit::ColourRole role, kit::FontRole font, const QWidget* context) {
  auto* label = new QLabel;
  label->setFont(kit::font(font));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, kit::colour(role, context));
  label->setPalette(palette);
  kit::setDumpProperties(label, QString(), kit::roleName(role));
  return label;
}

}  // namespace

ConfigEntryView::ConfigEntryView(DailyModel& store, const pages::ConfigPanelEntry& entry, bool card,
                                 QWidget* parent)
    : QFrame(parent), store_(store), entry_(entry), card_(card) {
  setObjectName(kit::qs(entry.name));
  setProperty("configEntry", card ? QStringLiteral("card") : QStringLiteral("row"));
  setContextMenuPolicy(Qt::DefaultContextMenu);
  setFocusPolicy(Qt::ClickFocus);

  name_ = new QLabel;
  name_->setFont(kit::font(card ? kit::FontRole::headline : kit::FontRole::body));
  model_ =
      configRoleText(kit::ColourRole::secondary, card ? kit::FontRole::caption : kit::FontRole::body, this);
  gpu_ =
      configRoleText(kit::ColourRole::secondary, card ? kit::FontRole::caption : kit::FontRole::body, this);
  star_ = configSymbol(QStringLiteral("star.fill"), kit::ColourRole::yellow, this);
  star_->setObjectName(QStringLiteral("star"));
  kit::setPlainTooltip(star_, kit::L("このモデルの既定"));
  badge_ = new PurpleCapsule(kit::L("前回"), 0.25, 6, 2, QStringLiteral("badge"));
  load_ = new ConfigLoadButton(store_, entry.name);
  auto* bubble = configSymbol(QStringLiteral("text.bubble"), kit::ColourRole::purple, this);

  if (card) {
    setFixedSize(cfgCardWidth, cfgCardHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    nameLine->addWidget(bubble);
    nameLine->addWidget(name_, 1);
    nameLine->addSpacing(4);
    nameLine->addWidget(star_);
    column->addLayout(nameLine);
    model_->setWordWrap(true);
    model_->setMaximumHeight(model_->fontMetrics().lineSpacing() * 2);
    column->addWidget(model_);
    column->addWidget(gpu_);
    column->addStretch(1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(badge_);
    bottom->addStretch(1);
    bottom->addWidget(load_);
    column->addLayout(bottom);
  } else {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(4, 6, 4, 6);
    line->setSpacing(10);
    line->addWidget(bubble);
    name_->setFixedWidth(200);
    line->addWidget(name_);
    line->addWidget(star_);
    line->addWidget(model_, 1);
    line->addSpacing(8);
    line->addWidget(gpu_);
    line->addWidget(badge_);
    line->addWidget(load_);
  }
  update(entry);
}

void ConfigEntryView::update(const pages::ConfigPanelEntry& entry) {
  entry_ = entry;
  const int nameWidth = card_ ? cfgCardWidth - 24 - 16 - 6 - 4 - 16 - 6 : 200;
  kit::setPlainText(name_, name_->fontMetrics().elidedText(kit::qs(entry.name), Qt::ElideRight, nameWidth));
  name_->setToolTip(QString());
  const QString title = kit::qs(entry.modelTitle);
  kit::setPlainText(model_, card_ ? title : model_->fontMetrics().elidedText(title, Qt::ElideMiddle, 400));
  kit::setPlainText(gpu_, kit::qs(entry.gpuText));
  kit::setOpacity(star_, entry.isDefault ? 1 : 0);
  kit::setOpacity(badge_, entry.last ? 1 : 0);
  load_->refresh();
  if (shown_ && entry.planTask != seenTask_) {
    seenTask_ = entry.planTask;
    askPlan();
  }
}

void ConfigEntryView::askPlan() { store_.loadPlan(entry_.modelId, false, false, DaemonClient::now() + 60); }

void ConfigEntryView::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  if (shown_) return;
  shown_ = true;
  seenTask_ = entry_.planTask;
  askPlan();
}

void ConfigEntryView::paintEvent(QPaintEvent* event) {
  if (card_) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(outline, configPurpleAt(this, 0.08));
    painter.setPen(QPen(configPurpleAt(this, 0.35), 1));
    painter.drawPath(outline);
  }
  QFrame::paintEvent(event);
}

void ConfigEntryView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton || event->button() == Qt::NoButton) {
    if (rect().contains(event->position().toPoint())) store_.setSelection(DailyModel::configKey(entry_.name));
    event->accept();
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void ConfigEntryView::contextMenuEvent(QContextMenuEvent* event) {
  auto* popup = new QMenu(this);
  popup->setAttribute(Qt::WA_DeleteOnClose);
  DailyModel* store = &store_;
  const std::string name = entry_.name;
  popup->addAction(kit::forMnemonic(kit::L("名前を変更…")), [store, name] {
    store->setSelection(DailyModel::configKey(name));
    store->setRenaming(name);
  });
  popup->addAction(kit::forMnemonic(kit::L("複製")), [store, name] { store->duplicateConfig(name); });
  menu = popup;
  popup->popup(event->globalPos());
  event->accept();
}

ConfigCardGrid::ConfigCardGrid(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("configGrid"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ConfigCardGrid::setCards(std::vector<QWidget*> cards) {
  cards_ = std::move(cards);
  for (QWidget* card : cards_) card->setParent(this);
  place();
  updateGeometry();
}

int ConfigCardGrid::heightForWidth(int width) const {
  const int columns = pages::configGridColumns(width - 2 * cfgGridInset);
  const int rows = (int(cards_.size()) + columns - 1) / columns;
  return 2 * cfgGridInset + (rows == 0 ? 0 : rows * cfgCardHeight + (rows - 1) * cfgCardGap);
}

QSize ConfigCardGrid::sizeHint() const { return {cfgCardWidth + 2 * cfgGridInset, heightForWidth(width())}; }

void ConfigCardGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void ConfigCardGrid::place() {
  columns_ = pages::configGridColumns(width() - 2 * cfgGridInset);
  setProperty("columns", columns_);
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const int column = int(i) % columns_;
    const int row = int(i) / columns_;
    cards_[i]->setGeometry(cfgGridInset + column * (cfgCardWidth + cfgCardGap),
                           cfgGridInset + row * (cfgCardHeight + cfgCardGap), cfgCardWidth, cfgCardHeight);
    cards_[i]->show();
  }
  setMinimumHeight(heightForWidth(width()));
}

ConfigPanel::ConfigPanel(DailyModel& store, kit::Ports&, QWidget* parent) : QWidget(parent), store_(store) {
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
  connect(plus, &QToolButton::clicked, this, [this] { store_.setSelection(std::string("◆models")); });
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

  empty_ = configRoleText(kit::ColourRole::secondary, kit::FontRole::body, this);
  kit::setPlainText(empty_, kit::L("構成はまだありません。モデルか GPU から作ります"));
  empty_->setWordWrap(true);
  column->addWidget(empty_);

  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("configScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(scroll_, 1);

  connect(&store_, &DailyModel::changed, this, [this] { rebuildLater(); });
  rebuild();
}

bool ConfigPanel::listLayout() const { return layout_ == QLatin1String("list"); }

void ConfigPanel::setLayoutChoice(const QString& value) {
  if (value == layout_) return;
  layout_ = value;
  store_.settings().setValue(configLayoutKey, value);
  rebuild();
}

void ConfigPanel::rebuildLater() {
  dashboard::runOnceLater(this, rebuildQueued_, [this] { rebuild(); });
}

void ConfigPanel::rebuild() {
  const auto entries = pages::configPanelEntries(
      store_.configOrder(), store_.configs(),
      [this](const std::string& name) { return store_.configModel(name); }, store_.rows(),
      store_.recentOrDefault());
  empty_->setVisible(entries.empty());

  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  const QString shape = listLayout() ? QStringLiteral("list") : QStringLiteral("cards");
  if (shape != builtLayout_) {
    // Cards and rows are different widgets: the other layout starts afresh.
    delete scroll_->takeWidget();
    views_.clear();
    builtNames_.clear();
    builtEntries_.clear();
  }
  if (shape == builtLayout_ && entries == builtEntries_) return;
  if (shape == builtLayout_ && names == builtNames_) {
    for (const auto& entry : entries) views_.at(entry.name)->update(entry);
    builtEntries_ = entries;
    return;
  }

  // Keep the views of names still listed (they remember their plan reads); make the new ones.
  std::map<std::string, ConfigEntryView*> kept;
  std::vector<QWidget*> ordered;
  for (const auto& entry : entries) {
    ConfigEntryView* view = nullptr;
    if (const auto it = views_.find(entry.name); it != views_.end()) {
      view = it->second;
      views_.erase(it);
      view->update(entry);
    } else {
      view = new ConfigEntryView(store_, entry, shape == QLatin1String("cards"));
    }
    kept.emplace(entry.name, view);
    ordered.push_back(view);
  }
  // The views of names no longer listed go.
  for (auto& [name, view] : views_) delete view;
  if (QWidget* content = scroll_->widget()) {
    // The same content is rearranged: the scroll position and the focus stay.
    if (auto* grid = qobject_cast<ConfigCardGrid*>(content)) {
      grid->setCards(ordered);
    } else {
      auto* list = static_cast<QVBoxLayout*>(content->layout());
      while (QLayoutItem* item = list->takeAt(0)) {
        if (auto* divider = qobject_cast<kit::Divider*>(item->widget())) delete divider;
        delete item;
      }
      for (QWidget* view : ordered) {
        list->addWidget(view);
        list->addWidget(new kit::Divider);
      }
      list->addStretch(1);
    }
    // The children follow the new order, as keyboard focus and accessibility read them.
    for (QWidget* view : ordered) view->raise();
  } else if (shape == QLatin1String("cards")) {
    auto* grid = new ConfigCardGrid;
    grid->setCards(ordered);
    scroll_->setWidget(grid);
  } else {
    auto* fresh = new QWidget;
    fresh->setObjectName(QStringLiteral("configList"));
    auto* list = new QVBoxLayout(fresh);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    for (QWidget* view : ordered) {
      list->addWidget(view);
      list->addWidget(new kit::Divider);
    }
    list->addStretch(1);
    scroll_->setWidget(fresh);
  }
  views_ = std::move(kept);
  builtNames_ = std::move(names);
  builtEntries_ = entries;
  builtLayout_ = shape;
}

}  // namespace configurations
