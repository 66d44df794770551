"""Stand-in of the runtime's PyTorch lane tool, lane "torch".

  pimlax_torch_daily.py serve [torch] [--registry-id ID]
  pimlax_torch_daily.py comfy start|stop [--registry-id ID]
  pimlax_torch_daily.py stop [--registry-id ID]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import standin  # noqa: E402
from standin import Failure  # noqa: E402

ENTRY = "pimlax_torch_daily"


def comfy_start(registry):
    """ComfyUI runs as its own owner beside the lane's session."""
    home = standin.daily_home()
    scope = standin.lane_home(home, registry)
    k = standin.knobs(home, ENTRY, "comfy")
    with standin.OpLock(scope, "comfy-start"):
        standin.apply_knobs(k)
        session = standin.read_session(scope, "torch")
        comfy = session.get("comfy")
        if isinstance(comfy, dict) and standin.alive(comfy.get("owner_pid")):
            print("ComfyUI already running at %s" % comfy.get("url"), flush=True)
            return
        tag = "comfy-%s" % standin.secrets.token_hex(6)
        owner = standin.start_owner(home, "torch", "comfyui", tag, k["owner_lifetime"])
        session["comfy"] = {"tag": tag, "url": owner["url"], "owner_pid": owner["pid"],
                            "socket": owner["socket"], "started_at": standin.now_text()}
        standin.write_session(scope, "torch", session)
        print("ComfyUI ready at %s" % owner["url"], flush=True)


def main(argv):
    words, registry = standin.take_registry(argv)
    if words in (["serve"], ["serve", "torch"]):
        return standin.serve(ENTRY, "torch", "torch", registry)
    if words == ["comfy", "start"]:
        return comfy_start(registry)
    if words == ["comfy", "stop"]:
        return standin.stop(ENTRY, "torch", registry, part="comfy")
    if words == ["stop"]:
        return standin.stop(ENTRY, "torch", registry)
    raise Failure("unknown command %s" % " ".join(words), 2)


if __name__ == "__main__":
    standin.run(ENTRY, main)
