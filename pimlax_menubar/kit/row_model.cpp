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
      beginInsertRows({}, i, end);
      rows_.insert(rows_.begin() + i, wanted.begin() + i, wanted.begin() + end + 1);
      endInsertRows();
      for (int k = i; k <= end; ++k) present.insert(wanted[size_t(k)].key);
      i = end;
      continue;
    }
    if (rows_[size_t(i)].key != key) {
      const auto from = std::find_if(rows_.begin() + i + 1, rows_.end(),
                                     [&key](const ListRow& row) { return row.key == key; });
      const int j = int(from - rows_.begin());
      beginMoveRows({}, j, j, {}, i);
      std::rotate(rows_.begin() + i, rows_.begin() + j, rows_.begin() + j + 1);
      endMoveRows();
    }
    setRow(i, std::move(wanted[size_t(i)]));
  }
}

void RowListModel::setRow(int at, ListRow wanted) {
  ListRow& row = rows_[size_t(at)];
  if (row == wanted) return;
  // A row that keeps its size is drawn again where it is; the list is not laid out anew. A card
  // whose buttons alone changed is not drawn again at all: its buttons are widgets of their own
  // and nothing of the card is drawn from them (a status change relabels the Load button of
  // every configuration in sight).
  const bool resized = row_parts::rowSize(row) != row_parts::rowSize(wanted);
  const bool buttonsOnly = wanted.kind == ListRow::Kind::card && sameButButtons(row, wanted);
  row = std::move(wanted);
  emit dataChanged(index(at), index(at),
                   buttonsOnly ? QList<int>{RowListModel::buttonsRole}
                   : resized   ? QList<int>{Qt::DisplayRole, Qt::SizeHintRole}
                               : QList<int>{Qt::DisplayRole});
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
