#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "dashboard/diagram_actions.h"
#include "pages/dashboard_diagram.h"

class QVBoxLayout;

namespace kit {
class Ports;
class SymbolButton;
}  // namespace kit

namespace dashboard {

class GPUCardButton;
class SizeTab;
class WorkBar;

// The flow diagram's picture: bands painted under the workload bars (left)
// and the GPU cards (right), placed by the diagram's column ranges.
class DiagramArea : public QWidget {
  Q_OBJECT
 public:
  DiagramArea(const pages::DashboardDiagram& diagram, DiagramActions* actions, kit::Ports& ports,
              QWidget* parent);
  // A new diagram on the widgets there are: bars and cards are kept by workload and device id, and
  // only what changed is set and painted again.
  void setDiagram(const pages::DashboardDiagram& diagram);
  // Whether the diagram would keep every bar, card and tab and their inner controls.
  bool keepsControlsFor(const pages::DashboardDiagram& diagram) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The workloads' and the GPU cards' columns: wider than their least when their names need it and
  // the window has room.
  int workColumnWidth() const;
  int gpuColumnWidth() const;

 signals:
  void gpuColumnChanged(int width);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  void describe();
  std::pair<int, int> columnWidths() const;

  pages::DashboardDiagram diagram_;
  DiagramActions* actions_;
  kit::Ports& ports_;
  std::vector<pages::Span> left_;
  std::vector<pages::Span> right_;
  std::vector<pages::Band> bands_;
  std::vector<WorkBar*> bars_;         // in the order of the workloads
  std::vector<GPUCardButton*> cards_;  // in the order of the devices
  std::vector<SizeTab*> tabs_;         // one per card, null without a tab
  QWidget* empty_ = nullptr;
  int placedGPUs_ = 0;
};

class RunningLineRow;

// The diagram: its area, the controls row and one running line per workload.
class DiagramView : public QWidget {
  Q_OBJECT
 public:
  // Shows the optional controls `controls` takes; their clicks, and the others, are actions()'s signals.
  DiagramView(pages::DiagramFacts facts, DiagramControls controls, kit::Ports& ports,
              QWidget* parent = nullptr);
  DiagramActions* actions() const { return actions_; }
  // New facts on the widgets there are (see DiagramArea::setDiagram); running lines kept by id.
  void setFacts(pages::DiagramFacts facts);
  // Whether the facts would keep every control the diagram shows now.
  bool keepsControlsFor(pages::DiagramFacts facts) const;

 private:
  pages::DashboardDiagram diagramOf(pages::DiagramFacts facts) const;
  void showControls(const pages::DashboardDiagram& diagram);
  void showRunningLines(const pages::DashboardDiagram& diagram);
  void fitAddNode();

  DiagramActions* actions_;
  DiagramArea* area_ = nullptr;
  QWidget* controls_ = nullptr;
  kit::SymbolButton* collapse_ = nullptr;
  kit::SymbolButton* addNode_ = nullptr;
  int addNodeWidth_ = 0;  // the add-node control's width under a GPU column of the least width
  QVBoxLayout* lines_ = nullptr;
  std::vector<RunningLineRow*> rows_;
};

}  // namespace dashboard
