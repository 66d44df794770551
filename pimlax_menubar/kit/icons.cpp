#include "kit/icons.h"

#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <QWidget>
#include <array>
#include <string_view>

namespace kit {

namespace {

struct Symbol {
  std::string_view name;
  std::string_view body;  // SVG content of a 24 by 24 view box, drawn in currentColor
};

// The project's own drawings, one per symbol name the screens use.
// clang-format off
constexpr std::array<Symbol, 19> symbolTable{{
    {"arrow.clockwise",
     R"svg(<path d="M19.5,12 A7.5,7.5 0 1,1 15.2,5.2" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/><path d="M13.2,2.4 L18.6,4.6 L15.6,9.4 Z" fill="currentColor" stroke="currentColor" stroke-width="1" stroke-linejoin="round"/>)svg"},
    {"books.vertical",
     R"svg(<rect x="3" y="4" width="4.5" height="16.5" rx="1" fill="none" stroke="currentColor" stroke-width="1.7"/><rect x="9.5" y="4" width="4.5" height="16.5" rx="1" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M16.2,5.6 L19.4,4.7 L22.6,19.9 L19.4,20.8 Z" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linejoin="round"/><path d="M3,16.5 L7.5,16.5 M9.5,16.5 L14,16.5" stroke="currentColor" stroke-width="1.5"/>)svg"},
    {"checkmark.seal.fill",
     R"svg(<path fill="currentColor" fill-rule="evenodd" d="M12,1.8 L14.5,3.6 L17.6,3.4 L18.6,6.3 L21.2,8 L20.3,11 L21.2,14 L18.6,15.7 L17.6,18.6 L14.5,18.4 L12,20.2 L9.5,18.4 L6.4,18.6 L5.4,15.7 L2.8,14 L3.7,11 L2.8,8 L5.4,6.3 L6.4,3.4 L9.5,3.6 Z M7.6,11.2 L10.6,14.2 L16.6,8.2 L15.2,6.8 L10.6,11.4 L9,9.8 Z"/>)svg"},
    {"chevron.down",
     R"svg(<path d="M5,9 L12,16 L19,9" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"chevron.right",
     R"svg(<path d="M9,5 L16,12 L9,19" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)svg"},
    {"desktopcomputer",
     R"svg(<rect x="2.5" y="3.5" width="19" height="13" rx="1.8" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M12,16.5 L12,20 M8,20.5 L16,20.5" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"/>)svg"},
    {"circle.fill", R"svg(<circle cx="12" cy="12" r="5" fill="currentColor"/>)svg"},
    {"exclamationmark.triangle",
     R"svg(<path d="M12,3.2 L21.6,19.8 L2.4,19.8 Z" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/><path d="M12,9 L12,14" stroke="currentColor" stroke-width="2" stroke-linecap="round"/><circle cx="12" cy="17" r="1.2" fill="currentColor"/>)svg"},
    {"gearshape",
     R"svg(<path fill="currentColor" fill-rule="evenodd" d="M9.96,4.06 L10.36,1.63 L13.64,1.63 L14.04,4.06 L16.17,4.94 L18.17,3.51 L20.49,5.83 L19.06,7.83 L19.94,9.96 L22.37,10.36 L22.37,13.64 L19.94,14.04 L19.06,16.17 L20.49,18.17 L18.17,20.49 L16.17,19.06 L14.04,19.94 L13.64,22.37 L10.36,22.37 L9.96,19.94 L7.83,19.06 L5.83,20.49 L3.51,18.17 L4.94,16.17 L4.06,14.04 L1.63,13.64 L1.63,10.36 L4.06,9.96 L4.94,7.83 L3.51,5.83 L5.83,3.51 L7.83,4.94 Z M12,8.4 A3.6,3.6 0 1,0 12.01,8.4 Z"/>)svg"},
    {"laptopcomputer",
     R"svg(<rect x="4.5" y="5" width="15" height="10.5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M1.8,18.8 L22.2,18.8" stroke="currentColor" stroke-width="1.9" stroke-linecap="round"/>)svg"},
    {"line.3.horizontal",
     R"svg(<path d="M4,7 L20,7 M4,12 L20,12 M4,17 L20,17" stroke="currentColor" stroke-width="1.9" stroke-linecap="round"/>)svg"},
    {"macmini",
     R"svg(<rect x="2.5" y="9" width="19" height="6.5" rx="1.6" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M5.5,12.3 L8,12.3" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/>)svg"},
    {"macpro.gen3",
     R"svg(<rect x="5" y="2.5" width="14" height="19" rx="2" fill="none" stroke="currentColor" stroke-width="1.7"/><circle cx="9.5" cy="8" r="1.3" fill="currentColor"/><circle cx="14.5" cy="8" r="1.3" fill="currentColor"/><circle cx="9.5" cy="13" r="1.3" fill="currentColor"/><circle cx="14.5" cy="13" r="1.3" fill="currentColor"/>)svg"},
    {"macstudio",
     R"svg(<rect x="4" y="7" width="16" height="10" rx="2.2" fill="none" stroke="currentColor" stroke-width="1.7"/><path d="M7,13.8 L10,13.8" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/>)svg"},
    {"memorychip",
     R"svg(<rect x="6" y="6" width="12" height="12" rx="1.6" fill="none" stroke="currentColor" stroke-width="1.7"/><rect x="9.3" y="9.3" width="5.4" height="5.4" rx="0.6" fill="currentColor"/><path d="M9.5,2.5 L9.5,6 M14.5,2.5 L14.5,6 M9.5,18 L9.5,21.5 M14.5,18 L14.5,21.5 M2.5,9.5 L6,9.5 M2.5,14.5 L6,14.5 M18,9.5 L21.5,9.5 M18,14.5 L21.5,14.5" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>)svg"},
    {"network",
     R"svg(<circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.7"/><ellipse cx="12" cy="12" rx="4" ry="9" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M3.5,9 L20.5,9 M3.5,15 L20.5,15" stroke="currentColor" stroke-width="1.5"/>)svg"},
    {"questionmark.circle",
     R"svg(<circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M9.4,9.4 A2.6,2.6 0 1,1 12,12 L12,13.8" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/><circle cx="12" cy="17" r="1.1" fill="currentColor"/>)svg"},
    {"square.stack",
     R"svg(<rect x="3.5" y="8.5" width="13" height="12" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M7.5,5.2 L7.5,5 A1.5,1.5 0 0,1 9,3.5 L19,3.5 A1.5,1.5 0 0,1 20.5,5 L20.5,15 A1.5,1.5 0 0,1 19,16.5 L19,16.5" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>)svg"},
    {"xmark.circle.fill", R"svg(<path fill="currentColor" fill-rule="evenodd" d="M12,2 A10,10 0 1,1 11.99,2 Z M14.44,7.93 L16.07,9.56 L13.63,12.00 L16.07,14.44 L14.44,16.07 L12.00,13.63 L9.56,16.07 L7.93,14.44 L10.37,12.00 L7.93,9.56 L9.56,7.93 L12.00,10.37 Z"/>)svg"},
}};
// clang-format on

const Symbol* findSymbol(const QString& name) {
  const QByteArray key = name.toUtf8();
  for (const Symbol& symbol : symbolTable)
    if (symbol.name == std::string_view(key.constData(), static_cast<std::size_t>(key.size())))
      return &symbol;
  return nullptr;
}

}  // namespace

bool hasSymbol(const QString& name) { return findSymbol(name) != nullptr; }

QByteArray symbolSvg(const QString& name, const QColor& colour) {
  const Symbol* symbol = findSymbol(name);
  if (symbol == nullptr) return {};
  QByteArray body(symbol->body.data(), static_cast<qsizetype>(symbol->body.size()));
  body.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
  const QByteArray opacity = QByteArray::number(colour.alphaF(), 'f', 3);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><g opacity=\"" + opacity + "\">" +
         body + "</g></svg>";
}

QPixmap symbolPixmap(const QString& name, const QColor& colour, int size, qreal devicePixelRatio) {
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(symbolSvg(name, colour));
  if (!renderer.isValid()) return pixmap;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& colour, int size) {
  QIcon icon;
  for (qreal ratio : {1.0, 2.0}) icon.addPixmap(symbolPixmap(name, colour, size, ratio));
  return icon;
}

}  // namespace kit
