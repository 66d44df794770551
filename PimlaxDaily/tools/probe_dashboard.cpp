// pimlax-probe verbs for the dashboard: workloads and slots, the column
// stacking, the diagram's layout, a GPU card's texts, the big figure's size
// and a bar's texts. Each takes one JSON argument (inline when it begins with
// "{" or "[", else a file, "-" for standard input) and prints one JSON line
// per result.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/image_status.h"
#include "pages/dashboard_diagram.h"
#include "pages/dashboard_records.h"
#include "tools/probe.h"

namespace {

using nlohmann::json;
using pages::DashboardWorkload;
using probe::jsonOf;
using probe::optionalJson;
using probe::print;

// Reads an optional field: a missing key, a null and a value that is not an object all give
// nothing. The contains test must come first, because operator[] on a const object requires the
// key to exist. A value of the wrong type makes get throw, which dashboardVerbs catches and
// prints.
template <class T>
std::optional<T> optionalAt(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return std::nullopt;
  return object[key].get<T>();
}

// The fallback also stands in for an explicit null, since optionalAt treats null as missing. A
// wrong type is not replaced by it and still throws.
template <class T>
T valueAt(const json& object, const char* key, T fallback) {
  return optionalAt<T>(object, key).value_or(fallback);
}

json optionalNumber(const std::optional<double>& value) { return value ? json(*value) : json(); }

// A missing key means no devices. A list that does not decode is turned into an exception, so that
// it ends in the same error line as the JSON library's own type errors.
std::vector<GPUDevice> devicesAt(const json& object, const char* key) {
  std::vector<GPUDevice> out;
  if (!object.contains(key)) return out;
  auto list = GPUDevice::decodeList(object[key], key);
  if (!list) throw std::runtime_error(list.error().text);
  return std::move(list).value();
}

// id is required, and at throws without it; title and running have defaults.
DashboardWorkload::Item itemOf(const json& value) {
  return {value.at("id").get<std::string>(), valueAt<std::string>(value, "title", ""),
          valueAt<bool>(value, "running", false)};
}

std::vector<DashboardWorkload::Item> itemsAt(const json& object, const char* key) {
  std::vector<DashboardWorkload::Item> out;
  if (object.contains(key))
    for (const auto& item : object[key]) out.push_back(itemOf(item));
  return out;
}

// Builds a workload from its JSON form. Just the id, and the device of each edge, are required:
// {"id": ...} alone gives an "llm" workload that is titled with its own id token, with the flags
// false and no edges or items.
DashboardWorkload workloadOf(const json& value) {
  DashboardWorkload w;
  w.id = pages::WorkloadId::parse(value.at("id").get<std::string>());
  // An unknown kind is refused with an exception and not replaced by the default, which stands in
  // only for a missing or null one.
  auto kind = pages::workloadKind(valueAt<std::string>(value, "kind", "llm"));
  if (!kind) throw std::runtime_error("kind: not llm, image or i2p");
  w.kind = *kind;
  // The fallback is the token of the parsed id, so w.id has to be set before this line.
  w.title = valueAt<std::string>(value, "title", w.id.token());
  w.loading = valueAt<bool>(value, "loading", false);
  w.endpoint = optionalAt<std::string>(value, "endpoint");
  if (value.contains("edges")) {
    for (const auto& edge : value["edges"])
      w.edges.push_back({edge.at("device").get<std::string>(), optionalAt<std::string>(edge, "label"),
                         optionalAt<double>(edge, "share")});
  }
  w.editing = valueAt<bool>(value, "editing", false);
  w.stub = valueAt<bool>(value, "stub", false);
  w.items = itemsAt(value, "items");
  w.faulted = valueAt<bool>(value, "faulted", false);
  w.link = optionalAt<std::string>(value, "link");
  w.linkStarts = valueAt<bool>(value, "linkStarts", false);
  return w;
}

// Writes the keys that workloadOf reads, plus statusLabel and availableEndpoint, which the record
// computes. workloadOf ignores those two, so they cannot be set through the input.
json workloadJson(const DashboardWorkload& w) {
  json edges = json::array();
  for (const auto& e : w.edges)
    edges.push_back(
        {{"device", e.device}, {"label", optionalJson(e.label)}, {"share", optionalNumber(e.share)}});
  json items = json::array();
  for (const auto& i : w.items) items.push_back({{"id", i.id}, {"title", i.title}, {"running", i.running}});
  return {{"id", w.id.token()},
          {"kind", pages::wireName(w.kind)},
          {"title", w.title},
          {"loading", w.loading},
          {"endpoint", optionalJson(w.endpoint)},
          {"edges", edges},
          {"editing", w.editing},
          {"stub", w.stub},
          {"items", items},
          {"faulted", w.faulted},
          {"link", optionalJson(w.link)},
          {"linkStarts", w.linkStarts},
          {"statusLabel", w.statusLabel()},
          {"availableEndpoint", optionalJson(w.availableEndpoint())}};
}

// The values are matched to DashboardLane by position. The last four have the same type, so
// swapping two of them would compile and mix up the figures without a message.
pages::DashboardLane laneOf(const json& value) {
  return {optionalAt<std::string>(value, "state"), valueAt<bool>(value, "warn", false),
          optionalAt<double>(value, "usedBytes"),  optionalAt<double>(value, "totalBytes"),
          optionalAt<double>(value, "costBytes"),  optionalAt<double>(value, "budgetBytes")};
}

pages::DashboardMemory memoryOf(const json& value) {
  pages::DashboardMemory m;
  m.kvBytes = optionalAt<double>(value, "kvBytes");
  if (value.contains("bytesOn"))
    for (const auto& [device, bytes] : value["bytesOn"].items()) m.bytesOn[device] = bytes.get<double>();
  // The sum over the devices serves as the default for totalBytes, so it has to be worked out
  // before the field is read. With bytesOn {"a": 2, "b": 3} the total is 5; adding "totalBytes": 8
  // makes it 8 and leaves the devices' figures as they are.
  m.totalBytes = 0;
  for (const auto& [device, bytes] : m.bytesOn) m.totalBytes += bytes;
  m.totalBytes = valueAt<double>(value, "totalBytes", m.totalBytes);
  m.lowerBound = valueAt<bool>(value, "lowerBound", false);
  return m;
}

// Each span becomes a two-element array, [start, end], in the order of the column.
json spansJson(const std::vector<pages::Span>& spans) {
  json out = json::array();
  for (const auto& [a, b] : spans) out.push_back({a, b});
  return out;
}

json cardJson(const pages::GPUCard& card) {
  // badge, used and big start as null and are filled in when the card has them. Their keys are
  // therefore present on each card's line, with null meaning that the card shows no such thing.
  json badge;
  if (auto b = card.badge()) badge = {{"text", b->text}, {"symbol", b->symbol}, {"help", b->help}};
  json used;
  if (auto u = card.usedFigure()) used = *u;
  json big;
  if (auto f = card.bigFigure()) big = *f;
  return {{"device", card.device.device_id},
          {"connected", card.connected},
          {"filled", optionalNumber(card.filled)},
          {"occupied", card.occupied},
          {"compact", card.compact},
          {"toggleSize", card.toggleSize},
          {"colour", pages::colourRoleName(card.colour())},
          {"status", card.statusText()},
          {"statusLine", card.statusLine()},
          {"budget", optionalNumber(card.budget())},
          {"warning", card.warning()},
          {"badge", badge},
          {"help", card.helpText()},
          {"bigFigure", big},
          {"usedFigure", used},
          {"fillFraction", card.fillFraction()},
          {"overBudget", card.overBudget()},
          {"opacity", card.opacity()},
          {"tabSymbol", card.tabSymbol()},
          {"tabHelp", card.tabHelp()}};
}

// Builds a card for the gpu-card verb. The device is required, and one that does not decode is
// thrown as an error. connected defaults to true, unlike the other flags, so a minimal input
// describes a connected card. A missing or null lane leaves card.lane unset.
pages::GPUCard cardOf(const json& value) {
  pages::GPUCard card;
  auto device = GPUDevice::decode(value.at("device"), "device");
  if (!device) throw std::runtime_error(device.error().text);
  card.device = std::move(device).value();
  card.connected = valueAt<bool>(value, "connected", true);
  if (value.contains("lane") && !value["lane"].is_null()) card.lane = laneOf(value["lane"]);
  card.filled = optionalAt<double>(value, "filled");
  card.occupied = valueAt<bool>(value, "occupied", false);
  card.compact = valueAt<bool>(value, "compact", false);
  card.toggleSize = valueAt<bool>(value, "toggleSize", false);
  return card;
}

int workloadsVerb(const json& in) {
  pages::WorkloadFacts f;
  f.devices = devicesAt(in, "devices");
  f.egpuPCI = optionalAt<std::string>(in, "egpuPCI");
  f.llmModel = optionalAt<std::string>(in, "llmModel");
  f.llmTitle = optionalAt<std::string>(in, "llmTitle");
  f.llmLoading = valueAt<bool>(in, "llmLoading", false);
  f.llmAPI = optionalAt<std::string>(in, "llmAPI");
  f.amdLayers = optionalAt<std::int64_t>(in, "amdLayers");
  f.totalLayers = optionalAt<std::int64_t>(in, "totalLayers");
  // Declared outside the block because f.image points into it below: it has to live until
  // dashboardWorkloads has returned.
  std::optional<ImageStatus> image;
  if (in.contains("image") && !in["image"].is_null()) {
    // The decoder takes text, so the nested object is written out again first. A status that does
    // not decode is reported as the record's own error with exit code 0, and no workloads are
    // printed; wrong types in the other fields throw and end with 1.
    auto decoded = ImageStatus::decode(in["image"].dump());
    if (!decoded) {
      print({{"error", probe::errorJson(decoded.error())}});
      return 0;
    }
    image = std::move(decoded).value();
  }
  f.image = image ? &*image : nullptr;
  f.metalModel = optionalAt<std::string>(in, "metalModel");
  f.metalTitle = optionalAt<std::string>(in, "metalTitle");
  f.metalState = valueAt<std::string>(in, "metalState", "stopped");
  f.metalAPI = optionalAt<std::string>(in, "metalAPI");
  f.llmFaulted = valueAt<bool>(in, "llmFaulted", false);
  // One line per workload, in the order returned; if there are none, nothing is printed.
  for (const auto& w : pages::dashboardWorkloads(f)) print(workloadJson(w));
  return 0;
}

// Takes the workloads from the input as they stand, without deriving them from devices and models
// as dashboard-workloads does. This allows the slot arrangement to be tried on its own.
int slotsVerb(const json& in) {
  std::vector<DashboardWorkload> work;
  if (in.contains("workloads"))
    for (const auto& w : in["workloads"]) work.push_back(workloadOf(w));
  auto out = pages::dashboardSlots(std::move(work), itemsAt(in, "engines"), itemsAt(in, "macLLM"),
                                   optionalAt<std::string>(in, "openComfy"),
                                   optionalAt<std::string>(in, "startComfy"),
                                   optionalAt<std::string>(in, "comfyGPU"));
  for (const auto& w : out) print(workloadJson(w));
  return 0;
}

int sankeyVerb(const json& in) {
  std::vector<double> heights;
  // A bare array is taken as the heights with a gap of 12, so [10, 20] and {"heights": [10, 20]}
  // give the same spans. An object without "heights" throws. Both branches are references into the
  // input, so nothing is copied.
  const json& list = in.is_array() ? in : in.at("heights");
  for (const auto& h : list) heights.push_back(h.get<double>());
  print(spansJson(pages::sankeyColumn(heights, in.is_object() ? valueAt<double>(in, "gap", 12) : 12)));
  return 0;
}

// Fills the diagram's facts from the input, builds the diagram once and prints what it computes as
// a single line. Missing fields leave the collections empty, the flags false and the height 0.
int layoutVerb(const json& in) {
  pages::DiagramFacts f;
  f.devices = devicesAt(in, "devices");
  if (in.contains("connected"))
    for (const auto& id : in["connected"]) f.connected.insert(id.get<std::string>());
  if (in.contains("work"))
    for (const auto& w : in["work"]) f.work.push_back(workloadOf(w));
  if (in.contains("lanes"))
    for (const auto& [id, lane] : in["lanes"].items()) f.lanes[id] = laneOf(lane);
  // The keys of memory and notes are parsed into the same WorkloadId type that workloadOf gives
  // the workloads, so that figures and notes can be looked up by a workload's id.
  if (in.contains("memory"))
    for (const auto& [id, m] : in["memory"].items()) f.memory[pages::WorkloadId::parse(id)] = memoryOf(m);
  if (in.contains("notes"))
    for (const auto& [id, note] : in["notes"].items())
      f.notes[pages::WorkloadId::parse(id)] = note.get<std::string>();
  f.ejectDisabled = valueAt<bool>(in, "ejectDisabled", false);
  f.height = valueAt<double>(in, "height", 0);
  f.addNode = valueAt<bool>(in, "addNode", false);
  f.collapseUnused = valueAt<bool>(in, "collapseUnused", false);
  f.toggleCollapse = valueAt<bool>(in, "toggleCollapse", false);
  if (in.contains("flipped"))
    for (const auto& id : in["flipped"]) f.flipped.insert(id.get<std::string>());
  f.toggleGPU = valueAt<bool>(in, "toggleGPU", false);

  // The facts are moved into the diagram, so f must not be read after this line; the notes needed
  // further down come from d.facts().
  const pages::DashboardDiagram d(std::move(f));
  json order = json::array();
  json incoming = json::object();
  // The order is kept in an array of its own, because the keys of the incoming object are sorted
  // and would lose it.
  for (const auto& device : d.devices()) {
    order.push_back(device.device_id);
    incoming[device.device_id] = d.incoming(device);
  }
  json bands = json::array();
  for (const auto& b : d.bands())
    bands.push_back({{"id", b.id},
                     {"key", b.key},
                     {"a", {b.a.first, b.a.second}},
                     {"b", {b.b.first, b.b.second}},
                     {"label", optionalJson(b.label)},
                     {"colour", pages::colourRoleName(b.colour)},
                     {"opacity", b.opacity},
                     {"preview", b.preview}});
  json cards = json::array();
  for (const auto& card : d.cards()) cards.push_back(cardJson(card));
  json collapse;
  // Null when the diagram offers no collapse control. The width is a constant written here and
  // does not come from the control.
  if (auto c = d.collapseControl()) collapse = {{"symbol", c->symbol}, {"help", c->help}, {"width", 44}};
  json lines = json::array();
  // The notes are passed along because the text of a running line can depend on them, and they are
  // not part of the workload itself.
  for (const auto* w : d.runningLines()) {
    auto line = pages::runningRow(*w, d.facts().notes);
    lines.push_back({{"id", w->id.token()},
                     {"symbol", line.symbol},
                     {"title", line.title},
                     {"status", optionalJson(line.status)},
                     {"statusWarns", line.statusWarns},
                     {"endpoint", optionalJson(line.endpoint)},
                     {"note", optionalJson(line.note)}});
  }
  print({{"order", order},
         {"fit", d.fit()},
         {"scale", d.scale()},
         {"area", d.areaHeight()},
         {"workColumn", spansJson(d.workColumn())},
         {"gpuColumn", spansJson(d.gpuColumn())},
         {"incoming", incoming},
         {"bands", bands},
         {"cards", cards},
         {"controlsRow", d.controlsRow()},
         {"collapseControl", collapse},
         {"addNodeWidth", optionalNumber(d.addNodeWidth())},
         {"runningLines", lines}});
  return 0;
}

int figureVerb(const json& in) {
  // A single object is wrapped into a one-element list so that both forms share the loop. The list
  // is held by value because the two branches cannot share a reference: the wrapped one is a
  // temporary.
  const json list = in.is_array() ? in : json::array({in});
  for (const auto& entry : list) {
    // The lookups with at throw on a missing key, so the plain entry["text"] below is known to
    // exist. An entry that fails ends the loop, but the lines of the entries before it have
    // already been printed.
    const double size = pages::figure(entry.at("width").get<double>(), entry.at("height").get<double>(),
                                      entry.at("text").get<std::string>());
    print({{"text", entry["text"]}, {"pointSize", size}});
  }
  return 0;
}

// Prints the texts of one bar. The keys depend on the input: with memory come kvHeight and room,
// and the figure and the weights where they apply; without it comes "middle" instead. A missing
// key here means "not shown", unlike the null used for titleStatus.
int barVerb(const json& in) {
  const DashboardWorkload w = workloadOf(in.at("work"));
  std::optional<pages::DashboardMemory> m;
  // A null memory counts as missing, and the bar functions that accept none are then given a null
  // pointer.
  if (in.contains("memory") && !in["memory"].is_null()) m = memoryOf(in["memory"]);
  const double width = valueAt<double>(in, "width", 196);
  const double height = valueAt<double>(in, "height", 90);
  json line = {{"help", pages::bar::help(w, m ? &*m : nullptr)},
               {"dot", pages::colourRoleName(pages::bar::dot(w))},
               {"fill", pages::bar::fillOpacity(w)},
               {"titleStatus", optionalJson(pages::bar::titleStatus(w))},
               {"ink", pages::colourRoleName(pages::ink(w.kind))}};
  if (m) {
    // The order matters: the height of the KV part comes first, the room is worked out from it,
    // and the room then decides whether the figure is shown and bounds its size.
    const double k = pages::bar::kvHeight(&*m, height);
    const double room = pages::bar::room(height, k);
    line["kvHeight"] = k;
    line["room"] = room;
    if (pages::bar::showsFigure(room)) {
      const std::string text = pages::bar::figureText(*m);
      line["figure"] = text;
      line["figureSize"] = pages::figure(width, room, text);
    }
    // The weights and KV texts are a pair, written only when kvBytes is known. Without it the line
    // has just the figure, if there is room.
    if (m->kvBytes) {
      line["weights"] = pages::bar::weightsText(*m);
      line["kv"] = pages::bar::kvText(*m);
    }
  } else {
    line["middle"] = optionalJson(pages::bar::middleText(w));
  }
  print(line);
  return 0;
}

// Picks the handler by name first and reads the argument afterwards, so that a verb of another
// family with "-" as its argument does not use up standard input here. Unknown verbs and wrong
// counts give -1; an argument that cannot be read or parsed has already been reported by jsonOf
// and gives 1.
int dashboardVerbs(const std::string& verb, std::vector<std::string> args) {
  using Handler = int (*)(const json&);
  Handler handler = nullptr;
  if (verb == "dashboard-workloads") handler = workloadsVerb;
  if (verb == "dashboard-slots") handler = slotsVerb;
  if (verb == "sankey") handler = sankeyVerb;
  if (verb == "diagram-layout") handler = layoutVerb;
  if (verb == "gpu-card")
    handler = [](const json& in) {
      // Accepts one card or an array of them, like the figure verb, and prints a line for each
      // card.
      const json list = in.is_array() ? in : json::array({in});
      for (const auto& entry : list) print(cardJson(cardOf(entry)));
      return 0;
    };
  if (verb == "figure") handler = figureVerb;
  if (verb == "bar-help") handler = barVerb;
  if (!handler || args.size() != 1) return -1;
  const auto value = jsonOf(args[0]);
  if (!value) return 1;
  // The handlers do not check types themselves: the JSON library's exceptions and the
  // runtime_errors thrown above for bad devices or kinds meet here. Lines printed before the
  // failure stay on the output, followed by the error line.
  try {
    return handler(*value);
  } catch (const std::exception& error) {
    // A value of the wrong type or a missing required key.
    print({{"error", error.what()}});
    return 1;
  }
}

// Registers the family at static initialisation. A new verb needs a handler line in dashboardVerbs
// and its text here.
probe::Family dashboardFamily{
    "  dashboard-workloads JSON            the workloads of the devices, language model, image\n"
    "                                      status and Mac GPU server the object names\n"
    "  dashboard-slots JSON                the workloads with the LLM and ComfyUI slots\n"
    "  sankey JSON                         the stacked ranges of {heights, gap}\n"
    "  diagram-layout JSON                 the diagram's order, scale, columns, bands, cards and\n"
    "                                      controls for its fields\n"
    "  gpu-card JSON                       a GPU card's status, budget, badge, help and figures\n"
    "  figure JSON                         the big figure's point size for {width, height, text}\n"
    "  bar-help JSON                       a bar's help, dot, room and figures for {work, memory,\n"
    "                                      width, height}\n",
    &dashboardVerbs};

}  // namespace
