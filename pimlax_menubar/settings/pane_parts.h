#pragma once

#include <QString>
#include <functional>

#include "pages/load_settings_form.h"

class QLabel;
class QLayout;
class QVBoxLayout;
class QWidget;

// Pieces the settings panes share.
namespace settings {

// The pane's column of sections, top-aligned, with the window's margins.
QVBoxLayout* paneColumn(QWidget* pane);
// A plain-text label in the caption font and a tint, wrapping; `selectable` for error lines.
QLabel* tintedCaption(const QString& text, pages::ColourRole tint, QWidget* reference,
                      bool selectable = false);
// Outside text (a name, a path, an address) on one line in the caption font and a tint, cut with
// "…" (at the end, or in the middle for paths) to the width it is given.
QLabel* elidedCaption(const QString& text, pages::ColourRole tint, QWidget* reference,
                      Qt::TextElideMode mode = Qt::ElideRight);
// A block of text to copy: a read-only monospaced area 120 high (a kit::TextLines, which a new
// text is given to in place) with its vertical scroll bar always shown, then "コピー" at the
// trailing edge, which hands the whole text shown to `copy`.
QWidget* snippetBlock(const QString& text, std::function<void(const QString&)> copy);

}  // namespace settings
