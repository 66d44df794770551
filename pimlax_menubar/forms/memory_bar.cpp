/*
 * Shows a title, its figures and a thin bar from one stored model. setModel fills the texts and
 * the bar's value, then paintBar turns the colour roles into a style sheet. That sheet holds fixed
 * colour values, so a palette change has to build it again from the stored model.
 */
#include "forms/memory_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cmath>

#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/text.h"

namespace forms {

namespace {
// Resolution of the bar: a fill of 0.734 becomes the value 734.
constexpr int fillSteps = 1000;
}

MemoryBar::MemoryBar(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  title_ = new QLabel(this);
  title_->setTextFormat(Qt::PlainText);
  figures_ = new QLabel(this);
  figures_->setTextFormat(Qt::PlainText);
  figures_->setFont(kit::font(kit::FontRole::monospacedDigits));
  line->addWidget(title_);
  line->addStretch(1);
  line->addWidget(figures_);
  column->addLayout(line);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, fillSteps);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(6);
  column->addWidget(bar_);
}

void MemoryBar::setModel(const pages::MemoryBarModel& model) {
  model_ = model;
  title_->setText(kit::qs(model.title));
  figures_->setText(kit::qs(model.figures));
  kit::tintLabel(figures_, model.figuresTint, this);
  // The fill is expected to lie between 0 and 1, as QProgressBar ignores a value outside its
  // range.
  bar_->setValue(int(std::lround(model.fill * fillSteps)));
  paintBar();
}

void MemoryBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    kit::tintLabel(figures_, model_.figuresTint, this);
    paintBar();
  }
}

void MemoryBar::paintBar() {
  const QColor fill = kit::colour(model_.barTint, this);
  const QColor track = kit::colour(kit::ColourRole::separator, this);
  // The track is written with its alpha (HexArgb), so a translucent separator colour stays
  // translucent; the fill is written without one and is drawn opaque.
  const QString style = QStringLiteral(
                            "QProgressBar { background: %1; border: none; border-radius: 3px; }"
                            "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                            .arg(track.name(QColor::HexArgb), fill.name());
  // Setting a style sheet makes Qt restyle the widget, so an unchanged one is skipped.
  if (bar_->styleSheet() != style) bar_->setStyleSheet(style);
  bar_->setProperty("role", kit::roleName(model_.barTint));
}

}  // namespace forms
