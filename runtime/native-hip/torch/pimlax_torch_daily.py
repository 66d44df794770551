"""Stand-in of the runtime's PyTorch lane tool, lane "torch".

  pimlax_torch_daily.py serve [torch] [--registry-id ID]
  pimlax_torch_daily.py comfy start|stop [--registry-id ID]
  pimlax_torch_daily.py vllm start --hf-dir DIR --gguf FILE --model-id ID --context N
                        [--registry-id ID]
  pimlax_torch_daily.py stop [--registry-id ID]

"vllm start" is the second stage of a vLLM load: the first stage ("serve")
brought the lane's owner up; this records the vLLM run on that owner in the
lane session ("vllm": model id, URL, request id and the pinned inputs).
"""

import os
import secrets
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
        tag = "comfy-%s" % secrets.token_hex(6)
        owner = standin.start_owner(home, "torch", "comfyui", tag, k["owner_lifetime"])
        session["comfy"] = {"tag": tag, "url": owner["url"], "owner_pid": owner["pid"],
                            "socket": owner["socket"], "started_at": standin.now_text()}
        standin.write_session(scope, "torch", session)
        print("ComfyUI ready at %s" % owner["url"], flush=True)


VLLM_OPTIONS = ("--hf-dir", "--gguf", "--model-id", "--context")


def vllm_options(words):
    """Each of the four options exactly once, nothing else."""
    if len(words) != 2 * len(VLLM_OPTIONS):
        raise Failure("vllm start needs %s" % " ".join(VLLM_OPTIONS), 2)
    options = {}
    for flag, value in zip(words[::2], words[1::2]):
        if flag not in VLLM_OPTIONS or flag in options:
            raise Failure("vllm start: unexpected %s" % flag, 2)
        options[flag] = value
    if not os.path.isabs(options["--hf-dir"]) or not os.path.isdir(options["--hf-dir"]):
        raise Failure("vllm start: --hf-dir must name a directory", 2)
    if not os.path.isfile(options["--gguf"]):
        raise Failure("vllm start: --gguf must name a file", 2)
    if not options["--model-id"] or options["--model-id"].startswith("-"):
        raise Failure("vllm start: invalid --model-id", 2)
    if not options["--context"].isdigit():
        raise Failure("vllm start: --context must be a number of tokens", 2)
    return options


def vllm_start(words, registry):
    options = vllm_options(words)
    home = standin.daily_home()
    scope = standin.lane_home(home, registry)
    k = standin.knobs(home, ENTRY, "vllm")
    with standin.OpLock(scope, "vllm-start"):
        standin.apply_knobs(k)
        session = standin.read_session(scope, "torch")
        active = session.get("active")
        if not isinstance(active, dict) or not standin.alive(active.get("owner_pid")):
            raise Failure("the torch lane is not serving; its first stage must run first")
        session["vllm"] = {"model_id": options["--model-id"], "url": active.get("url"),
                           "request_id": "vllm-%s" % secrets.token_hex(6),
                           "hf_dir": options["--hf-dir"], "gguf": options["--gguf"],
                           "context": int(options["--context"]), "started_at": standin.now_text()}
        standin.write_session(scope, "torch", session)
        print("vLLM ready: %s at %s" % (options["--model-id"], active.get("url")), flush=True)


def main(argv):
    words, registry = standin.take_registry(argv)
    if words in (["serve"], ["serve", "torch"]):
        return standin.serve(ENTRY, "torch", "torch", registry)
    if words == ["comfy", "start"]:
        return comfy_start(registry)
    if words == ["comfy", "stop"]:
        return standin.stop(ENTRY, "torch", registry, part="comfy")
    if words[:2] == ["vllm", "start"]:
        return vllm_start(words[2:], registry)
    if words == ["stop"]:
        return standin.stop(ENTRY, "torch", registry)
    raise Failure("unknown command %s" % " ".join(words), 2)


if __name__ == "__main__":
    standin.run(ENTRY, main)
