// pimlax-probe verbs for placement plans: reading one, the operations on a
// plan and settings, editing a layer split, and re-selecting a native
// runtime. A JSON argument is inline text when it begins with "{" or "[",
// otherwise a file ("-": standard input).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "placement/placement_plan.h"
#include "placement/split_editing.h"
#include "records/json_numbers.h"
#include "tools/probe.h"
#include "tools/probe_records.h"

namespace {

using nlohmann::json;
using probe::jsonOf;
using probe::optionalJson;
using probe::optionalOf;
using probe::print;
using probe::settingsJson;
using probe::textOf;

json placementJson(const PlacementPlan::Placement& p) {
  return {{"amdLayers", p.amdLayers},   {"fits", p.fits},
          {"amdBytes", p.amdBytes},     {"amdBudget", p.amdBudget},
          {"metalBytes", p.metalBytes}, {"metalBudget", p.metalBudget}};
}

// Fields that may be missing print as null instead of being dropped, so an option has the same
// keys whatever it holds. memorySummary is not a stored field: PlacementPlan works it out from the
// option while the record is being printed.
json optionJson(const PlacementPlan::ContextOption& o) {
  return {{"tokens", o.tokens},
          {"fits", o.fits},
          {"amdBytes", o.amdBytes},
          {"metalBytes", o.metalBytes},
          {"weightBytes", optionalOf(o.weightBytes)},
          {"kvBytes", optionalOf(o.kvBytes)},
          {"reserveBytes", optionalOf(o.reserveBytes)},
          {"remainingBytes", optionalOf(o.remainingBytes)},
          {"reserveMeasured", o.reserveMeasured},
          {"reserveReason", optionalOf(o.reserveReason)},
          {"metalFitAMDLayers", optionalOf(o.metalFitAMDLayers)},
          {"memorySummary", optionalJson(PlacementPlan::memorySummary(o))}};
}

// Entries and their devices go into JSON arrays in the order the policy holds them, so a change of
// order shows up in the output.
json policyJson(const GPUContextPolicy& p) {
  json entries = json::array();
  for (const auto& e : p.entries) {
    json devices = json::array();
    for (const auto& d : e.devices) devices.push_back({{"device_id", d.device_id}, {"backend", d.backend}});
    entries.push_back({{"devices", devices}, {"context_tokens", e.context_tokens}});
  }
  return {{"shared_context_tokens", p.shared_context_tokens}, {"entries", entries}};
}

// The lists are turned into JSON first, because the one large initializer below can hold finished
// values but no loops. Devices and runtime targets print as their own encoded() form, while
// options and placements use the printers above. A nested record that is absent (fullFit,
// contextPolicy, hostBytes, limits, expected) becomes null. canSplit is the result of a call, not
// a field.
json planJson(const PlacementPlan& p) {
  json known = json::array();
  for (const auto& d : p.known) known.push_back(d.encoded());
  json contexts = json::array();
  for (const auto& o : p.contexts) contexts.push_back(optionJson(o));
  json placements = json::array();
  for (const auto& x : p.placements) placements.push_back(placementJson(x));
  json targets = json::array();
  for (const auto& t : p.nativeRuntimeTargets) targets.push_back(t.encoded());
  const auto& c = p.speculative;
  return {
      {"model", p.model},
      {"metal", p.metal},
      {"api", optionalOf(p.api)},
      {"mmproj", optionalOf(p.mmproj)},
      {"gpuInventory", optionalOf(p.gpuInventory)},
      {"known", known},
      {"executionSummary", optionalOf(p.executionSummary)},
      {"registered", p.registered},
      {"split", p.split},
      {"fullFit", p.fullFit ? placementJson(*p.fullFit) : json(nullptr)},
      {"splitError", optionalOf(p.splitError)},
      {"contexts", contexts},
      {"contextLimit", p.contextLimit},
      {"layers", p.layers},
      {"fitting", p.fitting},
      {"validated", p.validated},
      {"settings", settingsJson(p.settings)},
      {"contextPolicy", p.contextPolicy ? policyJson(*p.contextPolicy) : json(nullptr)},
      {"speculative",
       {{"amdReason", c.amdReason},
        {"automaticReason", c.automaticReason},
        {"available", c.available},
        {"glmMtp", c.glmMtp},
        {"reason", optionalOf(c.reason)},
        {"contexts", c.contexts},
        {"amdLayers", c.amdLayers},
        {"metalExtraBytes", optionalOf(c.metalExtraBytes)},
        {"metalBudgetBytes", optionalOf(c.metalBudgetBytes)}}},
      {"placements", placements},
      {"nativeRuntimeTargets", targets},
      {"usesCommonAPI", p.usesCommonAPI},
      {"configurationOnly", p.configurationOnly},
      {"loadBlocker", optionalOf(p.loadBlocker)},
      {"hostBytes",
       p.hostBytes
           ? json{{"total", p.hostBytes->total}, {"model", p.hostBytes->model}, {"os", p.hostBytes->os}}
           : json(nullptr)},
      {"limits", p.limits ? json{{"promptTokens", p.limits->promptTokens}, {"maxTokens", p.limits->maxTokens}}
                          : json(nullptr)},
      {"limitsInvalid", p.limitsInvalid},
      {"expected", p.expected ? json{{"decodeTps", p.expected->decodeTps},
                                     {"ttftS", p.expected->ttftS},
                                     {"source", p.expected->source}}
                              : json(nullptr)},
      {"canSplit", p.canSplit()},
  };
}

// A DailyError cause goes to the shared printer. Whatever else the cause variant holds is reported
// under the case "decoding", with the text from description().
json errorOf(const PlanError& error) {
  if (const auto* daily = std::get_if<DailyError>(&error.cause)) return probe::errorJson(*daily);
  return {{"error", {{"case", "decoding"}, {"description", error.description()}}}};
}

// The plan in a file; none (and the error printed) when it does not read.
std::optional<PlacementPlan> planOf(const std::string& argument) {
  const auto text = textOf(argument);
  if (!text) {
    print({{"error", "cannot read " + argument}});
    return std::nullopt;
  }
  // A failed decode has its error printed here, so callers that get nothing back just stop and
  // must not print a second one.
  auto plan = PlacementPlan::decode(*text);
  if (!plan) {
    print(errorOf(plan.error()));
    return std::nullopt;
  }
  return std::move(plan).value();
}

// Decodes a record and prints the error text itself on failure. Callers therefore answer an empty
// result by returning 0: the verb was recognised and its error is already on the output.
template <class T>
std::optional<T> decodedOf(const json& value, const char* path = "") {
  auto decoded = T::decode(value, path);
  if (!decoded) {
    print({{"error", decoded.error().text}});
    return std::nullopt;
  }
  return std::move(decoded).value();
}

// Accepts text only when stoll consumes the whole of it: "12" gives 12, while "12k" stops after
// two of three characters and gives none. Text without digits, or a number too large for the type,
// makes stoll throw, which the handler also turns into none. "-" is the explicit way to leave a
// value out.
std::optional<std::int64_t> integerArgument(const std::string& text) {
  if (text == "-") return std::nullopt;
  try {
    std::size_t used = 0;
    const auto value = std::stoll(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A GPU named by id: the plan's (inventory, then known ones).
std::optional<GPUDevice> gpuOf(const PlacementPlan& plan, const std::string& id) {
  // The inventory is searched first, so a device present in both lists comes back as the
  // inventory's record and not the known one.
  if (plan.gpuInventory)
    for (const auto& d : plan.gpuInventory->devices)
      if (d.device_id == id) return d;
  for (const auto& d : plan.known)
    if (d.device_id == id) return d;
  return std::nullopt;
}

// Runs one operation and prints its value under "result". An operation matches on both name and
// argument count; otherwise the result is -1, the same value planVerbs gives for a verb it does
// not take. Once matched it returns 0, even when an argument did not decode. Some operations, such
// as runtimeGPU and allowed, do not use the settings, yet the command line still needs them in
// their place.
int planOp(const PlacementPlan& plan, const std::string& op, const ModelSettings& s,
           const std::vector<std::string>& extra) {
  const auto flag = [](bool value) { return json(value); };
  const auto settingsOut = [](const ModelSettings& out) { return settingsJson(out); };
  // Empty when the argument is missing, does not read as JSON or is not a valid request. The
  // operations that use it return 0 at once in that case, which skips the "result" line at the
  // end.
  const auto requestArgument = [&](std::size_t i) -> std::optional<GPUPlacementRequest> {
    if (extra.size() <= i) return std::nullopt;
    const auto value = jsonOf(extra[i]);
    if (!value) return std::nullopt;
    return decodedOf<GPUPlacementRequest>(*value);
  };

  json result;
  if (op == "accepts" && extra.empty()) {
    result = flag(plan.accepts(s));
  } else if (op == "acceptsSaving" && extra.empty()) {
    result = flag(plan.acceptsSaving(s));
  } else if (op == "allowed" && extra.size() == 2) {
    // Each bound is parsed on its own, so "-" for one leaves that side absent while the other
    // still counts.
    result = plan.allowed(integerArgument(extra[0]), integerArgument(extra[1]));
  } else if (op == "canLoad" && extra.empty()) {
    result = flag(plan.canLoad(s));
  } else if (op == "nativeRuntime" && extra.empty()) {
    result = optionalOf(plan.nativeRuntime(s));
  } else if (op == "choosingContext" && extra.size() == 1 && integerArgument(extra[0])) {
    result = settingsOut(plan.choosingContext(*integerArgument(extra[0]), s));
  } else if (op == "largestWholeContext" && extra.empty()) {
    const auto option = plan.largestWholeContext();
    result = option ? optionJson(*option) : json(nullptr);
  } else if (op == "firmwareManagedPower" && extra.empty()) {
    result = flag(plan.firmwareManagedPower(s));
  } else if (op == "fixedPowerWatts" && extra.empty()) {
    result = optionalOf(plan.fixedPowerWatts(s));
  } else if (op == "profileReviewNeeded" && extra.empty()) {
    result = flag(plan.profileReviewNeeded(s));
  } else if (op == "profileVersionUnchecked" && extra.empty()) {
    result = flag(plan.profileVersionUnchecked(s));
  } else if (op == "reconnected" && extra.empty()) {
    result = settingsOut(plan.reconnected(s));
  } else if (op == "runtimeGPU" && extra.empty()) {
    result = optionalOf(plan.runtimeGPU());
  } else if (op == "request" && extra.empty()) {
    result = optionalOf(plan.request(s));
  } else if (op == "legacyLayers" && extra.size() == 1) {
    const auto r = requestArgument(0);
    if (!r) return 0;
    result = optionalOf(plan.legacyLayers(*r));
  } else if (op == "applying" && extra.size() == 1) {
    const auto r = requestArgument(0);
    if (!r) return 0;
    result = settingsOut(plan.applying(*r, s));
  } else if (op == "normalizingRuntimeOrder" && extra.empty()) {
    result = settingsOut(plan.normalizingRuntimeOrder(s));
  } else if (op == "inventory" && extra.empty()) {
    result = optionalOf(plan.inventory(s));
  } else if (op == "attached" && extra.empty()) {
    result = flag(plan.attached(s));
  } else if (op == "knownFit" && (extra.size() == 1 || extra.size() == 2)) {
    const auto r = requestArgument(0);
    if (!r) return 0;
    const auto fit = plan.knownFit(*r, extra.size() == 2 ? integerArgument(extra[1]) : std::nullopt);
    result = fit ? json{{"fits", fit->first}, {"validated", fit->second}} : json(nullptr);
  } else if ((op == "bytes" || op == "lowerBoundBytes") && extra.size() == 2 && integerArgument(extra[1])) {
    const auto gpu = gpuOf(plan, extra[0]);
    if (!gpu) {
      print({{"error", "no GPU " + extra[0]}});
      return 0;
    }
    const auto n = *integerArgument(extra[1]);
    result = optionalOf(op == "bytes" ? plan.bytes(*gpu, n, s) : plan.lowerBoundBytes(*gpu, n, s));
  } else if (op == "selectableContexts" && extra.empty()) {
    // A fresh json value is null. Starting from an empty array makes a plan without selectable
    // contexts print [] instead of null.
    result = json::array();
    for (const auto& o : plan.selectableContexts(s)) result.push_back(optionJson(o));
  } else if (op == "smallerFittingContext" && extra.empty()) {
    result = optionalOf(plan.smallerFittingContext(s));
  } else if (op == "withContextSelection" && extra.empty()) {
    result = settingsOut(plan.withContextSelection(s));
  } else if (op == "resolvingContext" && extra.empty()) {
    result = settingsOut(plan.resolvingContext(s));
  } else if (op == "needsContextSelectionSave" && extra.empty()) {
    result = flag(plan.needsContextSelectionSave(s));
  } else if (op == "initial" && extra.empty()) {
    // Built from the plan alone; the settings argument plays no part in this result.
    result = settingsOut(ModelSettings::initial(plan));
  } else {
    return -1;
  }
  print({{"result", result}});
  return 0;
}

// A device named in an editing operation: a GPU record, or an id looked up
// in the inventory and then in the request.
std::optional<GPUDevice> deviceOf(const json& value, const GPUPlacementRequest& request,
                                  const std::optional<GPUInventory>& inventory) {
  // An object must decode as a full GPU record. When it does not, no message is printed here; the
  // caller sees an empty device and decides what that means for its operation.
  if (value.is_object()) {
    auto decoded = GPUDevice::decode(value);
    if (decoded) return std::move(decoded).value();
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const auto id = value.get<std::string>();
  if (inventory)
    for (const auto& d : inventory->devices)
      if (d.device_id == id) return d;
  // An id the inventory does not list still yields a device. Backend and connection epoch are
  // taken from the first share in the request with that id; if there is none, they keep their
  // default values. A string therefore always resolves, and only other kinds of JSON or a bad
  // record give none.
  GPUDevice d;
  d.device_id = id;
  for (const auto& a : request.devices)
    if (a.device_id == id) {
      d.backend = a.backend;
      d.connection_epoch = a.connection_epoch;
      break;
    }
  return d;
}

// Prints the shares in the request's own order, which matters because move and order operations
// change positions.
json sharesJson(const GPUPlacementRequest& r) {
  json out = json::array();
  for (const auto& a : r.devices) out.push_back({{"device_id", a.device_id}, {"layers", a.layers}});
  return out;
}

// Applies the operations one after another to its own copy of the request, so each sees the effect
// of those before it. Edits change the request or the order and add nothing to results; queries
// append one entry each, in the order asked. For example, an assign followed by owners leaves one
// entry, computed after the assign. A bad operation ends the run at once, and the final state is
// then not printed.
int splitEdit(GPUPlacementRequest request, const json& ops, const std::optional<GPUInventory>& inventory) {
  GPUPlacementEditingOrder order;
  json results = json::array();
  // Captures the request by reference, so without an inventory the ids are those of the request at
  // the moment of the call, including earlier edits.
  const auto available = [&] {
    std::vector<std::string> ids;
    if (inventory) {
      for (const auto& d : inventory->devices) ids.push_back(d.device_id);
    } else {
      for (const auto& a : request.devices) ids.push_back(a.device_id);
    }
    return ids;
  };
  // Costs come from the inventory alone. Without one, the bytes and overflow queries are passed an
  // empty value.
  const std::optional<GPUCosts> costs = inventory ? inventory->costs : std::nullopt;
  for (const auto& op : ops) {
    // The kind of the first element is checked before it is read, since get<std::string>() throws
    // on any other JSON type.
    if (!op.is_array() || op.empty() || !op[0].is_string()) {
      print({{"error", "bad operation " + op.dump()}});
      return 0;
    }
    const auto name = op[0].get<std::string>();
    const auto device = [&]() { return op.size() > 1 ? deviceOf(op[1], request, inventory) : std::nullopt; };
    // The size check comes first because indexing a const JSON array past its end is undefined.
    const auto number = [&](std::size_t i) -> std::optional<std::int64_t> {
      if (op.size() <= i) return std::nullopt;
      return records::saturatedInteger(op[i]);
    };
    // Both are worked out before the name is looked at, although not every operation has a device
    // in position 1 or a number in position 2. For setBoundary, position 1 is a number, so d is
    // empty and goes unused. Each branch must therefore test the values it needs.
    const auto d = device();
    const auto n = number(2);
    if (name == "toggle" && d && op.size() == 3 && op[2].is_boolean()) {
      request.toggle(*d, op[2].get<bool>());
    } else if (name == "assign" && d && n) {
      request.assign(*d, *n);
    } else if (name == "replace" && op.size() == 3 && op[1].is_string()) {
      // d describes position 1, the id being replaced, so the replacement in position 2 needs its
      // own lookup. If that finds no device, the request stays as it is and the run goes on.
      const auto by = deviceOf(op[2], request, inventory);
      if (by) request.replace(op[1].get<std::string>(), *by);
    } else if (name == "move" && op.size() == 3 && op[1].is_string() && n) {
      request.move(op[1].get<std::string>(), *n);
    } else if (name == "setBoundary" && number(1) && n) {
      request.setBoundary(*number(1), *n);
    } else if (name == "fill") {
      request.fill(inventory);
    } else if (name == "order" && op.size() == 3 && op[1].is_string() && n) {
      order.move(op[1].get<std::string>(), *n, available());
    } else if (name == "applyOrder") {
      // The request is reordered first and the order is then given the result. Reversing the two
      // lines would show the order a request that it has not yet been applied to.
      request = order.applying(request);
      order.reflect(request);
    } else if (name == "absorber" && op.size() == 2 && op[1].is_string()) {
      const auto at = request.absorber(op[1].get<std::string>());
      results.push_back({{"absorber", at ? json(*at) : json(nullptr)}});
    } else if (name == "canFill") {
      results.push_back({{"canFill", request.canFill(inventory)}});
    } else if (name == "trial" && d && n) {
      // The shares printed are those of the copy that trial returns. That copy is never assigned
      // to request, and the query prints null when there is none.
      const auto copy = request.trial(*d, *n);
      results.push_back({{"trial", copy ? sharesJson(*copy) : json(nullptr)}});
    } else if (name == "bytes" && d && n) {
      results.push_back({{"bytes", optionalOf(request.bytes(*d, *n, costs))}});
    } else if (name == "fits" && d && n) {
      results.push_back({{"fits", optionalOf(request.fits(*d, *n, inventory))}});
    } else if (name == "estimatedFit") {
      results.push_back({{"estimatedFit", optionalOf(request.estimatedFit(inventory))}});
    } else if (name == "owners") {
      results.push_back({{"owners", request.owners()}});
    } else if (name == "overflow" && op.size() == 2 && op[1].is_array()) {
      std::vector<std::optional<double>> budgets;
      for (const auto& b : op[1]) budgets.push_back(records::number(b));
      // Budgets are matched to shares by index. With two budgets given, indices 0 and 1 get theirs
      // and index 2 gets none, so a short list is allowed and is never read past its end.
      const auto layers = request.overflow(
          costs, [&](std::size_t i) { return i < budgets.size() ? budgets[i] : std::nullopt; });
      results.push_back({{"overflow", layers}});
    } else {
      print({{"error", "bad operation " + op.dump()}});
      return 0;
    }
  }
  // Shares and validation describe the request after the last operation, whereas the entries in
  // results belong to the moments at which they were asked for.
  print({{"devices", sharesJson(request)},
         {"order", order.ids},
         {"validation", optionalJson(request.error(inventory))},
         {"results", results}});
  return 0;
}

// Returns -1 when the verb or its number of arguments does not match, and 0 once a verb has been
// taken, including when an error was printed instead of a result.
int planVerbs(const std::string& verb, std::vector<std::string> args) {
  if (verb == "plan" && args.size() == 1) {
    if (const auto plan = planOf(args[0])) print(planJson(*plan));
    return 0;
  }
  if (verb == "plan-op" && args.size() >= 3) {
    const auto plan = planOf(args[0]);
    if (!plan) return 0;
    std::optional<ModelSettings> s;
    // "saved" uses the settings that came with the plan; anything else is read as a JSON argument.
    if (args[2] == "saved") {
      s = plan->settings;
    } else {
      const auto object = jsonOf(args[2]);
      if (!object) return 0;
      s = ModelSettings::make(*object);
      if (!s) {
        print({{"error", "settings rejected"}});
        return 0;
      }
      // The plan decides the metal value, replacing whatever the settings object gave, so the
      // settings belong to the same model as the plan they are tested against.
      s->metal = plan->metal;
    }
    // The condition guarantees three arguments, so begin() + 3 is at most the end, and with
    // exactly three the extra list is empty.
    return planOp(*plan, args[1], *s, std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (verb == "split-edit" && (args.size() == 2 || args.size() == 3)) {
    const auto requestValue = jsonOf(args[0]);
    // The operations are read only if the request was, so testing ops alone covers both arguments.
    const auto ops = requestValue ? jsonOf(args[1]) : std::nullopt;
    if (!ops) return 0;
    const auto request = decodedOf<GPUPlacementRequest>(*requestValue);
    if (!request) return 0;
    std::optional<GPUInventory> inventory;
    // A missing third argument leaves the inventory empty and the edit goes on without one. An
    // inventory that was given but does not decode ends the verb instead, so the two cases are not
    // mixed up.
    if (args.size() == 3) {
      const auto value = jsonOf(args[2]);
      if (!value) return 0;
      inventory = decodedOf<GPUInventory>(*value);
      if (!inventory) return 0;
    }
    // Looping over a JSON object would visit its values, and over a plain value would visit that
    // value once, so anything but a list is refused before splitEdit starts.
    if (!ops->is_array()) {
      print({{"error", "operations must be a list"}});
      return 0;
    }
    return splitEdit(*request, *ops, inventory);
  }
  if (verb == "reselect" && args.size() >= 2) {
    const auto storedValue = jsonOf(args.front());
    const auto devicesValue = storedValue ? jsonOf(args.back()) : std::nullopt;
    if (!devicesValue) return 0;
    const auto stored = decodedOf<NativeRuntimeTarget>(*storedValue);
    if (!stored) return 0;
    auto devices = GPUDevice::decodeList(*devicesValue);
    if (!devices) {
      print({{"error", devices.error().text}});
      return 0;
    }
    std::vector<PlacementPlan> plans;
    // Plans lie between the first argument, the stored target, and the last, the devices. With
    // four arguments, indices 1 and 2 are plans and 3 is the device list; with two there are no
    // plans and the vector stays empty.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      auto plan = planOf(args[i]);
      if (!plan) return 0;
      plans.push_back(std::move(*plan));
    }
    const auto chosen = NativeRuntimeTarget::reconnectedSelection(*stored, plans, *devices);
    print({{"selection", optionalOf(chosen)}});
    return 0;
  }
  return -1;
}

// Pairs the help text with the handler. The text is written by hand, so an operation added to
// planOp or splitEdit must be added here as well. The budgets of overflow are one JSON list, so
// the brackets shown there are part of the input.
static probe::Family planFamily{
    "  plan FILE                           every field of the placement plan, or its error\n"
    "  plan-op FILE OP SETTINGS [ARG...]   a plan operation on settings (an object, or saved):\n"
    "      accepts acceptsSaving canLoad nativeRuntime firmwareManagedPower fixedPowerWatts\n"
    "      profileReviewNeeded profileVersionUnchecked reconnected largestWholeContext\n"
    "      allowed MIN|- MAX|-   choosingContext TOKENS   runtimeGPU request attached inventory\n"
    "      legacyLayers REQUEST   applying REQUEST   knownFit REQUEST [TOKENS]\n"
    "      normalizingRuntimeOrder   bytes GPU_ID LAYERS   lowerBoundBytes GPU_ID LAYERS\n"
    "      selectableContexts smallerFittingContext withContextSelection resolvingContext\n"
    "      needsContextSelectionSave initial\n"
    "  split-edit REQUEST OPS [INVENTORY]  apply [[op, args...], ...] to a layer split: toggle ID BOOL,\n"
    "      assign ID N, replace ID ID, move ID POS, setBoundary POS END, fill, order ID POS,\n"
    "      applyOrder; queries absorber ID, canFill, trial ID N, bytes ID N, fits ID N,\n"
    "      estimatedFit, owners, overflow [BUDGET...]\n"
    "  reselect STORED PLAN... DEVICES     the native runtime target to select after a reconnect\n",
    &planVerbs};

}  // namespace
