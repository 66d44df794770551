/*
 * Walks both names with an index each, byte by byte, until both stand on a digit; there it
 * compares the whole runs as numbers.
 */
#include "unicode/name_order.h"

namespace unicode {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool numberAwareLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      std::string_view x = a.substr(i, endA - i);
      std::string_view y = b.substr(j, endB - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, so no integer is built that
      // could overflow: 3 against 19 is settled by 1 < 2.
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  // Reached when at most leading zeros differ.
  return a < b;
}

}  // namespace unicode
