"""The settings, component, Metal and calibration commands of the stand-in llm tool.

  settings MODEL [--FLAG VALUE]...        settings --json | settings MODEL --json
  nodes|apis|folders|comfyui|clients [--FLAG VALUE]...
  configs save NAME --model MODEL --config JSON | rename NAME NEW | delete NAME
          | default NAME | apply NAME [--context-placement JSON]
  add-model GGUF [--FLAG VALUE]... | add-model --mlx-manifest PATH [--id ID]
  metal start MODEL [--configuration-snapshot JSON] | metal stop MODEL
  calibrate MODEL [--max-runs N] [--configuration NAME] [--show --json]

Changes go to the daily home's files: a model's settings to "settings.json",
saved configurations to "configurations.json", registered models to
"models.json", calibration results to "calibrations.json", external APIs to
"external-apis.json" (the list "apis --json" shows), model folders to
"model-folders.json" (the list "folders --json" shows), and the other settings
to "standin-settings.json" under their command word. A home written before
those two names were used keeps its "apis.json" and "folders.json": they are
read while the new file is absent, and the next change writes the new one.

A write starts from the file it changes. When that file exists but cannot be
parsed, or holds something else than the command keeps there, the write is
refused (exit 1) with one line naming the file and the position, and no file
is changed (so is one that is no regular file, too large, not JSON as the
service reads it, or holds a name twice: standin.read_file and
standin.parse_json); so is a write the disk refuses (a full disk), with the
file and the reason. A change holds a lock beside its file while it reads,
changes and writes it, and is made again on what is there when the file was
replaced meanwhile (standin.change_json): a hand edit is never lost.
Configuration ids are canonical UUIDs; an id written as 32 hex digits is read
as the same id and rewritten canonical by the next write of
"configurations.json". A new configuration name, and the name of a node, an
external API or a model folder, is refused when it would show as something else
(standin_names.py); so are an API address whose port is not 1-65535 and "/" as a
model folder. A "--port" of "clients" or
"comfyui" lies in 1024-65535 and is not in use, or it is refused. A calibration
works for the "calibrate" knob's "duration" seconds (default 0.5) and ends with
exit code 4 as soon as the file named by PIMLAX_CALIBRATION_CANCEL exists;
"--show --json" prints a result object with a "status" ("calibrated" or
"not-measured"); with the "calibrate" knob "picks" true, a calibrated result
also holds "recommendations" and "next".
"""

import json
import os
import time

import standin
import standin_names
from standin import Failure

ENTRY = "pimlax_daily"
CANCELLED = 4
JSON_FLAGS = ("--gpu-placement", "--context-placement", "--http-profile", "--config", "--configuration-snapshot")


def options(words, command):
    """ "--flag value" pairs as {"flag": value}, numbers and JSON decoded."""
    found = {}
    if len(words) % 2:
        raise Failure("%s: every option needs a value" % command, 2)
    for flag, value in zip(words[::2], words[1::2]):
        if not flag.startswith("--"):
            raise Failure("%s: unexpected argument %s" % (command, flag), 2)
        if flag in JSON_FLAGS:
            try:
                value = standin.parse_json(value)
            except ValueError:
                raise Failure("%s: %s needs JSON" % (command, flag), 2)
        elif value.lstrip("-").isdigit():
            value = int(value)
        found[flag[2:].replace("-", "_")] = value
    return found


# The lists' files, and the names a home written before them holds the lists under.
FOLDERS_FILE, OLD_FOLDERS_FILE = "model-folders.json", "folders.json"
APIS_FILE, OLD_APIS_FILE = "external-apis.json", "apis.json"


def home_file(name):
    return os.path.join(standin.daily_home(), name)


def list_file(name, old_name):
    """Where a list is read from: its file, else the file of its old name while only that exists."""
    path = home_file(name)
    if not os.path.lexists(path) and os.path.lexists(home_file(old_name)):
        return home_file(old_name)
    return path


def load_object(name, default):
    value = standin.load_json(home_file(name), default)
    return value if isinstance(value, dict) else default


def load_for_write(name, default, shape=dict):
    return standin.load_for_write(home_file(name), default, shape)


canonical_id = standin.canonical_id


def canonical_ids(saved):
    """The saved configurations with their ids canonical (a shallow copy where one changes)."""
    shown = {}
    for name, record in saved.items():
        if isinstance(record, dict) and "id" in record and canonical_id(record["id"]) != record["id"]:
            record = dict(record, id=canonical_id(record["id"]))
        shown[name] = record
    return shown


def begin(word):
    """The run's knobs: delay, printed texts and failures on purpose."""
    k = standin.knobs(standin.daily_home(), ENTRY, word)
    standin.apply_knobs(k)
    return k


def settings(words, registry):
    if words[-1:] == ["--json"]:
        # What the file holds and JSON does not (NaN) is refused, never printed as it stands.
        store = standin.load_for_read(home_file("settings.json"), {})
        begin("settings")
        shown = store.get(words[0], {}) if len(words) == 2 else store
        print(json.dumps(shown, indent=2), flush=True)
        return 0
    if not words or words[0].startswith("-"):
        raise Failure("usage: settings MODEL --FLAG VALUE...", 2)
    model, changes = words[0], options(words[1:], "settings")
    if not changes:
        raise Failure("settings: no setting given", 2)
    begin("settings")

    def change(store):
        entry = standin.member_for_write(home_file("settings.json"), store, model, {})
        entry.update(changes)
        store[model] = entry
        return store

    standin.change_json(home_file("settings.json"), {}, change)
    print("settings of %s: %s" % (model, ", ".join(sorted(changes))), flush=True)
    return 0


PORTS = (1024, 65535)
# The port each reads as while none is written (standin_reads.py).
DEFAULT_PORTS = {"clients": 8080, "comfyui": 8188}


def port_in_use(port):
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def check_port(word, changes, current):
    port = changes.get("port")
    if "port" not in changes:
        return
    if not isinstance(port, int) or not PORTS[0] <= port <= PORTS[1]:
        raise Failure("%s: port %s is outside %d-%d" % (word, port, PORTS[0], PORTS[1]), 2)
    if port != current.get("port", DEFAULT_PORTS[word]) and port_in_use(port):
        raise Failure("%s: port %d is in use" % (word, port))


def check_address(address):
    """HOST:PORT, the port a number 1-65535 (an address without one is left to the connection)."""
    host, colon, port = address.rpartition(":")
    if not colon or address.endswith("]"):
        return
    if not port.isascii() or not port.isdigit() or not 1 <= int(port) <= 65535:
        raise Failure("apis: the port of %s is not a number 1-65535" % address, 2)


def apis(words, registry):
    """--add NAME --address HOST:PORT | --check NAME | --remove NAME, on the list of "external-apis.json"."""
    changes = options(words, "apis")
    begin("apis")
    source = list_file(APIS_FILE, OLD_APIS_FILE)
    if set(changes) not in ({"add", "address"}, {"check"}, {"remove"}):
        raise Failure("usage: apis --add NAME --address HOST:PORT | --check NAME | --remove NAME", 2)
    if "add" in changes:
        check_label("apis", str(changes["add"]), "name")
        check_address(str(changes["address"]))
    checked = []

    def change(listed):
        listed = standin.entries_for_write(source, listed)
        names = [e.get("name") for e in listed]
        if "add" in changes:
            if changes["add"] in names:
                raise Failure("apis: %s is already registered" % changes["add"])
            listed.append({"name": str(changes["add"]), "address": str(changes["address"]), "models": []})
            return listed
        name = changes.get("check", changes.get("remove"))
        if name not in names:
            raise Failure("apis: no external API %s" % name)
        if "check" in changes:
            checked.append("%s: http://%s/v1" % (name, listed[names.index(name)].get("address")))
            return None
        del listed[names.index(name)]
        return listed

    standin.change_json(home_file(APIS_FILE), [], change, list, source)
    if checked:
        print(checked[-1], flush=True)
        return 0
    print("apis: %s" % json.dumps(changes, sort_keys=True), flush=True)
    return 0


def default_folders():
    """The list "folders --json" gives until one is written: the home's own "models" folder."""
    path = os.path.join(standin.daily_home(), "models")
    return [{"name": "models", "path": path, "enabled": True, "preset": True}]


def folders(words, registry):
    """--add PATH [--name NAME] | --enable NAME | --disable NAME | --remove NAME, on "model-folders.json",
    the list that "folders --json" reads. Whether a folder exists is not kept: it is seen at each read."""
    changes = options(words, "folders")
    begin("folders")
    source = list_file(FOLDERS_FILE, OLD_FOLDERS_FILE)
    adding = set(changes) in ({"add"}, {"add", "name"})
    if not adding and set(changes) not in ({"enable"}, {"disable"}, {"remove"}):
        raise Failure("usage: folders --add PATH [--name NAME] | --enable NAME | --disable NAME | --remove NAME", 2)
    if adding:
        folder = os.path.abspath(os.path.expanduser(str(changes["add"])))
        if folder == "/":
            raise Failure("folders: / is the root of the file system, not a model folder", 2)
        name = str(changes.get("name") or os.path.basename(folder.rstrip("/")) or folder)
        check_label("folders", name, "model folder's name")
    else:
        name = str(next(iter(changes.values())))

    def change(listed):
        listed = standin.entries_for_write(source, listed)
        names = [e.get("name") for e in listed]
        if adding:
            if name in names:
                raise Failure("folders: %s is already registered" % name)
            if folder in [e.get("path") for e in listed]:
                raise Failure("folders: %s is already registered" % folder)
            listed.append({"name": name, "path": folder, "enabled": True, "preset": False})
        elif name not in names:
            raise Failure("folders: no model folder %s" % name)
        elif "remove" in changes:
            del listed[names.index(name)]
        else:
            listed[names.index(name)]["enabled"] = "enable" in changes
        return listed

    standin.change_json(home_file(FOLDERS_FILE), default_folders(), change, list, source)
    print("folders: %s" % json.dumps(changes, sort_keys=True), flush=True)
    return 0


def other_settings(word):
    def command(words, registry):
        changes = options(words, word)
        begin(word)
        if word == "nodes" and "add" in changes:
            check_label(word, str(changes["add"]), "node name")

        def change(store):
            entry = standin.member_for_write(home_file("standin-settings.json"), store, word, {})
            if word in ("clients", "comfyui"):
                check_port(word, changes, entry)
            entry.update(changes)
            store[word] = entry
            return store

        standin.change_json(home_file("standin-settings.json"), {}, change)
        print("%s: %s" % (word, json.dumps(changes, sort_keys=True)), flush=True)
        return 0
    return command


def check_new_name(command, name, saved, renamed=None):
    """Refuses a configuration name that breaks the rule, or that shows as another saved one."""
    fault = standin_names.configuration_fault(name)
    if fault:
        raise Failure("%s: %s" % (command, fault), 2)
    same = standin_names.same_shown(name, saved, besides=renamed)
    if same is not None and same != name:
        raise Failure("%s: configuration %s is saved as %s, the same name in another Unicode form; choose "
                      "another name" % (command, standin_names.escaped(name), standin_names.escaped(same)))


def check_label(command, name, what):
    fault = standin_names.shown_fault(name, what)
    if fault:
        raise Failure("%s: %s" % (command, fault), 2)


def configs(words, registry):
    action, rest = (words[0], words[1:]) if words else (None, [])
    if not rest:
        raise Failure("usage: configs save|rename|delete|default|apply NAME ...", 2)
    name, rest = rest[0], rest[1:]
    begin("configs")
    path = home_file("configurations.json")
    if action == "save":
        opts = options(rest, "configs save")
        if not isinstance(opts.get("model"), str) or not isinstance(opts.get("config"), dict):
            raise Failure("configs save: --model and --config are required", 2)

    def change(store):
        saved = canonical_ids(standin.member_for_write(path, store, "configurations", {}))
        store["configurations"] = saved
        if action == "save":
            if name not in saved:
                check_new_name("configs save", name, saved)
            record = dict(opts["config"])
            record["model"] = opts["model"]
            # The id is the tool's own and stable: a name saved over keeps its id, a new name gets one.
            kept = saved.get(name)
            kept = kept.get("id") if isinstance(kept, dict) else None
            # Imported here: uuid costs every run a sixth of its start, and only a new
            # configuration needs it.
            import uuid

            record["id"] = kept if isinstance(kept, str) else str(uuid.uuid4())
            saved[name] = record
        elif name not in saved:
            raise Failure("configs %s: no configuration %s" % (action, name))
        elif action == "rename" and len(rest) == 1 and rest[0] != name and rest[0] in saved:
            # Never over another saved configuration: its settings would be lost.
            raise Failure("configs rename: configuration %s already exists; %s was not renamed" % (rest[0], name))
        elif action == "rename" and len(rest) == 1:
            if rest[0] != name:
                check_new_name("configs rename", rest[0], saved, name)
            saved[rest[0]] = saved.pop(name)
        elif action == "delete" and not rest:
            del saved[name]
        elif action == "default" and not rest:
            store["default"] = name
        elif action == "apply":
            record = saved[name]
            applied = dict(record.get("settings") or {})
            applied.update(options(rest, "configs apply"))

            def apply(settings_store):
                settings_store[record.get("model")] = applied
                return settings_store

            # Under the configurations' lock, so that the record applied is the one saved now.
            standin.change_json(home_file("settings.json"), {}, apply)
        else:
            raise Failure("configs: unexpected arguments", 2)
        return store

    standin.change_json(path, {"schema": 1, "configurations": {}}, change)
    print("configuration %s: %s" % (name, action), flush=True)
    return 0


PLAIN = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._:")


def model_id(stem):
    """The id an unregistered file is offered under: its stem when the service takes that as a
    plain name, else the stem's plain parts and a short digest of the whole stem, so that files
    named in other scripts get ids of their own (their names stay their titles)."""
    if stem and len(stem.encode()) <= 255 and not stem.startswith("-") and set(stem) <= PLAIN:
        return stem
    import hashlib
    kept = "".join(c if c in PLAIN else "-" for c in stem)
    kept = "-".join(part for part in kept.split("-") if part)[:200].lstrip(".:_")
    digest = hashlib.sha256(stem.encode("utf-8", "surrogateescape")).hexdigest()[:8]
    return (kept + "-" if kept else "model-") + digest


def add_model(words, registry):
    # The application always passes a file's profile text: empty means none.
    for i in range(len(words) - 1):
        if words[i] == "--http-profile" and words[i + 1] == "":
            words = words[:i] + words[i + 2:]
            break
    mlx = words[:1] == ["--mlx-manifest"]
    if mlx:
        if len(words) < 2:
            raise Failure("usage: add-model --mlx-manifest PATH [--id ID]", 2)
        source, opts = words[1], options(words[2:], "add-model")
    elif words and not words[0].startswith("-"):
        source, opts = words[0], options(words[1:], "add-model")
    else:
        raise Failure("usage: add-model GGUF [--FLAG VALUE]...", 2)
    begin("add-model")
    model = opts.get("id") or model_id(os.path.splitext(os.path.basename(source))[0])
    entry = {"backend": "metal" if mlx else "hip", "source": source}
    entry.update({k: v for k, v in opts.items() if k != "id"})

    def change(store):
        store["models"] = standin.member_for_write(home_file("models.json"), store, "models", {})
        store["models"][model] = entry
        return store

    standin.change_json(home_file("models.json"), {"schema": 1, "models": {}}, change)
    print("registered %s" % model, flush=True)
    return 0


def metal(words, registry):
    if words[:1] == ["start"] and len(words) in (2, 4):
        options = {}
        if len(words) == 4:
            if words[2] != "--configuration-snapshot":
                raise Failure("usage: metal start MODEL [--configuration-snapshot JSON]", 2)
            try:
                snapshot = json.loads(words[3])
            except ValueError:
                raise Failure("metal start: --configuration-snapshot needs JSON", 2)
            if isinstance(snapshot, dict) and isinstance(snapshot.get("name"), str):
                options["configuration"] = snapshot["name"]
        standin.serve(ENTRY, "metal", words[1], registry, options)
        return 0
    if words[:1] == ["stop"] and len(words) == 2:
        standin.stop(ENTRY, "metal", registry)
        return 0
    raise Failure("usage: metal start|stop MODEL", 2)


def show_calibration(model, configuration, results):
    """The result object the application decodes: a "status" always, and the
    measurement only when it answers for the configuration asked about."""
    k = begin("calibrate")
    result = results.get(model)
    if isinstance(result, dict) and result.get("configuration") == configuration:
        shown = dict(result, status="calibrated", supported=True, can_measure=True, can_adopt=True)
        if k.get("picks"):
            # A run's picks and the context sizes it would measure next; only
            # on request, as the service's kept transcripts show a result without them.
            pick = {"amd_layers": 40, "decode_tps": 42.5, "mac_bytes": 2147483648, "amd_bytes": 17179869184,
                    "objective": "decode", "objective_value": 42.5}
            shown["recommendations"] = {"balanced": pick, "fastest": dict(pick, amd_layers=48, decode_tps=47.0,
                                                                          objective_value=47.0)}
            shown["next"] = [16384, 32768]
    else:
        shown = {"status": "not-measured", "model": model, "configuration": configuration,
                 "supported": True, "can_measure": True, "can_adopt": False}
    print(json.dumps(shown, indent=2), flush=True)
    return 0


def calibrate(words, registry):
    if not words or words[0].startswith("-"):
        raise Failure("usage: calibrate MODEL [--max-runs N] [--configuration NAME]", 2)
    model, rest = words[0], words[1:]
    show = rest[-2:] == ["--show", "--json"]
    opts = options(rest[:-2] if show else rest, "calibrate")
    if show:
        return show_calibration(model, opts.get("configuration"), load_object("calibrations.json", {}))
    # Refused before the work when the results cannot be kept; written at its end to what is there then.
    load_for_write("calibrations.json", {})
    home = standin.daily_home()
    k = standin.knobs(home, ENTRY, "calibrate")
    cancel = os.environ.get("PIMLAX_CALIBRATION_CANCEL")
    with standin.OpLock(standin.lane_home(home, registry), "calibrate"):
        standin.apply_knobs({key: v for key, v in k.items() if key != "exit"})
        print("calibrating %s" % model, flush=True)
        deadline = time.monotonic() + float(k.get("duration", 0.5))
        while True:
            if cancel and os.path.exists(cancel):
                print("calibration of %s cancelled" % model, flush=True)
                return CANCELLED
            if time.monotonic() >= deadline:
                break
            time.sleep(0.05)
        standin.apply_knobs({"exit": k.get("exit")})
        result = {"model": model, "runs": opts.get("max_runs", 1), "configuration": opts.get("configuration"),
                  "calibrated_at": standin.now_text()}
        standin.change_json(home_file("calibrations.json"), {}, lambda results: dict(results, **{model: result}))
    print("calibrated %s" % model, flush=True)
    return 0


COMMANDS = {"settings": settings, "configs": configs, "add-model": add_model, "calibrate": calibrate,
            "metal": metal, "apis": apis, "folders": folders}
for _word in ("nodes", "comfyui", "clients"):
    COMMANDS[_word] = other_settings(_word)
