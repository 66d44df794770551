#pragma once

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kit {

// Small drawings of our own, one per symbol name the screens use ("xmark.circle.fill",
// "arrow.clockwise" ...), drawn in one colour at any size.
bool hasSymbol(const QString& name);
QByteArray symbolSvg(const QString& name, const QColor& colour);
QPixmap symbolPixmap(const QString& name, const QColor& colour, int size, qreal devicePixelRatio = 1.0);
QIcon symbolIcon(const QString& name, const QColor& colour, int size);

}  // namespace kit
