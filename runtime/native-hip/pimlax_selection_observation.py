"""Stand-in of the runtime's selection-observation script.

  pimlax_selection_observation.py --registry-id ID   (PIMLAX_DAILY_HOME: the controller home)

Prints one JSON object: {"schema": 1, "registry_id": ID as given,
"controller_home": the home, "selection_rebind_allowed": ...}. The rebind is
allowed while the home's unselected llm lane has no live owner and no
operation holds its op.lock; the knob "selection_rebind_allowed" (under the
word "pimlax_selection_observation") overrides it.
"""

import json
import os

import standin
from standin import Failure

ENTRY = "pimlax_selection_observation"


def main(argv):
    if len(argv) != 2 or argv[0] != "--registry-id":
        raise Failure("usage: pimlax_selection_observation.py --registry-id ID", 2)
    standin.parse_registry_id(argv[1])
    home = standin.daily_home()
    k = standin.knobs(home, ENTRY, ENTRY)
    standin.apply_knobs(k)
    active = standin.read_session(home, "llm").get("active")
    owned = isinstance(active, dict) and standin.alive(active.get("owner_pid"))
    allowed = not owned and standin.held_operation(home) is None
    if isinstance(k.get("selection_rebind_allowed"), bool):
        allowed = k["selection_rebind_allowed"]
    print(json.dumps({"schema": 1, "registry_id": argv[1], "controller_home": home,
                      "selection_rebind_allowed": allowed}), flush=True)
    return 0


if __name__ == "__main__":
    standin.run(ENTRY, main)
