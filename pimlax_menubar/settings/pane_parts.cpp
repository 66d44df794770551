/*
 * Builds the widgets that settings panes are put together from, making new ones on each call and
 * keeping no state between calls. The captions and the snippet block come back without a parent,
 * so the caller owns them until it places them under a widget. The column instead is installed on
 * the pane it is given and belongs to it.
 */
#include "settings/pane_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/text.h"
#include "kit/text_lines.h"

namespace settings {

QVBoxLayout* paneColumn(QWidget* pane) {
  // Constructing the layout with the pane installs it there, so call this once per pane: Qt
  // refuses a second layout.
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(14);
  column->setAlignment(Qt::AlignTop);
  return column;
}

QLabel* tintedCaption(const QString& text, pages::ColourRole tint, QWidget* reference, bool selectable) {
  auto* label = new QLabel;
  label->setFont(kit::font(kit::FontRole::caption));
  label->setWordWrap(true);
  kit::setPlainText(label, text);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  kit::tintLabel(label, tint, reference);
  return label;
}

QLabel* elidedCaption(const QString& text, pages::ColourRole tint, QWidget* reference,
                      Qt::TextElideMode mode) {
  auto* label = new kit::ElidedLabel(text);
  label->setFont(kit::font(kit::FontRole::caption));
  label->setElideMode(mode);
  kit::tintLabel(label, tint, reference);
  return label;
}

QWidget* snippetBlock(const QString& text, std::function<void(const QString&)> copy) {
  auto* block = new QWidget;
  block->setObjectName(QStringLiteral("snippet"));
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  auto* area = new kit::TextLines;
  QFont mono = kit::font(kit::FontRole::caption);
  // Only the family comes from the monospaced role; the size stays the caption's.
  mono.setFamily(kit::font(kit::FontRole::monospaced).family());
  mono.setStyleHint(QFont::Monospace);
  area->setFont(mono);
  area->setFixedHeight(120);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  area->setText(text);
  // The layout makes the area a child of the block, so the pointer captured below lives as long as
  // the block.
  column->addWidget(area);
  auto* button = new QPushButton(kit::L("コピー"));
  // The area's text, so that a block written again in place copies its new text.
  QObject::connect(button, &QPushButton::clicked, block, [copy, area] { copy(area->text()); });
  column->addWidget(button, 0, Qt::AlignRight);
  return block;
}

}  // namespace settings
