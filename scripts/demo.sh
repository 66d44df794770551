#!/usr/bin/env bash
# Runs the product on its embedded default: the service in serve mode on a data
# root under the user's data folder, with the stand-in runtime as its bundle.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ZUNOR_BUILD_DIR:-build}"
DATA="${XDG_DATA_HOME:-$HOME/.local/share}/zunor-demo"
mkdir -p "$DATA"
export ZUNOR_ROOT="${ZUNOR_ROOT:-$DATA/root}"
# A daily home that drives the stand-in runtime, built once.
export ZUNOR_DAILY_HOME="${ZUNOR_DAILY_HOME:-$DATA/daily}"
[[ -f "$ZUNOR_DAILY_HOME/config.json" ]] || python3 -B runtime/make-home "$ZUNOR_DAILY_HOME" >/dev/null
export PIMLAX_STANDIN_LOG="${PIMLAX_STANDIN_LOG:-$DATA/standin.log}"  # keeps the tool's merged output clean
exec "$BUILD_DIR/service/pimlax-service" serve "$@"
