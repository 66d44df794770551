/*
 * Shows calibration reservations as a title row with an optional badge above a collapsible body.
 * The constructor and setObservation store the observation and the GPUs, and redraw turns them
 * into a model and makes badge and body again only when that model differs from the one shown. The
 * title row and its disclosure button are made once, so the open state outlives each rebuild.
 */
#include "forms/calibration_progress_panel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/disclosure_group.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/text.h"
#include "pages/calibration_views_model.h"

namespace forms {

namespace {

void paintText(QLabel* label, kit::ColourRole role) { kit::tint(label, role); }

// A text with an optional leading symbol, in a colour role; the text is an
// outside one or a fixed one, shown as written.
QWidget* symbolLabel(QWidget* parent, const std::string& text, const std::optional<std::string>& symbol,
                     kit::ColourRole role) {
  // The box belongs to `parent`, and the icon and label to the box, so a caller only has to put
  // the result in a layout.
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  if (symbol) {
    auto* icon = new QLabel(box);
    // The icon is as high as a text line in the parent's font, so that font has to be set before
    // this call. The colour is fixed in the pixmap, which is why a palette change needs a new one.
    const int size = QFontMetrics(parent->font()).height();
    icon->setPixmap(
        kit::symbolPixmap(kit::qs(*symbol), kit::colour(role, parent), size, parent->devicePixelRatioF()));
    row->addWidget(icon);
  }
  auto* label = new kit::WrappingLabel(box);
  kit::setPlainText(label, kit::qs(text));
  label->setWordWrap(true);
  paintText(label, role);
  row->addWidget(label, 1);
  kit::setDumpProperties(label, symbol ? kit::qs(*symbol) : QString(), kit::roleName(role));
  return box;
}

}  // namespace

CalibrationProgressView::CalibrationProgressView(const CalibrationObservation& observation,
                                                 const std::vector<GPUDevice>& devices, QWidget* parent)
    : QWidget(parent), observation_(observation), devices_(devices) {
  setObjectName(QStringLiteral("calibrationProgress"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  labelRow_ = new QHBoxLayout;
  disclosure_ = new kit::DisclosureButton(this);
  disclosure_->setObjectName(QStringLiteral("calibrationProgressDisclosure"));
  labelRow_->addWidget(disclosure_, 0, Qt::AlignVCenter);
  labelRow_->addStretch(1);
  column->addLayout(labelRow_);
  // The header gives these two pointers no initial value, and redraw reads both to decide what to
  // dispose of.
  badge_ = nullptr;
  content_ = nullptr;
  redraw();
}

void CalibrationProgressView::setObservation(const CalibrationObservation& observation,
                                             const std::vector<GPUDevice>& devices) {
  // Equal input stops here. Input that differs only in something the model leaves out is stored,
  // and stops at the comparison in redraw.
  if (observation == observation_ && devices == devices_) return;
  observation_ = observation;
  devices_ = devices;
  redraw();
}

bool CalibrationProgressView::expanded() const { return disclosure_->isChecked(); }

void CalibrationProgressView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The texts follow the language, the tinted ones the appearance.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) redraw(true);
}

// The model holds colour roles, not resolved colours, so it can compare equal after a palette
// change; `anew` gets past that.
void CalibrationProgressView::redraw(bool anew) {
  pages::CalibrationProgressModel m = pages::calibrationProgress(observation_, devices_);
  // `shown_` is empty before the first call and so equals no model, which lets the constructor's
  // call through.
  if (!anew && shown_ == m) return;
  shown_ = m;
  kit::setButtonText(disclosure_, kit::qs(m.title));
  if (badge_) {
    // deleteLater waits for the event loop, so hiding takes the old badge out of sight and out of
    // the layout at once. The pointer is cleared because the new model may have no badge.
    badge_->hide();
    badge_->deleteLater();
    badge_ = nullptr;
  }
  if (m.badge) {
    badge_ = symbolLabel(this, m.badge->text, m.badge->symbol, m.badge->tone);
    badge_->setObjectName(QStringLiteral("calibrationBadge"));
    // Appended behind the stretch, the badge sits at the trailing edge.
    labelRow_->addWidget(badge_, 0, Qt::AlignVCenter);
  }
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  // Set before any child is made, since symbolLabel sizes its icons by the parent's font.
  content_->setFont(kit::font(kit::FontRole::callout));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(8);
  if (m.returnPending)
    column->addWidget(symbolLabel(content_, m.returnPendingText, std::string("exclamationmark.triangle"),
                                  kit::ColourRole::warning));
  if (m.notice) column->addWidget(symbolLabel(content_, *m.notice, m.noticeSymbol, kit::ColourRole::primary));
  for (const pages::CalibrationRunBlock& run : m.runs) {
    auto* block = new QWidget(content_);
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    auto* heading = new QHBoxLayout;
    auto* id = new QLabel(block);
    id->setFont(kit::font(kit::FontRole::callout, QFont::Medium));
    id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    kit::setPlainText(id, kit::qs(run.heading));
    heading->addWidget(id, 0, Qt::AlignBaseline);
    heading->addStretch(1);
    heading->addWidget(symbolLabel(block, run.stateText, run.stateSymbol, run.stateTone), 0,
                       Qt::AlignBaseline);
    lines->addLayout(heading);
    auto* devices = new kit::WrappingLabel(block);
    devices->setWordWrap(true);
    kit::setPlainText(devices, kit::qs(run.devices));
    lines->addWidget(devices);
    lines->addWidget(symbolLabel(block, run.source, std::nullopt, kit::ColourRole::secondary));
    if (run.executor)
      lines->addWidget(symbolLabel(block, *run.executor, std::nullopt, kit::ColourRole::secondary));
    column->addWidget(block);
  }
  // The button outlives the bodies, so each new one has to be handed to it.
  disclosure_->setBody(content_);
  layout()->addWidget(content_);
}

}  // namespace forms
