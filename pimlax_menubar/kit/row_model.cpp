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

void RowListModel::setRows(std::vector<ListRow> rows) {
  look_ = 0;
  std::vector<Slot> wanted(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    wanted[i].key = rows[i].key;
    wanted[i].made = std::make_unique<ListRow>(std::move(rows[i]));
  }
  bringTo(std::move(wanted));
}

void RowListModel::setLazyRows(const std::shared_ptr<const LazyRows>& rows) {
  look_ = rows->look();
  if (rows->count() == int(slots_.size())) {
    // As many rows as before, the common change of a long list (one entry renamed, switched): where
    // every row keeps its entry or takes a key no other row has, only the rows that changed are
    // brought over, each in its place, and the keys are not hashed all again.
    std::vector<std::pair<int, QString>> changed;
    for (int i = 0; i < rows->count(); ++i) {
      Slot& slot = slots_[size_t(i)];
      if (slot.from && slot.from->same(slot.index, *rows, i) &&
          (!slot.made || slot.from->look() == rows->look())) {
        // The same entry: a row made from it stays as it is, unless it shows it otherwise now.
        slot.from = rows;
        slot.index = i;
        continue;
      }
      changed.emplace_back(i, rows->key(i));
    }
    QSet<QString> renamed;
    QSet<QString> left;
    bool inPlace = true;
    for (const auto& [at, key] : changed) {
      const QString& was = this->key(at);
      if (key == was) continue;
      inPlace = inPlace && !renamed.contains(key);
      renamed.insert(key);
      left.insert(was);
    }
    if (rows->keysUnique()) {
      // A kept row keeps its key, which no other row of the new list has: a new key can meet only a
      // changed row's old one (a row that moved), and the other keys need not be made.
      for (const QString& key : renamed) inPlace = inPlace && !left.contains(key);
    } else if (!renamed.isEmpty()) {
      // A key kept as it stood is unique, as the keys before were; a new one must meet no other.
      makeKeys();
      for (size_t i = 0; i < slots_.size() && inPlace; ++i) inPlace = !renamed.contains(slots_[i].key);
    }
    if (inPlace) {
      for (auto& [at, key] : changed) setRow(at, Slot{std::move(key), nullptr, rows, at});
      return;
    }
  }
  std::vector<Slot> wanted(size_t(rows->count()));
  // A first list of unique keys needs none of them to come in: each is made when a row is drawn or
  // asked for (30,000 keys are most of what opening a long list costs).
  const bool later = slots_.empty() && rows->keysUnique();
  for (int i = 0; i < rows->count(); ++i) {
    if (later)
      wanted[size_t(i)].keyed = false;
    else
      wanted[size_t(i)].key = rows->key(i);
    wanted[size_t(i)].from = rows;
    wanted[size_t(i)].index = i;
  }
  if (later && !wanted.empty()) {
    beginInsertRows({}, 0, int(wanted.size()) - 1);
    slots_ = std::move(wanted);
    sizes_.assign(slots_.size(), QSize());
    endInsertRows();
    return;
  }
  bringTo(std::move(wanted));
}

void RowListModel::makeKeys() const {
  for (const Slot& slot : slots_) {
    if (slot.keyed) continue;
    slot.key = slot.from->key(slot.index);
    slot.keyed = true;
  }
}

const QString& RowListModel::key(int at) const {
  const Slot& slot = slots_[size_t(at)];
  if (!slot.keyed) {
    slot.key = slot.from->key(slot.index);
    slot.keyed = true;
  }
  return slot.key;
}

void RowListModel::bringTo(std::vector<Slot> wanted) {
  makeKeys();
  // A key that repeats is told apart by its occurrence.
  QHash<QString, int> seen;
  seen.reserve(qsizetype(wanted.size()));
  for (auto& slot : wanted) {
    if (const int n = seen[slot.key]++) {
      slot.key += QChar(0x1f) + QString::number(n);
      if (slot.made) slot.made->key = slot.key;
    }
  }
  if (reorderInPlace(wanted)) {
    for (int i = 0; i < int(wanted.size()); ++i) setRow(i, std::move(wanted[size_t(i)]));
    return;
  }
  if (slots_.empty()) {
    // Nothing to bring over: every row comes at once.
    if (wanted.empty()) return;
    beginInsertRows({}, 0, int(wanted.size()) - 1);
    slots_ = std::move(wanted);
    sizes_.assign(slots_.size(), QSize());
    endInsertRows();
    return;
  }
  QSet<QString> wantedKeys;
  wantedKeys.reserve(qsizetype(wanted.size()));
  for (const auto& slot : wanted) wantedKeys.insert(slot.key);

  // Rows that went, in runs from the end.
  for (int i = int(slots_.size()) - 1; i >= 0; --i) {
    if (wantedKeys.contains(slots_[size_t(i)].key)) continue;
    const int last = i;
    while (i > 0 && !wantedKeys.contains(slots_[size_t(i - 1)].key)) --i;
    beginRemoveRows({}, i, last);
    slots_.erase(slots_.begin() + i, slots_.begin() + last + 1);
    sizes_.erase(sizes_.begin() + i, sizes_.begin() + last + 1);
    endRemoveRows();
  }
  QSet<QString> present;
  present.reserve(qsizetype(slots_.size() + wanted.size()));
  for (const auto& slot : slots_) present.insert(slot.key);

  for (int i = 0; i < int(wanted.size()); ++i) {
    const QString key = wanted[size_t(i)].key;
    if (!present.contains(key)) {
      // Rows that came, in runs.
      int end = i;
      while (end + 1 < int(wanted.size()) && !present.contains(wanted[size_t(end + 1)].key)) ++end;
      for (int k = i; k <= end; ++k) present.insert(wanted[size_t(k)].key);
      beginInsertRows({}, i, end);
      slots_.insert(slots_.begin() + i, std::make_move_iterator(wanted.begin() + i),
                    std::make_move_iterator(wanted.begin() + end + 1));
      sizes_.insert(sizes_.begin() + i, size_t(end + 1 - i), QSize());
      endInsertRows();
      i = end;
      continue;
    }
    if (slots_[size_t(i)].key != key) {
      int from = i;
      int to = i;
      if (i + 1 < int(slots_.size()) && slots_[size_t(i + 1)].key == key) {
        // The row here went further down (a recent configuration back among the others): it moves
        // once to its new place rather than every row after it up by one.
        const QString& down = slots_[size_t(i)].key;
        const auto place = std::find_if(wanted.begin() + i + 1, wanted.end(),
                                        [&down](const Slot& slot) { return slot.key == down; });
        to = std::min(int(place - wanted.begin()), int(slots_.size()) - 1);
      } else {
        const auto found = std::find_if(slots_.begin() + i + 1, slots_.end(),
                                        [&key](const Slot& slot) { return slot.key == key; });
        from = int(found - slots_.begin());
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

bool RowListModel::reorderInPlace(const std::vector<Slot>& wanted) {
  // A reorder of rows of one size (recent configurations first, the one left behind back in its
  // sorted place) as moves makes the view lay out and draw every row in sight, and moves one place
  // at a time shift every row between the two ends twice. Each place whose row changed is announced
  // instead, in runs, and the view draws those of them in sight.
  if (wanted.size() != slots_.size() || slots_.empty()) return false;
  QHash<QString, int> place;
  place.reserve(qsizetype(slots_.size()));
  for (int at = 0; at < int(slots_.size()); ++at) place.insert(slots_[size_t(at)].key, at);
  std::vector<int> from(wanted.size());
  for (int at = 0; at < int(wanted.size()); ++at) {
    const auto found = place.constFind(wanted[size_t(at)].key);
    if (found == place.cend()) return false;
    from[size_t(at)] = *found;
  }
  return reorderRows(from);
}

bool RowListModel::reorderRows(const std::vector<int>& from) {
  if (from.size() != slots_.size()) return false;
  bool moved = false;
  for (int at = 0; at < int(from.size()) && !moved; ++at) moved = from[size_t(at)] != at;
  if (!moved) return true;
  for (int at = 0; at < int(from.size()); ++at)
    if (from[size_t(at)] != at && rowSize(from[size_t(at)]) != rowSize(at)) return false;
  std::vector<Slot> reordered(slots_.size());
  std::vector<QSize> sizes(slots_.size());
  std::vector<int> to(slots_.size());
  for (size_t at = 0; at < from.size(); ++at) {
    reordered[at] = std::move(slots_[size_t(from[at])]);
    sizes[at] = sizes_[size_t(from[at])];
    to[size_t(from[at])] = int(at);
  }
  slots_ = std::move(reordered);
  sizes_ = std::move(sizes);
  // The persistent indexes (selection, current row, open buttons, the row under the pointer) follow
  // their rows as a move would take them.
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& kept : before) after.push_back(index(to[size_t(kept.row())]));
  changePersistentIndexList(before, after);
  for (int at = 0; at < int(from.size()); ++at) {
    if (from[size_t(at)] == at) continue;
    int last = at;
    while (last + 1 < int(from.size()) && from[size_t(last + 1)] != last + 1) ++last;
    emit dataChanged(index(at), index(last), {Qt::DisplayRole});
    at = last;
  }
  return true;
}

void RowListModel::setRow(int at, ListRow wanted) {
  Slot slot;
  slot.key = wanted.key;
  slot.made = std::make_unique<ListRow>(std::move(wanted));
  setRow(at, std::move(slot));
}

void RowListModel::setRow(int at, Slot wanted) {
  Slot& slot = slots_[size_t(at)];
  if (!slot.made && !wanted.made) {
    // Neither is made: the entries tell whether the row changed, and a row of a measured class
    // whether its size did.
    if (slot.from == wanted.from && slot.index == wanted.index) return;
    const bool same = slot.from->same(slot.index, *wanted.from, wanted.index);
    const QSize was = sizes_[size_t(at)].isValid() ? sizes_[size_t(at)] : classSize(slot);
    const QSize size = classSize(wanted);
    slot = std::move(wanted);
    if (same) return;
    const bool resized = !size.isValid() || size != was;
    sizes_[size_t(at)] = size;
    emit dataChanged(index(at), index(at),
                     resized ? QList<int>{Qt::DisplayRole, Qt::SizeHintRole} : QList<int>{Qt::DisplayRole});
    return;
  }
  const ListRow& row = this->row(at);
  if (!wanted.made) wanted.made = std::make_unique<ListRow>(wanted.from->row(wanted.index));
  wanted.made->key = wanted.key;
  if (row == *wanted.made) {
    // Kept as made; the entry it stands for is the newer one's.
    slot.from = std::move(wanted.from);
    slot.index = wanted.index;
    return;
  }
  // A row that keeps its size is drawn again where it is; the list is not laid out anew. A card
  // whose buttons alone changed is not drawn again at all: its buttons are widgets of their own
  // and nothing of the card is drawn from them (a status change relabels the Load button of
  // every configuration in sight).
  const QSize size = measured(*wanted.made);
  const bool resized = rowSize(at) != size;
  const bool buttonsOnly = wanted.made->kind == ListRow::Kind::card && sameButButtons(row, *wanted.made);
  slot = std::move(wanted);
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
  turn(slots_);
  turn(sizes_);
}

const ListRow& RowListModel::row(int at) const {
  const Slot& slot = slots_[size_t(at)];
  if (!slot.made) {
    slot.made = std::make_unique<ListRow>(slot.from->row(slot.index));
    slot.made->key = key(at);
  }
  return *slot.made;
}

std::vector<ListRow> RowListModel::rows() const {
  std::vector<ListRow> out;
  out.reserve(slots_.size());
  for (int at = 0; at < int(slots_.size()); ++at) out.push_back(row(at));
  return out;
}

QSize RowListModel::classSize(const Slot& slot) const {
  if (slot.made || !slot.from) return {};
  const int sizeClass = slot.from->sizeClass(slot.index);
  return sizeClass < 0 ? QSize() : classSizes_.value(sizeClass);
}

QSize RowListModel::rowSize(int at) const {
  QSize& kept = sizes_[size_t(at)];
  if (kept.isValid()) return kept;
  kept = classSize(slots_[size_t(at)]);
  if (kept.isValid()) return kept;
  kept = measured(row(at));
  const Slot& slot = slots_[size_t(at)];
  if (slot.from)
    if (const int sizeClass = slot.from->sizeClass(slot.index); sizeClass >= 0) classSizes_[sizeClass] = kept;
  return kept;
}

QSize RowListModel::measured(const ListRow& row) const {
  return measure_ && row_parts::followsWidth(row) ? measure_(row) : row_parts::rowSize(row);
}

bool RowListModel::forgetWidthSizes() {
  bool any = false;
  for (size_t at = 0; at < slots_.size(); ++at) {
    // A row not made yet is measured when it is.
    if (!slots_[at].made || !row_parts::followsWidth(*slots_[at].made)) continue;
    sizes_[at] = QSize();
    any = true;
  }
  return any;
}

bool RowListModel::isCard(int at) const {
  const Slot& slot = slots_[size_t(at)];
  return slot.made && slot.made->kind == ListRow::Kind::card;
}

int RowListModel::rowOf(const QString& key) const {
  makeKeys();
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].key == key) return int(i);
  return -1;
}

int RowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(slots_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(slots_.size())) return {};
  const ListRow& row = this->row(index.row());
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
  if (!index.isValid() || index.row() >= int(slots_.size())) return Qt::NoItemFlags;
  const ListRow& row = this->row(index.row());
  if (row.kind == ListRow::Kind::header) return Qt::ItemIsEnabled;
  return row.enabled ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

}  // namespace kit
