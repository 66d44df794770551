#!/usr/bin/env bash
# Opt-in, not run by CI (it downloads packages): installs the coding agents'
# real command-line tools from the npm registry into a scratch folder and
# checks, with a scratch HOME, that what the application asks of them works:
#   - the registration commands the application builds (run through
#     pimlax-probe, i.e. AgentClient's own add, get and remove argument lists)
#     are accepted, the registration reads back (MCPRegistration::codex of
#     `codex mcp get zunor --json`, MCPRegistration::claude of ~/.claude.json)
#     as it was written, and it is removed;
#   - the pairing instructions (MCPPairing::instruction), against the real
#     service started with --mcp-http-port: Claude Code's shell line run by
#     sh, Codex's config.toml lines written as told.
#
#   scripts/agents-real-cli.sh [BUILD_DIR [SCRATCH]]
#
# Node.js and npm come from Debian's nodejs and npm packages
# (apt-get install nodejs npm). A tool that cannot be installed here (its
# install step downloads a binary from outside the registry, or there is no
# network) is reported as such; the tests then keep to the stand-ins
# (PimlaxDaily/tests/fixtures/agents/). Exit code: 0 when every check that
# could run passed.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
# Not under /tmp: codex warns (on the output the application reads) when its home is there.
scratch="${2:-$build/agents-real-cli}"
probe="$build/PimlaxDaily/pimlax-probe"
service="$build/service/pimlax-service"
machine="$build/service/tools/demo-machine"
for f in "$probe" "$service" "$machine"; do
  [[ -x "$f" ]] || { echo "agents: no $f (build pimlax-probe, pimlax-service and demo-machine)" >&2; exit 2; }
done
for t in node npm; do
  command -v "$t" >/dev/null || { echo "agents: no $t: apt-get install nodejs npm" >&2; exit 2; }
done

rm -rf "$scratch/home" "$scratch/service"
mkdir -p "$scratch/npm" "$scratch/home/.local/bin" "$scratch/service"
export HOME="$scratch/home"
failures=0 passed=0
say() { echo "agents: $*"; }
pass() { say "PASS $*"; passed=$((passed + 1)); }
fail() { say "FAIL $*"; failures=$((failures + 1)); }

# --- install -------------------------------------------------------------
declare -A package=([codex]=@openai/codex [claude]=@anthropic-ai/claude-code)
installed=()
for tool in codex claude; do
  log="$scratch/npm-$tool.log"
  say "npm install --prefix $scratch/npm ${package[$tool]}"
  if ! timeout 900 npm install --prefix "$scratch/npm" --no-audit --no-fund "${package[$tool]}" >"$log" 2>&1; then
    say "$tool CANNOT BE INSTALLED here (npm failed; $log ends with:)"
    tail -n 5 "$log" | sed 's/^/    /'
    continue
  fi
  bin="$scratch/npm/node_modules/.bin/$tool"
  # The application finds the tool in ~/.local/bin, with PATH reduced to the
  # usual folders (node from Debian's package is /usr/bin/node).
  ln -sf "$bin" "$HOME/.local/bin/$tool"
  if ! version="$("$probe" agent-run "$tool" --version 2>&1)" || ! grep -q '"code": *0' <<<"$version"; then
    say "$tool is installed but does not run from the application's PATH (its install step may need a binary from outside the registry):"
    echo "$version" | head -n 5 | sed 's/^/    /'
    continue
  fi
  say "$tool installed: $(grep -o '"output": *"[^"]*' <<<"$version" | head -n1 | sed 's/"output": *"//')"
  installed+=("$tool")
done

# --- registration ----------------------------------------------------------
registration="$scratch/registration.json"
cat >"$registration" <<EOF
{"command": "/usr/bin/node",
 "args": ["$scratch/mcp/dist/index.js", "--socket", "$scratch/service/root/daemon/control.sock",
          "--allow-calibration", "--by", "agent-check"]}
EOF
for tool in "${installed[@]}"; do
  out="$("$probe" agent-register "$tool" "$registration" 2>&1)"
  if grep -q '"code": *0' <<<"$out"; then pass "$tool accepts the add command"; else
    fail "$tool refused the add command: $out"
    continue
  fi
  if [[ "$tool" == codex ]]; then
    "$probe" agent-run codex mcp get zunor --json >"$scratch/get.json" 2>&1
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["output"])' "$scratch/get.json" >"$scratch/get.out"
    read_back="$("$probe" mcp-read codex "$scratch/get.out")"
  else
    read_back="$("$probe" mcp-read claude "$HOME/.claude.json")"
  fi
  if python3 - "$registration" "$read_back" <<'PY'; then pass "$tool's registration reads back as written"; else fail "$tool's registration reads back as: $read_back"; fi
import json, sys
wrote = json.load(open(sys.argv[1]))
got = json.loads(sys.argv[2])["registration"]
sys.exit(0 if got and got["command"] == wrote["command"] and got["args"] == wrote["args"] else 1)
PY
  # The application's remove command, then the get finds nothing.
  remove_args=(mcp remove zunor)
  [[ "$tool" == claude ]] && remove_args+=(-s user)
  out="$("$probe" agent-run "$tool" "${remove_args[@]}" 2>&1)"
  if grep -q '"code": *0' <<<"$out"; then pass "$tool accepts the remove command"; else fail "$tool refused the remove command: $out"; fi
  if [[ "$tool" == codex ]]; then
    out="$("$probe" agent-run codex mcp get zunor --json 2>&1)"
    grep -q '"code": *0' <<<"$out" && fail "codex still lists zunor after the remove: $out" || pass "codex lists no zunor after the remove"
  else
    left="$("$probe" mcp-read claude "$HOME/.claude.json")"
    grep -q '"registration": *null' <<<"$left" && pass "claude's user file holds no zunor after the remove" ||
      fail "claude's user file still holds: $left"
  fi
done

# --- pairing against the real service -------------------------------------
port=$((20000 + RANDOM % 20000))
"$machine" write "$scratch/service" >/dev/null
env ZUNOR_ROOT="$scratch/service/root" ZUNOR_DAILY_HOME="$scratch/service/daily" \
  ZUNOR_HOST_ROOT="$scratch/service/host" ZUNOR_TMP_ROOT="$scratch/service/tmp" \
  "$service" serve --mcp-http-port "$port" 2>"$scratch/service.log" &
service_pid=$!
trap 'kill -TERM "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null' EXIT
call() { ZUNOR_ROOT="$scratch/service/root" "$service" call "$@"; }
for _ in $(seq 100); do call status >/dev/null 2>&1 && break; sleep 0.1; done
call mcp.pairing.code >"$scratch/pairing.json" || { fail "the service gave no pairing code"; exit 1; }
"$probe" pairing "$scratch/pairing.json" >"$scratch/instructions.json"
instruction() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pairing"]["instructions"][sys.argv[2]])' \
    "$scratch/instructions.json" "$1"
}
# The agent puts its own ID where the text says so.
agent_id="agents-check-$$"
claude_text="$(instruction "Claude Code")"
codex_text="$(instruction Codex)"
if [[ " ${installed[*]} " == *" claude "* ]]; then
  line="$(grep -m1 '^TOKEN=' <<<"$claude_text" | sed "s/<[^>]*>/$agent_id/")"
  if [[ -z "$line" ]]; then
    fail "claude's pairing text has no shell line: $claude_text"
  elif (cd "$HOME" && PATH="$HOME/.local/bin:/usr/local/bin:/usr/bin:/bin" sh -c "$line") >"$scratch/pair-claude.log" 2>&1; then
    read_back="$("$probe" mcp-read claude "$HOME/.claude.json")"
    # The line names the user scope, the one the application reads back; without it claude would
    # register for the folder it runs in ("local").
    scope="$(python3 -c 'import json,sys
d = json.load(open(sys.argv[1]))
if d.get("mcpServers", {}).get("zunor", {}).get("type") == "http": print("user")
elif any(p.get("mcpServers", {}).get("zunor", {}).get("type") == "http" for p in d.get("projects", {}).values()): print("local")' "$HOME/.claude.json" 2>/dev/null)"
    if [[ "$scope" == user ]]; then
      pass "claude accepts the pairing text's shell line (zunor registered over http in the user scope, the one the application reads)"
    elif [[ -n "$scope" ]]; then
      fail "the pairing line registered zunor in scope $scope; the application reads the user scope ($read_back)"
    else
      fail "claude ran the pairing line but ~/.claude.json holds no http zunor (read back: $read_back)"
    fi
  else
    fail "claude's pairing line failed: $(tail -n 5 "$scratch/pair-claude.log")"
  fi
else
  say "claude's pairing line NOT TRIED (claude not installed)"
fi
if [[ " ${installed[*]} " == *" codex "* ]]; then
  # A code pairs one agent: a fresh one for Codex.
  call mcp.pairing.renew >"$scratch/pairing.json" && "$probe" pairing "$scratch/pairing.json" >"$scratch/instructions.json"
  codex_text="$(instruction Codex)"
  # The Codex text is a curl line and config.toml lines to write with the token.
  curl_line="$(grep -m1 '^curl ' <<<"$codex_text" | sed "s/<[^>]*>/$agent_id-codex/")"
  token="$(sh -c "$curl_line" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])' 2>/dev/null)"
  if [[ -z "$token" ]]; then
    fail "codex's pairing curl line gave no token"
  else
    mkdir -p "$HOME/.codex"
    sed -n '/^\[mcp_servers.zunor\]/,$p' <<<"$codex_text" | sed "s/<token>/$token/" >>"$HOME/.codex/config.toml"
    out="$("$probe" agent-run codex mcp get zunor --json 2>&1)"
    if grep -q '"code": *0' <<<"$out" && grep -q "127.0.0.1:$port" <<<"$out"; then
      pass "codex reads the pairing text's config.toml lines (zunor over http)"
    else
      fail "codex does not take the pairing text's config.toml lines: $out"
    fi
  fi
else
  say "codex's pairing text NOT TRIED (codex not installed)"
fi

say "$passed passed, $failures failed; installed: ${installed[*]:-none}"
((failures == 0))
