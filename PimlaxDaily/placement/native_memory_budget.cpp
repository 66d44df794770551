/*
 * Maps the budget to and from JSON under one set of five keys; decode and encoded must change
 * together, or a figure written under one key is looked up under another. Context, weight and KV
 * figures are required, while the other two may stay unset.
 */
#include "placement/native_memory_budget.h"

#include "placement/keyed_record.h"

Decoded<NativeMemoryBudget> NativeMemoryBudget::decode(const nlohmann::json& value, const std::string& path) {
  keyed::Reader r(value, path);
  NativeMemoryBudget b;
  r.required("context_tokens", b.context_tokens);
  r.required("weight_bytes", b.weight_bytes);
  r.required("kv_bytes", b.kv_bytes);
  r.optional("work_reserve_bytes", b.work_reserve_bytes);
  r.optional("available_bytes", b.available_bytes);
  return r.finish(std::move(b));
}

nlohmann::json NativeMemoryBudget::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "context_tokens", context_tokens);
  keyed::put(out, "weight_bytes", weight_bytes);
  keyed::put(out, "kv_bytes", kv_bytes);
  keyed::put(out, "work_reserve_bytes", work_reserve_bytes);
  keyed::put(out, "available_bytes", available_bytes);
  return out;
}
