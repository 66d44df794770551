// pimlax-probe verbs for the split editor's layer gauge and layer grid: the
// values they derive from their fields, and what a pointer at given places
// picks. A JSON argument is inline text when it begins with "{" or "[",
// otherwise a file ("-": standard input).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "placement/gpu_inventory.h"
#include "placement/layer_gauge_model.h"
#include "placement/layer_grid_model.h"
#include "tools/probe.h"

namespace {

using nlohmann::json;
using probe::jsonOf;
using probe::print;

// Gives a value only when std::stod reads the text to its end: "0.5" leaves used at 3 of 3, while
// "0.5x" also stops at 3 but has 4 characters and is turned down. Empty or out-of-range text makes
// stod throw, which ends as nullopt too.
std::optional<double> numberOf(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size()) return value;
  } catch (...) {
  }
  return std::nullopt;
}

json nullable(const std::optional<double>& value) { return value ? json(*value) : json(); }

// {"count", "total", "budget", "bytes": [n|null, ...], "reachable": [...],
// "width"}: the gauge's values and the counts picked at fractions of the bar.
int gauge(const json& fields, const std::vector<std::string>& points) {
  LayerGaugeModel g;
  double width = 100;
  try {
    g.count = fields.value("count", std::int64_t{0});
    g.total = fields.value("total", std::int64_t{0});
    g.budget = fields.value("budget", 0.0);
    // A null figure keeps its place as an empty optional, because the index in bytes is the count
    // that the loop below hands to position().
    for (const auto& figure : fields.value("bytes", json::array()))
      g.bytes.push_back(figure.is_null() ? std::nullopt : std::optional<double>(figure.get<double>()));
    for (const auto& v : fields.value("reachable", json::array())) g.reachable.insert(v.get<std::int64_t>());
    // The width affects only the drawing; countAt() takes a fraction and never sees it.
    width = fields.value("width", 100.0);
  } catch (const json::exception& error) {
    // A field of the wrong type is a result to print, not a failed run, so the verb still returns
    // 0.
    print({{"error", error.what()}});
    return 0;
  }
  json positions = json::array();
  for (std::int64_t v = 0; v < static_cast<std::int64_t>(g.bytes.size()); ++v)
    positions.push_back(g.position(v));
  const auto d = g.drawing(width);
  json counts = json::object();
  for (const auto& point : points) {
    const auto x = numberOf(point);
    if (!x) {
      print({{"error", "not a fraction: " + point}});
      return 0;
    }
    // The key is the point as typed, so "0.5" and ".5" give two entries and a repeated point gives
    // one. The first unreadable point ends the verb with only an error printed.
    counts[point] = g.countAt(*x);
  }
  print({{"estimated", g.estimated()},
         {"scale", g.scale()},
         {"positions", positions},
         {"drawing",
          {{"memory_scale", d.memoryScale},
           {"fill", d.fill},
           {"excess", d.excess ? json::array({d.excess->first, d.excess->second}) : json()},
           {"mark", nullable(d.mark)},
           {"knob_left", d.knobLeft}}},
         {"count_at", counts}});
  return 0;
}

// {"request", "costs", "overflow": [...], "width"}: the grid's values and the
// blocks under points "X,Y".
int grid(const json& fields, const std::vector<std::string>& points) {
  LayerGridModel g;
  double width = 0;
  // A missing request reaches the decoder as a JSON null, so the decoder decides what that means.
  auto request = GPUPlacementRequest::decode(fields.value("request", json()), "request");
  if (!request) {
    print({{"error", request.error().text}});
    return 0;
  }
  g.request = std::move(request).value();
  // contains() has to come first: operator[] on a const object must not be given an absent key.
  // Absent or null costs leave the model's own default in place.
  if (fields.contains("costs") && !fields["costs"].is_null()) {
    auto costs = GPUCosts::decode(fields["costs"], "costs");
    if (!costs) {
      print({{"error", costs.error().text}});
      return 0;
    }
    g.costs = std::move(costs).value();
  }
  try {
    for (const auto& layer : fields.value("overflow", json::array()))
      g.overflow.insert(layer.get<std::int64_t>());
    width = fields.value("width", 0.0);
  } catch (const json::exception& error) {
    print({{"error", error.what()}});
    return 0;
  }
  json blocks = json::object();
  for (const auto& point : points) {
    const auto comma = point.find(',');
    // Without the npos test, comma + 1 would wrap to 0 and the whole text would be read as Y.
    // "3,4" gives 3 and 4; ",4" has an empty X and is refused.
    const auto x = comma == std::string::npos ? std::nullopt : numberOf(point.substr(0, comma));
    const auto y = comma == std::string::npos ? std::nullopt : numberOf(point.substr(comma + 1));
    if (!x || !y) {
      print({{"error", "not a point X,Y: " + point}});
      return 0;
    }
    const auto block = g.block(*x, *y, width);
    // A point over no block is still listed, with null.
    blocks[point] = block ? json(*block) : json();
  }
  print({{"columns", g.columns(width)},
         {"rows", g.rows(width)},
         {"height", g.height(width)},
         {"weights", g.weights()},
         {"owners", g.owners()},
         {"boundaries", g.boundaries()},
         {"accessibility", g.accessibilityLabel()},
         {"block_at", blocks}});
  return 0;
}

int splitViewsVerbs(const std::string& verb, std::vector<std::string> args) {
  if ((verb != "layer-gauge" && verb != "layer-grid") || args.empty()) return -1;
  const auto fields = jsonOf(args[0]);
  if (!fields) return 0;
  // An inline array parses as well, but value() throws on anything except an object, and grid()
  // looks up the request outside its try block.
  if (!fields->is_object()) {
    print({{"error", "the fields must be an object"}});
    return 0;
  }
  // With FIELDS alone this is empty, and the verb prints an empty "count_at" or "block_at".
  const std::vector<std::string> points(args.begin() + 1, args.end());
  return verb == "layer-gauge" ? gauge(*fields, points) : grid(*fields, points);
}

// Ties the help text to the verb function. The text names the keys that gauge() and grid() read,
// so a key added there belongs here too.
const probe::Family splitViewsFamily{
    "  layer-gauge FIELDS [X...]           a layer gauge's scale, positions and drawing from {count, total,\n"
    "      budget, bytes, reachable, width}, and the count picked at each fraction X of the bar\n"
    "  layer-grid FIELDS [X,Y...]          a layer grid's columns, rows, weights, owners, boundaries and\n"
    "      label from {request, costs, overflow, width}, and the layer under each point\n",
    &splitViewsVerbs};

}  // namespace
