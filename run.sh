#!/usr/bin/env bash
# Sets up (installing what is missing, building only what the demo runs), then
# runs the service with the bundled stand-in runtime, and the application when a
# display exists: on a fake machine with a GPU unless this machine has one or
# --own-gpu is given. Other arguments go to `pimlax-service serve`.
set -euo pipefail
cd "$(dirname "$0")"
ZUNOR_TARGETS="pimlax-service demo-machine pimlax_menubar" bash scripts/setup.sh
exec bash scripts/demo.sh "$@"
