#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pages/selection.h"
#include "placement/gpu_device.h"

struct ImageStatus;

// The dashboard's picture of what runs where: workloads on the left, GPUs on
// the right, bands between them. Plain values; derived from observed state by
// the functions below, which read nothing else.
namespace pages {

struct DashboardWorkload {
  enum class Kind { llm, image, i2p };

  // One band from the workload to a GPU.
  struct Edge {
    std::string device;
    std::optional<std::string> label;
    std::optional<double> share;  // 0…1 of the workload; none when it cannot be given
    friend bool operator==(const Edge&, const Edge&) = default;
  };

  // A selectable entry inside the bar (an engine of a slot).
  struct Item {
    std::string id;  // the selection token to open
    std::string title;
    bool running = false;
    friend bool operator==(const Item&, const Item&) = default;
  };

  WorkloadId id;
  Kind kind = Kind::llm;
  std::string title;
  bool loading = false;
  std::optional<std::string> endpoint;
  std::vector<Edge> edges;
  bool editing = false;  // a preview of unsaved settings: drawn dashed, never ejected
  bool stub = false;     // an empty slot
  std::vector<Item> items;
  bool faulted = false;  // the worker is held after a fault
  // An http(s) address to open, or a launcher path to start (`linkStarts`).
  std::optional<std::string> link;
  bool linkStarts = false;
  // What the runtime reports of it cannot be confirmed: the service does not answer.
  bool unknown = false;

  // The text on the bar's title line, in the language shown now.
  std::string statusLabel() const;
  // The endpoint, unless the workload is loading, faulted, a preview or of unknown state.
  std::optional<std::string> availableEndpoint() const;

  friend bool operator==(const DashboardWorkload&, const DashboardWorkload&) = default;
};

std::string_view wireName(DashboardWorkload::Kind kind);
// Exactly "llm", "image" or "i2p".
std::optional<DashboardWorkload::Kind> workloadKind(std::string_view word);

// The state of one GPU's card.
struct DashboardLane {
  std::optional<std::string> state;
  bool warn = false;
  std::optional<double> usedBytes;
  std::optional<double> totalBytes;
  std::optional<double> costBytes;
  std::optional<double> budgetBytes;
  friend bool operator==(const DashboardLane&, const DashboardLane&) = default;
};

// The byte figures of one workload.
struct DashboardMemory {
  double totalBytes = 0;  // the sum of bytesOn
  std::optional<double> kvBytes;
  std::map<std::string, double> bytesOn;
  bool lowerBound = false;
  friend bool operator==(const DashboardMemory&, const DashboardMemory&) = default;
};

struct WorkloadFacts {
  std::vector<GPUDevice> devices;
  std::optional<std::string> egpuPCI;
  std::optional<std::string> llmModel;
  std::optional<std::string> llmTitle;
  bool llmLoading = false;
  std::optional<std::string> llmAPI;
  std::optional<std::int64_t> amdLayers;
  std::optional<std::int64_t> totalLayers;
  const ImageStatus* image = nullptr;
  // The image engine whose load the status reports (its id), shown loading until it runs.
  std::optional<std::string> imageLoading;
  std::optional<std::string> metalModel;
  std::optional<std::string> metalTitle;
  std::string metalState;
  std::optional<std::string> metalAPI;
  bool llmFaulted = false;
};

// The language model on the external GPU, the image engine, then the Mac GPU's
// server or the image side's Mac language model.
std::vector<DashboardWorkload> dashboardWorkloads(const WorkloadFacts& facts);

// The workloads with the empty LLM slot, and the ComfyUI slot when no image
// engine runs; the engines and the ComfyUI link go on the image target.
std::vector<DashboardWorkload> dashboardSlots(std::vector<DashboardWorkload> workloads,
                                              const std::vector<DashboardWorkload::Item>& engines,
                                              const std::vector<DashboardWorkload::Item>& macLLM,
                                              const std::optional<std::string>& openComfy,
                                              const std::optional<std::string>& startComfy,
                                              const std::optional<std::string>& comfyGPU);

std::vector<DashboardWorkload> dashboardPreview(std::vector<DashboardWorkload> workloads,
                                                DashboardWorkload preview);

// The first device whose id is "pci:" and the address, compared in ASCII
// lower case (the id may go on after the address); none without an address.
const GPUDevice* deviceAtPCI(const std::vector<GPUDevice>& devices, const std::optional<std::string>& pci);
// The first device of the backend.
const GPUDevice* firstOfBackend(const std::vector<GPUDevice>& devices, std::string_view backend);

// The device when it runs the external GPU's backend ("hip").
std::optional<GPUDevice> dashboardPlanDevice(const std::optional<GPUDevice>& device);

// Closed ranges stacked from 0 downwards, `gap` apart.
using Span = std::pair<double, double>;
std::vector<Span> sankeyColumn(const std::vector<double>& heights, double gap);

}  // namespace pages
