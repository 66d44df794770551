/*
 * Answers which engine, llama or vllm, serves a model, stores that choice, and prepares a vLLM
 * load. Choices, routes and saved configurations are JSON files of the model home; nothing is
 * cached here between calls, so an edit on disk counts at the next call. A route from vllm_route
 * has passed valid_route before set or available relies on it. For a load, load_configuration
 * turns a saved configuration into a snapshot, and vllm_stages_with_configuration takes a route
 * with an optional snapshot, compares the disk with them and returns two command lines without
 * running them.
 */
#include "commands/engines.h"

#include "base/json_forms.h"
#include "base/sha256.h"
#include "base/text.h"
#include "commands/lifecycle.h"
#include "platform/durable.h"
#include "store/catalog.h"
#include "store/configuration_snapshot.h"
#include "store/daily_context.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace engines {
namespace {

using json_forms::member;

// The closing colon takes part in the match, so an id whose third field merely begins with 7551 is
// refused.
constexpr std::string_view kR9700Prefix = "pci:1002:7551:";
// Relative to the bundle, and the same path as the torch lane's script in lifecycle.cpp. spawn_for
// and daily_selection_argv recognise the script by this ending, so the places must change
// together.
constexpr std::string_view kTorchScript = "native-hip/torch/pimlax_torch_daily.py";

using json_forms::is_text;
using json_forms::natural;
using json_forms::text_of;

// Follows links and accepts any kind of file. Every stat failure counts as absent, a dangling link
// or a denied directory included.
bool has_metadata(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The path as text, bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

std::string path_error(const fs::path& path, int error) {
  return path_text(path) + ": " + text::os_error_text(error);
}

// Checks the form of one route and that its two directories exist at this moment, so the same text
// can pass now and fail after a directory has moved.
bool valid_route(const ordered_json& route) {
  if (!is_text(member(route, "family"), "r9700") || !is_text(member(route, "backend"), "torch-vllm") ||
      !is_text(member(route, "placement"), "single-gpu"))
    return false;
  // A missing, non-numeric or zero limit all end up as 0 here and are refused together.
  if (natural(member(route, "max_context")).value_or(0) == 0) return false;
  for (const char* pin : {"model_sha256", "manifest_sha256", "client_sha256"})
    if (!catalog::hex_identity(member(route, pin))) return false;
  // Requiring tokenizer.json means the pin list of a valid route is never empty, so the stage
  // builder has at least one file to hash.
  const auto& files = member(route, "hf_sha256");
  if (!files.is_object() || !files.contains("tokenizer.json")) return false;
  // Iterating a JSON object yields its values, so this checks the digests and not the file names.
  for (const auto& digest : files)
    if (!catalog::hex_identity(digest)) return false;
  const auto* model_id = text_of(member(route, "model_id"));
  // The id becomes the word after --model-id, where a leading dash could be taken for another
  // option.
  if (!model_id || model_id->empty() || model_id->front() == '-') return false;
  return abs_dir(member(route, "bundle")) && abs_dir(member(route, "hf_dir"));
}

// The model's record in the daily home's catalogue.
Result<ordered_json> listed_model(const fs::path& home, const std::string& model) {
  auto models = catalog::models(home);
  if (!models) return result::fail(models.error());
  // The first entry with this id wins. It can be moved out because the list is local to this call.
  for (auto& entry : *models)
    if (is_text(member(entry, "id"), model)) return std::move(entry);
  return result::fail("unknown model " + text::debug_quote(model));
}

// Replaces the file through a temporary sibling of its own: the unique name
// keeps two service processes that share a model home from writing into
// one temporary file and renaming a mixture into place.
result::Status replace_file(const fs::path& path, std::string_view bytes) {
  auto written = durable::write_atomic(path, bytes, 0600, durable::Umask::ignored);
  if (!written) return result::fail(path_error(path, written.error().code));
  return {};
}

// Lower-case hexadecimal SHA-256 of a whole file, read in pieces so that a
// large pinned file never sits in memory at once. A pipe put in a file's
// place must not hold the daemon mutex forever: it holds no pinned content,
// so its digest is empty and matches no pin.
Result<std::string> file_digest(const fs::path& path) {
  auto opened = durable::open_regular(path);
  if (!opened) {
    // This is a success with empty text: the caller then reports a pin mismatch, whereas a file
    // that cannot be opened yields the system's error.
    if (opened.error().code == durable::Error::not_regular) return std::string();
    return result::fail(path_error(path, opened.error().code));
  }
  sha256::Stream digest;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(opened->fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // An interrupted read consumed nothing, so repeating it leaves the digest unbroken.
      if (errno == EINTR) continue;
      return result::fail(path_error(path, errno));
    }
    if (got == 0) break;
    // Only the first `got` bytes are fresh; after a short read the rest of the buffer still holds
    // the previous piece.
    digest.add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return digest.hex();
}

}  // namespace

std::optional<fs::path> abs_dir(const ordered_json& value) {
  const auto* text = text_of(value);
  if (!text) return std::nullopt;
  const fs::path path = *text;
  struct stat info {};
  // A relative path is refused before stat, so the service's working directory never influences
  // the answer. A link to a directory is accepted.
  if (!path.is_absolute() || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return path;
}

Result<std::optional<ordered_json>> vllm_route(const fs::path& home, const std::string& model) {
  auto root = catalog::model_home(home);
  if (!root) return result::fail(root.error());
  const fs::path file = *root / "engines.json";
  // Absence is the normal state of a home without vLLM and must be told apart first: load() gives
  // null for a missing and for a broken file alike.
  if (!has_metadata(file)) return std::optional<ordered_json>{};
  const ordered_json routes = lifecycle::load(file);
  // An empty optional differs from 1, so this also refuses a file that is unreadable or has no
  // schema.
  if (natural(member(routes, "schema")) != 1u) return result::fail(path_text(file) + ": schema 1 required");
  const auto& vllm = member(routes, "vllm");
  if (!vllm.is_object() || !vllm.contains(model)) return std::optional<ordered_json>{};
  // The const operator[] needs an existing key, which the contains test above ensures.
  const auto& route = vllm[model];
  if (!valid_route(route)) return result::fail(path_text(file) + ": invalid vLLM route for " + model);
  return std::optional<ordered_json>{route};
}

bool r9700_controller(const fs::path& home) {
  auto config = catalog::config(home);
  // A configuration that fails to load makes this false, so callers see a home without vLLM rather
  // than an error.
  return config && member(*config, "family").is_null() &&
         !is_text(member(*config, "execution_mode"), "metal-only");
}

Result<ordered_json> settings(const fs::path& home) {
  auto root = catalog::model_home(home);
  if (!root) return result::fail(root.error());
  const fs::path file = *root / "settings.json";
  if (!has_metadata(file)) return ordered_json::object();
  ordered_json value = lifecycle::load(file);
  // A broken file must not pass for an empty one: set() writes the whole object back and would
  // drop the choices of all other models.
  if (!value.is_object()) return result::fail(path_text(file) + ": unreadable");
  return value;
}

namespace {

// Takes the settings as a Result so that a read error travels on to the caller. An engine that is
// absent or not text becomes "auto"; an unknown word is returned as it is, and resolved() refuses
// it.
Result<std::string> saved_in(const Result<ordered_json>& all, const std::string& model) {
  if (!all) return result::fail(all.error());
  if (const auto* engine = text_of(member(member(*all, model), "engine"))) return *engine;
  return std::string("auto");
}

}  // namespace

Result<std::string> saved(const fs::path& home, const std::string& model) {
  return saved_in(settings(home), model);
}

Result<std::string> resolved(const fs::path& home, const std::string& model,
                             const std::optional<std::string>& configuration) {
  std::optional<std::string> engine;
  if (configuration) {
    auto root = catalog::model_home(home);
    if (!root) return result::fail(root.error());
    const ordered_json store = lifecycle::load(*root / "configurations.json");
    // An unknown configuration, an unreadable file or a setting that is not text leaves `engine`
    // empty, and the model's own choice then decides without an error.
    const auto& chosen =
        member(member(member(member(store, "configurations"), *configuration), "settings"), "engine");
    if (const auto* text = text_of(chosen)) engine = *text;
  }
  if (!engine) {
    auto own = saved(home, model);
    if (!own) return own;
    engine = std::move(*own);
  }
  // "auto" means llama even when a route exists. A configuration that says "auto" also counts as
  // naming an engine, so it gives "llama" although the model's own choice may be "vllm".
  if (*engine == "llama" || *engine == "auto") return std::string("llama");
  if (*engine == "vllm") return std::string("vllm");
  return result::fail(model + ": unknown engine " + text::debug_quote(*engine));
}

std::vector<std::string> available(const fs::path& home, const std::string& model) {
  std::vector<std::string> words = {"llama"};
  if (!r9700_controller(home)) return words;
  auto route = vllm_route(home, model);
  // A faulty route only removes the word here; set() is where its error text reaches the caller.
  if (route && route->has_value()) words.emplace_back("vllm");
  return words;
}

result::Status set(const fs::path& home, const std::string& model, const std::optional<std::string>& engine) {
  if (!engine || (*engine != "auto" && *engine != "llama" && *engine != "vllm"))
    return result::fail("engine must be auto|llama|vllm");
  auto record = listed_model(home, model);
  if (!record) return result::fail(record.error());
  // Only "vllm" needs a route; "auto" and "llama" can be saved on any home that lists the model.
  // Off an R9700 controller the routes file is not even read.
  if (*engine == "vllm") {
    bool routed = false;
    if (r9700_controller(home)) {
      auto route = vllm_route(home, model);
      if (!route) return result::fail(route.error());
      routed = route->has_value();
    }
    if (!routed) return result::fail(model + ": no validated vLLM route is registered");
  }
  auto all = settings(home);
  if (!all) return result::fail(all.error());
  // Only a missing entry is created. An existing one keeps its other keys, such as context_tokens,
  // because just "engine" is replaced below.
  if (!all->contains(model)) json_forms::slot(*all, model) = ordered_json::object();
  ordered_json& entry = json_forms::slot(*all, model);
  if (!entry.is_object()) return result::fail("settings.json[" + model + "] is not an object");
  json_forms::slot(entry, "engine") = *engine;

  auto root = catalog::model_home(home);
  if (!root) return result::fail(root.error());
  return replace_file(*root / "settings.json", json_forms::pretty(*all) + "\n");
}

void list_choices(const fs::path& home, ordered_json& entry) { list_choices(home, settings(home), entry); }

void list_choices(const fs::path& home, const Result<ordered_json>& all, ordered_json& entry) {
  const auto* id = text_of(member(entry, "id"));
  // An entry without a textual id is looked up under an empty name and still gets "llama" in its
  // list.
  const std::string model = id ? *id : std::string();
  ordered_json words = ordered_json::array();
  for (auto& word : available(home, model)) words.push_back(std::move(word));
  auto engine = saved_in(all, model);
  entry["engines"] = std::move(words);
  entry["engine"] = engine ? ordered_json(*engine) : ordered_json();
}

Result<ordered_json> load_configuration(const fs::path& home, const std::string& configuration,
                                        const std::string& model, const std::string& device_id,
                                        std::uint64_t provider_registry_id, const std::string& boot) {
  auto root = catalog::model_home(home);
  if (!root) return result::fail(root.error());
  auto store = catalog::read_json(*root / "configurations.json");
  if (!store) return result::fail(store.error());

  // The local name hides the settings() function in this body: these are the configuration's
  // settings, not those of settings.json.
  const ordered_json settings = member(member(member(*store, "configurations"), configuration), "settings");
  auto snapshot =
      configuration_snapshot::configuration_snapshot_from_store(*store, configuration, model, settings);
  if (!snapshot) return snapshot;

  // Unlike resolved(), this never falls back to the model's saved choice: a missing engine or
  // "auto" is refused.
  if (!is_text(member(settings, "engine"), "vllm"))
    return result::fail("saved configuration must explicitly select vllm");

  const auto& placement = member(settings, "gpu_placement");
  auto key = daily_context::key(placement);
  if (!key) return result::fail(key.error());
  // Only the presence of a key matters here; its value is not used further.
  if (!key->has_value()) return result::fail("saved configuration GPU placement is required");

  const auto& devices = member(placement, "devices");
  if (!devices.is_array()) return result::fail("saved GPU placement missing");
  if (devices.size() != 1)
    return result::fail("vLLM requires one R9700 placement; mixed placement is unsupported");
  const auto& device = devices[0];
  // Boot "b1" and registry id 42 give "b1:42", in decimal, unlike the hexadecimal --registry-id
  // argument. A placement saved under another boot or registry id therefore no longer matches.
  const std::string provider_epoch = boot + ":" + std::to_string(provider_registry_id);
  if (!is_text(member(device, "backend"), "hip") || !is_text(member(device, "device_id"), device_id) ||
      !is_text(member(device, "connection_epoch"), provider_epoch))
    return result::fail("saved configuration placement does not match the current R9700 provider");

  const auto& gpus = member(*snapshot, "gpus");
  // No list or an empty one means no separate GPU selection, and the placement alone decides. A
  // filled list must name the same single device.
  if (gpus.is_array() && !gpus.empty()) {
    if (gpus.size() != 1 || !is_text(member(gpus[0], "device_id"), device_id) ||
        !is_text(member(gpus[0], "backend"), "hip"))
      return result::fail("saved configuration GPU selection conflicts with execution placement");
  }

  // A missing key passes, but a key that is present must be the text "off"; null is refused too.
  if (settings.is_object() && settings.contains("speculative_mode") &&
      !is_text(settings["speculative_mode"], "off"))
    return result::fail("saved speculative configuration is not supported by this vLLM route");
  return snapshot;
}

Result<Stages> vllm_stages_with_configuration(const fs::path& home, const std::string& model,
                                              const ordered_json& route, const std::string& device_id,
                                              const std::optional<ordered_json>& snapshot) {
  // An id shorter than the prefix simply compares unequal. This and the identity check below come
  // before any hashing, so a mismatch there costs no read of the large files.
  if (device_id.compare(0, kR9700Prefix.size(), kR9700Prefix) != 0)
    return result::fail(model + ": the vLLM route is validated on the R9700 only (selected " + device_id +
                        ")");

  const auto* bundle_text = text_of(member(route, "bundle"));
  const fs::path bundle = bundle_text ? *bundle_text : std::string();
  const ordered_json deployed = lifecycle::load(bundle / "DEPLOY.json");
  // An unreadable DEPLOY.json loads as null, which equals no digest of a valid route, so it is
  // refused here as well.
  if (!json_forms::equal(member(deployed, "manifest_sha256"), member(route, "manifest_sha256")) ||
      !json_forms::equal(member(deployed, "client_sha256"), member(route, "client_sha256")))
    return result::fail(path_text(bundle) + ": installed identity differs from the vLLM route");

  const auto* hf_text = text_of(member(route, "hf_dir"));
  const std::string hf_dir = hf_text ? *hf_text : std::string();
  const auto& pins = member(route, "hf_sha256");
  if (pins.is_object()) {
    for (auto it = pins.begin(); it != pins.end(); ++it) {
      // With hf_dir "/m/hf" the key "tokenizer.json" is hashed as "/m/hf/tokenizer.json". The
      // first failure ends the check.
      auto digest = file_digest(fs::path(hf_dir) / it.key());
      if (!digest) return result::fail(digest.error());
      // Byte for byte: a pin written in upper case never matches.
      if (!is_text(it.value(), *digest))
        return result::fail(it.key() + ": HF file differs from the vLLM route");
    }
  }

  const fs::path script = bundle / kTorchScript;
  struct stat info {};
  // lstat looks at the name itself, so a link is refused even when it leads to a regular file. The
  // GGUF below is checked with stat and may be a link.
  if (::lstat(script.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return result::fail(path_text(script) + ": not a regular file");

  auto record = listed_model(home, model);
  if (!record) return result::fail(record.error());
  const auto* record_text = text_of(member(*record, "record"));
  if (!record_text) return result::fail("model record missing");
  auto root = catalog::model_home(home);
  if (!root) return result::fail(root.error());
  // Reads the configuration of the model home, not of `home`: its bundle is the base for a
  // relative record path.
  auto config = catalog::config(*root);
  if (!config) return result::fail(config.error());
  const auto* catalog_bundle = text_of(member(*config, "bundle"));
  // Bundle "/opt/b" with record "models/x.json" gives "/opt/b/models/x.json"; an absolute record
  // path is used unchanged.
  const fs::path record_file =
      fs::path(*record_text).is_absolute()
          ? fs::path(*record_text)
          : fs::path(catalog_bundle ? *catalog_bundle : std::string()) / *record_text;

  const ordered_json identity = lifecycle::load(record_file);
  // Compares the digest written in the record with the route's. The GGUF's own bytes are not
  // hashed here, unlike the HF files.
  if (!json_forms::equal(member(identity, "sha256"), member(route, "model_sha256")))
    return result::fail(model + ": catalog GGUF identity differs from the vLLM route");
  const auto* gguf = text_of(member(identity, "path"));
  struct stat gguf_info {};
  // The null test must come first, and from here on `gguf` can be dereferenced, as the second
  // stage does.
  if (!gguf || ::stat(gguf->c_str(), &gguf_info) != 0 || !S_ISREG(gguf_info.st_mode))
    return result::fail("model GGUF not found");

  const std::uint64_t max_context = natural(member(route, "max_context")).value_or(0);
  std::uint64_t context = max_context;
  // A snapshot must yield a context of its own; if it does not, the load fails instead of falling
  // back to the model's settings or the route's limit.
  if (snapshot) {
    const auto& saved_settings = member(*snapshot, "settings");
    auto resolved_context = daily_context::resolve(saved_settings, member(saved_settings, "gpu_placement"));
    if (!resolved_context) return result::fail(resolved_context.error());
    const auto tokens = natural(member(*resolved_context, "context_tokens"));
    if (!tokens) return result::fail("saved Context is invalid");
    context = *tokens;
  } else {
    auto all = settings(home);
    if (!all) return result::fail(all.error());
    // A missing or non-numeric value keeps the route's maximum as the context.
    if (const auto tokens = natural(member(member(*all, model), "context_tokens"))) context = *tokens;
  }
  // Too large a context is refused, not lowered: with a limit of 32768, a saved 8192 is used as it
  // is and 40000 fails.
  if (context > max_context)
    return result::fail(model + ": context " + std::to_string(context) +
                        " exceeds the vLLM route's validated " + std::to_string(max_context));

  const std::string script_text = script.string();
  const auto* model_id = text_of(member(route, "model_id"));
  Stages stages;
  // The script itself is the first word; spawn_for puts the interpreter before a ".py" program.
  // daily_selection_argv appends --registry-id only after checking the second word, here "serve"
  // and below "vllm".
  stages.first = {script_text, "serve"};
  // Each path is a word of its own, so spaces in it need no quoting.
  stages.second = {script_text,
                   "vllm",
                   "start",
                   "--hf-dir",
                   hf_dir,
                   "--gguf",
                   *gguf,
                   "--model-id",
                   model_id ? *model_id : std::string(),
                   "--context",
                   std::to_string(context)};
  return stages;
}

}  // namespace engines
