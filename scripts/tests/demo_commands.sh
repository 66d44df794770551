#!/usr/bin/env bash
# scripts/demo.sh tells how to reach its service from another terminal: the commands it prints must
# run from any folder, whether the build folder was given to it absolute or relative to the checkout.
#   demo_commands.sh CHECKOUT BUILD_DIR
set -euo pipefail
checkout=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
scratch=$(mktemp -d)
demo=""
# The demo stops what it serves and its service on TERM (a background job ignores INT).
stop() {
  if [[ -n $demo ]]; then
    kill -TERM "$demo" 2>/dev/null || true
    wait "$demo" 2>/dev/null || true
    demo=""
  fi
}
trap 'stop; rm -rf "$scratch"' EXIT
fail() {
  echo "demo_commands: $*" >&2
  [[ -f ${out:-} ]] && cat "$out" >&2
  exit 1
}

for given in "$build" "$(realpath --relative-to="$checkout" "$build")"; do
  out=$scratch/demo.out
  (cd "$scratch" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" \
    ZUNOR_BUILD_DIR="$given" bash "$checkout/scripts/demo.sh" >"$out" 2>&1) &
  demo=$!
  for _ in $(seq 600); do
    grep -q '^README.md walks through more' "$out" && break
    kill -0 "$demo" 2>/dev/null || fail "the demo ended early (ZUNOR_BUILD_DIR=$given)"
    sleep 0.05
  done
  grep -q '^README.md walks through more' "$out" || fail "the demo's service did not answer (ZUNOR_BUILD_DIR=$given)"
  grep -qxF "  $build/service/pimlax-service call status" "$out" ||
    fail "the printed call does not name the service by its path (ZUNOR_BUILD_DIR=$given)"
  grep -qF "xvfb-run -a -s \"-screen 0 1600x1000x24\" $build/pimlax_menubar/pimlax_menubar" "$out" ||
    fail "the printed xvfb-run hint does not name the application by its path (ZUNOR_BUILD_DIR=$given)"
  # The printed command works from elsewhere.
  (cd / && . "$scratch/data/zunor-demo/fake-gpu/demo.env" && "$build/service/pimlax-service" call status >/dev/null) ||
    fail "the printed call does not reach the demo's service"
  stop
done
echo "demo_commands: ok"
