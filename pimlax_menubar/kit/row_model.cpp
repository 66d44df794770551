// The row list's model: brought to a new list of rows by key.
#include <QSet>

#include <algorithm>

#include "kit/row_list.h"
#include "kit/row_parts.h"

namespace kit {

namespace {

bool sameButButtons(const ListRow& a, ListRow b) {
  b.buttons = a.buttons;
  return a == b;
}

}  // namespace

void RowListModel::setRows(std::vector<ListRow> wanted) {
  // A key that repeats is told apart by its occurrence.
  QHash<QString, int> seen;
  for (auto& row : wanted)
    if (const int n = seen[row.key]++) row.key += QChar(0x1f) + QString::number(n);
  QSet<QString> wantedKeys;
  for (const auto& row : wanted) wantedKeys.insert(row.key);

  // Rows that went, in runs from the end.
  for (int i = int(rows_.size()) - 1; i >= 0; --i) {
    if (wantedKeys.contains(rows_[size_t(i)].key)) continue;
    const int last = i;
    while (i > 0 && !wantedKeys.contains(rows_[size_t(i - 1)].key)) --i;
    beginRemoveRows({}, i, last);
    rows_.erase(rows_.begin() + i, rows_.begin() + last + 1);
    sizes_.erase(sizes_.begin() + i, sizes_.begin() + last + 1);
    endRemoveRows();
  }
  QSet<QString> present;
  for (const auto& row : rows_) present.insert(row.key);

  for (int i = 0; i < int(wanted.size()); ++i) {
    const QString& key = wanted[size_t(i)].key;
    if (!present.contains(key)) {
      // Rows that came, in runs.
      int end = i;
      while (end + 1 < int(wanted.size()) && !present.contains(wanted[size_t(end + 1)].key)) ++end;
      for (int k = i; k <= end; ++k) present.insert(wanted[size_t(k)].key);
      beginInsertRows({}, i, end);
      rows_.insert(rows_.begin() + i, std::make_move_iterator(wanted.begin() + i),
                   std::make_move_iterator(wanted.begin() + end + 1));
      sizes_.insert(sizes_.begin() + i, size_t(end + 1 - i), QSize());
      endInsertRows();
      i = end;
      continue;
    }
    if (rows_[size_t(i)].key != key) {
      int from = i;
      int to = i;
      if (i + 1 < int(rows_.size()) && rows_[size_t(i + 1)].key == key) {
        // The row here went further down (a recent configuration back among the others): it moves
        // once to its new place rather than every row after it up by one.
        const QString& down = rows_[size_t(i)].key;
        const auto place = std::find_if(wanted.begin() + i + 1, wanted.end(),
                                        [&down](const ListRow& row) { return row.key == down; });
        to = std::min(int(place - wanted.begin()), int(rows_.size()) - 1);
      } else {
        const auto found = std::find_if(rows_.begin() + i + 1, rows_.end(),
                                        [&key](const ListRow& row) { return row.key == key; });
        from = int(found - rows_.begin());
      }
      if (!moveInPlace(from, to)) {
        beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
        rotate(from, to);
        endMoveRows();
      }
    }
    setRow(i, std::move(wanted[size_t(i)]));
  }
}

bool RowListModel::moveInPlace(int from, int to) {
  // A move makes the view lay out and draw again every row in sight, though a reorder of recent
  // configurations shifts a few cards. Over a short stretch of rows of one size, each place's new
  // row is announced where it stands instead, so that only the places whose row changed are drawn;
  // the persistent indexes (selection, current row, open buttons, the row under the pointer) follow
  // their rows as a move would take them.
  constexpr int mostInPlace = 32;
  const int low = std::min(from, to);
  const int high = std::max(from, to);
  if (high - low >= mostInPlace) return false;
  const QSize size = rowSize(from);
  for (int at = low; at <= high; ++at)
    if (at != from && rowSize(at) != size) return false;
  rotate(from, to);
  const int step = to < from ? 1 : -1;
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& kept : before) {
    const int at = kept.row();
    after.push_back(at == from ? index(to) : at >= low && at <= high ? index(at + step) : kept);
  }
  changePersistentIndexList(before, after);
  // One place at a time: a stretch announced at once is drawn as the whole view.
  for (int at = low; at <= high; ++at) emit dataChanged(index(at), index(at), {Qt::DisplayRole});
  return true;
}

void RowListModel::setRow(int at, ListRow wanted) {
  ListRow& row = rows_[size_t(at)];
  if (row == wanted) return;
  // A row that keeps its size is drawn again where it is; the list is not laid out anew. A card
  // whose buttons alone changed is not drawn again at all: its buttons are widgets of their own
  // and nothing of the card is drawn from them (a status change relabels the Load button of
  // every configuration in sight).
  const QSize size = row_parts::rowSize(wanted);
  const bool resized = rowSize(at) != size;
  const bool buttonsOnly = wanted.kind == ListRow::Kind::card && sameButButtons(row, wanted);
  row = std::move(wanted);
  sizes_[size_t(at)] = size;
  emit dataChanged(index(at), index(at),
                   buttonsOnly ? QList<int>{RowListModel::buttonsRole}
                   : resized   ? QList<int>{Qt::DisplayRole, Qt::SizeHintRole}
                               : QList<int>{Qt::DisplayRole});
}

void RowListModel::rotate(int from, int to) {
  auto turn = [from, to](auto& list) {
    if (to > from)
      std::rotate(list.begin() + from, list.begin() + from + 1, list.begin() + to + 1);
    else
      std::rotate(list.begin() + to, list.begin() + from, list.begin() + from + 1);
  };
  turn(rows_);
  turn(sizes_);
}

QSize RowListModel::rowSize(int at) const {
  QSize& kept = sizes_[size_t(at)];
  if (!kept.isValid()) kept = row_parts::rowSize(rows_[size_t(at)]);
  return kept;
}

int RowListModel::rowOf(const QString& key) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].key == key) return int(i);
  return -1;
}

int RowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(rows_.size())) return {};
  const ListRow& row = rows_[size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return row.title;
    case Qt::AccessibleDescriptionRole: {
      QStringList parts;
      for (const QString& part : {row.subtitle, row.mark, row.detail})
        if (!part.isEmpty()) parts << part;
      return parts.join(QStringLiteral(", "));
    }
    default:
      return {};
  }
}

Qt::ItemFlags RowListModel::flags(const QModelIndex& index) const {
  if (!index.isValid() || index.row() >= int(rows_.size())) return Qt::NoItemFlags;
  const ListRow& row = rows_[size_t(index.row())];
  if (row.kind == ListRow::Kind::header) return Qt::ItemIsEnabled;
  return row.enabled ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

}  // namespace kit
