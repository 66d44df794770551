"""The application's read commands of the stand-in llm tool.

  clients --json          the local API's client settings
  folders --json          the model folders (a list)
  apis --json             the external APIs (a list)
  comfyui [WORDS] --json  the ComfyUI status (one line)
  configs --json          the saved configurations (one line)
  models                  the model list, one JSON line per model
  gpus --json             noise lines, then the GPU inventory as one JSON line
  plan --gguf PATH [--name NAME] --json   the plan of an unregistered file
  doctor                  the checks, as text

Answers come from the daily home: "model-folders.json", "external-apis.json"
(else their old names "folders.json" and "apis.json") and "gpus.json" (a list
of GPU records) replace the built-in answers when present (a folders, APIs or
configurations file that is there but cannot be read as its list is refused:
exit 1, one line naming it; so is one that is no regular file, is larger than
8 MiB, holds NaN, Infinity or a number beyond a double, or a name twice in one
object); a folder's "exists" is seen at each read; written
settings ("standin-settings.json") show through in "clients" and "comfyui".
Every command takes the knobs of its word.
"""

import json
import os

import standin
import standin_machine
import standin_writes
from standin import Failure

# The GPU of a machine that shows none (the tests' homes without a fake machine).
DEFAULT_GPU = {"device_id": "pci:1002:7551:03", "backend": "hip", "connection_epoch": "1",
               "name": "R9700", "memory_kind": "VRAM", "support": "supported",
               "memory_bytes": 34359738368, "transport": "thunderbolt", "thunderbolt_generation": 4}
# Layers of a model whose record names none.
DEFAULT_LAYERS = 32


def written(word):
    entry = standin_writes.load_object("standin-settings.json", {}).get(word)
    return entry if isinstance(entry, dict) else {}


def listed(name, default):
    value = standin.load_json(standin_writes.home_file(name))
    return value if isinstance(value, list) else default


def show(doc):
    """One line: the store's readers take the last line of some of these outputs."""
    print(json.dumps(doc, sort_keys=True), flush=True)
    return 0


def clients(words, registry):
    standin_writes.begin("clients")
    settings = written("clients")
    port = settings.get("port") if isinstance(settings.get("port"), int) else 8080
    model = settings.get("model") if isinstance(settings.get("model"), str) else "zunor"
    base = "http://127.0.0.1:%d/v1" % port
    return show({"base_url": base, "port": port, "model": model,
                 "note": settings.get("note") if isinstance(settings.get("note"), str) else "",
                 "opencode": {"provider": {"pimlax": {"options": {"baseURL": base}, "models": {model: {}}}}},
                 "env": {"OPENAI_BASE_URL": base, "OPENAI_API_KEY": "pimlax"},
                 "hermes": {"file": "~/.hermes/config.yaml",
                            "yaml": "providers:\n  pimlax:\n    base_url: %s\n" % base}})


def records(name, old_name, default):
    """A list of records for a read: `default` without the file; one that cannot be read, or holds
    anything but a list of records, is refused in one line (exit 1) rather than shown as the
    defaults or as no entries while the user's entries are in it."""
    path = standin_writes.list_file(name, old_name)
    shown = standin.load_for_read(path, None, list)
    if shown is None:
        return default
    for i, entry in enumerate(shown):
        standin.require(path, entry, dict, "[%d]" % i, "")
    return shown


def folders(words, registry):
    standin_writes.begin("folders")
    shown = records(standin_writes.FOLDERS_FILE, standin_writes.OLD_FOLDERS_FILE, standin_writes.default_folders())
    # A folder may be created or removed at any time after it was added.
    return show([dict(f, exists=isinstance(f.get("path"), str) and os.path.isdir(f["path"])) for f in shown])


def apis(words, registry):
    standin_writes.begin("apis")
    return show(records(standin_writes.APIS_FILE, standin_writes.OLD_APIS_FILE, []))


def comfyui(words, registry):
    standin_writes.begin("comfyui")
    settings = written("comfyui")
    port = settings.get("port") if isinstance(settings.get("port"), int) else 8188
    session = standin.read_session(standin.lane_home(standin.daily_home(), registry), "torch")
    running = isinstance(session.get("comfy"), dict) and standin.alive(session["comfy"].get("owner_pid"))
    root = standin.bundle_root()
    return show({"server": {"url": "http://127.0.0.1:%d" % port, "port": port, "running": running,
                            "launcher": "torch"},
                 "installs": [{"name": "bundled", "custom_nodes": os.path.join(root, "comfyui", "custom_nodes"),
                               "node": "pimlax", "version": "0.3.40", "target": None, "dedicated": False}],
                 "min_version": "0.3.0", "takeover": "everywhere", "sd_bundle": root})


def configs(words, registry):
    standin_writes.begin("configs")
    path = standin_writes.home_file("configurations.json")
    # A file that is there but cannot be read is not an empty list: the caller is told where it breaks.
    store = standin.load_for_read(path, {})
    saved = standin.require(path, store.get("configurations", {}), dict, '"configurations"', "")
    for name, record in saved.items():
        standin.require(path, record, dict, '"configurations" %s' % json.dumps(name, ensure_ascii=False), "")
    saved = standin_writes.canonical_ids(saved)
    defaults = dict(store.get("defaults")) if isinstance(store.get("defaults"), dict) else {}
    # "configs default NAME" records the name alone: it is the default of its model.
    name = store.get("default")
    if isinstance(name, str) and isinstance(saved.get(name), dict) and isinstance(saved[name].get("model"), str):
        defaults[saved[name]["model"]] = name
    return show({"schema": 1, "configurations": saved, "defaults": defaults})


def registered_models():
    """Every registered model with its record: the bundle's list, then the home's."""
    found = {}
    for path in (os.path.join(standin.bundle_root(), "native-hip", "pimlax-models.json"),
                 standin_writes.home_file("models.json")):
        value = standin.load_json(path, {})
        entries = value.get("models") if isinstance(value, dict) else None
        if isinstance(entries, dict):
            for model, record in entries.items():
                found[model] = record if isinstance(record, dict) else {}
    return found


def models(words, registry):
    if words:
        raise Failure("usage: models", 2)
    standin_writes.begin("models")
    for model, record in sorted(registered_models().items()):
        line = {"id": model, "registered": True, "servable": True, "supported": True,
                "backend": record.get("backend") if isinstance(record.get("backend"), str) else "hip"}
        for key in ("arch", "quant", "gguf", "bytes"):
            if key in record:
                line[key] = record[key]
        print(json.dumps(line, sort_keys=True), flush=True)
    return 0


def gpus(words, registry):
    if words != ["--json"]:
        raise Failure("usage: gpus --json", 2)
    standin_writes.begin("gpus")
    # The real tool's probes talk before the answer; readers take the last line.
    print("probing GPUs ...", flush=True)
    print("ggml_hip: found 1 device", flush=True)
    nodes = written("nodes")
    node_states = []
    if isinstance(nodes.get("add"), str) and isinstance(nodes.get("address"), str):
        node_states.append({"name": nodes["add"], "address": nodes["address"], "state": "offline"})
    return show({"devices": home_gpus(), "nodes": node_states})


def home_gpus():
    """The GPUs of the home: "gpus.json" when present, else the machine's, else the one R9700."""
    written_list = listed("gpus.json", None)
    if written_list is not None:
        return written_list
    return standin_machine.gpus() or [DEFAULT_GPU]


def plan_document(model, registered, settings, backend="hip", layers=DEFAULT_LAYERS):
    """A whole-model plan against the home's GPUs, as the application's plan reader decodes it:
    the settings over a default token limit, the inventory, and one fitting Context."""
    layers = layers if isinstance(layers, int) and not isinstance(layers, bool) and layers > 0 else DEFAULT_LAYERS
    return {"model": model, "registered": registered, "split": False, "backend": backend, "layers": layers,
            "amd_bytes": 4 << 30, "amd_budget": 30 << 30, "contexts": [{"tokens": 32768, "fits": True}],
            "gpu_inventory": {"devices": home_gpus(), "total_layers": layers, "executable": True},
            "settings": dict({"default_max_tokens": 4096}, **settings)}


def plan_gguf(words, registry):
    """The plan of a file that is not registered: its name, or an id from the file's stem."""
    opts = standin_writes.options(words[:-1], "plan")
    if words[-1:] != ["--json"] or not isinstance(opts.get("gguf"), str) or set(opts) - {"gguf", "name"}:
        raise Failure("usage: plan --gguf PATH [--name NAME] --json", 2)
    standin_writes.begin("plan")
    path = opts["gguf"]
    name = str(opts["name"]) if "name" in opts else None
    stem = os.path.splitext(os.path.basename(path))[0]
    doc = plan_document(name or standin_writes.model_id(stem), False, {})
    doc.update({"gguf": path, "exists": os.path.isfile(path)})
    return show(doc)


def doctor(words, registry):
    if words:
        raise Failure("usage: doctor", 2)
    home = standin.daily_home()
    standin_writes.begin("doctor")
    print("daily home: %s" % home, flush=True)
    print("bundle: %s" % standin.bundle_root(), flush=True)
    print("models: %d registered" % len(registered_models()), flush=True)
    print("doctor: no problems found", flush=True)
    return 0


# The write words whose lone "--json" (after any words for comfyui) reads instead.
READS = {"clients": clients, "folders": folders, "apis": apis, "comfyui": comfyui, "configs": configs}
COMMANDS = {"models": models, "gpus": gpus, "doctor": doctor}


def reader(command, words):
    """The read command of a write word, or None when the words write."""
    if command in ("clients", "folders", "apis", "configs") and words == ["--json"]:
        return READS[command]
    if command == "comfyui" and words[-1:] == ["--json"] and not any(w.startswith("--") for w in words[:-1]):
        return READS[command]
    return None
