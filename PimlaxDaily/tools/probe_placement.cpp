// pimlax-probe verbs for the GPU records, placement requests, per-model
// settings, Context policies, runtime targets, network nodes and the Metal
// budget file. A JSON argument is inline text when it begins with "{" or
// "[", otherwise a file ("-": standard input).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nodes/node_state.h"
#include "placement/gpu_context_policy.h"
#include "placement/gpu_inventory.h"
#include "placement/mac_symbol.h"
#include "placement/metal_budget.h"
#include "placement/model_settings.h"
#include "placement/native_runtime_target.h"
#include "placement/placement_plan.h"
#include "tools/probe.h"
#include "tools/probe_records.h"

namespace {

using nlohmann::json;
using probe::jsonOf;
using probe::optionalJson;
using probe::optionalOf;
using probe::print;
using probe::textOf;

// Reads a JSON argument and decodes it as T. A decoding error is printed here, so callers simply
// stop on an empty result and must not print it again. The empty result does not tell them whether
// reading or decoding failed. The path is handed to T::decode.
template <class T>
std::optional<T> decodedOf(const std::string& argument, const char* path = "") {
  const auto value = jsonOf(argument);
  if (!value) return std::nullopt;
  auto decoded = T::decode(*value, path);
  if (!decoded) {
    print({{"error", decoded.error().text}});
    return std::nullopt;
  }
  return std::move(decoded).value();
}

// Absent values go through optionalJson and print as null, so the lines of different GPUs share
// the same keys.
json deviceLine(const GPUDevice& d) {
  return {{"device", d.encoded()},
          {"id", d.id()},
          {"displayName", d.displayName()},
          {"resolvedTransport", optionalJson(d.resolvedTransport())},
          {"connection", optionalJson(d.connection())},
          {"isRemote", d.isRemote()},
          {"symbol", d.symbol()}};
}

// Summary and uses appear only for a node that has a cache. Within a cache, a missing summary is
// null and an empty use list is [].
json nodeLine(const NodeState& n) {
  json line = {{"node", n.encoded()}, {"label", n.label()}};
  if (n.cache) {
    line["summary"] = optionalJson(n.cache->summary());
    json uses = json::array();
    for (const auto& use : n.cache->uses()) uses.push_back(use.encoded());
    line["uses"] = uses;
  }
  return line;
}

// An empty return has two meanings: the argument was not given, which is allowed, or it could not
// be decoded. The failed flag separates them and is reset on entry, so callers must test it before
// they treat an empty inventory as simply not supplied.
std::optional<GPUInventory> inventoryOf(const std::vector<std::string>& args, std::size_t at, bool& failed) {
  failed = false;
  if (args.size() <= at) return std::nullopt;
  auto inventory = decodedOf<GPUInventory>(args[at], "gpu_inventory");
  failed = !inventory;
  return inventory;
}

// Returns 0 when an answer was printed, and a list's decoding error counts as an answer; 1 when an
// input could not be used; and -1 when the verb or its argument count does not match, which lets
// placementVerbs try the next group.
int gpuVerbs(const std::string& verb, std::vector<std::string> args) {
  if (verb == "gpus" && args.size() == 1) {
    const auto value = jsonOf(args[0]);
    if (!value) return 1;
    // Accepts either a bare list or an object that holds it under "devices". The contains test is
    // required because the value is const, and the const operator[] must not be used with a
    // missing key.
    const auto list = GPUDevice::decodeList(
        value->is_object() && value->contains("devices") ? (*value)["devices"] : *value, "devices");
    if (!list) {
      print({{"error", list.error().text}});
      return 0;
    }
    for (const auto& d : *list) print(deviceLine(d));
    return 0;
  }
  if (verb == "card-model") {
    for (const auto& id : args) print({{"id", id}, {"cardModel", optionalJson(GPUDevice::cardModel(id))}});
    return 0;
  }
  if (verb == "matching" && args.size() == 2) {
    const auto saved = jsonOf(args[0]);
    if (!saved) return 1;
    if (!saved->is_array()) {
      print({{"error", "saved identities are [[id, backend], ...]"}});
      return 1;
    }
    // The saved list is all or nothing here: the first entry that is not a pair of strings ends
    // the verb with an error. The reconnected verb instead skips such entries.
    std::vector<GPUDevice::Identity> identities;
    for (const auto& pair : *saved) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        print({{"error", "saved identities are [[id, backend], ...]"}});
        return 1;
      }
      identities.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    const auto present = jsonOf(args[1]);
    if (!present) return 1;
    const auto devices = GPUDevice::decodeList(*present, "devices");
    if (!devices) {
      print({{"error", devices.error().text}});
      return 0;
    }
    // The map goes from saved id to the device_id of the present GPU. Starting from an object
    // makes a run without matches print {}.
    json map = json::object();
    for (const auto& [id, d] : GPUDevice::matching(identities, *devices)) map[id] = d.device_id;
    print({{"matching", map}});
    return 0;
  }
  // When decoding fails, decodedOf has already printed the error, so nothing is added and the verb
  // still returns 0.
  if (verb == "node-placeholder" && args.size() == 1) {
    const auto node = decodedOf<NodeState>(args[0]);
    if (node) print(deviceLine(GPUDevice::nodePlaceholder(*node)));
    return 0;
  }
  if (verb == "nodes" && args.size() == 1) {
    const auto value = jsonOf(args[0]);
    if (!value) return 1;
    const auto nodes = NodeState::decodeList(*value, "nodes");
    if (!nodes) {
      print({{"error", nodes.error().text}});
      return 0;
    }
    for (const auto& n : *nodes) print(nodeLine(n));
    return 0;
  }
  // The limit of two is counted before the option is removed, which leaves room for --sysfs and
  // its value.
  if (verb == "mac-symbol" && args.size() <= 2) {
    // The sysfs tree is tried first, then a product name, and with neither the current machine is
    // asked. A tree without a product name prints null for it, and the symbol lookup still runs on
    // the empty name.
    if (const auto root = probe::takeOption(args, "--sysfs")) {
      const auto name = MacSymbol::productName(*root);
      print({{"productName", optionalJson(name)}, {"symbol", MacSymbol::symbol(name)}});
      return 0;
    }
    if (args.size() == 1) {
      print({{"symbol", MacSymbol::symbol(args[0])}});
      return 0;
    }
    print({{"current", MacSymbol::current()}});
    return 0;
  }
  return -1;
}

int requestVerbs(const std::string& verb, std::vector<std::string> args) {
  if (verb == "request-error" && (args.size() == 1 || args.size() == 2)) {
    const auto request = decodedOf<GPUPlacementRequest>(args[0]);
    bool failed = false;
    // The inventory is decoded even if the request already failed, so one run can print the errors
    // of both arguments. The test comes only after both attempts.
    const auto inventory = inventoryOf(args, 1, failed);
    if (!request || failed) return 0;
    print({{"message", optionalJson(request->error(inventory))}});
    return 0;
  }
  // The count here is a lower bound because flags and options are still in the list; the exact
  // count is checked once they are taken out.
  if (verb == "reconnected" && args.size() >= 2) {
    const bool sameModel = probe::takeFlag(args, "--same-model");
    const auto savedText = probe::takeOption(args, "--saved");
    std::optional<std::vector<GPUDevice::Identity>> saved;
    if (savedText) {
      const auto value = jsonOf(*savedText);
      if (!value) return 1;
      if (!value->is_array()) {
        print({{"error", "saved identities are [[id, backend], ...]"}});
        return 1;
      }
      // The list is created even if no pair survives the loop, so --saved [] passes an empty list
      // while leaving the option out passes none.
      saved.emplace();
      // Malformed entries are skipped without a message and the remaining pairs are kept in order.
      for (const auto& pair : *value)
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
          saved->emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    if (args.size() != 2) return -1;
    const auto request = decodedOf<GPUPlacementRequest>(args[0]);
    bool failed = false;
    const auto inventory = inventoryOf(args, 1, failed);
    if (!request || failed) return 0;
    const auto carried = request->reconnected(inventory, sameModel, saved);
    print({{"request", carried ? carried->encoded() : json(nullptr)}});
    return 0;
  }
  if (verb == "request-bytes" && args.size() == 2) {
    const auto request = decodedOf<GPUPlacementRequest>(args[0]);
    bool failed = false;
    const auto inventory = inventoryOf(args, 1, failed);
    if (!request || failed) return 0;
    // Costs come from the inventory and are themselves optional; they are passed on empty if the
    // inventory has none.
    const std::optional<GPUCosts> costs = inventory ? inventory->costs : std::nullopt;
    // The bound is inclusive, so there is one position more than there are devices: a request with
    // two devices prints positions 0, 1 and 2.
    for (std::size_t i = 0; i <= request->devices.size(); ++i)
      print({{"position", i},
             {"minimumBytes", optionalOf(request->minimumBytes(i, costs))},
             {"bytes", optionalOf(request->bytes(i, costs))}});
    return 0;
  }
  if (verb == "context" && (args.size() == 1 || args.size() == 2)) {
    const auto policy = decodedOf<GPUContextPolicy>(args[0], "context_policy");
    if (!policy) return 0;
    // Without a second argument the policy is asked with an empty request. A request that was
    // given but does not decode stops the verb, so its result cannot be mistaken for the answer
    // without a request.
    std::optional<GPUPlacementRequest> request;
    if (args.size() == 2) {
      request = decodedOf<GPUPlacementRequest>(args[1]);
      if (!request) return 0;
    }
    const auto context = policy->context(request);
    print({{"context", context ? json(*context) : json(nullptr)}});
    return 0;
  }
  return -1;
}

int settingsVerbs(const std::string& verb, std::vector<std::string> args) {
  if (verb == "placement-summary" && args.size() == 2) {
    const auto text = textOf(args[0]);
    if (!text) {
      print({{"error", "cannot read " + args[0]}});
      return 1;
    }
    // The plan is decoded from its raw text, while the settings go through the JSON reader. An
    // undecodable plan returns 1, but settings that ModelSettings::make turns down are reported as
    // rejected with return value 0.
    const auto plan = PlacementPlan::decode(*text);
    if (!plan) {
      print({{"error", "cannot decode the plan"}});
      return 1;
    }
    const auto object = jsonOf(args[1]);
    if (!object) return 1;
    const auto settings = ModelSettings::make(*object);
    if (!settings) {
      print({{"rejected", true}});
      return 0;
    }
    print({{"summary", plan.value().placementSummary(*settings)}});
    return 0;
  }
  if (verb == "settings" && args.size() >= 2) {
    const bool split = probe::takeFlag(args, "--split");
    const bool metal = probe::takeFlag(args, "--metal");
    if (args.size() != 2) return -1;
    const auto object = jsonOf(args[0]);
    if (!object) return 1;
    auto settings = ModelSettings::make(*object);
    if (!settings) {
      print({{"rejected", true}});
      return 0;
    }
    // Metal is set from the flag after make(), replacing whatever value the settings had, and
    // before arguments() builds the command line.
    settings->metal = metal;
    print({{"arguments", settings->arguments(args[1], split)},
           {"powerWSet", settings->powerWSet},
           {"contextPlacementEdited", settings->contextPlacementEdited},
           {"httpProfileVersionSummary", settings->httpProfileVersionSummary},
           {"httpProfileChanges", settings->httpProfileChanges}});
    return 0;
  }
  return -1;
}

json targetLine(const NativeRuntimeTarget& t) {
  return {{"target", t.encoded()},
          {"usesCommonAPI", t.usesCommonAPI()},
          {"socketPath", t.socketPath()},
          {"readerScript", t.readerScript()}};
}

int targetVerbs(const std::string& verb, std::vector<std::string> args) {
  if (verb == "stored" && args.size() == 1) {
    // The bytes are passed on as text instead of through jsonOf, so NativeRuntimeTarget::stored
    // does the whole interpretation. If it finds no target, that prints as null with return value
    // 0.
    const auto bytes = textOf(args[0]);
    if (!bytes) return 1;
    const auto target = NativeRuntimeTarget::stored(*bytes);
    print(target ? targetLine(*target) : json{{"target", nullptr}});
    return 0;
  }
  if (verb == "same-controller" && args.size() == 2) {
    const auto a = decodedOf<NativeRuntimeTarget>(args[0]);
    // The second target is decoded only if the first succeeded, so at most one decoding error is
    // printed, unlike in the request verbs.
    const auto b = a ? decodedOf<NativeRuntimeTarget>(args[1]) : std::nullopt;
    if (a && b) print({{"sameController", a->sameController(*b)}});
    return 0;
  }
  if (verb == "observes" && args.size() == 2) {
    const auto target = decodedOf<NativeRuntimeTarget>(args[0]);
    const auto request = target ? decodedOf<GPUPlacementRequest>(args[1]) : std::nullopt;
    if (!target || !request) return 0;
    // The identities are those of the target's own devices, not of the request. Each becomes a
    // two-element array [id, backend], and a target without any prints [].
    json identities = json::array();
    for (const auto& [id, backend] : NativeRuntimeTarget::nativeIdentities(target->placement.devices))
      identities.push_back({id, backend});
    print({{"observesSameNativeDevices", target->observesSameNativeDevices(*request)},
           {"nativeIdentities", identities}});
    return 0;
  }
  if (verb == "metal-budget" && args.size() == 2) {
    std::uint64_t budget = 0;
    try {
      std::size_t used = 0;
      budget = std::stoull(args[1], &used);
      // stoull stops at the first character that is not a digit, so "12GB" uses 2 of 4 characters
      // and is refused. It also accepts a minus sign and wraps, turning "-1" into
      // 18446744073709551615, hence the separate test. Empty text and overflow throw and are
      // caught below.
      if (used != args[1].size() || args[1][0] == '-') return -1;
    } catch (const std::exception&) {
      return -1;
    }
    const auto result = MetalBudget::record(args[0], budget);
    // A failed write prints its error and still returns 0; -1 is kept for an argument that is no
    // byte count.
    print(result ? json{{"written", *result}} : json{{"error", result.error().text}});
    return 0;
  }
  return -1;
}

int placementVerbs(const std::string& verb, std::vector<std::string> args) {
  // The groups are asked in order and the first non-negative result ends the search, so a verb
  // name should belong to one group. Each call gets its own copy of the arguments; flags taken out
  // by one group are still there for the next. A group that knows the verb but not the argument
  // count also returns -1, and the search goes on.
  for (auto family : {gpuVerbs, requestVerbs, settingsVerbs, targetVerbs})
    if (const int done = family(verb, args); done >= 0) return done;
  return -1;
}

// This text covers the verbs of all four groups, so a verb added to any of them needs a line here
// too.
static probe::Family placementFamily{
    "  gpus LIST                           each GPU's derived values, or the list's decoding error\n"
    "  card-model ID...                    the card model of each device id\n"
    "  matching SAVED LIST                 saved [[id, backend], ...] mapped onto present GPUs\n"
    "  node-placeholder NODE               the placeholder GPU of a network node\n"
    "  nodes LIST                          each node with label, cache summary and uses, or error\n"
    "  mac-symbol [PRODUCT | --sysfs ROOT] the symbol of a product name, a sysfs tree, or this machine\n"
    "  request-error REQUEST [INVENTORY]   the layer-split request's validation message\n"
    "  reconnected [--same-model] [--saved SAVED] REQUEST INVENTORY   the carried-over request\n"
    "  request-bytes REQUEST INVENTORY     minimumBytes and bytes at each position\n"
    "  settings [--split] [--metal] OBJECT MODEL   the settings command line, or rejected\n"
    "  placement-summary PLAN SETTINGS     the placement text of the plan under the settings\n"
    "  context POLICY [REQUEST]            the Context policy's tokens for a request\n"
    "  stored BYTES                        the stored native runtime target\n"
    "  same-controller TARGET TARGET       whether both use the same controller\n"
    "  observes TARGET REQUEST             whether the target observes the request's native GPUs\n"
    "  metal-budget HOME BYTES             record the Metal budget file\n"
    "  (JSON arguments: inline when they begin with { or [, else a file or - for standard input)\n",
    &placementVerbs};

}  // namespace
