#!/usr/bin/env bash
# scripts/demo.sh as a desktop user runs it, under umask 002: it tells how to reach its service from
# another terminal, and the commands it prints must run from any folder, whether the build folder was
# given to it absolute or relative to the checkout; the folders it makes are its user's alone. A
# second demo started from a shell that read the first one's demo.env runs on its own data; one on
# the same data as a running demo, or on a corrupt journal, says that its service did not start and
# why. Ctrl-C during a load lets the load end, stops what it loaded, then ends the service; a second
# Ctrl-C ends the demo at once and says what it leaves running.
#   demo_commands.sh CHECKOUT BUILD_DIR
set -euo pipefail
umask 002
checkout=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
scratch=$(mktemp -d)
demos=()
# The demo stops what it serves and its service on TERM (a background job ignores INT).
stop() {
  local pid
  for pid in ${demos[@]+"${demos[@]}"}; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in ${demos[@]+"${demos[@]}"}; do wait "$pid" 2>/dev/null || true; done
  demos=()
}
trap 'stop; rm -rf "$scratch"' EXIT
fail() {
  echo "demo_commands: $*" >&2
  [[ -f ${out:-} ]] && cat "$out" >&2
  exit 1
}

# start_demo OUT DATA BUILD [VAR=VALUE...]: a demo in the background on the data folder DATA, from
# $scratch, without a display; waits until it says its service answers or ends. Started through
# $in_terminal when set.
in_terminal=()
start_demo() {
  out=$1
  local data=$2 given=$3
  shift 3
  (cd "$scratch" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/home" XDG_DATA_HOME="$data" \
    ZUNOR_BUILD_DIR="$given" "$@" ${in_terminal[@]+"${in_terminal[@]}"} bash "$checkout/scripts/demo.sh" \
    >"$out" 2>&1) &
  demos+=($!)
  for _ in $(seq 600); do
    grep -q '^README.md walks through more' "$out" && return 0
    kill -0 "${demos[-1]}" 2>/dev/null || return 0
    sleep 0.05
  done
}
ended_with_failure() {
  local rc=0
  wait "${demos[-1]}" || rc=$?
  unset 'demos[-1]'
  ((rc != 0))
}

data=$scratch/data
for given in "$build" "$(realpath --relative-to="$checkout" "$build")"; do
  start_demo "$scratch/demo.out" "$data" "$given"
  grep -q '^README.md walks through more' "$out" || fail "the demo's service did not answer (ZUNOR_BUILD_DIR=$given)"
  grep -qxF "  $build/service/pimlax-service call status" "$out" ||
    fail "the printed call does not name the service by its path (ZUNOR_BUILD_DIR=$given)"
  grep -qF "xvfb-run -a -s \"-screen 0 1600x1000x24\" $build/pimlax_menubar/pimlax_menubar" "$out" ||
    fail "the printed xvfb-run hint does not name the application by its path (ZUNOR_BUILD_DIR=$given)"
  # The printed command works from elsewhere.
  (cd / && . "$data/zunor-demo/fake-gpu/demo.env" && "$build/service/pimlax-service" call status >/dev/null) ||
    fail "the printed call does not reach the demo's service"
  # The last one stays for the runs beside it below.
  [[ $given == "$build" ]] && stop
done

# Under umask 002 every folder of the demo's is owner-only, the daily home and its daemon folder
# (which the service refuses otherwise) among them.
for folder in zunor-demo zunor-demo/fake-gpu zunor-demo/fake-gpu/daily zunor-demo/fake-gpu/daily/daemon; do
  [[ $(stat -c %a "$data/$folder") == 700 ]] || fail "$folder is $(stat -c %a "$data/$folder"), not 700"
done

first_env="$data/zunor-demo/fake-gpu/demo.env"

# Started from a shell that read the first demo's demo.env, on data of its own: its own fake machine,
# its own service.
other=$scratch/other
# One word a variable, whatever its value holds (the caller's own ZUNOR_ variables come along).
# shellcheck disable=SC1090
mapfile -t first_vars < <(. "$first_env" && env | grep -E '^(ZUNOR|PIMLAX)_')
start_demo "$scratch/second.out" "$other" "$build" "${first_vars[@]}"
grep -q '^zuNOR demo on a FAKE machine' "$out" || fail "a demo started beside another's demo.env left the fake machine"
grep -q '^The service answers' "$out" || fail "a demo started beside another's demo.env did not serve"
(. "$other/zunor-demo/fake-gpu/demo.env" && [[ $ZUNOR_ROOT == "$other/"* ]] &&
  "$build/service/pimlax-service" call status >/dev/null) || fail "the second demo's demo.env does not reach its own service"
kill -TERM "${demos[-1]}"
ended_with_failure || true

# On the data of the running first demo: its service is refused, and it says so rather than that the
# first demo's service answers.
start_demo "$scratch/third.out" "$data" "$build"
ended_with_failure || fail "a demo whose service was refused ended well"
grep -q '^The service answers' "$out" && fail "a demo whose service was refused said that it answers"
grep -q '^The service did not start' "$out" || fail "a demo whose service was refused did not say so"
grep -q 'another daemon answers' "$out" || fail "a demo whose service was refused did not say why"
stop

# A garbage line in the middle of the journal: the reason is shown, and where to read what to do.
journal="$data/zunor-demo/fake-gpu/daily/daemon/journal.jsonl"
records=$(grep -c . "$journal")
((records >= 2)) || fail "the journal holds $records records"
sed -i '1a not a record' "$journal"
start_demo "$scratch/corrupt.out" "$data" "$build"
ended_with_failure || fail "a demo on a corrupt journal ended well"
grep -qF "$journal: corrupt record 2" "$out" || fail "a demo on a corrupt journal did not show why its service did not start"
grep -q '"When the service does not start"' "$out" || fail "a demo on a corrupt journal did not say where to read what to do"
grep -q '^The service answers' "$out" && fail "a demo on a corrupt journal said its service answers"

# Ctrl-C as a terminal sends it, to the demo's whole process group: the demo started in a session
# of its own with INT at its default, as in a terminal (a background job would ignore it).
start_ctrl_c_demo() {
  in_terminal=(/usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])')
  start_demo "$1" "$2" "$build"
  in_terminal=()
  grep -q '^README.md walks through more' "$out" || fail "the Ctrl-C demo's service did not answer"
}
# A load held by the stand-in until the test lets it go, sent from another terminal; returns once
# the service has it in flight.
held_load() {
  local env_file=$1 hold=$2
  (. "$env_file" && echo "{\"serve\": {\"hold\": \"$hold\"}}" >"$ZUNOR_DAILY_HOME/standin-knobs.json")
  (. "$env_file" && exec "$build/service/pimlax-service" call models.serve '{"model":"demo-7b"}') \
    >"$scratch/serve.out" 2>&1 &
  serve_call=$!
  for _ in $(seq 600); do
    (. "$env_file" && "$build/service/pimlax-service" call status) | grep -q '"operation_id": "' && return 0
    sleep 0.05
  done
  fail "the load did not start"
}
# The stand-in's owners this test's demos started (their markers are under the scratch folder).
owners() { pgrep -f "resident_owner.py.*$scratch" || true; }

ctrl_c=$scratch/ctrl-c
start_ctrl_c_demo "$scratch/ctrl-c.out" "$ctrl_c"
ctrl_c_env=$ctrl_c/zunor-demo/fake-gpu/demo.env
held_load "$ctrl_c_env" "$scratch/go"
kill -INT -- "-${demos[-1]}"
for _ in $(seq 600); do
  grep -q '^Stopping' "$out" && break
  sleep 0.05
done
kill -0 "${demos[-1]}" 2>/dev/null || fail "Ctrl-C during a load ended the demo before the load"
touch "$scratch/go"
rc=0
wait "${demos[-1]}" || rc=$?
unset 'demos[-1]'
# The terminal that asked for the load follows it by asking again; the service may end before its
# next question, so the journal is what tells that the load ended. The call ends once the service has.
wait "$serve_call" || true
[[ -z $(owners) ]] || fail "Ctrl-C left the loaded model's owner running: $(owners)"
journal="$ctrl_c/zunor-demo/fake-gpu/daily/daemon/journal.jsonl"
said="the load's call said: $(cat "$scratch/serve.out"); the demo's last stop asked: $(cat "$ctrl_c/zunor-demo/fake-gpu/stop.out" 2>&1)"
python3 -B - "$journal" <<'PY' || fail "the journal does not show the load, then a stop, both ended; $said"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
ops = {r["op_id"]: r["op"] for r in records if r.get("kind") == "op-start"}
ended = [ops.get(r["op_id"]) for r in records if r.get("kind") == "op-end" and r.get("rc") == 0]
sys.exit(0 if ended[-2:] == ["serve", "stop"] else 1)
PY

# A second Ctrl-C while the load is held: the demo ends, and says what it leaves and how to stop it.
rm -f "$scratch/go"
start_ctrl_c_demo "$scratch/twice.out" "$ctrl_c"
held_load "$ctrl_c_env" "$scratch/go"
kill -INT -- "-${demos[-1]}"
for _ in $(seq 600); do
  grep -q '^(Ctrl-C again' "$out" && break
  sleep 0.05
done
kill -INT -- "-${demos[-1]}"
wait "${demos[-1]}" || true
unset 'demos[-1]'
service_pid=$(sed -n 's/.*Left running: the service (pid \([0-9]*\)).*/\1/p' "$out")
[[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null || fail "a second Ctrl-C did not say what it left running"
grep -qF "call workers.stop; kill $service_pid" "$out" || fail "a second Ctrl-C did not say how to stop what it left"
touch "$scratch/go"
# As the demo does: asked again while the load, and the stop the first Ctrl-C asked for, run.
for _ in $(seq 600); do
  if stopped=$( (. "$ctrl_c_env" && "$build/service/pimlax-service" call workers.stop) 2>&1); then
    grep -q '"deferred": true' <<<"$stopped" || break
  else
    grep -q 'in progress' <<<"$stopped" || break
  fi
  sleep 0.1
done
kill -TERM "$service_pid"
[[ -z $(owners) ]] || fail "what a second Ctrl-C left could not be stopped as it said: $(owners)"
echo "demo_commands: ok"
