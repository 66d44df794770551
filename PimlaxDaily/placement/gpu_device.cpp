/*
 * Reads and writes a GPU's keyed record, derives the name, connection and symbol shown for it, and
 * pairs saved GPUs with those present. The derived texts rest largely on the words that begin the
 * backend and the device id. Pairing goes by exact id first and by card model second, so a card
 * whose id has changed can be found again.
 */
#include "placement/gpu_device.h"

#include <set>

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "nodes/node_state.h"
#include "placement/keyed_record.h"
#include "placement/mac_symbol.h"
#include "records/texts.h"
#include "unicode/shown_names.h"

namespace {

// substr cuts at the end of the text, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A driver's name may hold the word already, after the vendor's ("AMD Radeon AI PRO R9700").
bool namesRadeon(std::string_view name) { return name.find("Radeon") != std::string_view::npos; }

std::string radeonName(const std::string& name) { return namesRadeon(name) ? name : "Radeon " + name; }

// The parts of an id between ":" (empty ones kept).
std::vector<std::string_view> idParts(std::string_view id) {
  // The parts are views into id, which must outlive them. "pci:a::b" gives "pci", "a", an empty
  // part and "b".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = id.find(':', start);
    parts.push_back(id.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

Decoded<GPUDevice> GPUDevice::decode(const nlohmann::json& value, const std::string& path) {
  keyed::Reader r(value, path);
  GPUDevice d;
  r.required("device_id", d.device_id);
  r.required("backend", d.backend);
  r.required("connection_epoch", d.connection_epoch);
  r.required("name", d.name);
  r.required("memory_kind", d.memory_kind);
  r.required("support", d.support);
  r.optional("memory_bytes", d.memory_bytes);
  r.optional("transport", d.transport);
  r.optional("thunderbolt_generation", d.thunderbolt_generation);
  r.optional("node", d.node);
  r.optional("product", d.product);
  return r.finish(std::move(d));
}

Decoded<std::vector<GPUDevice>> GPUDevice::decodeList(const nlohmann::json& value, const std::string& path) {
  return keyed::decodeList<GPUDevice>(value, path);
}

// The keys are those decode reads, so a field added in one place must be added in the other.
nlohmann::json GPUDevice::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "device_id", device_id);
  keyed::put(out, "backend", backend);
  keyed::put(out, "connection_epoch", connection_epoch);
  keyed::put(out, "name", name);
  keyed::put(out, "memory_kind", memory_kind);
  keyed::put(out, "support", support);
  keyed::put(out, "memory_bytes", memory_bytes);
  keyed::put(out, "transport", transport);
  keyed::put(out, "thunderbolt_generation", thunderbolt_generation);
  keyed::put(out, "node", node);
  keyed::put(out, "product", product);
  return out;
}

// Either mark is enough: a nodePlaceholder has the backend "rpc", without the dash, and counts as
// remote by its id alone.
bool GPUDevice::isRemote() const { return startsWith(backend, "rpc-") || startsWith(device_id, "rpc:"); }

std::string GPUDevice::displayName() const { return unicode::shownAsHeld(plainName()); }

// A Metal GPU named "Apple M2" shows as "M2" when local and as "M2 (n1)" when reached through node
// n1.
std::string GPUDevice::plainName() const {
  std::string base;
  if ((backend == "metal" || backend == "rpc-metal") && startsWith(name, "Apple ")) {
    // 6 is the length of "Apple ", which the condition has just found at the start.
    base = name.substr(6);
    if (backend == "metal") return base;
  } else if (backend == "hip" && !namesRadeon(name)) {
    return "Radeon " + name;
  } else if (!isRemote()) {
    return name;
  } else {
    base = backend == "rpc-hip" ? radeonName(name) : name;
  }
  // Only remote devices get this far, as the local ones have returned above.
  if (node) return base + " (" + *node + ")";
  return base;
}

// A reported transport wins; the id's prefix is asked only when there is none.
std::optional<std::string> GPUDevice::resolvedTransport() const {
  if (transport) return transport;
  if (startsWith(device_id, "metal:")) return "builtin";
  if (startsWith(device_id, "rpc:")) return "network";
  return std::nullopt;
}

// A transport outside these four words shows no connection. Generation 4 reads "Thunderbolt 4",
// and an unknown generation leaves the bare word.
std::optional<std::string> GPUDevice::connection() const {
  const auto resolved = resolvedTransport();
  if (!resolved) return std::nullopt;
  if (*resolved == "thunderbolt") {
    if (!thunderbolt_generation) return "Thunderbolt";
    return "Thunderbolt " + records::decimal(*thunderbolt_generation);
  }
  if (*resolved == "pcie") return "PCIe";
  if (*resolved == "builtin") return l10n::L("内蔵");
  if (*resolved == "network") return l10n::L("ネットワーク (RPC)");
  return std::nullopt;
}

std::string_view GPUDevice::symbol() const {
  if (backend == "metal") return MacSymbol::current();
  // Must precede the isRemote test, which also holds for "rpc-metal" and would give "network".
  if (backend == "rpc-metal") return MacSymbol::symbol(product);
  if (isRemote()) return "network";
  return "memorychip";
}

GPUDevice GPUDevice::nodePlaceholder(const NodeState& state) {
  GPUDevice d;
  d.device_id = "rpc:" + state.name;
  d.backend = "rpc";
  d.name = l10n::L("ノード");
  d.memory_kind = l10n::L("未接続");
  d.support = state.label();
  d.transport = "network";
  d.node = state.name;
  return d;
}

// The first three parts make the model, and a fourth must follow: "pci:a:b:c" gives "pci:a:b",
// while "pci:a:b" gives none.
std::optional<std::string> GPUDevice::cardModel(std::string_view deviceId) {
  const auto parts = idParts(deviceId);
  if (parts.size() < 4 || parts[0] != "pci") return std::nullopt;
  std::string model(parts[0]);
  for (std::size_t i = 1; i < 3; ++i) {
    model += ':';
    model += parts[i];
  }
  return model;
}

// The result is keyed by the saved id, even where the device found carries another one. Saved GPUs
// without a clear match are left out.
std::map<std::string, GPUDevice> GPUDevice::matching(const std::vector<Identity>& saved,
                                                     const std::vector<GPUDevice>& present) {
  std::map<std::string, GPUDevice> result;
  for (const auto& [id, backend] : saved) {
    if (result.count(id)) continue;
    for (const auto& device : present) {
      // Here the id alone decides; the backend is compared only in the second pass.
      if (device.device_id != id) continue;
      result.emplace(id, device);
      break;
    }
  }

  // Holds all saved ids, so that a present device which is itself a saved one cannot be taken as
  // the replacement for another.
  std::set<std::string> taken;
  for (const auto& entry : saved) taken.insert(entry.first);
  std::vector<Identity> unmatched;
  for (const auto& entry : saved)
    if (!result.count(entry.first)) unmatched.push_back(entry);

  for (const auto& [id, backend] : unmatched) {
    const auto model = cardModel(id);
    if (!model) continue;
    // The count includes the entry itself, so 1 means that no other unmatched entry seeks the same
    // model on the same backend.
    std::size_t looking = 0;
    for (const auto& other : unmatched)
      if (other.second == backend && cardModel(other.first) == model) ++looking;
    const GPUDevice* candidate = nullptr;
    std::size_t candidates = 0;
    for (const auto& device : present) {
      if (taken.count(device.device_id) || device.backend != backend || cardModel(device.device_id) != model)
        continue;
      candidate = &device;
      ++candidates;
    }
    // Both counts must be 1, otherwise the pairing would be a guess. Two missing cards of one
    // model and a single new one give no match, nor does one missing card with two new ones.
    if (candidates == 1 && looking == 1) result.emplace(id, *candidate);
  }
  return result;
}
