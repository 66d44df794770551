#!/usr/bin/env bash
# Sets up (installing what is missing, building only what the demo runs), then
# runs the service with the bundled stand-in runtime, and the application when a
# display exists: on a fake machine with a GPU unless this machine has one or
# --own-gpu is given. Other arguments go to `pimlax-service serve`.
# Started as `sh run.sh`, it runs itself again under bash: what follows is bash's.
if [ -z "${BASH_VERSION:-}" ]; then
  if ! command -v bash >/dev/null 2>&1; then
    echo "run.sh: needs bash; run it as ./run.sh or bash run.sh" >&2
    exit 2
  fi
  exec bash "$0" "$@"
fi
set -euo pipefail
cd "$(dirname "$0")"
ZUNOR_TARGETS="pimlax-service demo-machine pimlax_menubar" bash scripts/setup.sh
exec bash scripts/demo.sh "$@"
