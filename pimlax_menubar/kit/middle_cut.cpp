// A name cut in its middle at the edges a reader sees: whole words, whole runs of the other
// direction, whole graphemes.
#include <QFontMetricsF>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

#include "kit/middle_cut.h"
#include "kit/text_drawing.h"
#include "kit/text_memo.h"

namespace kit {
namespace {

constexpr QChar cutMark(0x2026);

bool rightToLeft(QChar::Direction d) {
  return d == QChar::DirR || d == QChar::DirAL || d == QChar::DirRLE || d == QChar::DirRLO ||
         d == QChar::DirRLI;
}
bool leftToRight(QChar::Direction d) {
  return d == QChar::DirL || d == QChar::DirLRE || d == QChar::DirLRO || d == QChar::DirLRI;
}

// The code points' directions, one per UTF-16 unit (a surrogate's pair share theirs).
std::vector<QChar::Direction> directions(const QString& text) {
  std::vector<QChar::Direction> out(size_t(text.size()), QChar::DirON);
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text.at(i).unicode();
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
      out[size_t(i)] = out[size_t(i + 1)] = QChar::direction(c);
      ++i;
      continue;
    }
    out[size_t(i)] = QChar::direction(c);
  }
  return out;
}

// Where a cut may fall: `edges` (sorted, 0 and the end among them) less those inside a run of the
// direction opposite to the text's (the first strong letter's), which is shown whole or not at all:
// cut inside, its letters would be reordered around the "…".
std::vector<qsizetype> outsideOtherRuns(const QString& text, const std::vector<qsizetype>& edges) {
  const std::vector<QChar::Direction> dirs = directions(text);
  bool rtlText = false;
  for (const QChar::Direction d : dirs) {
    if (rightToLeft(d) || leftToRight(d)) {
      rtlText = rightToLeft(d);
      break;
    }
  }
  const auto other = [&](QChar::Direction d) { return rtlText ? leftToRight(d) : rightToLeft(d); };
  const auto own = [&](QChar::Direction d) { return rtlText ? rightToLeft(d) : leftToRight(d); };
  // Each run: from an opposite letter to the last opposite letter before a letter of the text's own
  // direction (numbers, spaces and signs between them belong to it).
  std::vector<std::pair<qsizetype, qsizetype>> runs;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!other(dirs[size_t(i)])) continue;
    qsizetype last = i;
    qsizetype j = i + 1;
    for (; j < text.size() && !own(dirs[size_t(j)]); ++j)
      if (other(dirs[size_t(j)])) last = j;
    runs.emplace_back(i, last + 1);
    i = j - 1;
  }
  std::vector<qsizetype> out;
  for (const qsizetype at : edges) {
    const bool inside = std::any_of(runs.begin(), runs.end(),
                                    [&](const auto& run) { return at > run.first && at < run.second; });
    if (!inside) out.push_back(at);
  }
  return out;
}

std::vector<qsizetype> boundaries(const QString& text, QTextBoundaryFinder::BoundaryType type) {
  std::vector<qsizetype> out;
  QTextBoundaryFinder finder(type, text);
  for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary()) out.push_back(at);
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

struct Cut {
  qsizetype head = 0;  // the text kept before "…"
  qsizetype tail = 0;  // where the text kept after it starts
};

QString joined(const QString& text, Cut cut) {
  QString head = text.left(cut.head);
  while (!head.isEmpty() && head.back().isSpace()) head.chop(1);
  return head + cutMark + text.mid(cut.tail);
}

// Whole pieces between `edges` from each end in turn, the shorter side first (the end on a tie: what
// tells siblings apart mostly comes last, a number or a size), while the whole fits `width`. A side
// whose next piece does not fit stops; the other goes on.
Cut grow(const QFont& font, const QString& text, const std::vector<qsizetype>& edges, double width) {
  Cut cut{0, text.size()};
  size_t left = 0;                  // index of the head's end in edges
  size_t right = edges.size() - 1;  // index of the tail's start
  bool leftOpen = true;
  bool rightOpen = true;
  const auto fits = [&](Cut c) { return keptWidth(font, joined(text, c)) <= width; };
  while ((leftOpen || rightOpen) && left + 1 < right) {
    const double headWide = keptWidth(font, text.left(edges[left]));
    const double tailWide = keptWidth(font, text.mid(edges[right]));
    const bool takeLeft = leftOpen && (!rightOpen || headWide < tailWide);
    Cut next = cut;
    if (takeLeft)
      next.head = edges[left + 1];
    else
      next.tail = edges[right - 1];
    if (!fits(next)) {
      (takeLeft ? leftOpen : rightOpen) = false;
      continue;
    }
    cut = next;
    if (takeLeft)
      ++left;
    else
      --right;
  }
  return cut;
}

// Where a cut may fall in `text`: at a word's edge that is a grapheme's too (an emoji's joiner or
// modifier is never cut from it), outside the runs of the other direction.
std::vector<qsizetype> cutEdges(const QString& text) {
  const std::vector<qsizetype> graphemes = boundaries(text, QTextBoundaryFinder::Grapheme);
  std::vector<qsizetype> words;
  for (const qsizetype at : boundaries(text, QTextBoundaryFinder::Word))
    if (std::binary_search(graphemes.begin(), graphemes.end(), at)) words.push_back(at);
  return outsideOtherRuns(text, words);
}

QString cutMiddle(const QFont& font, const QString& text, double width) {
  if (keptWidth(font, text) <= width) return text;
  if (keptWidth(font, QString(cutMark)) > width) return {};
  // A word's edge that is a grapheme's too: an emoji's joiner or modifier is never cut from it.
  const std::vector<qsizetype> graphemes = boundaries(text, QTextBoundaryFinder::Grapheme);
  std::vector<qsizetype> words;
  for (const qsizetype at : boundaries(text, QTextBoundaryFinder::Word))
    if (std::binary_search(graphemes.begin(), graphemes.end(), at)) words.push_back(at);
  Cut cut = grow(font, text, outsideOtherRuns(text, words), width);
  const bool noHead = text.left(cut.head).trimmed().isEmpty();
  const bool noTail = text.mid(cut.tail).trimmed().isEmpty();
  if (noHead || noTail) {
    // A word at an end wider than its share: that side is cut inside its word, at a grapheme's edge.
    std::vector<qsizetype> finer;
    const qsizetype firstWord = words.size() > 1 ? words[1] : text.size();
    const qsizetype lastWord = words.size() > 1 ? words[words.size() - 2] : 0;
    for (const qsizetype at : graphemes)
      if ((noHead && at <= firstWord) || (noTail && at >= lastWord) ||
          std::binary_search(words.begin(), words.end(), at))
        finer.push_back(at);
    cut = grow(font, text, outsideOtherRuns(text, finer), width);
  }
  return joined(text, cut);
}

}  // namespace

QString middleCut(const QFont& font, const QString& text, double width) {
  thread_local TextMemo<QString> cuts;
  return cuts.get({font, text, sixtyFourths(width), 0, int(Qt::ElideMiddle)},
                  [&] { return cutMiddle(font, text, width); });
}

SiblingNames::SiblingNames(QStringList names) : sorted_(std::move(names)) {
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
}

qsizetype SiblingNames::sharedHead(const QString& text) const {
  if (const auto kept = heads_.constFind(text); kept != heads_.cend()) return *kept;
  const auto common = [&](const QString& other) {
    qsizetype n = 0;
    while (n < text.size() && n < other.size() && text.at(n) == other.at(n)) ++n;
    return n;
  };
  // In sorted order the names sharing the longest head with `text` stand next to it.
  const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), text);
  qsizetype longest = 0;
  const QString* nearest = nullptr;
  for (auto it :
       {at == sorted_.begin() ? sorted_.end() : at - 1, at, at == sorted_.end() ? sorted_.end() : at + 1}) {
    if (it == sorted_.end() || *it == text) continue;
    if (const qsizetype n = common(*it); n > longest) {
      longest = n;
      nearest = &*it;
    }
  }
  qsizetype head = 0;
  if (nearest != nullptr) {
    // The last edge within the shared part that leaves a word of `text` after it and is an edge
    // of the nearest name too (a "7" shared with "70" is not a word of it).
    const std::vector<qsizetype> edges = cutEdges(text);
    const std::vector<qsizetype> theirs = cutEdges(*nearest);
    for (auto edge = edges.rbegin(); edge != edges.rend(); ++edge) {
      if (*edge > longest || text.mid(*edge).trimmed().isEmpty() ||
          !std::binary_search(theirs.begin(), theirs.end(), *edge))
        continue;
      if (!text.left(*edge).trimmed().isEmpty()) head = *edge;
      break;
    }
  }
  heads_.insert(text, head);
  return head;
}

QString SiblingNames::cut(const QFont& font, const QString& text, double width) const {
  // Where every name fits, none is cut (most lists): not a boundary is looked for.
  auto widestName = widestNames_.constFind(font.key());
  if (widestName == widestNames_.cend()) {
    double most = 0;
    for (const QString& name : sorted_) most = std::max(most, keptWidth(font, name));
    widestName = widestNames_.insert(font.key(), most);
  }
  if (*widestName <= width && keptWidth(font, text) <= width) return text;
  const qsizetype head = sharedHead(text);
  if (head == 0) return middleCut(font, text, width);
  const QString shared = text.left(head);
  QString common = shared;
  while (!common.isEmpty() && common.back().isSpace()) common.chop(1);
  const QString gap = shared.mid(common.size());
  const QString key = font.key() + QChar(0) + shared;
  auto widest = widestEnds_.constFind(key);
  if (widest == widestEnds_.cend()) {
    double most = keptWidth(font, gap + text.mid(head));
    for (auto at = std::lower_bound(sorted_.begin(), sorted_.end(), shared);
         at != sorted_.end() && at->startsWith(shared); ++at)
      most = std::max(most, keptWidth(font, gap + at->mid(head)));
    widest = widestEnds_.insert(key, most);
  }
  // The family fits whole: so does this name, but for the odd pixel a pair of letters takes.
  if (keptWidth(font, common) + *widest <= width) return middleCut(font, text, width);
  const QString commonCut = middleCut(font, common, width - *widest);
  if (commonCut.isEmpty()) return middleCut(font, text, width);
  const QString shown = commonCut + gap + text.mid(head);
  return keptWidth(font, shown) <= width ? shown : middleCut(font, text, width);
}

QString cutToWidth(const QFont& font, const QString& text, Qt::TextElideMode mode, double width) {
  return mode == Qt::ElideMiddle ? middleCut(font, text, width) : elidedText(font, text, mode, width);
}

}  // namespace kit
