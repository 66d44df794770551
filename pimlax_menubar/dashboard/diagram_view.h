#pragma once

#include <QWidget>
#include <vector>

#include "dashboard/diagram_actions.h"
#include "pages/dashboard_diagram.h"

namespace kit {
class Ports;
}

namespace dashboard {

class GPUCardButton;
class SizeTab;
class WorkBar;

// The flow diagram's picture: bands painted under the workload bars (left)
// and the GPU cards (right), placed by the diagram's column ranges.
class DiagramArea : public QWidget {
  Q_OBJECT
 public:
  DiagramArea(const pages::DashboardDiagram& diagram, const DiagramActions& actions, kit::Ports& ports,
              QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  pages::DashboardDiagram diagram_;
  std::vector<pages::Span> left_;
  std::vector<pages::Span> right_;
  std::vector<pages::Band> bands_;
  std::vector<WorkBar*> bars_;
  std::vector<GPUCardButton*> cards_;
  std::vector<SizeTab*> tabs_;  // one per card, null without a tab
  QWidget* empty_ = nullptr;
};

// The diagram: its area, the controls row and one running line per workload.
class DiagramView : public QWidget {
  Q_OBJECT
 public:
  DiagramView(pages::DiagramFacts facts, DiagramActions actions, kit::Ports& ports,
              QWidget* parent = nullptr);
};

}  // namespace dashboard
