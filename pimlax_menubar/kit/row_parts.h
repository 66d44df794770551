#pragma once

// What the row list's parts share: its measures, the lines of an item and the buttons of a row.
// Within the kit only.

#include <QSize>

#include "kit/row_list.h"

class QAbstractButton;

namespace kit::row_parts {

inline constexpr int rowInsetX = 6;
inline constexpr int rowInsetY = 4;
inline constexpr int lineInsetX = 4;
inline constexpr int lineInsetY = 6;
inline constexpr int itemSpacing = 8;
inline constexpr int lineGap = 10;
inline constexpr int lineNameWidth = 200;
inline constexpr int cardInset = 12;
inline constexpr int cardSymbol = 16;

// An item's title line and its subtitle line (with the pixel between them; none without a
// subtitle), as high as their texts draw.
int titleLine(const ListRow& row);
int subtitleLine(const ListRow& row);
// A symbol beside an item, as high as its font's line.
int symbolSize(const ListRow& row);

// A row's button as a real widget.
QAbstractButton* rowButton(const RowButton& button);
// How high a button of that look (and a symbol's size) stands.
int buttonHeight(const RowButton& button);

// The size a row is drawn at: its kind's (a card's as given), its lines as high as their texts draw.
// A line with a load failure: the height of its first line, its failure's further lines aside.
QSize rowSize(const ListRow& row, QSize card = RowDelegate::leastCardSize());
// Whether a row's height follows the list's width: a line wraps a load failure below its first line.
bool followsWidth(const ListRow& row);

}  // namespace kit::row_parts
