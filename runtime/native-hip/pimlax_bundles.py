"""Stand-in of the runtime checkout's bundle tool.

  pimlax_bundles.py list --json
  pimlax_bundles.py install --lane LANE --name NAME --by BY [--from PATH] [--pins PATH] [--note TEXT]
  pimlax_bundles.py activate --lane LANE --name NAME --by BY --home HOME [--comfyui-nodes PATH]

Installed bundles are listed in "bundles.json" of the daily home, with the
active one per lane; nothing is copied.
"""

import json
import os

import standin
import standin_writes
from standin import Failure

ENTRY = "pimlax_bundles"


def main(argv):
    words = list(argv)
    if not words:
        raise Failure("usage: pimlax_bundles.py list|install|activate", 2)
    command, rest = words[0], words[1:]
    home = standin.daily_home()
    path = os.path.join(home, "bundles.json")
    if command == "list" and rest == ["--json"]:
        store = standin.load_json(path, {})
        store = store if isinstance(store, dict) else {}
        installed = store.get("installed", [])
        active = store.get("active", {})
        standin.apply_knobs(standin.knobs(home, ENTRY, "list"))
        print(json.dumps({"installed": installed, "active": active}, indent=2), flush=True)
        return 0
    if command not in ("install", "activate"):
        raise Failure("unknown command %s" % command, 2)
    opts = standin_writes.options(rest, command)
    if opts.get("lane") not in ("llm", "sd", "torch") or not opts.get("name") or not opts.get("by"):
        raise Failure("%s: --lane, --name and --by are required" % command, 2)
    standin.apply_knobs(standin.knobs(home, ENTRY, command))

    def change(store):
        installed = store["installed"] = standin.entries_for_write(
            path, standin.member_for_write(path, store, "installed", [], list))
        active = store["active"] = standin.member_for_write(path, store, "active", {})
        if command == "install":
            installed.append({k: opts[k] for k in ("lane", "name", "by", "from", "pins", "note") if k in opts})
        else:
            if not any(b.get("lane") == opts["lane"] and b.get("name") == opts["name"] for b in installed):
                raise Failure("activate: %s is not installed for lane %s" % (opts["name"], opts["lane"]))
            active[opts["lane"]] = opts["name"]
        return store

    standin.change_json(path, {}, change)
    print("%s %s on lane %s" % (command, opts["name"], opts["lane"]), flush=True)
    return 0


if __name__ == "__main__":
    standin.run(ENTRY, main)
