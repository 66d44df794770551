/*
 * Works out which GPUs a run will occupy, so that they can be checked and held before it starts.
 * The sources are tried in order: the saved configuration named on the worker command, else the
 * model's settings, else the selected provider with the model's placement record.
 * placement_devices turns an explicit placement into sorted ids and is the one judge of its form,
 * for idle admission as well. A calibration passes through the same sources but must end on one of
 * two known hardware set-ups, or it is refused.
 */
#include "reservations/gpu_targets.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "observe/facts.h"
#include "platform/device_identity.h"
#include "reservations/calibration_reservation.h"
#include "reservations/reservation_files.h"
#include "store/catalog.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <algorithm>
#include <string>

namespace calibration_reservation {

namespace {

// An integer (never a float) from `low` to `high`.
bool integer_in(const ordered_json& value, std::int64_t low, std::int64_t high) {
  // The parser keeps non-negative integers as unsigned. The upper bound is tested before the cast,
  // so a value of 2^63 or more is refused and cannot turn negative; `high` itself must not be
  // negative.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
           static_cast<std::int64_t>(value.get<std::uint64_t>()) >= low;
  // False for floats, so 66.0 is refused where 66 passes.
  if (!value.is_number_integer()) return false;
  const auto n = value.get<std::int64_t>();
  return n >= low && n <= high;
}

// A non-empty text of at most 256 characters, none a control character
// below U+0020.
bool identity_text(const ordered_json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // The limit counts characters, not bytes: 256 two-byte letters take 512 bytes and still pass.
  if (text.empty() || text::char_count(text) > 256) return false;
  // Without the cast, the bytes of a multi-byte character would be negative where char is signed
  // and would count as control characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// The element after the first "--configuration" of the worker command.
std::optional<std::string> configuration_argument(const std::vector<std::string>& command) {
  // Stopping one short keeps the read of the next element in range: a "--configuration" at the
  // very end has no value and counts as absent.
  for (std::size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == "--configuration") return command[i + 1];
  return std::nullopt;
}

// The model's placement record, through the catalogue entry's "record"
// (relative to the runtime bundle unless absolute).
result::Result<ordered_json> placement_record(const fs::path& model_home, const std::string& model) {
  auto models = catalog::models(model_home);
  if (!models) return fail(models.error());
  const ordered_json* entry = nullptr;
  for (const ordered_json& candidate : *models)
    if (member(candidate, "id") == model) {
      entry = &candidate;
      break;
    }
  if (!entry) return fail("unknown model target");
  auto config = catalog::config(model_home);
  if (!config) return fail(config.error());
  const ordered_json& record = member(*entry, "record");
  if (!record.is_string()) return fail("model placement record missing");
  // A bundle that is no text becomes an empty path. An absolute record still works then, because
  // joining drops the left side when the right side is absolute.
  const fs::path bundle = text_or_empty(member(*config, "bundle"));
  return read(bundle / record.get<std::string>());
}

result::Result<std::string> provider_device_id(std::string_view registry_text,
                                               std::optional<std::uint64_t> registry_id) {
  return device_identity::placement_device_id(registry_text, registry_id);
}

}  // namespace

result::Result<std::optional<std::vector<std::string>>> placement_devices(const ordered_json& placement) {
  using Devices = std::optional<std::vector<std::string>>;
  // None is not a failure: it tells the caller that no placement was chosen and that the next
  // source applies. An empty array is no such case and is refused below.
  if (placement.is_null() || (placement.is_object() && placement.empty())) return Devices{};
  // The total is checked first because it bounds the layers of each device. With at most 16
  // devices of 4096 layers the sum stays at or below 65536 and cannot overflow.
  const ordered_json& total = member(placement, "total_layers");
  if (!integer_in(total, 1, 4096)) return fail("invalid execution placement layer count");
  const ordered_json& devices = member(placement, "devices");
  if (!devices.is_array() || devices.empty() || devices.size() > 16)
    return fail("execution placement devices missing");
  // Three members in all, and the three that are read here must be valid, so there is no room for
  // an unknown key. The count of four per device works the same way.
  if (placement.size() != 3 || !json_forms::equal(member(placement, "version"), 1))
    return fail("invalid execution placement fields");

  const auto total_layers = total.get<std::int64_t>();
  std::vector<std::string> ids;
  std::int64_t sum = 0;
  for (const ordered_json& device : devices) {
    const ordered_json& backend = member(device, "backend");
    if (!device.is_object() || device.size() != 4 ||
        !(backend == "hip" || backend == "intel" || backend == "metal"))
      return fail("invalid execution placement assignment");
    const ordered_json& id = member(device, "device_id");
    if (!identity_text(id) || !identity_text(member(device, "connection_epoch")))
      return fail("invalid execution placement identity");
    // One device may not be split over two entries, even when their layers add up.
    if (contains(ids, id.get_ref<const std::string&>())) return fail("duplicate execution device");
    const ordered_json& layers = member(device, "layers");
    // A device without layers has to be left out; an entry with 0 is refused.
    if (!integer_in(layers, 1, total_layers)) return fail("invalid execution layers");
    sum += layers.get<std::int64_t>();
    ids.push_back(id.get<std::string>());
  }
  // With a total of 66, shares of 40 and 26 pass, while 40 and 25 leave one block without a device
  // and are refused.
  if (sum != total_layers) return fail("execution layers must cover every block");
  // Sorted ids let check_session compare two placements directly, whatever the order of their
  // entries.
  std::sort(ids.begin(), ids.end());
  return Devices{std::move(ids)};
}

result::Result<std::vector<std::string>> targets(const fs::path& model_home, const std::string& model,
                                                 const std::vector<std::string>& command,
                                                 std::optional<std::uint64_t> registry_id,
                                                 std::string_view registry_text, bool calibration) {
  const auto configuration = configuration_argument(command);
  const fs::path configurations_path = model_home / "configurations.json";
  const auto not_this_llm = fail("calibration configuration does not name this LLM");

  // A saved configuration that puts layers on an Intel device is the fixed
  // B60 calibration: one selected B60 holding all 66 layers in this boot.
  if (calibration && configuration) {
    auto store = read(configurations_path);
    if (!store) return fail(store.error());
    const ordered_json& saved = member(member(*store, "configurations"), *configuration);
    const ordered_json& settings = member(saved, "settings");
    const ordered_json& placement = member(settings, "gpu_placement");
    const ordered_json& devices = member(placement, "devices");
    bool intel = false;
    if (devices.is_array())
      for (const ordered_json& device : devices)
        if (member(device, "backend") == "intel") {
          intel = true;
          break;
        }
    // A configuration without an Intel device falls through to the split below, which reads the
    // store again and makes its own schema and model checks.
    if (intel) {
      if (!json_forms::equal(member(*store, "schema"), 1) || member(saved, "model") != model)
        return not_this_llm;
      if (auto qualified = catalog::fixed_intel_calibration(model_home, model, settings); !qualified)
        return fail(qualified.error());
      auto ids = placement_devices(placement);
      if (!ids) return fail(ids.error());
      if (!*ids) return fail("B60 fixed placement missing");
      auto provider = provider_device_id(registry_text, registry_id);
      if (!provider) return fail(provider.error());
      auto boot = facts::boot();
      if (!boot) return fail(boot.error());
      // The provider lookup accepts a missing id, but the epoch below dereferences it.
      if (!registry_id) return fail("selected B60 required");
      // The epoch is the boot identity, a colon and the id in decimal: boot "abc" and id 42 give
      // "abc:42". A placement saved in an earlier boot therefore no longer matches.
      const std::string epoch = *boot + ":" + std::to_string(*registry_id);
      // There is a first device, since placement_devices refuses an empty array; the size test
      // below makes it the sole one.
      const ordered_json& first = devices.front();
      const std::vector<std::string>& list = **ids;
      if (list.size() == 1 && list.front() == *provider && starts_with(*provider, "pci:8086:e211:") &&
          json_forms::equal(member(placement, "total_layers"), 66) &&
          json_forms::equal(member(first, "layers"), 66) && member(first, "connection_epoch") == epoch)
        return list;
      return fail("B60 fixed calibration differs from selected physical provider");
    }
  }

  // Every other calibration is the legacy local Radeon/Metal split.
  std::optional<std::string> provider;
  std::optional<ordered_json> record;
  // Both provider and record are fetched up front for a calibration and reused below; a serve
  // fetches them only when it has no placement.
  if (calibration) {
    auto read_record = placement_record(model_home, model);
    if (!read_record) return fail(read_record.error());
    record = std::move(*read_record);
    auto id = provider_device_id(registry_text, registry_id);
    if (!id) return fail(id.error());
    provider = *id;
    // An empty peer list is as good as none; a single peer makes the model more than a local
    // split.
    const ordered_json& peers = member(*record, "rpc_peers");
    if (json_forms::equal(member(*record, "schema"), 4) ||
        !member(member(*record, "layout"), "amd_layers").is_number() ||
        !member(*record, "rpc_peer").is_null() || (peers.is_array() && !peers.empty()))
      return fail("calibration supports the local legacy Radeon/Metal split only");
  }

  std::vector<std::string> found;
  if (configuration) {
    auto store = read(configurations_path);
    if (!store) return fail(store.error());
    const ordered_json& saved = member(member(*store, "configurations"), *configuration);
    if (!json_forms::equal(member(*store, "schema"), 1) || member(saved, "model") != model)
      return not_this_llm;
    const ordered_json& placement = member(member(saved, "settings"), "gpu_placement");
    // Past this line a calibration can only have an empty placement, so its devices come from the
    // "gpus" list.
    if (calibration && placement.is_object() && !placement.empty())
      return fail("explicit placement calibration is not connected");
    auto ids = placement_devices(placement);
    if (!ids) return fail(ids.error());
    if (*ids) {
      found = std::move(**ids);
    } else {
      const ordered_json& gpus = member(saved, "gpus");
      if (!gpus.is_array() || gpus.empty()) return fail("configuration GPU identity missing");
      for (const ordered_json& gpu : gpus) {
        const ordered_json& id = member(gpu, "device_id");
        // One entry without an id refuses the whole list, because leaving it out would hide a GPU
        // the run touches.
        if (!id.is_string() || id.get_ref<const std::string&>().empty())
          return fail("configuration GPU identity missing");
        found.push_back(id.get<std::string>());
      }
    }
  } else {
    const fs::path settings_path = model_home / "settings.json";
    struct stat st {};
    ordered_json settings = ordered_json::object();
    // A missing settings file means no settings; another error is refused, as it may hide a
    // placement.
    if (::stat(settings_path.c_str(), &st) == 0) {
      auto loaded = read(settings_path);
      if (!loaded) return fail(loaded.error());
      settings = std::move(*loaded);
    } else if (errno != ENOENT) {
      return fail(errno_text());
    }
    auto ids = placement_devices(member(member(settings, model), "gpu_placement"));
    if (!ids) return fail(ids.error());
    if (*ids) {
      found = std::move(**ids);
    } else {
      // Already set for a calibration. A serve with an explicit placement never gets here and
      // needs no registry lookup.
      if (!provider) {
        auto id = provider_device_id(registry_text, registry_id);
        if (!id) return fail(id.error());
        provider = *id;
      }
      found.push_back(*provider);
      if (!record) {
        auto read_record = placement_record(model_home, model);
        if (!read_record) return fail(read_record.error());
        record = std::move(*read_record);
      }
      const ordered_json& layout = member(*record, "layout");
      // The presence of "amd_layers" marks a split that also uses the Mac's own GPU.
      if (layout.is_object() && layout.contains("amd_layers")) found.push_back("metal:builtin");
    }
  }

  if (calibration) {
    // The provider was set above for each calibration. A configuration or placement for another
    // card fails here, even if it is well formed.
    if (!contains(found, *provider) || !starts_with(*provider, "pci:1002:7551:"))
      return fail("calibration configuration differs from the selected R9700");
    // This may add the id a second time; the lines below remove the repeat.
    found.push_back("metal:builtin");
  }
  // unique drops only neighbouring repeats, so the sort has to come first.
  std::stable_sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace calibration_reservation
