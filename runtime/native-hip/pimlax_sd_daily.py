"""Stand-in of the runtime's image tool, lane "sd".

  pimlax_sd_daily.py serve [--model MODEL] [--registry-id ID]
  pimlax_sd_daily.py serve-qwen21 | serve-zimage [--registry-id ID]
  pimlax_sd_daily.py stop [--registry-id ID]
  pimlax_sd_daily.py register checkpoint|vae|lora PATH
"""

import os

import standin
from standin import Failure

ENTRY = "pimlax_sd_daily"
DEDICATED = {"serve-qwen21": "qwen-image", "serve-zimage": "z-image-turbo"}


def register(kind, path):
    """Adds an image model file to "sd-models.json" of the daily home."""
    home = standin.daily_home()
    standin.apply_knobs(standin.knobs(home, ENTRY, "register"))
    registry_file = os.path.join(home, "sd-models.json")

    def change(store):
        paths = store[kind] = standin.member_for_write(registry_file, store, kind, [], list)
        if path in paths:
            return None
        paths.append(path)
        return store

    standin.change_json(registry_file, {}, change)
    print("registered %s %s" % (kind, path), flush=True)
    return 0


def main(argv):
    words, registry = standin.take_registry(argv)
    if not words:
        raise Failure("usage: pimlax_sd_daily.py serve|serve-qwen21|serve-zimage|stop", 2)
    command, rest = words[0], words[1:]
    if command in DEDICATED and not rest:
        return standin.serve(ENTRY, "sd", DEDICATED[command], registry)
    if command == "serve":
        if rest[:1] == ["--model"] and len(rest) == 2:
            model = rest[1]
        elif not rest:
            config = standin.load_json(os.path.join(standin.daily_home(), "sd-config.json"), {}) or {}
            model = config.get("model") if isinstance(config.get("model"), str) else "sd"
        else:
            raise Failure("usage: serve [--model MODEL]", 2)
        return standin.serve(ENTRY, "sd", model, registry)
    if command == "register" and len(rest) == 2 and rest[0] in ("checkpoint", "vae", "lora"):
        return register(*rest)
    if command == "stop" and not rest:
        return standin.stop(ENTRY, "sd", registry)
    raise Failure("unknown command %s" % " ".join(words), 2)


if __name__ == "__main__":
    standin.run(ENTRY, main)
