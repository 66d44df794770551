/*
 * Moves the cost model, memory observations and inventory between JSON and their structs, and
 * picks the working reserve of one assigned device. Decoding nests: the inventory's reader calls
 * the decoders of its devices, costs and observations, and a fault inside one of them fails the
 * whole inventory. Cost figures are taken as they come and judged only on use, in reserve and in
 * GPUPlacementRequest.
 */
#include "placement/gpu_inventory.h"

#include <cmath>

#include "placement/keyed_record.h"

// The number of blocks is not compared with a layer count here; minimumBytes does that before it
// indexes them. Under the reader's lenient rule a whole_model_bytes given as text reads as absent,
// while a head_bytes given as text fails the record.
Decoded<GPUCosts> GPUCosts::decode(const nlohmann::json& value, const std::string& path) {
  keyed::Reader r(value, path);
  GPUCosts c;
  r.required("head_bytes", c.head_bytes);
  r.required("block_bytes", c.block_bytes);
  r.required("reserve_bytes", c.reserve_bytes);
  r.optional("reserve_known", c.reserve_known);
  r.optional("whole_model_bytes", c.whole_model_bytes);
  r.optional("reserve_notes", c.reserve_notes);
  return r.finish(std::move(c));
}

nlohmann::json GPUCosts::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "head_bytes", head_bytes);
  keyed::put(out, "block_bytes", block_bytes);
  keyed::put(out, "reserve_bytes", reserve_bytes);
  keyed::put(out, "reserve_known", reserve_known);
  keyed::put(out, "whole_model_bytes", whole_model_bytes);
  keyed::put(out, "reserve_notes", reserve_notes);
  return out;
}

std::optional<double> GPUCosts::reserve(const GPUPlacementRequest::Assignment& assignment) const {
  if (reserve_known && !reserve_known->empty()) {
    const auto known = reserve_known->find(assignment.device_id);
    // Asked by device id alone and before the figures, so a device marked false gets none even
    // when its backend has a figure. A device not listed here goes on to the lookup.
    if (known != reserve_known->end() && !known->second) return std::nullopt;
  }
  if (reserve_bytes.empty()) return std::nullopt;
  auto it = reserve_bytes.find(assignment.device_id);
  // With reserve_bytes {"hip": 500}, a "hip" device without an entry of its own gets 500.
  if (it == reserve_bytes.end()) it = reserve_bytes.find(assignment.backend);
  if (it == reserve_bytes.end()) return std::nullopt;
  // A bad figure under the device's id ends here too; the backend's is not tried in its place.
  if (!std::isfinite(it->second) || it->second < 0) return std::nullopt;
  return it->second;
}

Decoded<GPUInventory::MemoryObservation> GPUInventory::MemoryObservation::decode(const nlohmann::json& value,
                                                                                 const std::string& path) {
  keyed::Reader r(value, path);
  MemoryObservation o;
  r.required("device_id", o.device_id);
  r.required("connection_epoch", o.connection_epoch);
  r.required("candidate_name", o.candidate_name);
  r.required("state", o.state);
  r.required("memory_budget", o.memory_budget);
  return r.finish(std::move(o));
}

nlohmann::json GPUInventory::MemoryObservation::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "device_id", device_id);
  keyed::put(out, "connection_epoch", connection_epoch);
  keyed::put(out, "candidate_name", candidate_name);
  keyed::put(out, "state", state);
  keyed::put(out, "memory_budget", memory_budget);
  return out;
}

Decoded<GPUInventory> GPUInventory::decode(const nlohmann::json& value, const std::string& path) {
  keyed::Reader r(value, path);
  GPUInventory i;
  r.required("devices", i.devices);
  r.optional("total_layers", i.total_layers);
  r.optional("error", i.error);
  r.required("executable", i.executable);
  // Costs that are not an object read as absent, but an object without head_bytes fails a
  // top-level inventory with "costs.head_bytes: missing".
  r.optional("costs", i.costs);
  r.optional("context_tokens", i.context_tokens);
  r.optional("whole_bytes_by_context", i.whole_bytes_by_context);
  r.optional("whole_reserve_by_context", i.whole_reserve_by_context);
  r.optional("memory_observations", i.memory_observations);
  return r.finish(std::move(i));
}

nlohmann::json GPUInventory::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "devices", devices);
  keyed::put(out, "total_layers", total_layers);
  keyed::put(out, "error", error);
  keyed::put(out, "executable", executable);
  keyed::put(out, "costs", costs);
  keyed::put(out, "context_tokens", context_tokens);
  keyed::put(out, "whole_bytes_by_context", whole_bytes_by_context);
  keyed::put(out, "whole_reserve_by_context", whole_reserve_by_context);
  keyed::put(out, "memory_observations", memory_observations);
  return out;
}
