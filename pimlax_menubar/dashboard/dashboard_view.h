#pragma once

#include <QWidget>
#include <optional>

#include <set>
#include <string>
#include <vector>
#include "pages/dashboard_diagram.h"
#include "store/store_changes.h"

class QDialog;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace store {
class SettingsStore;
class StatusStore;
}  // namespace store

namespace forms {
class CalibrationProgressView;
}  // namespace forms

namespace kit {
class Ports;
class UserHold;
}  // namespace kit

namespace dashboard {

class DiagramView;

// The banner laid over the dashboard's top edge: one line per problem and a
// button that closes them all.
class AttentionBanner : public QWidget {
  Q_OBJECT
 public:
  explicit AttentionBanner(QWidget* parent = nullptr);
  // Shows the texts; hidden when there are none.
  void showTexts(const std::vector<std::string>& texts);
  const std::vector<std::string>& shown() const { return shown_; }

 signals:
  void closeRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void tint();
  QVBoxLayout* lines_ = nullptr;
  std::vector<std::string> shown_;
};

// The first page of the main window: the calibration panel, the flow
// diagram and the banner of problems; its clicks become store calls. The
// network nodes' sheet gets the store's settings part.
class DashboardView : public QWidget {
  Q_OBJECT
 public:
  DashboardView(store::StatusStore& store, store::SettingsStore& settings, kit::Ports& ports,
                QWidget* parent = nullptr);

  bool addingNode() const { return addingNode_; }
  const std::set<std::string>& flippedGPUs() const { return flipped_; }
  bool collapseUnusedGPUs() const;
  const std::set<std::string>& dismissed() const { return dismissed_; }

  // The diagram's select and eject, as its clicks call them.
  void choose(const pages::WorkloadId& work);
  void select(const std::string& id);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void storeChanged(store::Changes changes);
  void refresh(bool shown);
  void rebuildLater();
  void rebuild();
  void showBanner();
  void placeBanner();
  void openNodeSheet();

  store::StatusStore& store_;
  store::SettingsStore& settings_;
  kit::Ports& ports_;
  std::set<std::string> dismissed_;
  bool addingNode_ = false;
  std::set<std::string> flipped_;
  std::optional<std::string> radeonLLM_;

  ::forms::CalibrationProgressView* calibration_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  DiagramView* view_ = nullptr;
  AttentionBanner* banner_ = nullptr;
  QDialog* sheet_ = nullptr;
  int builtHeight_ = -1;
  // The facts the diagram on screen was drawn from: equal facts leave it as it is.
  std::optional<pages::DiagramFacts> shownFacts_;
  kit::UserHold* hold_ = nullptr;
  bool rebuildQueued_ = false;
  // A change came while it was out of sight: it is read when the view is shown.
  bool missed_ = false;
};

}  // namespace dashboard
