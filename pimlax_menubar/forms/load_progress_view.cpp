/*
 * Shows a model's load as a bar with a caption, both derived from one stored LoadProgress. setLoad
 * replaces that value and refreshes both; a language change rewrites only the caption, since the
 * bar shows no text.
 */
#include "forms/load_progress_view.h"

#include <cmath>

#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "kit/form_kit.h"
#include "kit/text.h"

namespace forms {

namespace {
// The bar takes whole numbers, so a fraction is shown in thousandths: 0.4567 is rounded to 457.
constexpr int barSteps = 1000;
}

LoadProgressView::LoadProgressView(const LoadProgress& load, QWidget* parent)
    : QWidget(parent), load_(load), bar_(new QProgressBar(this)), caption_(kit::form::makeCaption(this)) {
  bar_->setObjectName(QStringLiteral("loadProgress"));
  bar_->setTextVisible(false);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(bar_);
  column->addWidget(caption_);
  setLoad(load);
}

void LoadProgressView::setLoad(const LoadProgress& load) {
  load_ = load;
  if (const auto fraction = load_.fraction()) {
    bar_->setRange(0, barSteps);
    bar_->setValue(static_cast<int>(std::lround(*fraction * barSteps)));
  } else {
    // A range of 0 to 0 puts QProgressBar in its busy state; the next known fraction sets the
    // normal range again.
    bar_->setRange(0, 0);
  }
  kit::setPlainText(caption_, kit::qs(load_.label()));
}

void LoadProgressView::changeEvent(QEvent* event) {
  // The stage and time words follow the UI language.
  if (event->type() == QEvent::LanguageChange) kit::setPlainText(caption_, kit::qs(load_.label()));
  QWidget::changeEvent(event);
}

}  // namespace forms
