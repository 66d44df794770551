#!/usr/bin/env bash
# ./run.sh and scripts/setup.sh as a first-time user meets them, on stand-ins for apt, dpkg and the
# build: `sh run.sh` runs (under bash); a user without root on a machine without sudo is told in one
# line what to do; Ctrl-C while the packages are installed ends the set-up once apt has ended, before
# anything is configured or built.
#   setup_run.sh CHECKOUT
set -euo pipefail
checkout=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The steps' logs too.
export TMPDIR=$scratch
fail() {
  echo "setup_run: $*" >&2
  exit 1
}

# A copy of the checkout's scripts with stand-ins for the steps that would install or build.
tree=$scratch/tree
mkdir -p "$tree/scripts"
cp "$checkout/run.sh" "$tree/"
cp "$checkout/scripts/setup.sh" "$tree/scripts/"
# A PATH of the tools the scripts use, without sudo, and with stand-ins: every package missing, the
# build only noted.
bin=$scratch/bin
mkdir -p "$bin"
for tool in bash sh env grep mktemp tail rm cat dirname sed touch sleep nproc locale seq; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
cat >"$bin/cmake" <<EOF
#!/bin/sh
echo "cmake \$*" >>"$scratch/built"
EOF
# apt-get install goes on through Ctrl-C to its end, as dpkg does, once the test lets it.
cat >"$bin/apt-get" <<EOF
#!/bin/bash
[[ \$1 == install ]] || exit 0
trap '' INT
touch "$scratch/installing"
for _ in \$(seq 600); do [[ -e "$scratch/go" ]] && break; sleep 0.05; done
echo "apt-get \$*" >>"$scratch/installed"
EOF
chmod +x "$bin"/*

# sh run.sh: the set-up and the demo run, the arguments reach the demo.
printf '#!/bin/bash\necho "setup ran"\n' >"$tree/scripts/setup.sh.stub"
cat >"$tree/scripts/demo.sh" <<'EOF'
echo "demo ran with $*"
EOF
mv "$tree/scripts/setup.sh" "$tree/scripts/setup.sh.real"
mv "$tree/scripts/setup.sh.stub" "$tree/scripts/setup.sh"
out=$( (cd "$scratch" && PATH="$bin" sh tree/run.sh --own-gpu) 2>&1) || fail "sh run.sh failed: $out"
[[ $out == $'setup ran\ndemo ran with --own-gpu' ]] || fail "sh run.sh said: $out"
mv "$tree/scripts/setup.sh.real" "$tree/scripts/setup.sh"

# A user without root and no sudo: one line that says what to do, and nothing tried.
as_user=$scratch/user-bin
mkdir -p "$as_user"
cat >"$as_user/id" <<'EOF'
#!/bin/sh
case "$1" in -u) echo 1000 ;; -un) echo tester ;; esac
EOF
chmod +x "$as_user/id"
rc=0
err=$(PATH="$as_user:$bin" bash "$tree/scripts/setup.sh" 2>&1 >/dev/null) || rc=$?
((rc == 1)) || fail "setup without sudo ended $rc: $err"
[[ $(grep -c . <<<"$err") == 1 ]] || fail "setup without sudo said more than one line: $err"
for said in "sudo is not installed" "as root" "apt-get install sudo" "adduser tester sudo"; do
  grep -qF "$said" <<<"$err" || fail "setup without sudo did not say \"$said\": $err"
done
[[ -e $scratch/installed || -e $scratch/built ]] && fail "setup without sudo went on"

# Ctrl-C while the packages are installed, sent as a terminal sends it to the set-up's process
# group (started with INT at its default, as in a terminal): apt ends, then the set-up, unbuilt.
id_root=$scratch/root-bin
# The system's interpreter: a shim found on PATH would need the PATH given to the set-up.
python=/usr/bin/python3
mkdir -p "$id_root"
printf '#!/bin/sh\necho 0\n' >"$id_root/id"
chmod +x "$id_root/id"
PATH="$id_root:$bin" "$python" -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' bash "$tree/scripts/setup.sh" >"$scratch/setup.out" 2>&1 &
setup=$!
for _ in $(seq 600); do
  [[ -e $scratch/installing ]] && break
  kill -0 "$setup" 2>/dev/null || break
  sleep 0.05
done
[[ -e $scratch/installing ]] || fail "the stand-in install did not start: $(cat "$scratch/setup.out")"
kill -INT -- "-$setup"
touch "$scratch/go"
rc=0
wait "$setup" || rc=$?
[[ -e $scratch/installed ]] || fail "apt-get did not end its work"
[[ -e $scratch/built ]] && fail "Ctrl-C during the install let the set-up go on: $(cat "$scratch/built")"
((rc != 0)) || fail "an interrupted set-up ended well"
grep -qx "setup: interrupted" "$scratch/setup.out" || fail "an interrupted set-up did not say so: $(cat "$scratch/setup.out")"
echo "setup_run: ok"
