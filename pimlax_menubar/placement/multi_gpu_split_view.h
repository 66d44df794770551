#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "placement/placement_plan.h"
#include "placement/split_editing.h"
#include "placement/split_editor_model.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace placement {

class GPULabel;
class LayerGrid;
class SettingsBinding;
class SplitRow;

// The editor in which the user spreads one model's layers over several
// GPUs: chips, the layer grid, the totals with the fill and refresh buttons,
// one row per GPU, the legend and the messages. It owns no copy of the
// split: every edit is written straight through the binding, and every
// change of the settings, the plan or the row order is shown in place (the
// widgets are kept, so a drag in progress goes on). The only state it keeps
// is the row order the user arranged.
class MultiGPUSplitView : public QWidget {
  Q_OBJECT
 public:
  // `settings` is owned by the caller and must outlive the view; `refresh`
  // (reloading the GPU list) may be empty, and then no refresh button shows.
  MultiGPUSplitView(PlacementPlan plan, SettingsBinding& settings, std::function<void()> refresh = {},
                    QWidget* parent = nullptr);
  ~MultiGPUSplitView() override;

  // A newly read plan; the row order stays.
  void setPlan(PlacementPlan plan);
  const GPUPlacementEditingOrder& editingOrder() const { return order_; }
  // What is shown now.
  const SplitEditorModel& model() const { return *model_; }

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Shares the chip line's width fairly when the chips ask for more than it has: a short chip keeps
  // its whole text, the long ones are cut to equal shares.
  void shareChips();
  void rebuild(bool force = false);
  void display(const SplitEditorModel& model);
  void apply(const std::optional<SplitEdit>& edit);
  SplitRow* makeRow(const std::string& id);

  std::shared_ptr<const PlacementPlan> plan_;
  SettingsBinding& settings_;
  std::function<void()> refresh_;
  GPUPlacementEditingOrder order_;
  std::unique_ptr<SplitEditorModel> model_;

  QWidget* chips_;
  QHBoxLayout* chipLine_;
  QLabel* noChips_;
  LayerGrid* grid_;
  QLabel* totals_;
  QPushButton* fill_;
  QToolButton* refreshButton_;
  QLabel* listMessage_;
  QVBoxLayout* rowList_;
  QWidget* rowArea_;
  std::map<std::string, SplitRow*> rows_;
  QLabel* legendShade_;
  QLabel* legendOver_;
  GPULabel* validated_;
  QLabel* status_;
  QLabel* note_;
  QLabel* closing_;
};

}  // namespace placement
