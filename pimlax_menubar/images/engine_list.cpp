/*
 * Shows a GPU picker with an eject button above a column of engine rows, where `EngineRowButton`
 * is one row and `EngineList` owns the whole. `refresh` derives a list from its arguments and the
 * store, refills the picker when the GPUs or hosts changed, and redraws the rest when the list
 * differs from the last one. Choosing a GPU or clicking a row only emits a signal; the view
 * follows when the caller passes the new choice to `refresh`. Ejecting goes straight to the store.
 */
#include "images/engine_list.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include "kit/eliding_combo.h"
#include "kit/form_kit.h"
#include "kit/icons.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/image_store.h"
#include "store/status_state.h"

namespace images {
namespace {

// The pixmap is made for the label's pixel ratio, so it stays sharp on a high-density screen. Its
// colour is fixed when drawn, so a new palette needs a new drawing.
void drawSymbol(QLabel* label, const QString& symbol, kit::ColourRole role, int size) {
  label->setPixmap(kit::symbolPixmap(symbol, kit::colour(role, label), size, label->devicePixelRatioF()));
  kit::setDumpProperties(label, symbol, kit::roleName(role));
}

}  // namespace

EngineRowButton::EngineRowButton(QWidget* parent)
    : QPushButton(parent),
      state_(new QLabel),
      title_(new kit::form::ElidedRoleLabel(kit::ColourRole::primary, kit::FontRole::headline)),
      kind_(new kit::form::KindBadge),
      loaded_(new kit::form::RoleLabel(kit::ColourRole::ready, kit::FontRole::caption)),
      chevron_(new QLabel) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // No style sheet: it would reach the labels inside and take their colours.
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(6, 2, 6, 2);
  line->setSpacing(10);
  line->addWidget(state_, 0, Qt::AlignVCenter);
  // In a narrow column the kind and then the title are cut, never the state, "読み込み済み" or the
  // chevron.
  line->addWidget(title_, 0, Qt::AlignVCenter);
  line->addWidget(kind_, 0, Qt::AlignVCenter);
  line->addWidget(loaded_, 0, Qt::AlignVCenter);
  line->addStretch(1);
  line->addWidget(chevron_, 0, Qt::AlignVCenter);
  // The text is constant; `setRow` only shows or hides it.
  loaded_->setPlain(kit::L("読み込み済み"));
  // The whole row is the button: its labels let the clicks through.
  for (QWidget* part :
       {static_cast<QWidget*>(state_), static_cast<QWidget*>(title_), static_cast<QWidget*>(kind_),
        static_cast<QWidget*>(loaded_), static_cast<QWidget*>(chevron_)})
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void EngineRowButton::setRow(const pages::EngineList::Row& row) {
  // An empty id marks a button that has had no row yet, so its first row is drawn without
  // comparing. Rows therefore need an id that is not empty.
  const bool first = row_.id.empty();
  if (!first && row == row_) return;
  row_ = row;
  setObjectName(QStringLiteral("engine:") + kit::qs(row.id));
  setAccessibleName(kit::qs(row.title));
  title_->setFullText(kit::qs(row.title));
  kind_->setFullText(kit::qs(row.kind));
  kind_->setVisible(!row.kind.empty());
  // A row without a kind shows neither the badge nor this mark, though its state circle is still
  // filled when the engine is loaded.
  loaded_->setVisible(row.loaded && !row.kind.empty());
  // An empty role (not a null one) clears the mark of a row that was shown before.
  kit::setDumpProperties(this, QString(), row.shown ? QStringLiteral("selection") : QStringLiteral(""));
  drawIcons();
  // A push button takes its size hint from its own text and icon, which are empty here, and not
  // from the layout inside it. Without this minimum the labels could be cut off in height.
  setMinimumHeight(layout()->sizeHint().height());
  // The visible parts and the texts may have changed while the width has not, and then no resize
  // event would share the line anew.
  shareLine();
  update();
}

void EngineRowButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  shareLine();
}

// Limits the width of the kind badge so that it gives way before the title does. The badge gets
// what the title's full width leaves, but no less than its own minimum; below that the title is
// what shrinks.
void EngineRowButton::shareLine() {
  QLayout* line = layout();
  const QMargins margins = line->contentsMargins();
  // The state, "読み込み済み" and the chevron keep their width; the stretch takes none when short.
  int others = 0;
  int items = 2;  // the title and the stretch
  for (QWidget* part : {static_cast<QWidget*>(state_), static_cast<QWidget*>(loaded_),
                        static_cast<QWidget*>(chevron_), static_cast<QWidget*>(kind_)}) {
    // `isHidden` does not depend on whether the parents are on screen, so the sum also holds
    // before the row is first shown.
    if (part->isHidden()) continue;
    ++items;
    if (part != kind_) others += part->sizeHint().width();
  }
  // Example: width 300, margins 6 + 6, fixed parts 90 and six items with five gaps of 10 leave 300
  // - 12 - 90 - 50 = 148. A title of 100 leaves the kind 48. A title of 130 leaves 18, so a kind
  // with a minimum of 30 gets 30 and the title has to do with 118.
  const int room = width() - margins.left() - margins.right() - others - line->spacing() * (items - 1);
  const int kind = std::max(room - title_->sizeHint().width(), kind_->minimumSizeHint().width());
  if (kind_->maximumWidth() != kind) kind_->setMaximumWidth(kind);
}

// The state circle is as high as a line of the title and the chevron slightly lower than a line of
// caption text. Called again on a palette change, as both pixmaps hold their colours.
void EngineRowButton::drawIcons() {
  const int size = QFontMetrics(title_->font()).height();
  drawSymbol(state_, row_.loaded ? QStringLiteral("largecircle.fill.circle") : QStringLiteral("circle"),
             row_.loaded ? kit::ColourRole::accent : kit::ColourRole::secondary, size);
  drawSymbol(chevron_, QStringLiteral("chevron.right"), kit::ColourRole::secondary,
             QFontMetrics(kit::font(kit::FontRole::caption)).height() - 2);
}

void EngineRowButton::paintEvent(QPaintEvent* event) {
  // The selection is painted before the base class draws, so it lies beneath the button's own
  // content and the labels.
  if (row_.shown) {
    // The painter must end with this block: the base class opens its own on the same widget, and
    // two cannot be active at once.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = kit::colour(kit::ColourRole::accent, this);
    fill.setAlphaF(0.15f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  QPushButton::paintEvent(event);
}

void EngineRowButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // Before the first `setRow` there is no state to draw.
  if (event->type() == QEvent::PaletteChange && !row_.id.empty()) drawIcons();
}

EngineList::EngineList(store::ImageStore& store, QWidget* parent)
    : QWidget(parent),
      store_(store),
      gpuSection_(new kit::form::Section(kit::L("利用する GPU"))),
      combo_(new kit::ElidingComboBox),
      eject_(new QToolButton),
      noHost_(new kit::form::RoleLabel(kit::ColourRole::warning)),
      engines_(new QWidget),
      enginesSection_(new kit::form::Section(kit::L("GPU に読み込む画像エンジン"))),
      footer_(new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)) {
  combo_->setObjectName(QStringLiteral("gpu"));
  combo_->setAccessibleName(QStringLiteral("GPU"));
  combo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Together with the policy below, the width hint comes from eight characters and not from the
  // longest GPU name, so a long name does not widen the column.
  combo_->setMinimumContentsLength(8);
  combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  eject_->setObjectName(QStringLiteral("ejectEngine"));
  eject_->setAutoRaise(true);
  kit::setDumpProperties(eject_, QStringLiteral("eject.fill"), QString());
  noHost_->setWordWrap(true);
  footer_->setWordWrap(true);
  footer_->setContentsMargins(10, 0, 10, 0);

  auto* pickerRow = new QWidget;
  auto* line = new QHBoxLayout(pickerRow);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(combo_, 1, Qt::AlignVCenter);
  line->addWidget(eject_, 0, Qt::AlignVCenter);
  gpuSection_->addRow(pickerRow);
  gpuSection_->addRow(noHost_);

  auto* enginesColumn = new QVBoxLayout(engines_);
  enginesColumn->setContentsMargins(0, 0, 0, 0);
  enginesColumn->setSpacing(6);
  enginesColumn->addWidget(enginesSection_);
  enginesColumn->addWidget(footer_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  column->addWidget(gpuSection_);
  column->addWidget(engines_);

  // By the time `activated` arrives the combo has already moved to the entry. A refused entry is
  // therefore put back to the index last drawn, or to none before the first list, and no signal is
  // sent.
  connect(combo_, &QComboBox::activated, this, [this](int index) {
    auto* model = qobject_cast<QStandardItemModel*>(combo_->model());
    const QStandardItem* item = model ? model->item(index) : nullptr;
    // An entry of a GPU that runs no image engine cannot be chosen.
    if (item == nullptr || !item->isEnabled()) {
      combo_->setCurrentIndex(shown_ ? shown_->current : -1);
      return;
    }
    // Sends the id stored with the entry, not its text. If the caller does not take up the choice,
    // the next `refresh` sets the combo back.
    emit gpuChosen(kit::utf8(combo_->itemData(index).toString()));
  });
  connect(eject_, &QToolButton::clicked, this, [this] {
    // Ejects the engine named by the list on screen; with none loaded the click does nothing.
    if (shown_ && shown_->loaded) store_.ejectEngine(*shown_->loaded);
  });
}

void EngineList::refresh(const ImageStatus& status, const std::optional<GPUDevice>& device,
                         const std::vector<GPUDevice>& hosts, const std::string& shown) {
  pages::EngineListFacts facts;
  facts.imageAction = store_.imageAction();
  facts.command = store_.command();
  facts.engineRunning = [this](const std::string& id) { return store_.engineRunning(id); };
  facts.engineTitle = &store::ImageStore::engineTitle;
  pages::EngineList list = pages::engineList(status, device, hosts, store_.gpus(), shown, facts);

  // Refilled only when the GPUs or hosts changed, so other updates leave the entries in place.
  // `filled_` makes the first call fill the combo even when both lists are empty. `fillCombo`
  // pairs entry i with `comboGPUs_[i]`, so the entries have to come in the store's GPU order.
  if (!filled_ || comboGPUs_ != store_.gpus() || comboHosts_ != hosts) {
    filled_ = true;
    comboGPUs_ = store_.gpus();
    comboHosts_ = hosts;
    const QSignalBlocker quiet(combo_);
    combo_->clear();
    for (const auto& entry : list.entries) combo_->addItem(kit::qs(entry.text), kit::qs(entry.id));
    fillCombo();
  }
  // Stands before the comparison below because the user can move the combo without the list
  // changing. It also corrects the index after a refill, where adding to an empty combo selects
  // the first entry.
  if (combo_->currentIndex() != list.current) {
    const QSignalBlocker quiet(combo_);
    combo_->setCurrentIndex(list.current);
  }
  if (shown_ == list) return;

  // The tooltip is set also while the button is disabled: it says why.
  kit::setPlainTooltip(eject_, kit::qs(list.ejectTooltip));
  eject_->setEnabled(list.ejectEnabled);
  kit::form::showIf(noHost_, list.noHost.has_value());
  if (list.noHost) noHost_->setPlain(kit::qs(*list.noHost));
  kit::form::showIf(engines_, list.engines);
  footer_->setPlain(kit::qs(list.enginesFooter));
  placeRows(list.rows);
  // Moved from only after the widgets and rows above have read it.
  shown_ = std::move(list);
  fillCombo();
}

// Enables the entries whose GPU is among the hosts, matched by `device_id`, and greys the others:
// with GPUs a and b and the single host b, entry 0 is disabled and entry 1 can be chosen. It also
// redraws the eject icon, whose colour comes from the palette like the grey of the entries.
void EngineList::fillCombo() {
  auto* model = qobject_cast<QStandardItemModel*>(combo_->model());
  if (model == nullptr) return;
  const QColor secondary = kit::colour(kit::ColourRole::secondary, this);
  // Bounded by both counts, so neither the model nor `comboGPUs_` is read past its end if they
  // differ.
  for (int i = 0; i < model->rowCount() && i < static_cast<int>(comboGPUs_.size()); ++i) {
    QStandardItem* item = model->item(i);
    bool supported = false;
    for (const auto& host : comboHosts_) supported = supported || host.device_id == comboGPUs_[i].device_id;
    item->setEnabled(supported);
    if (supported) {
      // An empty value takes away a grey set earlier, and the entry returns to the view's own text
      // colour.
      item->setData(QVariant(), Qt::ForegroundRole);
    } else {
      item->setForeground(secondary);
    }
  }
  const int size = QFontMetrics(font()).height();
  eject_->setIcon(
      kit::symbolIcon(QStringLiteral("eject.fill"), kit::colour(kit::ColourRole::primary, this), size));
  eject_->setIconSize(QSize(size, size));
}

// Keeps the buttons as long as the ids are the same in the same order, and then only their
// contents change. Another number, another id or another order builds them all anew.
void EngineList::placeRows(const std::vector<pages::EngineList::Row>& rows) {
  bool same = rows.size() == rows_.size();
  for (std::size_t i = 0; same && i < rows.size(); ++i) same = rows_[i]->row().id == rows[i].id;
  if (!same) {
    // The rows follow the device, never a click on a row: a row is not deleted under its click.
    rows_.clear();
    // `rows_` has been emptied by now, so it keeps no pointers to the buttons removed here.
    enginesSection_->clearRows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto* button = new EngineRowButton;
      // The id is read at the click and not captured now: the new button has no row yet and gets
      // it from the loop at the end.
      connect(button, &QPushButton::clicked, this, [this, button] { emit picked(button->row().id); });
      rows_.push_back(button);
      enginesSection_->addRow(button);
    }
  }
  // Runs for new and kept buttons alike; by now both lists have the same length. A kept button
  // whose row is unchanged returns at once.
  for (std::size_t i = 0; i < rows.size(); ++i) rows_[i]->setRow(rows[i]);
}

void EngineList::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The greys and the eject icon hold colours of the old palette. Before the first fill there is
  // nothing to recolour.
  if (event->type() == QEvent::PaletteChange && filled_) fillCombo();
}

}  // namespace images
