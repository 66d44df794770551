"""Stand-in of the runtime's command-line tool, lane "llm".

  pimlax_daily.py [--registry-id ID] serve MODEL [--configuration ID]
                  [--common-api | --shared-api] [--after-gpu-power-cycle DIR | --psu-reattach]
  pimlax_daily.py [--registry-id ID] stop
  pimlax_daily.py [--registry-id ID] status --json
  pimlax_daily.py [--registry-id ID] metal status --json
  pimlax_daily.py [--registry-id ID] plan MODEL [--context-tokens N] [--amd-layers N]
                  [--speculative-mode MODE] [--gpu-placement JSON] --json
  pimlax_daily.py init-metal --bundle BUNDLE   (the home is PIMLAX_DAILY_HOME)
  pimlax_daily.py [--registry-id ID] clients|folders|apis|configs --json | comfyui [WORDS] --json
                  | models | gpus --json | plan --gguf PATH [--name NAME] --json | doctor
                  (see standin_reads.py)
  pimlax_daily.py [--registry-id ID] settings|nodes|apis|folders|comfyui|clients|configs
                  |add-model|metal start|metal stop|calibrate ...   (see standin_writes.py)
"""

import os
import sys
import time

import standin
import standin_reads
import standin_writes
from standin import Failure

ENTRY = "pimlax_daily"
# Health words the Metal-only status may use; a native home has its own set.
METAL_HEALTH = ("busy", "healthy", "stopped", "loading", "unknown", "recovery-required")


def serve(words, registry):
    if not words or words[0].startswith("-"):
        raise Failure("usage: serve MODEL [--configuration ID] [--common-api]", 2)
    model, options, rest = words[0], {}, words[1:]
    while rest:
        word = rest.pop(0)
        if word == "--configuration" and rest:
            options["configuration"] = rest.pop(0)
        elif word in ("--common-api", "--shared-api"):
            options["shared_api"] = True
        elif word == "--after-gpu-power-cycle" and rest:
            options["after_gpu_power_cycle"] = rest.pop(0)
        elif word == "--psu-reattach":
            options["psu_reattach"] = True
        else:
            raise Failure("serve: unexpected argument %s" % word, 2)
    standin.serve(ENTRY, "llm", model, registry, options)


def owner_of(active):
    pid = active.get("owner_pid")
    return {"state": "ready" if standin.alive(pid) else "gone", "pid": pid}


def status_document(home, registry):
    """The status object and the exit code: 3 when it reports a failure."""
    config = standin.load_json(os.path.join(home, "config.json"), {})
    metal_only = isinstance(config, dict) and config.get("execution_mode") == "metal-only"
    scope = standin.lane_home(home, registry)
    operation = standin.held_operation(scope)
    session = standin.read_session(scope, "metal" if metal_only else "llm")
    active = session.get("active") if isinstance(session.get("active"), dict) else None
    last_error = session.get("last_error") if isinstance(session.get("last_error"), str) else None
    problems = []

    if operation:
        health = {"serve": "loading", "stop": "stopping"}.get(operation, "busy")
    elif last_error:
        health = "RECOVERY REQUIRED"
        problems.append(last_error)
    elif active and not standin.alive(active.get("owner_pid")):
        health = "degraded"
        problems.append("active session broker unreachable")
    elif active:
        health = "healthy"
    else:
        health = "stopped"

    doc = {"health": health, "execution_mode": "metal-only" if metal_only else "native",
           "backend": "metal" if metal_only else "hip", "problems": problems, "host": os.uname().nodename}
    if operation:
        doc["operation"] = operation
    if active:
        doc["model"] = active.get("model")
        doc["api"] = active.get("url")
    if last_error:
        doc["last_error"] = last_error
    if isinstance(session.get("last_unloaded"), dict):
        doc["last_unload"] = session["last_unloaded"]
    if operation == "serve":
        doc["load"] = load_progress(scope)
    if active and isinstance(active.get("model"), str):
        doc.update(model_state(active))
    if metal_only:
        # The Metal server has no broker: the owner stays null and the health
        # words are the Metal set.
        doc["owner"] = None
        doc["metal"] = {"state": "running" if active else "stopped",
                        "model": active.get("model") if active else None,
                        "api": active.get("url") if active else None}
        doc["health"] = {"RECOVERY REQUIRED": "recovery-required", "degraded": "recovery-required",
                         "stopping": "busy"}.get(health, health)
    else:
        doc["registry_id"] = standin.registry_text(registry)
        doc["owner"] = owner_of(active) if active else None
        egpu = next((g for g in standin_reads.home_gpus() if isinstance(g, dict) and g.get("backend") == "hip"
                     and isinstance(g.get("device_id"), str) and g["device_id"].startswith("pci:")), None)
        if egpu:
            # The external GPU the tool drives, by its PCI identity.
            doc["egpu"] = {"pci": egpu["device_id"][len("pci:"):], "name": egpu.get("name")}
    return doc


def load_progress(scope):
    """The "load" object of a load in flight: its model comes from op.lock."""
    words = standin.held_words(scope) or []
    progress = {"stage": "loading"}
    if len(words) > 2:
        progress["model"] = words[2]
    try:
        progress["elapsed_s"] = max(0.0, time.time() - os.stat(os.path.join(scope, "op.lock")).st_mtime)
    except OSError:
        pass
    return progress


def model_state(active):
    """Limits, placement and settings of the loaded model, from its stored
    settings, and the named configuration it was loaded with."""
    model = active["model"]
    stored = standin_writes.load_object("settings.json", {}).get(model)
    stored = stored if isinstance(stored, dict) else {}

    def number(key, default):
        value = stored.get(key)
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        return value if ok else default

    amd_layers = number("amd_layers", 0)
    max_tokens = number("max_tokens", 4096)
    settings = {"amd_layers": amd_layers, "amd_layers_min": 0, "amd_layers_max": 48,
                "default_max_tokens": max_tokens}
    for key in ("power_w", "effective_power_w"):
        if number(key, None) is not None:
            settings[key] = stored[key]
    for key in ("speculative_mode", "draft_device"):
        if isinstance(stored.get(key), str):
            settings[key] = stored[key]
    state = {"limits": {"context_tokens": number("context_tokens", 8192), "max_tokens": max_tokens},
             "placement": {"amd_layers": amd_layers, "validated": True}, "settings": settings}
    named = active.get("configuration")
    if isinstance(named, dict) and isinstance(named.get("name"), str):
        saved = standin_writes.load_object("configurations.json", {}).get("configurations")
        saved = standin_writes.canonical_ids(saved) if isinstance(saved, dict) else {}
        if isinstance(named.get("id"), str):
            named = dict(named, id=standin.canonical_id(named["id"]))
        # Found by its id where it has one, under the name it has now; else by the name it was loaded by.
        name = named["name"]
        if isinstance(named.get("id"), str):
            name = next((n for n, r in saved.items() if isinstance(r, dict) and r.get("id") == named["id"]), name)
        record = saved.get(name)
        record = record if isinstance(record, dict) else {}
        if isinstance(named.get("id"), str) and record.get("id") != named["id"]:
            record = {"id": named["id"]}  # deleted since: the id still names what runs
        gpus = record.get("gpus") if isinstance(record.get("gpus"), list) else []
        loaded = {"name": name, "model": model,
                  "gpus": [g for g in gpus if isinstance(g, dict) and all(
                      isinstance(g.get(k), str) for k in ("device_id", "backend", "name"))]}
        if isinstance(record.get("id"), str):
            loaded["id"] = record["id"]
        inner = record.get("settings") if isinstance(record.get("settings"), dict) else {}
        if isinstance(inner.get("context_tokens"), int) and not isinstance(inner.get("context_tokens"), bool):
            loaded["context_tokens"] = inner["context_tokens"]
        state["loaded_configuration"] = loaded
    return state


def status(words, registry):
    if words != ["--json"]:
        raise Failure("usage: status --json", 2)
    home = standin.daily_home()
    k = standin.knobs(home, ENTRY, "status")
    code = k.pop("exit", None)
    if "output" in k and code is not None:
        k["exit"] = code  # a scripted output ends with the scripted code
    standin.apply_knobs(k)
    doc = status_document(home, registry)
    if "health" in k:
        doc["health"] = k["health"]
    if "problems" in k:
        doc["problems"] = k["problems"]
    if code is None:
        failed = doc["problems"] and doc["health"] not in ("healthy", "stopped")
        code = 3 if failed else 0
    if code not in (0, 3):
        raise Failure("stand-in: status failing on purpose with exit code %d" % code, code)
    print(standin.json.dumps(doc, indent=2), flush=True)
    return code


def metal(words, registry):
    """The Metal server's own state, read from the scope's Metal session."""
    if words != ["status", "--json"]:
        raise Failure("usage: metal status --json", 2)
    home = standin.daily_home()
    standin.apply_knobs(standin.knobs(home, ENTRY, "metal"))
    session = standin.read_session(standin.lane_home(home, registry), "metal")
    active = session.get("active") if isinstance(session.get("active"), dict) else None
    doc = {"state": "running" if active else "stopped",
           "model": active.get("model") if active else None,
           "api": active.get("url") if active else None}
    print(standin.json.dumps(doc, indent=2), flush=True)
    return 0


def plan(words, registry):
    """The placement plan of one model: its stored settings with the asked-for
    values laid over them. A model in neither the bundle's nor the home's list
    is answered with "registered" false, which the service refuses."""
    if len(words) < 2 or words[0].startswith("-") or words[-1] != "--json":
        raise Failure("usage: plan MODEL [--FLAG VALUE]... --json", 2)
    model, asked = words[0], standin_writes.options(words[1:-1], "plan")
    home = standin.daily_home()
    standin.apply_knobs(standin.knobs(home, ENTRY, "plan"))
    record = standin_reads.registered_models().get(model)
    registered = record is not None
    stored = standin_writes.load_object("settings.json", {}).get(model)
    settings = dict(stored) if isinstance(stored, dict) and registered else {}
    settings.update(asked)
    backend = record.get("backend") if registered and isinstance(record.get("backend"), str) else "hip"
    doc = standin_reads.plan_document(model, registered, settings, backend,
                                      record.get("layers") if registered else None)
    print(standin.json.dumps(doc, indent=2), flush=True)
    return 0


def init_metal(words):
    """Makes PIMLAX_DAILY_HOME a Mac-GPU-only home of the given bundle, as make-home --metal-only does."""
    if len(words) != 2 or words[0] != "--bundle" or not words[1]:
        raise Failure("usage: init-metal --bundle BUNDLE", 2)
    home = os.path.abspath(standin.daily_home())
    # Like the real tool, the home's folder exists before anything can fail.
    standin.make_private_dirs(home)
    standin.apply_knobs(standin.knobs(home, ENTRY, "init-metal"))
    bundle = os.path.abspath(words[1])
    if not os.path.isfile(os.path.join(bundle, "native-hip", "pimlax_daily.py")):
        raise Failure("init-metal: %s has no native-hip/pimlax_daily.py" % bundle)
    python = sys.executable
    # A home's files that exist are the user's: none is replaced while one of them cannot be read.
    for name in ("config.json", "models.json", "sd-config.json", "torch-config.json"):
        standin.load_for_write(os.path.join(home, name), {})
    standin.write_json(os.path.join(home, "config.json"),
                       {"schema": 1, "bundle": bundle, "execution_mode": "metal-only", "python": python})
    standin.write_json(os.path.join(home, "models.json"),
                       {"schema": 1, "models": {"metal-demo": {"backend": "metal"}}})
    standin.write_json(os.path.join(home, "sd-config.json"),
                       {"schema": 1, "bundle": bundle, "python": python, "model": None, "vae": None,
                        "speed": "quality"})
    standin.write_json(os.path.join(home, "torch-config.json"), {"bundle": bundle, "python": python})
    print("initialised Mac-GPU-only home %s" % home, flush=True)
    return 0


def main(argv):
    words, registry = standin.take_registry(argv)
    if not words:
        raise Failure("usage: pimlax_daily.py serve|stop|status", 2)
    command, rest = words[0], words[1:]
    if command == "serve":
        return serve(rest, registry)
    if command == "stop":
        if rest:
            raise Failure("usage: stop", 2)
        return standin.stop(ENTRY, "llm", registry)
    if command == "status":
        return status(rest, registry)
    if command == "metal" and rest[:1] == ["status"]:
        return metal(rest, registry)
    if command == "plan" and rest[:1] == ["--gguf"]:
        return standin_reads.plan_gguf(rest, registry)
    if command == "plan":
        return plan(rest, registry)
    if command == "init-metal":
        return init_metal(rest)
    read = standin_reads.reader(command, rest)
    if read:
        return read(rest, registry)
    if command in standin_reads.COMMANDS:
        return standin_reads.COMMANDS[command](rest, registry)
    if command in standin_writes.COMMANDS:
        return standin_writes.COMMANDS[command](rest, registry)
    raise Failure("unknown command %s" % command, 2)


if __name__ == "__main__":
    standin.run(ENTRY, main)
