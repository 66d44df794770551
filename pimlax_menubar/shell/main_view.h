#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "pages/main_view_model.h"
#include "store/store_changes.h"
#include "store/store_parts.h"

namespace kit {
class BottomPanel;
class Ports;
}  // namespace kit

namespace shell {

class DashboardArea;
class MainToolbar;

// The main window's content: the toolbar, then the set-up view, the image screen or the dashboard
// with the selected page in a bottom panel over it; and the alert for a load an API client asked.
class MainView : public QWidget {
  Q_OBJECT
 public:
  MainView(store::Parts store, kit::Ports& ports, QWidget* parent = nullptr);

  // The timing seam of the delayed step: runs `step` after `ms` milliseconds.
  using Scheduler = std::function<void(int ms, std::function<void()> step)>;
  void setScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }

  // The panel's close: slides it out, then 0.3 s later returns to the dashboard.
  void closePanel();
  bool closing() const { return closing_; }
  bool onDashboard() const;
  // The stored wanted height of the panel (user default "panelHeight").
  double storedPanelHeight() const;

  pages::MainScreen screen() const { return screen_; }
  MainToolbar* toolbar() const { return toolbar_; }
  DashboardArea* dashboardArea() const { return area_; }
  kit::BottomPanel* panel() const;
  // The page in the panel, or nullptr for an empty panel or none.
  QWidget* page() const;

 private:
  void storeChanged(store::Changes changes);
  void updateScreen();
  void updatePanel();
  void storePanelHeight(double height);
  void presentLoadRequest();

  store::Parts store_;
  kit::Ports& ports_;
  Scheduler scheduler_;
  MainToolbar* toolbar_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* screenWidget_ = nullptr;
  DashboardArea* area_ = nullptr;
  std::optional<pages::MainScreen> shownScreen_;
  pages::MainScreen screen_ = pages::MainScreen::dashboard;
  std::optional<pages::PanelChoice> shownPage_;
  bool closing_ = false;
  bool alertOpen_ = false;
  bool alertQueued_ = false;
};

}  // namespace shell
