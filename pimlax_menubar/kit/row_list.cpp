#include "kit/row_list.h"

#include <QAccessible>
#include <QApplication>
#include <QTimer>

#include <algorithm>

namespace kit {

RowDelegate::RowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

RowListView::RowListView(QWidget* parent)
    : QListView(parent), model_(new RowListModel(this)), delegate_(new RowDelegate(this)) {
  setModel(model_);
  setItemDelegate(delegate_);
  model_->setWidthMeasure([this](const ListRow& row) { return delegate_->lineSize(row); });
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setMouseTracking(true);
  setFrameShape(QFrame::NoFrame);
  setResizeMode(QListView::Adjust);
  viewport()->setAutoFillBackground(false);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  connect(delegate_, &RowDelegate::buttonClicked, this, &RowListView::buttonClicked);
  auto pick = [this](const QModelIndex& index) {
    if (!index.isValid()) return;
    const ListRow& row = model_->row(index.row());
    if (row.pickable && row.enabled) emit picked(row.key);
  };
  connect(this, &QListView::clicked, this, pick);
  connect(this, &QListView::activated, this, [this, pick](const QModelIndex& index) {
    // A click already picked; Return and Enter pick too.
    if (!(QApplication::mouseButtons() & Qt::LeftButton)) pick(index);
  });
  // Whatever moved rows into or out of sight: the buttons follow once the events settle.
  auto later = [this] {
    if (property("syncQueued").toBool()) return;
    setProperty("syncQueued", true);
    QTimer::singleShot(0, this, [this] {
      setProperty("syncQueued", false);
      syncEditors();
    });
  };
  connect(model_, &QAbstractItemModel::rowsInserted, this, later);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, later);
  connect(model_, &QAbstractItemModel::rowsMoved, this, later);
  connect(model_, &QAbstractItemModel::dataChanged, this, later);
  // An open title belongs to a row that may have moved or gone.
  connect(model_, &QAbstractItemModel::rowsInserted, this, &RowListView::closeTitleField);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, &RowListView::closeTitleField);
  connect(model_, &QAbstractItemModel::rowsMoved, this, &RowListView::closeTitleField);
  connect(model_, &QAbstractItemModel::dataChanged, this, &RowListView::closeTitleField);
}

void RowListView::setRows(std::vector<ListRow> rows) {
  model_->setRows(std::move(rows));
  if (fitCardHeight()) scheduleDelayedItemsLayout();
  // Buttons that changed their words change their width.
  updateEditorGeometries();
}

void RowListView::setLazyRows(const std::shared_ptr<const LazyRows>& rows) {
  model_->setLazyRows(rows);
  if (fitCardHeight()) scheduleDelayedItemsLayout();
  updateEditorGeometries();
}

void RowListView::setRow(int at, ListRow row) {
  // One card changed: the list's height is worked out again only where this card was its tallest
  // and grew shorter; a card that is now taller sets it alone.
  const bool card = model_->isCard(at);
  const int was = card ? delegate_->cardSize(model_->row(at)).height() : 0;
  model_->setRow(at, std::move(row));
  if (card || model_->isCard(at)) {
    const int now = model_->isCard(at) ? delegate_->cardSize(model_->row(at)).height() : 0;
    const int tallest = delegate_->cardHeight();
    const bool changed = now > tallest                 ? delegate_->setCardHeight(now)
                         : was == tallest && now < was ? fitCardHeight()
                                                       : false;
    if (changed) scheduleDelayedItemsLayout();
  }
  updateEditorGeometries();
}

void RowListView::setRowsAt(std::vector<std::pair<int, ListRow>> rows) {
  if (rows.empty()) return;
  for (auto& [at, row] : rows) model_->setRow(at, std::move(row));
  if (fitCardHeight()) scheduleDelayedItemsLayout();
  updateEditorGeometries();
}

bool RowListView::setRowsAt(const std::vector<int>& from, std::vector<std::pair<int, ListRow>> rows) {
  if (!model_->reorderRows(from)) return false;
  for (auto& [at, row] : rows) model_->setRow(at, std::move(row));
  if (fitCardHeight()) scheduleDelayedItemsLayout();
  updateEditorGeometries();
  return true;
}

void RowListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                              const QList<int>& roles) {
  if (roles == QList<int>{RowListModel::buttonsRole}) {
    // Only the buttons of rows in sight take the new words; the rows are not drawn again.
    for (int at = topLeft.row(); at <= bottomRight.row(); ++at)
      if (QWidget* editor = indexWidget(model_->index(at)))
        delegate_->setEditorData(editor, model_->index(at));
    return;
  }
  // QListView lays every row out again after any change; a row of the same size only needs its
  // buttons' words and its own paint.
  if (!roles.isEmpty() && !roles.contains(Qt::SizeHintRole)) {
    if (topLeft == bottomRight) {
      QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
      return;
    }
    // A run of places (rows reordered in place): QAbstractItemView would draw the whole view again;
    // only the places in sight are, the others when they come into it.
    const auto [first, last] = rowsInSight();
    for (int at = std::max(first, topLeft.row()); at >= 0 && at <= std::min(last, bottomRight.row()); ++at) {
      const QModelIndex index = model_->index(at);
      if (QWidget* editor = indexWidget(index)) delegate_->setEditorData(editor, index);
      viewport()->update(visualRect(index));
    }
#if QT_CONFIG(accessibility)
    if (QAccessible::isActive()) {
      QAccessibleTableModelChangeEvent event(this, QAccessibleTableModelChangeEvent::DataChanged);
      event.setFirstRow(topLeft.row());
      event.setFirstColumn(0);
      event.setLastRow(bottomRight.row());
      event.setLastColumn(0);
      QAccessible::updateAccessibility(&event);
    }
#endif
    return;
  }
  QListView::dataChanged(topLeft, bottomRight, roles);
}

void RowListView::setFitToRows(int most, bool shrinks) {
  fitMost_ = most;
  setSizePolicy(QSizePolicy::Preferred, shrinks ? QSizePolicy::Preferred : QSizePolicy::Fixed);
  auto refit = [this] { updateGeometry(); };
  connect(model_, &QAbstractItemModel::rowsInserted, this, refit);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, refit);
  connect(model_, &QAbstractItemModel::dataChanged, this, refit);
  updateGeometry();
}

QSize RowListView::sizeHint() const {
  if (fitMost_ <= 0) return QListView::sizeHint();
  int height = 2 * frameWidth();
  for (int at = 0; at < model_->rowCount() && height < fitMost_; ++at) height += sizeHintForRow(at);
  return {QListView::sizeHint().width(), std::min(height, fitMost_)};
}

void RowListView::setCardLayout(bool cards) {
  cards_ = cards;
  // Cards flow from left to right and wrap, each line as many as fit; rows stack.
  setFlow(cards ? QListView::LeftToRight : QListView::TopToBottom);
  setWrapping(cards);
  setResizeMode(QListView::Adjust);
  // Not uniform: a uniform size is kept once measured, and the cards' width follows the viewport's.
  setUniformItemSizes(false);
  // Half the gap around each card: the gap between two.
  setSpacing(cards ? RowDelegate::cardGap() / 2 : 0);
  fitCards();
  fitLines();
  if (fitCardHeight()) scheduleDelayedItemsLayout();
}

int RowListView::cardColumns() const {
  const int cell = RowDelegate::leastCardSize().width() + RowDelegate::cardGap();
  return std::max(1, viewport()->width() / cell);
}

void RowListView::fitCards() {
  if (!cards_) return;
  const int columns = cardColumns();
  // Each card has half the gap on each side, and the list wraps a line up to two gaps before its
  // end: the line's width less the gaps, shared.
  const int width = (viewport()->width() - 2 * RowDelegate::cardGap()) / columns - RowDelegate::cardGap();
  if (delegate_->cardSize().width() == std::max(width, RowDelegate::leastCardSize().width())) return;
  delegate_->setCardWidth(width);
  // A failure wraps anew at another width.
  fitCardHeight();
  doItemsLayout();
}

void RowListView::fitLines() {
  if (cards_ || !delegate_->setLineWidth(viewport()->width())) return;
  if (model_->forgetWidthSizes()) doItemsLayout();
}

bool RowListView::fitCardHeight() {
  int tallest = RowDelegate::leastCardSize().height();
  for (int at = 0; at < model_->rowCount(); ++at) {
    if (!model_->isCard(at)) continue;
    const ListRow& row = model_->row(at);
    if (row.subtitleRole == ColourRole::error && !row.subtitle.isEmpty())
      tallest = std::max(tallest, delegate_->cardSize(row).height());
  }
  return delegate_->setCardHeight(tallest);
}

std::pair<int, int> RowListView::rowsInSight() const {
  const int count = model_->rowCount();
  if (count == 0) return {-1, -1};
  // Rows lie from top to bottom: the first whose bottom is in sight, then on while their top is.
  int low = 0;
  int high = count;
  while (low < high) {
    const int mid = (low + high) / 2;
    if (visualRect(model_->index(mid)).bottom() < 0)
      low = mid + 1;
    else
      high = mid;
  }
  const int first = std::min(low, count - 1);
  int last = first;
  const int height = viewport()->height();
  while (last + 1 < count && visualRect(model_->index(last + 1)).top() < height) ++last;
  // A margin, so that a short scroll finds its buttons in place.
  const int margin = cards_ ? 2 * cardColumns() : 2;
  return {std::max(0, first - margin), std::min(count - 1, last + margin)};
}

void RowListView::syncEditors() {
  const auto [first, last] = rowsInSight();
  std::vector<QPersistentModelIndex> kept;
  for (const auto& index : open_) {
    if (!index.isValid()) continue;
    const int at = index.row();
    if (at < first || at > last || model_->row(at).buttons.empty())
      closePersistentEditor(index);
    else
      kept.push_back(index);
  }
  for (int at = first; at >= 0 && at <= last; ++at) {
    const QModelIndex index = model_->index(at);
    if (model_->row(at).buttons.empty() || isPersistentEditorOpen(index)) continue;
    openPersistentEditor(index);
    kept.push_back(index);
  }
  open_ = std::move(kept);
  emit sightChanged();
}

bool RowListView::viewportEvent(QEvent* event) {
  // A scroll bar that comes or goes narrows or widens the viewport alone.
  if (event->type() == QEvent::Resize) {
    fitCards();
    fitLines();
  }
  return QListView::viewportEvent(event);
}

void RowListView::resizeEvent(QResizeEvent* event) {
  fitCards();
  fitLines();
  QListView::resizeEvent(event);
  closeTitleField();
  QTimer::singleShot(0, this, [this] { syncEditors(); });
}

void RowListView::scrollContentsBy(int dx, int dy) {
  QListView::scrollContentsBy(dx, dy);
  closeTitleField();
  syncEditors();
}

}  // namespace kit
