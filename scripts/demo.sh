#!/usr/bin/env bash
# Runs the service in serve mode with the stand-in runtime as its bundle, and
# the application beside it when a display exists. On a machine without a GPU
# bound to its driver (or unless --own-gpu is given) it runs on a fake machine
# with one, the tree the tests build, so that loads, stops and calibrations
# really run. Other arguments go to `serve`.
set -euo pipefail
cd "$(dirname "$0")/.."
# What demo.env sets. The demo starts from its own settings only: the same
# variables inherited from another demo's demo.env would point it at that
# demo's fake machine (read as a GPU of this machine's own), home and service.
demo_variables=(ZUNOR_ROOT PIMLAX_ROOT ZUNOR_DAILY_HOME PIMLAX_DAILY_HOME ZUNOR_HOST_ROOT ZUNOR_TMP_ROOT
  PIMLAX_STANDIN_LOG)
unset "${demo_variables[@]}"
BUILD_DIR="${ZUNOR_BUILD_DIR:-build}"
# Absolute from here on: the commands printed below are run from anywhere.
[[ "$BUILD_DIR" == /* ]] || BUILD_DIR="$PWD/$BUILD_DIR"
SERVICE="$BUILD_DIR/service/pimlax-service"
MACHINE="$BUILD_DIR/service/tools/demo-machine"
APP="$BUILD_DIR/pimlax_menubar/pimlax_menubar"
DATA="${XDG_DATA_HOME:-$HOME/.local/share}/zunor-demo"

# The demo's folders are its user's alone whatever the umask (a desktop's 002
# among them): the service refuses a data root or daemon folder that its
# group or others may write. One an earlier demo made under such a umask is
# the demo's own, and is narrowed too.
private_dir() {
  (umask 077 && mkdir -p "$1")
  chmod 0700 "$1"
}

own=0
args=()
for a in "$@"; do
  if [[ "$a" == --own-gpu ]]; then own=1; else args+=("$a"); fi
done
((own)) || ! "$MACHINE" has-gpu || own=1

private_dir "$DATA"
if ((own)); then
  where="$DATA"
  echo "zuNOR demo on this machine's own GPU (data under $where)"
  export ZUNOR_DAILY_HOME="$where/daily"
  # A daily home that drives the stand-in runtime, built once.
  [[ -f "$ZUNOR_DAILY_HOME/config.json" ]] || python3 -B runtime/make-home "$ZUNOR_DAILY_HOME" >/dev/null
else
  where="$DATA/fake-gpu"
  echo "zuNOR demo on a FAKE machine with one AMD Radeon AI PRO R9700 (no GPU bound to amdgpu here;"
  echo "  ./run.sh --own-gpu uses this machine's own). Data under $where"
  private_dir "$where"
  "$MACHINE" write "$where"
  export ZUNOR_HOST_ROOT="$where/host" ZUNOR_TMP_ROOT="$where/tmp"
  export ZUNOR_DAILY_HOME="$where/daily"
fi
# The service's data root is the daily home: its socket, journal, lane owners
# and operation logs are all in daily/daemon/, where the application looks,
# so `call` finds the service by ZUNOR_ROOT alone.
export ZUNOR_ROOT="$ZUNOR_DAILY_HOME"
# Both spellings: the application fills an absent PIMLAX_DAILY_HOME from the
# home it stored at its own first-run set-up, which would then differ.
export PIMLAX_DAILY_HOME="$ZUNOR_DAILY_HOME" PIMLAX_ROOT="$ZUNOR_ROOT"
private_dir "$ZUNOR_DAILY_HOME"
# Keeps the runtime tool's merged output clean of the stand-in's start line.
export PIMLAX_STANDIN_LOG="${PIMLAX_STANDIN_LOG:-$where/standin.log}"

# The socket the application derives from a daily home other than the default
# one; the lane owners beside it, so that the application's writes (as
# "operator") are let through.
socket="$ZUNOR_DAILY_HOME/daemon/control.sock"
private_dir "$(dirname "$socket")"
owners="$(dirname "$socket")/owners.json"
[[ -f "$owners" ]] || echo '{"llm": ["operator"], "sd": ["operator"], "torch": ["operator"]}' >"$owners"

# What a new terminal needs to reach this demo: the service, its files, and
# for the application the same machine and daily home.
env_file="$where/demo.env"
{
  echo "# Written by scripts/demo.sh: \". $env_file\" in a new terminal reaches this demo."
  for name in "${demo_variables[@]}"; do
    if [[ -n "${!name:-}" ]]; then printf 'export %s=%q\n' "$name" "${!name}"; fi
  done
} >"$env_file"

log="$where/service.log"
# What this start writes to the log begins here; earlier starts' lines stay.
log_from=$(($(stat -c %s "$log" 2>/dev/null || echo 0) + 1))
"$SERVICE" serve --socket "$socket" ${args[@]+"${args[@]}"} 2>>"$log" &
pid=$!
app_pid=""
# A model outlives the service by design, so Ctrl-C (or TERM) here stops what
# the demo served before the service: the handler only notes it, and the stop
# runs below, where a second Ctrl-C interrupts whatever it waits for and ends
# the demo at once. Every wait below is a `wait` on a job of its own, which a
# signal interrupts.
stopping=0
on_signal() {
  if ((stopping)); then
    left_running
    exit 130
  fi
  stopping=1
}
trap on_signal INT TERM

# What a second Ctrl-C leaves behind, and how to stop it.
left_running() {
  kill -TERM ${app_pid:+"$app_pid"} ${job_pid:+"$job_pid"} 2>/dev/null || true
  if kill -0 "$pid" 2>/dev/null; then
    echo "The demo ends now. Left running: the service (pid $pid) and what it serves or loads." >&2
    echo "To stop them, from a terminal:" >&2
    echo "  . $(printf %q "$env_file") && $(printf %q "$SERVICE") call workers.stop; kill $pid" >&2
  fi
}

# Runs a command as a job of its own, its output in $job_out.
job_pid=""
job_out="$where/stop.out"
job() {
  "$@" >"$job_out" 2>&1 &
  job_pid=$!
  local rc=0
  wait "$job_pid" || rc=$?
  job_pid=""
  return "$rc"
}

# The operation in flight ends first (a load goes on to its end; the service
# runs a stop asked for meanwhile once it has), then what the demo serves is
# stopped, then the application and the service.
stop_demo() {
  if kill -0 "$pid" 2>/dev/null; then
    echo "Stopping: an operation in flight ends first, then what the demo serves, then the service." >&2
    echo "(Ctrl-C again ends the demo at once.)" >&2
    while kill -0 "$pid" 2>/dev/null; do
      local rc=0
      job "$SERVICE" call workers.stop --socket "$socket" || rc=$?
      # Deferred until the load in flight ends, or refused while an operation
      # (that load, the stop it defers, a calibration) is in progress: asked
      # again until nothing is in progress. A reply that did not come in time
      # (a busy machine) says nothing of the stop, and a state that moved
      # between the call's status read and its request (the load began or
      # ended) asks for a fresh read: both are asked again as well.
      if ((rc == 0)) && ! grep -q '"deferred": true' "$job_out"; then break; fi
      if ((rc != 0)) && ! grep -qE 'in progress|outcome unconfirmed|STALE_STATE' "$job_out"; then break; fi
      job sleep 0.5 || true
    done
  fi
  kill -TERM "$pid" ${app_pid:+"$app_pid"} 2>/dev/null || true
}

# Answered by this demo's own service: its status names the service's process
# in its epoch ("e<start>-<pid>"). Another service on the same socket (another
# demo on the same data) answers too while this one is refused.
answered=0
for _ in $(seq 300); do
  ((stopping)) && break
  if status_json=$("$SERVICE" call status --socket "$socket" 2>/dev/null) &&
    grep -q "\"epoch\": \"e[0-9]*-$pid\"" <<<"$status_json"; then
    answered=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
# A fresh demo's home starts with one saved configuration: demo-7b on the
# machine's first GPU, saved through the service as the application saves one
# (its settings as a new configuration of the model starts), so that the
# Load menu offers it at once.
saved_configuration() {
  PIMLAX_DAILY_HOME="$ZUNOR_DAILY_HOME" python3 -B - runtime/native-hip/pimlax_daily.py <<'PY'
import json, subprocess, sys
listing = subprocess.run([sys.executable, "-B", sys.argv[1], "gpus", "--json"], capture_output=True,
                         text=True, check=True).stdout.strip().splitlines()[-1]
gpu = next(g for g in json.loads(listing)["devices"] if g.get("backend") == "hip")
settings = {"amd_layers": 0, "amd_layers_min": None, "amd_layers_max": None, "default_max_tokens": 4096,
            "context_tokens": 32768, "speculative_mode": "off", "draft_device": "metal", "gpu_placement": None}
config = {"kind": "llm", "settings": settings,
          "gpus": [{"device_id": gpu["device_id"], "backend": gpu["backend"], "name": gpu["name"]}]}
print(json.dumps({"target": "configurations", "action": "save", "name": "demo-7b on %s" % gpu["name"],
                  "model": "demo-7b", "config": config}))
PY
}

if ((stopping)); then
  : # Ctrl-C while the service started: stopped below.
elif ((answered)); then
  if [[ ! -f "$ZUNOR_DAILY_HOME/configurations.json" ]]; then
    if ! params="$(saved_configuration)" ||
      ! "$SERVICE" call settings.set "$params" --by operator --socket "$socket" >/dev/null 2>>"$log"; then
      echo "The demo's saved configuration could not be made; see $log" >&2
    fi
  fi
  # Quoted for the shell they are pasted into.
  service_q=$(printf %q "$SERVICE")
  cat <<EOT
The service answers. Try, from another terminal:
  . $(printf %q "$env_file")
  $service_q call status
  $service_q call models.serve '{"model":"demo-7b"}'
  $service_q call workers.stop
The service's log: $log; the journal and each operation's log: $ZUNOR_ROOT/daemon/
(call operations.get '{"operation_id":"..."}' shows one operation with its log).
README.md walks through more. Ctrl-C stops what the demo serves, then the service.
EOT
  if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x "$APP" ]]; then
    echo "The application (pimlax_menubar) starts on this display; its output: $where/app.log"
    "$APP" >>"$where/app.log" 2>&1 &
    app_pid=$!
  else
    echo "No display: the application is not started. To run it on a virtual display, on this demo:"
    echo "  . $(printf %q "$env_file") && xvfb-run -a -s \"-screen 0 1600x1000x24\" $(printf %q "$APP")"
  fi
elif ! kill -0 "$pid" 2>/dev/null; then
  # Its reason is what it wrote before it ended (a corrupt journal, another
  # service on the socket, a folder it refuses): README.md, "When the service
  # does not start", says what to do about each.
  echo "The service did not start. It said (in $log):" >&2
  tail -c "+$log_from" "$log" | tail -n 20 | sed 's/^/  /' >&2
  echo "README.md, \"When the service does not start\", says what to do." >&2
else
  echo "The service does not answer on its socket; its log ($log) ends with:" >&2
  tail -c "+$log_from" "$log" | tail -n 20 >&2
fi
# Until the service ends or Ctrl-C (which interrupts the wait).
status=0
while ! ((stopping)); do
  status=0
  wait "$pid" || status=$?
  kill -0 "$pid" 2>/dev/null || break
done
if ((stopping)); then
  stop_demo
  status=0
  wait "$pid" || status=$?
fi
exit "$status"
