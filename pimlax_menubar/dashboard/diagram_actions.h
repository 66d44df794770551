#pragma once

#include <QObject>
#include <string>

#include "pages/dashboard_records.h"

namespace dashboard {

// The optional controls a diagram's owner takes: each is shown only when taken.
struct DiagramControls {
  bool addNode = false;
  bool toggleCollapse = false;
  bool toggleGPU = false;
};

// What the diagram's clicks ask of its owner. The diagram's view owns one and
// hands it to the bars, cards and running lines it makes, which emit its
// signals.
class DiagramActions : public QObject {
  Q_OBJECT
 public:
  explicit DiagramActions(DiagramControls controls, QObject* parent = nullptr);
  const DiagramControls& controls() const { return controls_; }

 signals:
  // A bar or a stub's title: what it stands for is opened.
  void workloadChosen(const pages::WorkloadId& id);
  // An item inside a bar (its selection's token) or a GPU card (its device id).
  void selectRequested(const std::string& id);
  void ejectRequested(const pages::DashboardWorkload& work);
  void addNodeRequested();
  void collapseToggleRequested();
  void gpuToggleRequested(const std::string& deviceId);

 private:
  DiagramControls controls_;
};

}  // namespace dashboard
