#include "shell/dashboard_area.h"

#include <QLayout>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <algorithm>
#include <cmath>

#include "kit/bottom_panel.h"
#include "kit/motion.h"

namespace shell {

namespace {
// Below the bottom edge, shadow and all.
constexpr double offscreenMargin = 24;
}  // namespace

DashboardArea::DashboardArea(QWidget* dashboard, QWidget* parent)
    : QWidget(parent), clip_(new QWidget(this)), dashboard_(dashboard) {
  setObjectName(QStringLiteral("dashboardArea"));
  clip_->setObjectName(QStringLiteral("dashboardClip"));
  dashboard_->setParent(clip_);
}

void DashboardArea::showPanel(kit::BottomPanel* panel) {
  if (panel_ != nullptr) panel_->deleteLater();
  panel_ = panel;
  panel_->setParent(this);
  if (slide_) slide_->stop();
  place();
  offset_ = kit::motionEnabled() && isVisible() ? panelHeight_ + offscreenMargin : 0;
  place();
  panel_->show();
  panel_->raise();
  slidePanel(0);
}

void DashboardArea::removePanel() {
  if (panel_ == nullptr) return;
  kit::BottomPanel* leaving = panel_;
  panel_ = nullptr;
  // The dashboard shows again beneath the leaving panel as it slides out.
  place();
  // Its Escape must not compete with the next panel's while it slides out.
  leaving->setEnabled(false);
  if (!kit::motionEnabled() || !isVisible()) {
    delete leaving;
    offset_ = 0;
    return;
  }
  // The leaving panel slides out on its own; a new one may already be coming in.
  auto* out = new QPropertyAnimation(leaving, "pos", leaving);
  out->setDuration(kit::transitionMs);
  out->setEndValue(QPoint(leaving->x(), height() + static_cast<int>(offscreenMargin)));
  connect(out, &QPropertyAnimation::finished, leaving, &QObject::deleteLater);
  out->start();
  offset_ = 0;
}

void DashboardArea::setPanelOffset(double offset) {
  offset_ = offset;
  place();
}

void DashboardArea::slidePanel(double offset) {
  if (slide_) slide_->stop();
  if (!kit::motionEnabled() || !isVisible() || offset_ == offset) {
    setPanelOffset(offset);
    return;
  }
  slide_ = new QPropertyAnimation(this, "panelOffset", this);
  slide_->setDuration(kit::transitionMs);
  slide_->setEasingCurve(QEasingCurve::OutCubic);
  slide_->setStartValue(offset_);
  slide_->setEndValue(offset);
  slide_->start(QAbstractAnimation::DeleteWhenStopped);
}

void DashboardArea::place() {
  dashboard_->setGeometry(rect());
  panelHeight_ = panelHeightFor ? panelHeightFor(height()) : 0;
  if (panel_ == nullptr) {
    dashboard_->setContentsMargins(QMargins());
    clip_->setGeometry(rect());
    return;
  }
  const int shown = static_cast<int>(std::lround(panelHeight_));
  // The dashboard's content ends where the panel rests and scrolls above it, so that nothing of it
  // is drawn half under the panel's edge. It follows the panel's height, not its slide; the
  // dashboard's own bottom margin lies beneath the panel, whose edge sets the content apart.
  const int margin = dashboard_->layout() ? dashboard_->layout()->contentsMargins().bottom() : 0;
  dashboard_->setContentsMargins(0, 0, 0, std::clamp(shown - margin, 0, height()));
  panel_->setGeometry(0, height() - shown + static_cast<int>(std::lround(offset_)), width(), shown);
  // Cut below the panel's corners: its one-pixel edges beside the cut blend with the window's
  // ground, which is all the dashboard draws at the area's outer columns too.
  const int top = panel_->y() + panel_->opaqueArea().top();
  clip_->setGeometry(0, 0, width(), std::clamp(top, 0, height()));
}

void DashboardArea::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

// A click that reached here was taken by no control of the dashboard (the panel takes its own).
void DashboardArea::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void DashboardArea::mouseReleaseEvent(QMouseEvent* event) {
  const bool click =
      pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  if (click) emit dashboardClicked();
}

}  // namespace shell
