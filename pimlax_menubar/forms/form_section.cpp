/*
 * Builds a settings section, a header above a rounded panel whose layout takes the caller's rows,
 * and two helpers that make captions and title-value rows for it. Colours are resolved when
 * widgets are made, so a palette change restyles the panel and then tints the labels below the
 * section again.
 */
#include "forms/form_section.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "forms/form_tint.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/text.h"

FormSection::FormSection(QWidget* parent, int headerLines) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  // A header may be a name (a server's, an API's): it is cut rather than widen the section.
  if (headerLines > 1)
    header_ = new kit::LinesLabel(headerLines, this);
  else
    header_ = new kit::ElidedLabel(this);
  header_->setFont(kit::font(kit::FontRole::headline));
  header_->setTextFormat(Qt::PlainText);
  header_->setContentsMargins(4, 0, 0, 0);
  column->addWidget(header_);
  panel_ = new QWidget(this);
  panel_->setObjectName(QStringLiteral("formSectionPanel"));
  // Lets a plain QWidget draw the background that its style sheet sets.
  panel_->setAttribute(Qt::WA_StyledBackground);
  rows_ = new QVBoxLayout(panel_);
  rows_->setContentsMargins(12, 10, 12, 10);
  rows_->setSpacing(8);
  column->addWidget(panel_);
  restyle();
}

void FormSection::setHeader(const QString& text) { kit::setPlainText(header_, text); }

void FormSection::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Tinted labels hold explicit colours in their own palettes, which do not follow the parent's,
  // so retint has to visit them.
  if (event->type() != QEvent::PaletteChange) return;
  restyle();
  retint(this);
}

// In a dark palette the panel is lifted from the page by a Base colour 1.3 times as bright: a grey
// of 30 becomes 39. The selector names the panel, so the border is not repeated on the rows
// inside. The edge is written with its alpha, the fill without.
void FormSection::restyle() {
  const QColor fill =
      kit::isDark(palette()) ? palette().color(QPalette::Base).lighter(130) : palette().color(QPalette::Base);
  const QColor edge = kit::colour(kit::ColourRole::separator, this);
  const QString style =
      QStringLiteral("#formSectionPanel { background: %1; border: 1px solid %2; border-radius: 8px; }")
          .arg(fill.name(), edge.name(QColor::HexArgb));
  // Setting a style sheet polishes the panel and its children again, so an unchanged one is
  // skipped.
  if (panel_->styleSheet() != style) panel_->setStyleSheet(style);
}

QLabel* makeCaption(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setFont(kit::font(kit::FontRole::caption));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  tintLabel(label, pages::ColourRole::secondary, parent);
  return label;
}

// The two labels come back through the reference parameters and belong to the returned row.
QWidget* makeValueRow(QWidget* parent, QLabel*& title, QLabel*& value) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  title = new QLabel(row);
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  value = new QLabel(row);
  value->setTextFormat(Qt::PlainText);
  value->setFont(kit::font(kit::FontRole::monospacedDigits));
  // A value may be words ("up to the remaining context"): in a narrow column it wraps too.
  value->setWordWrap(true);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The title takes the spare width, which pushes the value to the trailing edge.
  line->addWidget(title, 1, Qt::AlignVCenter);
  line->addWidget(value, 0, Qt::AlignVCenter);
  return row;
}
