#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "look/colour_role.h"
#include "pages/dashboard_records.h"
#include "placement/gpu_device.h"

// The flow diagram's decisions: device order, the byte-to-point scale, the
// columns, the bands with their colours, the GPU cards, the controls and the
// running lines. The widgets paint what this computes and wire the clicks.
namespace pages {

ColourRole kindColour(DashboardWorkload::Kind kind);
ColourRole deviceColour(const GPUDevice& device);
// Text and symbols drawn on a filled bar of the kind.
ColourRole ink(DashboardWorkload::Kind kind);

// The diagram's fields; the actions are the widgets', here only whether they are set.
struct DiagramFacts {
  std::vector<GPUDevice> devices;
  std::set<std::string> connected;
  std::vector<DashboardWorkload> work;
  std::map<std::string, DashboardLane> lanes;
  std::map<WorkloadId, std::string> notes;
  std::map<WorkloadId, DashboardMemory> memory;
  bool ejectDisabled = false;
  // Workloads whose Eject is off on its own: it goes through a service that does not answer.
  std::set<WorkloadId> ejectOff;
  bool ejectEnabled(const DashboardWorkload& workload) const {
    return !ejectDisabled && !ejectOff.contains(workload.id);
  }
  double height = 0;
  bool addNode = false;
  bool collapseUnused = false;
  bool toggleCollapse = false;
  std::set<std::string> flipped;
  bool toggleGPU = false;
  friend bool operator==(const DiagramFacts&, const DiagramFacts&) = default;
};

struct Band {
  std::string id;
  std::string key;  // the id followed by the band's index: ids repeat when a workload reaches a device twice
  Span a;           // where it leaves the workload column
  Span b;           // where it meets the GPU column
  std::optional<std::string> label;
  ColourRole colour = ColourRole::llm;
  double opacity = 0;
  bool preview = false;
  friend bool operator==(const Band&, const Band&) = default;
};

// One GPU card.
struct GPUCard {
  GPUDevice device;
  bool connected = false;
  std::optional<DashboardLane> lane;
  std::optional<double> filled;
  bool occupied = false;
  bool compact = false;
  bool toggleSize = false;

  struct Badge {
    std::string text;
    std::string symbol;
    std::string help;
    friend bool operator==(const Badge&, const Badge&) = default;
  };

  ColourRole colour() const { return deviceColour(device); }
  std::string statusText() const;
  std::optional<double> budget() const;
  bool warning() const;
  std::optional<Badge> badge() const;
  // The status text, then " · " and the memory when the GPU is attached.
  std::string statusLine() const;
  std::string helpText() const;
  // Over budget above 1.001 of the card, so a rounding error never reads as red.
  bool overBudget() const { return filled && *filled > 1.001; }
  double fillFraction() const { return filled ? std::min(*filled, 1.0) : 0; }
  // The big figure (the budget in GiB, no unit), when there is a budget.
  std::optional<std::string> bigFigure() const;
  // The bytes in use (else the cost) in GiB, when the card shows them.
  std::optional<std::string> usedFigure() const;
  double opacity() const { return connected ? 1 : 0.4; }
  std::string tabSymbol() const { return compact ? "chevron.down" : "chevron.up"; }
  std::string tabHelp() const;
  friend bool operator==(const GPUCard&, const GPUCard&) = default;
};

struct CollapseControl {
  std::string symbol;
  std::string help;
};

class DashboardDiagram {
 public:
  explicit DashboardDiagram(DiagramFacts facts);

  const DiagramFacts& facts() const { return f_; }
  const std::vector<GPUDevice>& devices() const { return f_.devices; }
  double fit() const { return fit_; }

  bool used(const GPUDevice& device) const;
  std::optional<double> capacity(const GPUDevice& device) const;
  double scale() const { return scale_; }
  double height(const DashboardWorkload& work) const;
  double width(const DashboardWorkload& work, const DashboardWorkload::Edge& edge) const;
  bool expanded(const GPUDevice& device) const;
  double cardHeight(const GPUDevice& device) const;
  double incoming(const GPUDevice& device) const;
  std::optional<double> fill(const GPUDevice& device, double incoming, double height) const;

  std::vector<Span> workColumn() const;
  std::vector<Span> gpuColumn() const;
  double areaHeight() const;
  std::vector<Band> bands(const std::vector<Span>& left, const std::vector<Span>& right) const;
  std::vector<Band> bands() const { return bands(workColumn(), gpuColumn()); }
  GPUCard gpuBar(const GPUDevice& device, double incoming, double height) const;
  std::vector<GPUCard> cards() const;

  // The controls row: present when either action is set.
  bool controlsRow() const { return f_.addNode || f_.toggleCollapse; }
  std::optional<CollapseControl> collapseControl() const;
  // The add-node control's width, when there is one.
  std::optional<double> addNodeWidth() const;
  // The workloads that get a running line, in order.
  std::vector<const DashboardWorkload*> runningLines() const;

  // The KV strip's height on a bar of height h (0 without KV figures).
  double kvHeight(const DashboardWorkload& work, double h) const;
  const DashboardMemory* memoryOf(const DashboardWorkload& work) const;

 private:
  DiagramFacts f_;
  double fit_ = 112;
  double scale_ = 0;
};

// What a workload bar shows (the widget's painting reads these).
namespace bar {
// The KV strip's height on a bar of height h: the KV share of h, at least 18
// and at most h; 0 without KV figures.
double kvHeight(const DashboardMemory* memory, double h);
// The dot on the title line.
ColourRole dot(const DashboardWorkload& work);
double fillOpacity(const DashboardWorkload& work);
// The room for the big figure on a bar of height h with a KV strip of k.
inline double room(double h, double k) { return h - k - 26; }
inline bool showsFigure(double room) { return room >= 30; }
std::string figureText(const DashboardMemory& memory);
std::string weightsText(const DashboardMemory& memory);  // without KV; needs kvBytes
std::string kvText(const DashboardMemory& memory);       // needs kvBytes
std::string help(const DashboardWorkload& work, const DashboardMemory* memory);
// The status text on the title line, for a language model that is not a preview.
std::optional<std::string> titleStatus(const DashboardWorkload& work);
// The text in the middle of a bar without memory figures, when there is one.
std::optional<std::string> middleText(const DashboardWorkload& work);
}  // namespace bar

// The big figure's point size for a box of w by h and the text (its Unicode scalars counted).
double figure(double w, double h, std::string_view text);

// One running line under the diagram.
struct RunningLine {
  std::string symbol;
  ColourRole symbolColour = ColourRole::llm;
  std::string title;
  std::optional<std::string> status;  // language models only
  bool statusWarns = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> note;
};
RunningLine runningRow(const DashboardWorkload& work, const std::map<WorkloadId, std::string>& notes);

// "%.1f" of the bytes in GiB, without unit.
std::string gibFigure(double bytes);

}  // namespace pages
