#include "configs/config_gpu.h"

#include "l10n/localized.h"
#include "placement/keyed_record.h"

Decoded<ConfigGPU> ConfigGPU::decode(const nlohmann::json& value, const std::string& path) {
  keyed::Reader r(value, path, keyed::Rule::strict);
  ConfigGPU gpu;
  r.required("device_id", gpu.device_id);
  r.required("backend", gpu.backend);
  r.required("name", gpu.name);
  return r.finish(std::move(gpu));
}

nlohmann::json ConfigGPU::encoded() const {
  // These keys must match the ones decode() requires, or a saved GPU would fail to load again.
  return {{"device_id", device_id}, {"backend", backend}, {"name", name}};
}

GPUDevice ConfigGPU::detached() const {
  GPUDevice device;
  device.device_id = device_id;
  device.backend = backend;
  device.name = name;
  device.memory_kind = l10n::L("未接続");
  device.support = l10n::L("接続されていません");
  return device;
}
