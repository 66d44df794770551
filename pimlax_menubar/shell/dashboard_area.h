#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class QPropertyAnimation;

namespace kit {
class BottomPanel;
}

namespace shell {

// The dashboard with the bottom panel over it, aligned to the bottom. Placed by hand: the panel
// lies on the dashboard, whose content ends where the panel rests and scrolls above it.
class DashboardArea : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double panelOffset READ panelOffset WRITE setPanelOffset)
 public:
  explicit DashboardArea(QWidget* dashboard, QWidget* parent = nullptr);

  QWidget* dashboard() const { return dashboard_; }
  kit::BottomPanel* panel() const { return panel_; }
  // Shows a new panel (sliding in from the bottom edge) or takes it away (sliding out).
  void showPanel(kit::BottomPanel* panel);
  void removePanel();
  // Places the dashboard and the panel again (after the wanted height changed).
  void relayout() { place(); }
  double panelHeightShown() const { return panelHeight_; }
  // How far the panel is moved down from its place.
  double panelOffset() const { return offset_; }
  void setPanelOffset(double offset);
  // Moves the panel down to `offset`, animated when motion is on.
  void slidePanel(double offset);

  // The panel's shown height for the area's height.
  std::function<double(double available)> panelHeightFor;

 signals:
  // A click on the dashboard that none of its controls took.
  void dashboardClicked();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void place();

  // Holds the dashboard at its whole size and ends where the panel's opaque fill begins: what the
  // dashboard asks to repaint beneath the panel is dropped there, rather than repainting the page
  // shown over it.
  QWidget* clip_;
  QWidget* dashboard_;
  kit::BottomPanel* panel_ = nullptr;
  double panelHeight_ = 0;
  double offset_ = 0;
  bool pressed_ = false;
  QPointer<QPropertyAnimation> slide_;
};

}  // namespace shell
