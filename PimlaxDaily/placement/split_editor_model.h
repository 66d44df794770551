#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "look/colour_role.h"
#include "placement/layer_gauge_model.h"
#include "placement/layer_grid_model.h"
#include "placement/placement_plan.h"
#include "placement/split_editing.h"

// What an edit in the split editor stores: the row order always, and the
// settings when the edit reached them (a row move without a split changes
// only the order).
struct SplitEdit {
  GPUPlacementEditingOrder order;
  std::optional<ModelSettings> settings;
  friend bool operator==(const SplitEdit&, const SplitEdit&) = default;
};

// One GPU row of the split editor: the GPU, its share, what that costs
// against its memory, and why a figure is missing.
struct SplitRowModel {
  GPUDevice device;                  // D
  std::optional<std::size_t> index;  // k: its place in the split
  std::int64_t layers = 0;           // n
  std::optional<double> estimated;   // E
  std::optional<double> minimum;     // M
  double budget = 0;                 // B
  double shown = 0;                  // F
  bool remote = false;
  bool connected = false;
  bool usable = false;
  std::optional<std::size_t> position;  // p: its place among the rows
  pages::ColourRole colour = pages::ColourRole::gpuAbsent;
  std::string symbol;
  std::optional<std::string> connection;

  // Texts in the language shown when the model was made.
  std::string layersText;
  bool layersQuiet = false;  // secondary: no layers
  std::string memoryKind;
  std::string figureText;
  bool figureOver = false;  // red: the figure passes the budget
  std::vector<std::string> notes;
  std::string help;
  std::string gaugeName;

  // Only while the split can be edited.
  std::optional<LayerGaugeModel> gauge;
  // The "付け替え先" menu: shown for a saved GPU no longer connected; its
  // entries are the connected local GPUs (disabled when there are none).
  bool reattach = false;
  std::vector<GPUDevice> reattachTargets;

  friend bool operator==(const SplitRowModel&, const SplitRowModel&) = default;
};

// The split editor's derived state: everything it shows, from the plan, the
// bound settings and the user's row order, and the edits its controls make.
// Made once per change of those three; never fails.
class SplitEditorModel {
 public:
  // The grid, the gauges and their figures stand only for a split that
  // validation could accept in size: a saved split of a billion layers must
  // not freeze the editor.
  static constexpr std::size_t mostDevices = 16;

  SplitEditorModel(std::shared_ptr<const PlacementPlan> plan, ModelSettings settings,
                   GPUPlacementEditingOrder order);

  const PlacementPlan& plan() const { return *plan_; }
  const ModelSettings& settings() const { return settings_; }
  const GPUPlacementEditingOrder& order() const { return order_; }

  // R, A, T, I, C.
  const std::optional<GPUPlacementRequest>& request() const { return request_; }
  const std::vector<GPUPlacementRequest::Assignment>& assignments() const;
  std::int64_t total() const { return request_ ? request_->total_layers : 0; }
  const std::optional<GPUInventory>& inventory() const { return inventory_; }
  const std::optional<GPUCosts>& costs() const;
  // A split of 1 … 4096 layers over at most 16 GPUs.
  bool editable() const { return editable_; }

  // The device of an id: the inventory's first, else the plan's known one.
  const GPUDevice* device(const std::string& id) const;
  bool connected(const std::string& id) const;
  pages::ColourRole colour(const std::string& id) const;
  // The rows in display order (each id once).
  const std::vector<GPUDevice>& rows() const { return rows_; }
  std::optional<std::size_t> rowPosition(const std::string& id) const;
  // (fits, validated): what the plan measured, else the estimate.
  std::optional<std::pair<bool, bool>> fit(const std::optional<GPUPlacementRequest>& request) const;
  // The share at `position` of `request` with its device's reserve.
  std::optional<double> estimatedBytes(const GPUPlacementRequest& request, std::size_t position) const;
  std::set<std::int64_t> overflow() const;
  // 0 when any share's estimate is missing.
  double estimatedTotal() const;

  // Header.
  struct Chip {
    std::string deviceId;
    std::string text;
    std::string symbol;
    pages::ColourRole colour = pages::ColourRole::gpuAbsent;
    std::string count;  // the end of `text` after the name: the layer count, never cut
    friend bool operator==(const Chip&, const Chip&) = default;
  };
  // Empty: the line reads "GPU 未選択".
  std::vector<Chip> chips() const;
  std::string totalsText() const;
  bool canFill() const;
  const std::optional<LayerGridModel>& grid() const { return grid_; }

  // Messages, in the language shown now.
  struct Message {
    std::string text;
    bool red = false;  // else secondary
    friend bool operator==(const Message&, const Message&) = default;
  };
  std::optional<Message> listMessage() const;
  // The legend's "検証済みの構成".
  bool validated() const;
  std::optional<std::string> statusMessage() const;
  std::string note() const;
  std::optional<std::string> closingNote() const;

  const std::vector<SplitRowModel>& rowModels() const { return rowModels_; }
  const SplitRowModel* row(const std::string& id) const;

  // Edits. None: nothing changes (no split at the time of the action, or a
  // refused drop).
  SplitEdit writeBack(const GPUPlacementRequest& edited) const;
  std::optional<SplitEdit> fill() const;
  std::optional<SplitEdit> setBoundary(std::int64_t position, std::int64_t end) const;
  SplitEdit moveRow(const std::string& id, std::int64_t index) const;
  // "前に移動" and "後ろに移動"; none for an id that is no row.
  std::optional<SplitEdit> moveBy(const std::string& id, std::int64_t step) const;
  std::optional<SplitEdit> drop(const std::vector<std::string>& texts, const std::string& target) const;
  std::optional<SplitEdit> assign(const std::string& id, std::int64_t layers) const;
  std::optional<SplitEdit> reattach(const std::string& id, const GPUDevice& to) const;

 private:
  SplitEdit writeBack(const GPUPlacementRequest& edited, GPUPlacementEditingOrder order) const;
  std::vector<GPUDevice> makeRows() const;
  SplitRowModel makeRow(const GPUDevice& device, std::size_t position) const;
  void figures(const GPUDevice& device, LayerGaugeModel& gauge) const;

  std::shared_ptr<const PlacementPlan> plan_;
  ModelSettings settings_;
  GPUPlacementEditingOrder order_;
  std::optional<GPUPlacementRequest> request_;
  std::optional<GPUInventory> inventory_;
  bool editable_ = false;
  std::vector<GPUDevice> rows_;
  std::optional<LayerGridModel> grid_;
  std::vector<SplitRowModel> rowModels_;
};
