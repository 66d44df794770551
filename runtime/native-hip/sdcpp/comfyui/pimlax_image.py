"""Stand-in of the SD bundle's image tool.

  pimlax_image.py --lang en|ja|zh-Hans status --json
  pimlax_image.py --lang L unregistered --json
  pimlax_image.py --lang L metal start|stop
  pimlax_image.py --lang L remote status
  pimlax_image.py --lang L remote add ID URL [--name NAME] [--auth-env VAR]
  pimlax_image.py --lang L remote remove ID | remote cancel ID JOB

The application runs it without a daily home, so its knobs ("standin-knobs.json",
entry "pimlax_image", words "status", "unregistered", "metal", "remote") and
its read counts lie in the bundle this script was reached through: a test may
link the script into a bundle folder of its own. "status --json" tells who
holds the GPU from the lane sessions of the daily home that the environment
names (ZUNOR_DAILY_HOME, as the application and the demo run it; its per-device
scopes too): {"phase": "sd"} ("qwen" for Qwen-Image) while the image lane's
owner runs, "torch" for the PyTorch lane (or "llm" with its "model" for a
language model run there), else "idle": a language model on the llm lane is
not told, as before (the store's switch waits for "idle" after stopping it, and
an owner the service stopped can outlive that wait here); the knobs may script
another answer (a
"sequence" of "output"s scripts it read by read). The remote servers live in
"remote-comfy.json" of PIMLAX_DAILY_HOME (the remote commands get the daily
home), else of that bundle.
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))

import standin  # noqa: E402
from standin import Failure  # noqa: E402

ENTRY = "pimlax_image"
BUNDLE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
LANGUAGES = ("en", "ja", "zh-Hans")


def begin(word):
    standin.apply_knobs(standin.knobs(BUNDLE, ENTRY, word))


def answer(doc):
    print(json.dumps(doc, sort_keys=True), flush=True)
    return 0


def servers_file():
    return os.path.join(standin.daily_home(required=False) or BUNDLE, "remote-comfy.json")


def servers():
    value = standin.load_json(servers_file(), [])
    return value if isinstance(value, list) else []


def change_servers(change):
    """Changes the list of remote servers; one that cannot be read is refused, never replaced, and a
    hand edit made meanwhile is kept."""
    path = servers_file()
    standin.change_json(path, [], lambda listed: change(standin.entries_for_write(path, listed)), list)


def remote(words):
    begin("remote")
    if words == ["status"]:
        return answer({"servers": servers()})
    if words[:1] == ["add"] and len(words) >= 3:
        server_id, url, rest = words[1], words[2], words[3:]
        options = dict(zip(rest[::2], rest[1::2]))
        if len(rest) % 2 or set(options) - {"--name", "--auth-env"}:
            raise Failure("usage: remote add ID URL [--name NAME] [--auth-env VAR]", 2)
        added = {"id": server_id, "name": options.get("--name", server_id), "url": url,
                 "auth_env": options.get("--auth-env"), "state": "ready", "running": [], "pending": []}
        change_servers(lambda listed: [s for s in listed if s.get("id") != server_id] + [added])
        return answer({"ok": True, "message": "added %s" % server_id})
    if words[:1] == ["remove"] and len(words) == 2:
        change_servers(lambda listed: [s for s in listed if s.get("id") != words[1]])
        return answer({"ok": True, "message": "removed %s" % words[1]})
    if words[:1] == ["cancel"] and len(words) == 3:
        return answer({"ok": True, "message": "cancelled %s" % words[2]})
    raise Failure("unknown remote command %s" % " ".join(words), 2)


def scopes(home):
    """The home, then its per-device scopes."""
    found = [home]
    try:
        names = sorted(os.listdir(os.path.join(home, "devices")))
    except OSError:
        names = []
    found += [os.path.join(home, "devices", n) for n in names if len(n) == 16]
    return found


def running(scope, lane):
    try:
        active = standin.read_session(scope, lane).get("active")
    except Failure:
        return None
    return active if isinstance(active, dict) and standin.alive(active.get("owner_pid")) else None


def engine_status():
    """Which lane's owner holds the GPU, as the image side names it."""
    home = standin.daily_home(required=False)
    for scope in scopes(home) if home else []:
        active = running(scope, "sd")
        if active:
            return {"phase": "qwen" if active.get("model") == "qwen-image" else "sd", "busy": False}
        active = running(scope, "torch")
        if active:
            if active.get("model") == "torch":
                return {"phase": "torch", "busy": False}
            return {"phase": "llm", "busy": False, "model": active.get("model")}
    return {"phase": "idle", "busy": False}


def main(argv):
    if len(argv) < 2 or argv[0] != "--lang" or argv[1] not in LANGUAGES:
        raise Failure("usage: pimlax_image.py --lang en|ja|zh-Hans COMMAND", 2)
    words = argv[2:]
    if words == ["status", "--json"]:
        begin("status")
        return answer(engine_status())
    if words == ["unregistered", "--json"]:
        begin("unregistered")
        return answer({"files": []})
    if words in (["metal", "start"], ["metal", "stop"]):
        begin("metal")
        return answer({"ok": True, "message": "metal %s" % words[1]})
    if words[:1] == ["remote"]:
        return remote(words[1:])
    raise Failure("unknown command %s" % " ".join(words), 2)


if __name__ == "__main__":
    standin.run(ENTRY, main)
