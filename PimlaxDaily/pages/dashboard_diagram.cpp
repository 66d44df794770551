/*
 * Works out the geometry, colours and texts of a flow diagram that joins workload bars to GPU
 * cards, without painting anything. The constructor sorts the devices and fixes one scale from
 * bytes to points; the const methods then derive heights, column spans and bands from those two.
 * Spans are matched to workloads and devices by index, so the columns handed to the band builder
 * have to come from the same diagram. The card texts and the bar helpers need no diagram and read
 * only the record handed to them.
 */
#include "pages/dashboard_diagram.h"

#include <algorithm>
#include <numeric>

#include "l10n/localized.h"
#include "placement/placement_plan.h"
#include "records/texts.h"

namespace pages {

namespace {

constexpr double columnGap = 12;
// Floor for an open card and also for a workload bar with memory figures, so either can stand
// taller than its bytes times the scale.
constexpr double leastCard = 56;
constexpr double collapsedCard = 26;

double sum(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

// Height of a column with its gaps: 100, 56 and 26 give 182 + 2 * 12 = 206. The empty case returns
// early because size() - 1 would wrap around to a huge unsigned number.
double stacked(const std::vector<double>& heights) {
  if (heights.empty()) return 0;
  return sum(heights) + columnGap * double(heights.size() - 1);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "≥24" is 3 although it
// takes 5 bytes. The text has to be valid UTF-8 for the count to hold.
std::size_t scalarCount(std::string_view text) {
  return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

ColourRole kindColour(DashboardWorkload::Kind kind) {
  switch (kind) {
    case DashboardWorkload::Kind::llm:
      return ColourRole::llm;
    case DashboardWorkload::Kind::image:
      return ColourRole::image;
    case DashboardWorkload::Kind::i2p:
      return ColourRole::i2p;
  }
  // Reached only by a value outside the three kinds. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return ColourRole::llm;
}

ColourRole deviceColour(const GPUDevice& device) {
  if (device.backend == "metal") return ColourRole::cardMetal;
  if (device.backend == "rpc-metal") return ColourRole::gpuMacNode;
  if (device.backend == "intel") return ColourRole::cardIntel;
  return ColourRole::cardDiscrete;
}

ColourRole ink(DashboardWorkload::Kind kind) {
  return kind == DashboardWorkload::Kind::image ? ColourRole::inkOnImageWork : ColourRole::inkOnWork;
}

std::string gibFigure(double bytes) { return records::fixed(bytes / 1073741824.0, 1); }

// ---- GPU card ----

std::string GPUCard::statusText() const {
  // The order decides: a detached GPU says so even if its lane carries a state, and a lane's own
  // state goes before the plain in-use and free texts.
  if (!connected) return l10n::L("外れています");
  if (lane && lane->state) return *lane->state;
  if (occupied || filled) return l10n::L("使用中");
  return l10n::L("空き");
}

// Unlike DashboardDiagram::capacity, this falls back to the device's memory only when the card is
// filled. An idle card without a lane budget therefore shows no big figure, though its height
// still follows its memory.
std::optional<double> GPUCard::budget() const {
  if (lane && lane->budgetBytes) return lane->budgetBytes;
  if (filled) return device.memory_bytes;
  return std::nullopt;
}

bool GPUCard::warning() const { return lane && lane->warn; }

std::optional<GPUCard::Badge> GPUCard::badge() const {
  if (device.backend == "metal") return std::nullopt;
  std::string key;
  // A stated transport wins; the device id's prefix is consulted only without one. A key other
  // than the three handled below, "builtin" included, ends with no badge.
  if (device.transport) {
    key = *device.transport;
  } else if (device.device_id.starts_with("metal:")) {
    key = "builtin";
  } else if (device.device_id.starts_with("rpc:")) {
    key = "network";
  } else {
    return std::nullopt;
  }
  std::string text;
  if (key == "thunderbolt") {
    text = "TB" + (device.thunderbolt_generation ? records::decimal(*device.thunderbolt_generation) : "");
  } else if (key == "pcie") {
    text = "PCIe";
  } else if (key == "network") {
    text = "RPC";
  } else {
    return std::nullopt;
  }
  std::string symbol = key == "network" ? "network" : key == "pcie" ? "cable.connector" : "bolt.fill";
  return Badge{text, symbol, device.connection().value_or(text)};
}

std::string GPUCard::statusLine() const {
  std::string line = statusText();
  if (connected && device.memory_bytes) line += " · " + PlacementPlan::gib(*device.memory_bytes);
  return line;
}

std::string GPUCard::helpText() const {
  // Both figures are needed for the comparison; with either missing the tooltip falls back to the
  // status.
  if (lane && lane->costBytes && lane->budgetBytes)
    return l10n::L("見込み %@ / 予算 %@", PlacementPlan::gib(*lane->costBytes),
                   PlacementPlan::gib(*lane->budgetBytes));
  return statusText();
}

std::optional<std::string> GPUCard::bigFigure() const {
  if (auto b = budget()) return gibFigure(*b);
  return std::nullopt;
}

std::optional<std::string> GPUCard::usedFigure() const {
  // An idle card shows no used figure even when its lane has a cost, and a filled card without a
  // lane has none to show.
  if (!(occupied || filled) || !lane) return std::nullopt;
  if (lane->usedBytes) return gibFigure(*lane->usedBytes);
  if (lane->costBytes) return gibFigure(*lane->costBytes);
  return std::nullopt;
}

std::string GPUCard::tabHelp() const { return l10n::L(compact ? "この GPU を広げる" : "この GPU をたたむ"); }

// ---- diagram ----

DashboardDiagram::DashboardDiagram(DiagramFacts facts) : f_(std::move(facts)) {
  fit_ = std::max(f_.height, 112.0);
  // Used GPUs come first, then attached idle ones, then detached ones. The sort is stable, so the
  // given order survives within each group; it also fixes the index by which bands and spans are
  // matched later.
  auto rank = [this](const GPUDevice& device) {
    if (used(device)) return 0;
    return f_.connected.contains(device.device_id) ? 1 : 2;
  };
  std::stable_sort(f_.devices.begin(), f_.devices.end(),
                   [&](const GPUDevice& a, const GPUDevice& b) { return rank(a) < rank(b); });

  std::vector<double> capacities;
  for (const GPUDevice& device : f_.devices)
    if (auto c = capacity(device)) capacities.push_back(*c);
  // The scale stays 0 here, so bars and open cards fall back to their least height.
  if (capacities.empty()) return;
  const double n = double(f_.devices.size());
  // Height left for the GPUs with a known capacity, once the gaps and a least card for each of the
  // others are taken off. Collapsed cards are not treated apart, so opening or closing one does
  // not change the scale.
  double room = fit_ - columnGap * std::max(n - 1, 0.0) - leastCard * (n - double(capacities.size()));
  // Too little height for every GPU's least card would drop them all and draw every band 0 thick:
  // the column takes the least room its cards need instead, and the diagram scrolls.
  room = std::max(room, leastCard * double(capacities.size()));
  // Finds the largest scale at which the cards still fit when small ones are raised to the least
  // height. Capacities 60 and 4 in a height of 400 leave 388 after the gap; 4 would get 24.25, so
  // it is dropped with 56 reserved, and the scale becomes 332 / 60, about 5.53. Cards of 332 and
  // 56 plus the gap make 400 again. Each pass returns or drops at least one capacity, so the loop
  // ends.
  while (true) {
    const double total = sum(capacities);
    if (total <= 0 || room <= 0) return;
    std::vector<double> kept;
    for (double c : capacities)
      if (room / total * c >= leastCard) kept.push_back(c);
    if (kept.size() == capacities.size()) {
      scale_ = room / total;
      return;
    }
    // The dropped cards' least heights are taken off before the next pass; otherwise the remaining
    // cards would be scaled into room already spoken for.
    room -= leastCard * double(capacities.size() - kept.size());
    capacities = std::move(kept);
    if (capacities.empty()) return;
  }
}

// Previews being edited count here, but not in a card's occupied flag: a GPU that only a preview
// reaches is sorted first and kept open, yet is not reported as in use on that account.
bool DashboardDiagram::used(const GPUDevice& device) const {
  return std::any_of(f_.work.begin(), f_.work.end(), [&](const DashboardWorkload& w) {
    return !w.stub && std::any_of(w.edges.begin(), w.edges.end(),
                                  [&](const auto& e) { return e.device == device.device_id; });
  });
}

std::optional<double> DashboardDiagram::capacity(const GPUDevice& device) const {
  if (auto lane = f_.lanes.find(device.device_id); lane != f_.lanes.end() && lane->second.budgetBytes)
    return lane->second.budgetBytes;
  return device.memory_bytes;
}

const DashboardMemory* DashboardDiagram::memoryOf(const DashboardWorkload& work) const {
  auto it = f_.memory.find(work.id);
  return it == f_.memory.end() ? nullptr : &it->second;
}

double DashboardDiagram::height(const DashboardWorkload& work) const {
  // Stubs all take the height of the tallest one. A stub with 3 items needs 24 * 3 + 64 = 136, and
  // one with a single item is raised to that too.
  if (work.stub) {
    double tallest = 0;
    for (const auto& w : f_.work)
      if (w.stub) tallest = std::max(tallest, std::max(90.0, 24.0 * double(w.items.size()) + 64));
    return tallest;
  }
  if (const DashboardMemory* m = memoryOf(work)) return std::max(m->totalBytes * scale_, leastCard);
  return std::max(90.0, 24.0 * double(work.items.size()) + 34);
}

// Thickness of one band. Known bytes on the device use the shared scale, so bands compare directly
// with card heights; otherwise it is the edge's share of the bar, half when no share is given.
double DashboardDiagram::width(const DashboardWorkload& work, const DashboardWorkload::Edge& edge) const {
  if (const DashboardMemory* m = memoryOf(work)) {
    if (auto on = m->bytesOn.find(edge.device); on != m->bytesOn.end()) return on->second * scale_;
  }
  return edge.share.value_or(0.5) * height(work);
}

bool DashboardDiagram::expanded(const GPUDevice& device) const {
  // A flip reverses the general setting for one GPU: with unused GPUs collapsed, a flipped one is
  // open; with them open, a flipped one is collapsed. A used GPU ignores both.
  return used(device) || f_.collapseUnused == f_.flipped.contains(device.device_id);
}

double DashboardDiagram::cardHeight(const GPUDevice& device) const {
  if (!expanded(device)) return collapsedCard;
  if (auto c = capacity(device)) return std::max(*c * scale_, leastCard);
  return leastCard;
}

double DashboardDiagram::incoming(const GPUDevice& device) const {
  double total = 0;
  for (const auto& w : f_.work) {
    // Only real work with memory figures counts. Without them a band's thickness is a share of the
    // bar rather than bytes, and would make the card's fill meaningless.
    if (w.stub || w.editing || !memoryOf(w)) continue;
    for (const auto& e : w.edges)
      if (e.device == device.device_id) total += width(w, e);
  }
  return total;
}

// Both arguments are in points, so the scale cancels out: 180 arriving at a card 240 high is 0.75.
// The ratio is not capped, because GPUCard::overBudget needs to see values above 1.
std::optional<double> DashboardDiagram::fill(const GPUDevice& device, double in, double h) const {
  if (capacity(device) && in > 0 && h > 0) return in / h;
  return std::nullopt;
}

std::vector<Span> DashboardDiagram::workColumn() const {
  std::vector<double> heights;
  for (const auto& w : f_.work) heights.push_back(height(w));
  return sankeyColumn(heights, columnGap);
}

std::vector<Span> DashboardDiagram::gpuColumn() const {
  std::vector<double> heights;
  for (const auto& d : f_.devices) heights.push_back(cardHeight(d));
  return sankeyColumn(heights, columnGap);
}

double DashboardDiagram::areaHeight() const {
  std::vector<double> work;
  for (const auto& w : f_.work) work.push_back(height(w));
  std::vector<double> gpus;
  for (const auto& d : f_.devices) gpus.push_back(cardHeight(d));
  return std::max({stacked(work), stacked(gpus), leastCard});
}

double DashboardDiagram::kvHeight(const DashboardWorkload& work, double h) const {
  return bar::kvHeight(memoryOf(work), h);
}

double bar::kvHeight(const DashboardMemory* m, double h) {
  // Without a positive total there is no share to take, and the division below would be by zero.
  if (!m || !m->kvBytes || m->totalBytes <= 0 || h <= 0) return 0;
  double k = h * *m->kvBytes / m->totalBytes;
  // A thin share is raised to 18, then cut to the bar: 1 of 20 on a bar of 100 gives 5, so 18,
  // while a bar of 12 gets 12.
  if (k <= 18) k = 18;
  return std::min(k, h);
}

std::vector<Band> DashboardDiagram::bands(const std::vector<Span>& left,
                                          const std::vector<Span>& right) const {
  // Each cursor is the next free height on a device's card. Previews have their own set starting
  // at the same card top, so they lie over the real bands instead of pushing them down.
  std::map<std::string, double> realCursor;
  std::map<std::string, double> previewCursor;
  for (std::size_t i = 0; i < f_.devices.size() && i < right.size(); ++i) {
    realCursor[f_.devices[i].device_id] = right[i].first;
    previewCursor[f_.devices[i].device_id] = right[i].first;
  }
  auto position = [this](const std::string& id) -> std::size_t {
    for (std::size_t i = 0; i < f_.devices.size(); ++i)
      if (f_.devices[i].device_id == id) return i;
    // An unknown device sorts as if first, which does no harm: it has no cursor, so its edge is
    // skipped below.
    return 0;
  };

  std::vector<Band> out;
  for (std::size_t wi = 0; wi < f_.work.size() && wi < left.size(); ++wi) {
    const DashboardWorkload& w = f_.work[wi];
    const Span range = left[wi];
    const double barHeight = range.second - range.first;
    // Taken from the strip as drawn, its minimum included, so the KV bands leaving a bar match the
    // strip painted on it.
    const double kvFraction = barHeight > 0 ? kvHeight(w, barHeight) / barHeight : 0;
    std::map<std::string, double>& cursors = w.editing ? previewCursor : realCursor;

    std::vector<const DashboardWorkload::Edge*> edges;
    for (const auto& e : w.edges) edges.push_back(&e);
    // Edges leave the bar in the order of the GPU column, which keeps one workload's bands from
    // crossing each other.
    std::stable_sort(edges.begin(), edges.end(),
                     [&](const auto* a, const auto* b) { return position(a->device) < position(b->device); });

    // Two cursors run down the bar, one through the weights and one through the KV strip at its
    // bottom. On a bar from 0 to 100 with a KV fraction of 0.2, edges of 60 and 40 take weights
    // 0–48 and 48–80, then KV 80–92 and 92–100. At the card each edge's two parts lie together, so
    // the first fills 0–48 and 48–60.
    double weights = range.first;
    double kv = range.first + barHeight * (1 - kvFraction);
    const ColourRole colour = kindColour(w.kind);
    for (const auto* e : edges) {
      auto cursor = cursors.find(e->device);
      if (cursor == cursors.end()) continue;
      const double thickness = width(w, *e);
      const double weightsPart = thickness * (1 - kvFraction);
      const double kvPart = thickness * kvFraction;
      const double c = cursor->second;
      Band band;
      band.id = w.id.token() + "→" + e->device;
      band.a = {weights, weights + weightsPart};
      band.b = {c, c + weightsPart};
      band.label = e->label;
      band.colour = colour;
      band.opacity = w.stub ? 0.15 : w.editing ? 0.18 : 0.4;
      band.preview = w.editing;
      out.push_back(std::move(band));
      if (kvPart > 0) {
        Band strip;
        strip.id = w.id.token() + "→" + e->device + ":kv";
        strip.a = {kv, kv + kvPart};
        strip.b = {c + weightsPart, c + thickness};
        // A thinner strip goes without its label.
        if (kvPart >= 14) strip.label = "KV";
        strip.colour = colour;
        strip.opacity = w.editing ? 0.3 : 0.75;
        strip.preview = w.editing;
        out.push_back(std::move(strip));
        kv += kvPart;
      }
      // Advanced by the full thickness only after both parts are placed, so the next band on this
      // card starts below the KV part.
      cursor->second += thickness;
      weights += weightsPart;
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i].key = out[i].id + "#" + records::decimal(std::int64_t(i));
  return out;
}

GPUCard DashboardDiagram::gpuBar(const GPUDevice& device, double in, double h) const {
  GPUCard card;
  card.device = device;
  card.connected = f_.connected.contains(device.device_id);
  if (auto lane = f_.lanes.find(device.device_id); lane != f_.lanes.end()) card.lane = lane->second;
  card.filled = fill(device, in, h);
  card.occupied = std::any_of(f_.work.begin(), f_.work.end(), [&](const DashboardWorkload& w) {
    return !w.stub && !w.editing && std::any_of(w.edges.begin(), w.edges.end(), [&](const auto& e) {
      return e.device == device.device_id;
    });
  });
  card.compact = !expanded(device);
  // The size toggle is offered only on unused GPUs, since a used one stays open whatever is
  // flipped.
  card.toggleSize = f_.toggleGPU && !used(device);
  return card;
}

std::vector<GPUCard> DashboardDiagram::cards() const {
  std::vector<GPUCard> out;
  for (const GPUDevice& device : f_.devices)
    out.push_back(gpuBar(device, incoming(device), cardHeight(device)));
  return out;
}

std::optional<CollapseControl> DashboardDiagram::collapseControl() const {
  if (!f_.toggleCollapse || f_.devices.empty()) return std::nullopt;
  // With every GPU in use there is nothing to collapse or open.
  if (std::all_of(f_.devices.begin(), f_.devices.end(), [&](const GPUDevice& d) { return used(d); }))
    return std::nullopt;
  if (f_.collapseUnused)
    return CollapseControl{"rectangle.expand.vertical", l10n::L("使っていない GPU を広げる")};
  return CollapseControl{"rectangle.compress.vertical", l10n::L("使っていない GPU をたたむ")};
}

std::optional<double> DashboardDiagram::addNodeWidth() const {
  if (!f_.addNode) return std::nullopt;
  // Narrower when the collapse action is set as well. This looks at the action, not at whether
  // collapseControl returns a control.
  return f_.toggleCollapse ? 152 : 196;
}

// The pointers refer to this diagram's own workload list and must not outlive it.
std::vector<const DashboardWorkload*> DashboardDiagram::runningLines() const {
  std::vector<const DashboardWorkload*> out;
  for (const auto& w : f_.work)
    if (!w.editing && !w.stub) out.push_back(&w);
  return out;
}

// ---- bars ----

namespace bar {

// The first match wins: a preview hides a fault, and a fault hides loading. A language model
// without an endpoint counts as busy even when it is not loading.
ColourRole dot(const DashboardWorkload& w) {
  if (w.editing) return ColourRole::inkOnWork;
  if (w.faulted) return ColourRole::warning;
  if (w.loading || (w.kind == DashboardWorkload::Kind::llm && !w.endpoint)) return ColourRole::busy;
  return ColourRole::runningItem;
}

double fillOpacity(const DashboardWorkload& w) {
  if (w.editing) return 0.25;
  return w.loading ? 0.55 : 0.85;
}

std::string figureText(const DashboardMemory& m) {
  return (m.lowerBound ? "≥" : "") + gibFigure(m.totalBytes);
}

std::string weightsText(const DashboardMemory& m) { return gibFigure(m.totalBytes - m.kvBytes.value_or(0)); }

std::string kvText(const DashboardMemory& m) { return gibFigure(m.kvBytes.value_or(0)); }

std::string help(const DashboardWorkload& w, const DashboardMemory* m) {
  if (!m) return w.title;
  if (m->lowerBound)
    return l10n::L("少なくとも %@ GiB（小さい Context の実測からの下限。この Context は未計測）",
                   gibFigure(m->totalBytes));
  std::string text = l10n::L("合計 %@ GiB", gibFigure(m->totalBytes));
  if (m->kvBytes) text += l10n::L("（うち KV %@ GiB）", gibFigure(*m->kvBytes));
  return text;
}

std::optional<std::string> titleStatus(const DashboardWorkload& w) {
  if (w.kind != DashboardWorkload::Kind::llm || w.editing) return std::nullopt;
  return w.statusLabel();
}

std::optional<std::string> middleText(const DashboardWorkload& w) {
  // Items take the middle of the bar themselves, and a faulted bar leaves it empty unless it is a
  // preview.
  if (!w.items.empty() || (w.faulted && !w.editing)) return std::nullopt;
  // A language model's state is on its title line already: said once.
  if (titleStatus(w)) return std::nullopt;
  return w.statusLabel();
}

}  // namespace bar

double figure(double w, double h, std::string_view text) {
  double c = double(scalarCount(text));
  // Empty text counts as one character, which keeps the division below from being by zero.
  if (c < 2) c = 1;
  // The smaller of what the width and the height allow. "24.5" in a box of 200 by 150 gets 184 /
  // 2.48, about 74, by width and 63 by height, so 63. The clamp lifts tiny or negative results to
  // 26, so in a small box the text can be larger than the box allows.
  const double size = std::min((w - 16) / (c * 0.62), h * 0.42);
  return std::clamp(size, 26.0, 72.0);
}

RunningLine runningRow(const DashboardWorkload& w, const std::map<WorkloadId, std::string>& notes) {
  RunningLine line;
  switch (w.kind) {
    case DashboardWorkload::Kind::llm:
      line.symbol = "text.bubble";
      break;
    case DashboardWorkload::Kind::image:
      line.symbol = "photo";
      break;
    case DashboardWorkload::Kind::i2p:
      line.symbol = "text.viewfinder";
      break;
  }
  line.symbolColour = kindColour(w.kind);
  line.title = w.title;
  if (w.kind == DashboardWorkload::Kind::llm) {
    line.status = w.loading ? l10n::L("読み込み中 — API はまだ利用できません") : w.statusLabel();
    line.statusWarns = w.loading || w.faulted || !w.endpoint;
  }
  // The endpoint is shown only when it can be used: not while loading, faulted or being edited.
  if (!w.loading && !w.faulted && !w.editing && w.endpoint) line.endpoint = w.endpoint;
  if (auto note = notes.find(w.id); note != notes.end()) line.note = note->second;
  return line;
}

}  // namespace pages
