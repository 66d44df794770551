#!/usr/bin/env bash
# Sets up (installing what is missing), then runs the service on a data root
# under the user's data folder with the bundled stand-in runtime.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
exec bash scripts/demo.sh "$@"
