#pragma once

#include <QFont>
#include <QHash>
#include <QString>
#include <QStringList>
#include <Qt>

namespace kit {

// `text` cut in its middle to `width` with "…" as a reader can still tell it: at a word's edge
// (inside a word only where an end's word alone is wider than its share, then at a grapheme's), a
// run written in the other direction (Arabic or Hebrew in a Latin name, Latin in a Hebrew one) kept
// whole or left out whole, and the end kept first, where siblings' names mostly differ (a number, a
// size). Kept per font, text and width.
QString middleCut(const QFont& font, const QString& text, double width);

// A shown text cut to `width` in `mode`: in the middle by middleCut, at an end by elidedText.
QString cutToWidth(const QFont& font, const QString& text, Qt::TextElideMode mode, double width);

// The names a list shows one beside another (its configurations, a menu's items). A name cut among
// them is cut as its siblings are: the head it shares with its nearest ones is cut alike in each,
// to the room that the widest of their differing ends leaves, and its own end is kept whole, so
// that "Llama 3.1 … 70B 7" and "… 19" read as one family told apart by its number.
class SiblingNames {
 public:
  SiblingNames() = default;
  explicit SiblingNames(QStringList names);
  const QStringList& names() const { return sorted_; }
  // `text` (one of the names, or not) cut in its middle to `width`; middleCut where it shares no
  // head with another name, or where its own end alone does not fit.
  QString cut(const QFont& font, const QString& text, double width) const;

 private:
  QStringList sorted_;
  // Where each name's head shared with its nearest siblings ends, and the widest differing end
  // under each shared head, per font: a list asks again on every paint.
  mutable QHash<QString, qsizetype> heads_;
  mutable QHash<QString, double> widestEnds_;
  mutable QHash<QString, double> widestNames_;
  qsizetype sharedHead(const QString& text) const;
};

}  // namespace kit
