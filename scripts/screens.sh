#!/usr/bin/env bash
# Screenshots for reviewers, and the check CI runs over them.
#
#   scripts/screens.sh [--check] [--pages-only | --app-only] [BUILD_DIR [OUT_DIR]]
#
# Pages: every page the page harness knows (pimlax_pages --all-pages), from
# each fixture below, in Japanese, English and Chinese, light and dark: one
# harness process per fixture, language and theme. Pictures and text dumps go
# to OUT_DIR/pages/<fixture>/<lang>-<theme>/ (and .txt beside the folder).
#
# Application: the real pimlax_menubar on an Xvfb display (1600x1000x24)
# against the demo's fake machine (scripts/demo.sh), driven by its own
# shortcuts and menus with xdotool; the whole screen is grabbed for each main
# window selection, each tab of the image screen and each tab of the settings
# window, per language, to OUT_DIR/app/<lang>/.
#
# --check: fail when a picture is blank or a page shows no text, and when the
# English or Chinese run shows a Japanese text that is not the fixture's data
# (scripts/screens_texts.py);
# and when a capture of the application is missing or a key did not change
# what it shows (a tab that did not switch, a settings window that did not open).
# SCREENS_JOBS caps the harness processes run at once (default 2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=0 pages=1 app=1
args=()
for a in "$@"; do
  case "$a" in
    --check) check=1 ;;
    --pages-only) app=0 ;;
    --app-only) pages=0 ;;
    -*) echo "screens.sh: unknown option $a" >&2; exit 2 ;;
    *) args+=("$a") ;;
  esac
done
build="$(cd "${args[0]:-$root/build}" && pwd)"
out="${args[1]:-$build/screens}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
harness="$build/pimlax_menubar/pimlax_pages"
tool="$build/pimlax_menubar/screen_tool"
fixtures="$root/pimlax_menubar/tests/tools/fixtures"
langs=(ja en zh)
themes=(light dark)
# An empty machine, one GPU, four mixed GPUs with network nodes, a load in
# progress, a failure.
declare -A fixture_files=(
  [empty]=tray_empty.json
  [one-gpu]=smoke.json
  [four-gpus]=screens_four_gpus.json
  [loading]=dash_loading.json
  [failure]=screens_failure.json
)
failed=0

render_pages() {
  rm -rf "$out/pages"
  local runs=()
  for f in "${!fixture_files[@]}"; do
    for l in "${langs[@]}"; do
      for t in "${themes[@]}"; do runs+=("$f $l $t"); done
    done
  done
  echo "screens: ${#runs[@]} harness runs into $out/pages" >&2
  export harness fixtures out
  export -f render_one
  local list
  list="$(declare -p fixture_files)"
  printf '%s\n' "${runs[@]}" |
    SCREENS_FIXTURES="$list" xargs -P "${SCREENS_JOBS:-2}" -I{} bash -c 'render_one {}' || failed=1
}

render_one() {
  local name="$1" lang="$2" theme="$3"
  eval "$SCREENS_FIXTURES"
  local dir="$out/pages/$name/$lang-$theme"
  mkdir -p "$dir"
  if ! "$harness" --fixture "$fixtures/${fixture_files[$name]}" --lang "$lang" --theme "$theme" \
    --all-pages "$dir" --dump >"$dir.txt" 2>"$dir.err"; then
    echo "screens: the harness failed on $name $lang $theme:" >&2
    cat "$dir.err" >&2
    return 1
  fi
}

# A picture is blank when it is one colour throughout. A page may be blank
# without the data it is about; one blank from every fixture did not render.
check_pages() {
  local blanks
  blanks="$(QT_QPA_PLATFORM=offscreen "$tool" blank "$out"/pages/*/*/*.png || true)"
  local never
  never="$(sed -E "s|^$out/pages/[^/]+/||" <<<"$blanks" | sort | uniq -c |
    awk -v n="${#fixture_files[@]}" '$1 == n {print $2}')"
  if [[ -n "$never" ]]; then
    echo "screens: pages blank from every fixture:" >&2
    echo "$never" >&2
    failed=1
  fi
  local f items=()
  for f in "${!fixture_files[@]}"; do items+=("$f=$fixtures/${fixture_files[$f]}"); done
  python3 -B "$root/scripts/screens_texts.py" --root "$root" --pages "$out/pages" "${items[@]}" || failed=1
}

# --- the application on Xvfb --------------------------------------------

xvfb_pid="" demo_pid="" runtime_dir="" grabber_pid=""
stop_app_side() {
  [[ -n "$grabber_pid" ]] && kill -TERM "$grabber_pid" 2>/dev/null && wait "$grabber_pid" 2>/dev/null
  grabber_pid=""
  [[ -n "$demo_pid" ]] && kill -TERM "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
  demo_pid=""
  [[ -n "$xvfb_pid" ]] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
  return 0
}
trap stop_app_side EXIT

# Xvfb writes its display number once it listens, which on a busy host can take
# many seconds (more than five seen on two busy cores). Until then no display is
# set: the previous language's, now closed or taken by another test's server,
# must not be the one the application opens.
start_xvfb() {
  local fd_file="$1/display"
  unset DISPLAY
  exec 7>"$fd_file"
  Xvfb -displayfd 7 -screen 0 1600x1000x24 -nolisten tcp >"$1/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 7>&-
  # Bounded only against a server that hangs: the wait ends when it writes or ends.
  for _ in $(seq 1200); do
    (($(wc -l <"$fd_file") > 0)) && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if (($(wc -l <"$fd_file") == 0)); then
    echo "screens: Xvfb did not start; its log:" >&2
    cat "$1/xvfb.log" >&2
    return 1
  fi
  local display
  display=":$(head -n1 "$fd_file")"
  # Our own server answers on it (a client's query, as the application's first one).
  if ! DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>"$1/xdotool.log"; then
    echo "screens: the display $display that Xvfb wrote does not answer:" >&2
    cat "$1/xdotool.log" "$1/xvfb.log" >&2
    return 1
  fi
  export DISPLAY="$display"
}

# One grabbing process on the display for the whole run (screen_tool serve).
start_grabber() {
  coproc GRABBER { XDG_RUNTIME_DIR="$runtime_dir" QT_QPA_PLATFORM=xcb exec "$tool" serve; }
  grabber_pid=$GRABBER_PID
}

# Grabs OUT once the screen differs from BEFORE, when given (the key took
# effect), and has stayed the same for QUIET ms (its paint is done).
settle() {
  local quiet="$1" out="$2" before="${3:-}" reply=""
  [[ -n "$grabber_pid" ]] || return 1
  printf '%s\t%s%s\n' "$quiet" "$out" "${before:+$'\t'$before}" >&"${GRABBER[1]}" || return 1
  read -r reply <&"${GRABBER[0]}" || true
  [[ "$reply" == ok ]]
}
shot() { settle "${SCREENS_QUIET_MS:-150}" "$@"; }

keys() { xdotool key --clearmodifiers "$@"; }

# A capture the --check run counts as missing.
missing() {
  echo "screens: $1" >&2
  app_failed=1
}

# Grabs COUNT pictures PREFIX-1.png.. of a tabbed view, pressing ctrl+Tab
# between them; the first once the screen differs from BEFORE. Each must
# differ from the one before (the key switched the tab); WINDOW, when given,
# must show a title of its own on each tab.
tabs() {
  local prefix="$1" count="$2" before="$3" window="${4:-}" n sum previous="" titles=()
  for ((n = 1; n <= count; n++)); do
    ((n > 1)) && { keys ctrl+Tab; before="$prefix-$((n - 1)).png"; }
    shot "$prefix-$n.png" "$before" || { missing "no settled picture $prefix-$n.png"; continue; }
    sum="$(md5sum <"$prefix-$n.png")"
    [[ "$sum" == "$previous" ]] && missing "ctrl+Tab did not switch the tab: $prefix-$n.png"
    previous="$sum"
    [[ -n "$window" ]] && titles+=("$(xdotool getwindowname "$window" 2>/dev/null || true)")
  done
  if [[ -n "$window" ]]; then
    local distinct
    distinct="$(printf '%s\n' "${titles[@]}" | sort -u | grep -c . || true)"
    ((distinct == count)) || missing "$prefix: $distinct window titles over $count tabs (${titles[*]})"
  fi
}

# The visible top-level windows but KNOWN, the first of them.
new_window() {
  local known="$1" w
  for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
    [[ "$w" != "$known" ]] && { echo "$w"; return 0; }
  done
  return 1
}

app_run() {
  # A short scratch path: the service's socket lives under it.
  local lang="$1" dir="$out/app/$1" scratch
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/screens.XXXXXX")"
  rm -rf "$dir"
  mkdir -p "$dir" "$scratch/config/zuNOR" "$scratch/runtime" "$scratch/data"
  chmod 700 "$scratch/runtime"
  runtime_dir="$scratch/runtime"
  printf '[General]\nuiLanguage=%s\n' "$lang" >"$scratch/config/zuNOR/zuNOR.ini"
  # Called where a failure does not end the script: it ends this language's run.
  start_xvfb "$scratch" || { stop_app_side; rm -rf "$scratch"; return 1; }
  # The demo as ./run.sh starts it: the service on the fake machine and the
  # application on this display.
  XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/data" \
    ZUNOR_BUILD_DIR="$build" QT_QPA_PLATFORM=xcb \
    bash "$root/scripts/demo.sh" >"$scratch/demo.log" 2>&1 &
  demo_pid=$!
  local window=""
  for _ in $(seq 300); do
    window="$(xdotool search --onlyvisible --name '^zuNOR$' 2>/dev/null | head -n1 || true)"
    [[ -n "$window" ]] && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z "$window" ]]; then
    echo "screens: the application showed no window ($lang); the demo's output:" >&2
    cat "$scratch/demo.log" "$scratch"/data/zunor-demo/*/app.log >&2 2>/dev/null || true
    stop_app_side
    return 1
  fi
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window" || true
  xdotool windowmove "$window" 0 0 windowsize "$window" 1600 1000 || true
  # The first status read and the model list: the screen still for longer
  # than the application's one-second tick, so that what the first ticks read
  # has been painted.
  start_grabber
  settle "${SCREENS_START_QUIET_MS:-1200}" "$scratch/start.png" ||
    echo "screens: the application's first screen did not settle ($lang)" >&2
  # The main window on each selection, by its View menu's shortcuts.
  keys ctrl+0 && shot "$dir/main-dashboard.png"
  keys ctrl+shift+k && shot "$dir/main-configurations.png" "$dir/main-dashboard.png"
  keys ctrl+shift+l && shot "$dir/main-library.png" "$dir/main-configurations.png"
  cmp -s "$dir/main-dashboard.png" "$dir/main-configurations.png" && missing "ctrl+shift+k did not show the configurations ($lang)"
  cmp -s "$dir/main-configurations.png" "$dir/main-library.png" && missing "ctrl+shift+l did not show the library ($lang)"
  # The image screen (View, ctrl+shift+I), each of its three tabs.
  keys ctrl+shift+i
  tabs "$dir/images" 3 "$dir/main-library.png"
  cmp -s "$dir/images-1.png" "$dir/main-library.png" && missing "ctrl+shift+i did not show the image screen ($lang)"
  keys ctrl+0
  # The settings window (File, ctrl+comma), each of its six tabs; the tab
  # widget takes ctrl+Tab, and the window's title names the tab.
  keys ctrl+comma
  local settings=""
  for _ in $(seq 50); do
    settings="$(new_window "$window" || true)"
    [[ -n "$settings" ]] && break
    sleep 0.1
  done
  if [[ -z "$settings" ]]; then
    missing "ctrl+comma showed no settings window ($lang)"
  else
    # Off the main window's corner, so that the picture shows it as a window of its own.
    xdotool windowmove --sync "$settings" 240 120 2>/dev/null || true
    xdotool windowfocus --sync "$settings" 2>/dev/null || true
    tabs "$dir/settings" 6 "$dir/main-dashboard.png" "$settings"
  fi
  stop_app_side
  cp "$scratch/demo.log" "$dir/demo.log" 2>/dev/null || true
  # The stopped service may still be closing its files.
  rm -rf "$scratch" 2>/dev/null || true
}

if ((pages)); then
  [[ -x "$harness" ]] || { echo "screens: no $harness (build pimlax_pages first)" >&2; exit 2; }
  render_pages
  ((check)) && check_pages
fi
if ((app)); then
  for t in Xvfb xdotool; do
    command -v "$t" >/dev/null || { echo "screens: $t is missing (scripts/setup.sh installs it)" >&2; exit 2; }
  done
  app_failed=0
  for l in ${SCREENS_APP_LANGS:-${langs[*]}}; do app_run "$l" || failed=1; done
  if ((check)); then
    ((app_failed)) && failed=1
    blanks=""
    if ! blanks="$(QT_QPA_PLATFORM=offscreen "$tool" blank "$out"/app/*/*.png)"; then
      echo "screens: blank screens:" >&2
      echo "$blanks" >&2
      failed=1
    fi
  fi
fi
echo "screens: pictures under $out" >&2
exit "$failed"
