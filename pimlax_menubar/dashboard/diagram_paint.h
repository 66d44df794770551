#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QPainter;
class QRectF;

// Painting helpers the diagram's widgets share.
namespace dashboard {

QColor withOpacity(QColor colour, double opacity);

// A number for the harness's dump: at most 2 decimals, no trailing zeros.
QString figure2(double value);

// One line, shrinking down to `least` of the font's size before it is cut at `elide`; drawn, it
// also shrinks until its glyphs fit the box's height. Returns the text as drawn.
QFont fittedFont(QFont font, const QString& text, double width, double least);
QString drawFittedText(QPainter& painter, const QRectF& box, Qt::Alignment align, QFont font,
                       const QString& text, double least, Qt::TextElideMode elide = Qt::ElideRight);

// A symbol of the kit in a colour, centred in the box.
void drawSymbol(QPainter& painter, const QString& symbol, const QColor& colour, const QRectF& box);

// The big figure's font: the application font at that size, extra bold.
QFont figureFont(double pointSize);

}  // namespace dashboard
