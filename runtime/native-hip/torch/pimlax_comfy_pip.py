"""Stand-in of the PyTorch lane's package tool.

  pimlax_comfy_pip.py --recommended --json [--target DIR]

Prints one result line: status "ok", the recommended packages as installed
(and the target folder it was given). Knobs: entry "pimlax_comfy_pip", word
"install", from the daily home.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import standin  # noqa: E402
from standin import Failure  # noqa: E402

ENTRY = "pimlax_comfy_pip"
RECOMMENDED = ["opencv-python-headless", "scikit-image"]


def main(argv):
    if argv[:2] != ["--recommended", "--json"] or argv[2:] and (argv[2] != "--target" or len(argv) != 4):
        raise Failure("usage: pimlax_comfy_pip.py --recommended --json [--target DIR]", 2)
    standin.apply_knobs(standin.knobs(standin.daily_home(required=False), ENTRY, "install"))
    print(json.dumps({"status": "ok", "installed": RECOMMENDED, "present": [], "refused": [], "substituted": [],
                      "restart_required": True, "target": argv[3] if len(argv) == 4 else None}), flush=True)
    return 0


if __name__ == "__main__":
    standin.run(ENTRY, main)
